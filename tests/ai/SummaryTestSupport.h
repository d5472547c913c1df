/*
 * Stands in for two outside parts of the summary tests, the model hub and the local model backend,
 * and builds and reads chat messages for a test server. `SummaryHub` answers listing and file
 * requests from one map that a test fills, and can be told to fail or to wait. `FakeBackend` plays
 * scripted loads and replies through the event loop, so a test must keep the loop spinning. Its
 * public fields are both the script, set beforehand, and the record, read afterwards.
 */
#pragma once

#include "remote/RemoteTestSupport.h"
#include "support/HttpTestServer.h"

#include "SesviraKit/ai/LocalModelBackend.h"
#include "SesviraKit/core/SesviraError.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace SesviraTest {

// A model hub on 127.0.0.1 that serves every repository with the same files at one commit.
class SummaryHub {
public:
    using Request = HttpTestServer::Request;
    using Response = HttpTestServer::Response;

    static constexpr const char* sha = "feedc0de0123456789abcdef0123456789abcdef";

    // Answers every request with this status instead (a broken hub) when not 0.
    std::atomic<int> failWith{0};
    // Every answer waits this long.
    std::atomic<int> delayMs{0};

    SummaryHub()
        : server_([this](const Request& request) {
            Response response = handle(request);
            response.delayMs = delayMs.load();
            return response;
        }) {}

    void setFile(const QString& path, const QByteArray& content) {
        QMutexLocker locker(&mutex_);
        files_[path] = content;
    }
    QString baseUrl() const { return server_.baseUrl(); }
    QList<Request> requests() const { return server_.requests(); }

private:
    Response handle(const Request& request) {
        if (const int status = failWith.load()) {
            return HttpTestServer::json(R"({"error":"kaputt"})", status);
        }
        QMutexLocker locker(&mutex_);
        QByteArray path = request.path;
        const qsizetype query = path.indexOf('?');
        if (query >= 0) {
            path.truncate(query);
        }
        if (path.startsWith("/api/models/") && path.endsWith("/revision/main")) {
            // Cuts the repository out between the prefix of 12 characters and the suffix of 14.
            // For `/api/models/a/b/revision/main`, 29 characters long, 3 are left: `a/b`.
            const QByteArray repo = path.mid(12, path.size() - 12 - 14);
            QJsonArray siblings;
            for (const auto& [name, content] : files_) {
                // The blob id is the hash of the content in hex, filled up with zeros on the right
                // to 40 digits. Equal content gives an equal id, but it is no cryptographic
                // checksum.
                siblings.append(
                    QJsonObject{{"rfilename", name},
                                {"size", double(content.size())},
                                {"blobId", QString::number(qHash(content), 16).leftJustified(40, '0')}});
            }
            return HttpTestServer::json(
                QJsonDocument(
                    QJsonObject{{"id", QString::fromUtf8(repo)}, {"sha", sha}, {"siblings", siblings}})
                    .toJson());
        }
        const QByteArray marker = QByteArray("/resolve/") + sha + '/';
        const qsizetype at = path.indexOf(marker);
        if (at > 0) {
            // Decoded because the map holds plain names, whereas a URL may carry escaped
            // characters.
            const QString name =
                QString::fromUtf8(QByteArray::fromPercentEncoding(path.mid(at + marker.size())));
            const auto it = files_.find(name);
            if (it != files_.end()) {
                Response response;
                response.body = it->second;
                return response;
            }
        }
        return HttpTestServer::json(R"({"error":"Repository not found"})", 404);
    }

    // The server comes last so that it is built after the mutex and the map and destroyed before
    // them, since its handler uses both.
    QMutex mutex_;
    std::map<QString, QByteArray> files_;
    HttpTestServer server_;
};

// A local-model backend that scripts loads and streamed replies on the main thread and records
// what it was asked.
class FakeBackend : public SesviraKit::LocalModelBackend {
public:
    struct Container : SesviraKit::LocalModelContainer {
        QString id;
    };
    struct Call {
        QString instructions;
        QString prompt;
        int maxTokens = 0;
        float temperature = 0;
    };

    // The pieces of each reply, by call number (from 0).
    std::function<QStringList(int call)> pieces = [](int) { return QStringList{QStringLiteral("Antwort")}; };
    std::optional<QString> loadError;
    // The text of a downloaded folder refused as one that cannot run (set before the install).
    std::optional<QString> cannotRun;
    // Called after each piece was handed over (count from 1), and right before a reply ends well.
    std::function<void(int piece)> afterPiece;
    std::function<void()> beforeFinish;
    QStringList released;
    QList<Call> calls;
    int loads = 0;
    // Runs on over all replies and is not reset; `afterPiece` gets this total, not a position
    // within one reply.
    int piecesSent = 0;
    std::shared_ptr<Container> held;

    void loadContainer(const SesviraKit::SummaryModelInfo& model,
                       const std::optional<SesviraKit::InstalledEngine>& record, Loaded done) override {
        ++loads;
        std::optional<SesviraKit::Outcome<SesviraKit::LocalModelHandle>> outcome;
        if (loadError) {
            held.reset();
            outcome.emplace(SesviraKit::Outcome<SesviraKit::LocalModelHandle>::failure(
                std::make_exception_ptr(SesviraKit::SesviraError::message(*loadError))));
        } else {
            Q_UNUSED(record);
            // A container is reused while the id stays the same, so asking twice for one model
            // gives the same object; `loads` counts both requests.
            if (!held || held->id != model.id) {
                held = std::make_shared<Container>();
                held->id = model.id;
            }
            outcome.emplace(SesviraKit::LocalModelHandle(held));
        }
        // Queued so that `done` runs only after this method has returned. The result is copied
        // because `outcome` is gone by then.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [done, result = *outcome] { done(result); }, Qt::QueuedConnection);
    }

    void checkRunnable(const QString& folder) const override {
        Q_UNUSED(folder);
        if (cannotRun) {
            throw SesviraKit::SesviraError::message(*cannotRun);
        }
    }

    void streamLocalReply(SesviraKit::LocalModelHandle container, const QString& instructions,
                          const QString& prompt, int maxTokens, float temperature, Piece onPiece,
                          Finished done, SesviraKit::CancelToken token) override {
        Q_UNUSED(container);
        calls.append(Call{instructions, prompt, maxTokens, temperature});
        // The call was just added, so on the first one the size is 1 and reply 0 is asked for.
        auto remaining = std::make_shared<QStringList>(pieces(int(calls.size()) - 1));
        // The function holds a pointer to itself in order to queue the next step. Both endings set
        // it to null to break that cycle, or it would never be freed.
        auto step = std::make_shared<std::function<void()>>();
        *step = [this, remaining, step, onPiece, done, token] {
            // Checked before each piece and once more before the end, so a cancel from
            // `afterPiece` ends the reply as cancelled even after the last piece.
            if (token.isCancelled()) {
                *step = nullptr;
                done(SesviraKit::Outcome<std::monostate>::failure(
                    std::make_exception_ptr(SesviraKit::CancellationError())));
                return;
            }
            if (remaining->isEmpty()) {
                if (beforeFinish) {
                    beforeFinish();
                }
                auto finish = done;
                *step = nullptr;
                finish(SesviraKit::Outcome<std::monostate>(std::monostate{}));
                return;
            }
            ++piecesSent;
            onPiece(remaining->takeFirst());
            if (afterPiece) {
                afterPiece(piecesSent);
            }
            // One piece per turn of the event loop lets the test and the caller act in between.
            QMetaObject::invokeMethod(QCoreApplication::instance(), *step, Qt::QueuedConnection);
        };
        QMetaObject::invokeMethod(QCoreApplication::instance(), *step, Qt::QueuedConnection);
    }

    void release(const QString& id) override {
        // Noted even if that model is not held, so the list shows each request.
        released << id;
        if (held && held->id == id) {
            held.reset();
        }
    }
};

// An OpenAI-compatible chat server: answers the n-th request (from 0) with `reply(n, request)`.
inline HttpTestServer::Response chatReply(const QString& content) {
    return HttpTestServer::json(
        QJsonDocument(
            QJsonObject{{"choices", QJsonArray{QJsonObject{{"message", QJsonObject{{"role", "assistant"},
                                                                                   {"content", content}}}}}}})
            .toJson());
}

// A body that is no JSON object gives an empty object instead of an error.
inline QJsonObject bodyOf(const HttpTestServer::Request& request) {
    return QJsonDocument::fromJson(request.body).object();
}
// Takes the message by position without looking at its role, so the system message must come first
// and the user message second.
inline QString systemOf(const HttpTestServer::Request& request) {
    return bodyOf(request)["messages"].toArray()[0].toObject()["content"].toString();
}
inline QString userOf(const HttpTestServer::Request& request) {
    return bodyOf(request)["messages"].toArray()[1].toObject()["content"].toString();
}

} // namespace SesviraTest
