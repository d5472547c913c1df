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

// A small model hub on 127.0.0.1: one repository "owner/model" at one commit, its listing with
// sizes and SHA-256 of "large" files, and file downloads that honour range requests.
class FakeHub {
public:
    using Request = SesviraTest::HttpTestServer::Request;
    using Response = SesviraTest::HttpTestServer::Response;

    static constexpr const char* sha = "0123456789abcdef0123456789abcdef01234567";

    struct File {
        QByteArray content;
        bool large = false;                  // listed with a SHA-256
        std::optional<QByteArray> listedSha; // a different SHA-256 to list
        QByteArray blobId = "b0";
    };

    // Called before the default answer; a returned response replaces it.
    std::function<std::optional<Response>(const Request&)> intercept;

    FakeHub()
        : server_([this](const Request& request) { return handle(request); }) {}

    void setFile(const QString& path, const File& file) {
        QMutexLocker locker(&mutex_);
        files_[path] = file;
    }
    void setFile(const QString& path, const QByteArray& content, bool large = false) {
        setFile(path, File{content, large, std::nullopt, "b0"});
    }

    QString baseUrl() const { return server_.baseUrl(); }
    QList<Request> requests() const { return server_.requests(); }

    // Paths of the file downloads the hub has seen, in order.
    QStringList downloads() const {
        QStringList paths;
        const QByteArray prefix = QByteArray("/owner/model/resolve/") + sha + '/';
        for (const Request& request : requests()) {
            if (request.path.startsWith(prefix)) {
                paths << QString::fromUtf8(QByteArray::fromPercentEncoding(request.path.mid(prefix.size())));
            }
        }
        return paths;
    }

    static QByteArray bytes(int size, char seed) {
        QByteArray data(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i) {
            data[i] = char((i * 31 + seed) & 0xff);
        }
        return data;
    }

    Response fileResponse(const File& file, const Request& request) const {
        const QByteArray range = request.headers.value("range");
        if (range.startsWith("bytes=") && range.endsWith('-')) {
            const qint64 start = range.mid(6, range.size() - 7).toLongLong();
            if (start >= file.content.size()) {
                Response response;
                response.status = 416;
                return response;
            }
            Response response;
            response.status = 206;
            response.body = file.content.mid(start);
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
    Response handle(const Request& request) {
        if (intercept) {
            if (auto replaced = intercept(request)) {
                return *replaced;
            }
        }
        QMutexLocker locker(&mutex_);
        if (request.path == "/api/models/owner/model/revision/main?blobs=true" ||
            request.path == "/api/models/owner/model/revision/main") {
            QJsonArray siblings;
            for (const auto& [path, file] : files_) {
                QJsonObject item{{"rfilename", path},
                                 {"size", double(file.content.size())},
                                 {"blobId", QString::fromLatin1(file.blobId.leftJustified(40, '0'))}};
                if (file.large) {
                    const QByteArray sum = file.listedSha.value_or(
                        QCryptographicHash::hash(file.content, QCryptographicHash::Sha256).toHex());
                    item.insert("lfs", QJsonObject{{"sha256", QString::fromLatin1(sum)},
                                                   {"size", double(file.content.size())}});
                }
                siblings.append(item);
            }
            return SesviraTest::HttpTestServer::json(
                QJsonDocument(QJsonObject{{"id", "owner/model"}, {"sha", sha}, {"siblings", siblings}})
                    .toJson());
        }
        const QByteArray prefix = QByteArray("/owner/model/resolve/") + sha + '/';
        if (request.path.startsWith(prefix)) {
            const QString path =
                QString::fromUtf8(QByteArray::fromPercentEncoding(request.path.mid(prefix.size())));
            const auto it = files_.find(path);
            if (it != files_.end()) {
                return fileResponse(it->second, request);
            }
        }
        return SesviraTest::HttpTestServer::json(R"({"error":"Repository not found"})", 404);
    }

    mutable QMutex mutex_;
    std::map<QString, File> files_;
    SesviraTest::HttpTestServer server_;
};
