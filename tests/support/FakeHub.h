/*
 * Imitates a model hub over HTTP for download tests. Each request goes through handle(), which
 * tries the test's intercept first, then the revision listing, then a file download, and otherwise
 * answers 404. Files and commit are shared between the test and the request handler and guarded by
 * one mutex, so a test can change them between requests. What was asked for is read back from the
 * server's request log.
 */
#pragma once

#include "support/HttpTestServer.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <utility>

// A small model hub on 127.0.0.1: every repository id serves the same files at one commit (which a
// test may change), its listing with sizes and SHA-256 of "large" files, and file downloads that
// honour range requests.
class FakeHub {
public:
    using Request = SesviraTest::HttpTestServer::Request;
    using Response = SesviraTest::HttpTestServer::Response;

    // Downloads are not held to this commit: the hub serves a file under whatever revision its
    // path names.
    static constexpr const char* sha = "0123456789abcdef0123456789abcdef01234567";

    struct File {
        QByteArray content;
        bool large = false;                  // listed with a SHA-256
        std::optional<QByteArray> listedSha; // a different SHA-256 to list
        // Padded with zeros to 40 characters in the listing, so "b0" becomes "b0" and 38 zeros.
        QByteArray blobId = "b0";
    };

    // Called before the default answer; a returned response replaces it.
    std::function<std::optional<Response>(const Request&)> intercept;

    // The handler keeps `this`, so the hub must stay in place; its QMutex member rules out copies
    // and moves.
    FakeHub()
        : server_([this](const Request& request) { return handle(request); }) {}

    void setFile(const QString& path, const File& file) {
        QMutexLocker locker(&mutex_);
        files_[path] = file;
    }
    // Takes no lock of its own: the overload it calls locks the mutex, which is not recursive.
    void setFile(const QString& path, const QByteArray& content, bool large = false) {
        setFile(path, File{content, large, std::nullopt, "b0"});
    }

    // The commit every revision lookup reports (initially `sha`); an empty one answers like a hub
    // that knows no revision (a JSON object without "sha").
    void setCurrentSha(const QByteArray& value) {
        QMutexLocker locker(&mutex_);
        currentSha_ = value;
    }
    QByteArray currentSha() const {
        QMutexLocker locker(&mutex_);
        return currentSha_;
    }

    QString baseUrl() const { return server_.baseUrl(); }
    QList<Request> requests() const { return server_.requests(); }

    // Paths of the file downloads the hub has seen, in order, of any repository.
    QStringList downloads() const {
        // Judged by the path alone, so a download that got a 404 or an intercepted answer is
        // listed too, and a resumed one appears again.
        QStringList paths;
        for (const Request& request : requests()) {
            if (const auto file = resolvedPath(request.path)) {
                paths << file->second;
            }
        }
        return paths;
    }

    // How many revision lookups or listings the hub has answered.
    int revisionRequests() const {
        int n = 0;
        for (const Request& request : requests()) {
            n += request.path.startsWith("/api/models/") ? 1 : 0;
        }
        return n;
    }

    // Repeatable content for a size and seed. The factor 31 is odd, so the pattern runs through
    // all 256 byte values before it repeats: with seed 0 it starts 0, 31, 62.
    static QByteArray bytes(int size, char seed) {
        QByteArray data(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i) {
            data[i] = char((i * 31 + seed) & 0xff);
        }
        return data;
    }

    Response fileResponse(const File& file, const Request& request) const {
        const QByteArray range = request.headers.value("range");
        // Only the open form "bytes=N-", as used to resume a download, is honoured; any other
        // range gets the whole file.
        if (range.startsWith("bytes=") && range.endsWith('-')) {
            // For "bytes=100-", 10 characters long, this takes the 3 characters from position 6:
            // "100".
            const qint64 start = range.mid(6, range.size() - 7).toLongLong();
            // A start at the very end is refused as well, since no byte is left to send.
            if (start >= file.content.size()) {
                Response response;
                response.status = 416;
                return response;
            }
            Response response;
            response.status = 206;
            response.body = file.content.mid(start);
            // The last position is inclusive: 1000 bytes resumed at 400 give "bytes 400-999/1000".
            response.headers.append({"Content-Range", "bytes " + QByteArray::number(start) + '-' +
                                                          QByteArray::number(file.content.size() - 1) + '/' +
                                                          QByteArray::number(file.content.size())});
            return response;
        }
        Response response;
        response.body = file.content;
        return response;
    }

private:
    // "<owner>/<name>" and the file path of "/<owner>/<name>/resolve/<sha>/<path>".
    static std::optional<std::pair<QByteArray, QString>> resolvedPath(const QByteArray& path) {
        const QList<QByteArray> parts = path.split('/');
        if (parts.size() < 6 || !parts[0].isEmpty() || parts[3] != "resolve") {
            return std::nullopt;
        }
        // The 12 counts the fixed characters: three single slashes and "/resolve/". For
        // "/a/b/resolve/c/d/e.bin" the skip is 15, which leaves "d/e.bin", so files in subfolders
        // keep their whole path.
        const qsizetype skip = parts[1].size() + parts[2].size() + parts[4].size() + 12;
        return std::pair{parts[1] + '/' + parts[2],
                         QString::fromUtf8(QByteArray::fromPercentEncoding(path.mid(skip)))};
    }

    Response handle(const Request& request) {
        // Runs before the lock is taken, so an intercept may itself call setFile() or
        // setCurrentSha() without a deadlock.
        if (intercept) {
            if (auto replaced = intercept(request)) {
                return *replaced;
            }
        }
        // Held until the answer is built; fileResponse() can be called under it because it takes
        // no lock.
        QMutexLocker locker(&mutex_);
        QByteArray path = request.path;
        const bool listing = path.endsWith("?blobs=true");
        if (listing) {
            path.chop(11);
        }
        const QList<QByteArray> parts = path.split('/');
        // "/api/models/a/b/revision/main" splits into 7 parts, the first one empty. Any other
        // revision name ends in the 404 below.
        if (parts.size() == 7 && parts[1] == "api" && parts[2] == "models" && parts[5] == "revision" &&
            parts[6] == "main") {
            QJsonArray siblings;
            for (const auto& [name, file] : files_) {
                QJsonObject item{{"rfilename", name},
                                 {"size", double(file.content.size())},
                                 {"blobId", QString::fromLatin1(file.blobId.leftJustified(40, '0'))}};
                // Without this entry a client gets no SHA-256 for the file, only its size and blob
                // id.
                if (file.large) {
                    const QByteArray sum = file.listedSha.value_or(
                        QCryptographicHash::hash(file.content, QCryptographicHash::Sha256).toHex());
                    item.insert("lfs", QJsonObject{{"sha256", QString::fromLatin1(sum)},
                                                   {"size", double(file.content.size())}});
                }
                siblings.append(item);
            }
            QJsonObject answer{{"id", QString::fromLatin1(parts[3] + '/' + parts[4])},
                               {"siblings", siblings}};
            if (!currentSha_.isEmpty()) {
                answer.insert("sha", QString::fromLatin1(currentSha_));
            }
            return SesviraTest::HttpTestServer::json(QJsonDocument(answer).toJson());
        }
        if (const auto file = resolvedPath(request.path)) {
            const auto it = files_.find(file->second);
            if (it != files_.end()) {
                return fileResponse(it->second, request);
            }
        }
        return SesviraTest::HttpTestServer::json(R"({"error":"Repository not found"})", 404);
    }

    // Mutable, because const readers such as currentSha() lock it too.
    mutable QMutex mutex_;
    std::map<QString, File> files_;
    QByteArray currentSha_ = sha;
    // Declared last, so that the members its handler uses exist before it starts and outlive it on
    // destruction.
    SesviraTest::HttpTestServer server_;
};
