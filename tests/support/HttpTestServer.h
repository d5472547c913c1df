#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QPair>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace SesviraTest {

// A real HTTP/1.1 server on 127.0.0.1 with its own thread, for tests of network clients.
// Each connection carries one request (the answer says "Connection: close").
class HttpTestServer {
public:
    struct Request {
        QByteArray method;
        QByteArray path;                      // with the query
        QMap<QByteArray, QByteArray> headers; // lower-case names
        QByteArray body;
    };
    struct Response {
        int status = 200;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        int delayMs = 0;                 // wait before answering
        bool closeWithoutAnswer = false; // drop the connection instead
        int bodyBytesBeforeClose = -1;   // send only this much of the body, then close (interrupted download)
        int dripBytes = 0;               // send the body this many bytes at a time ...
        int dripIntervalMs = 0;          // ... with this pause before each piece (a slow server)
        bool omitContentLength = false;  // the body ends when the connection closes
    };
    using Handler = std::function<Response(const Request&)>;

    explicit HttpTestServer(Handler handler);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    // Answer as soon as the request's head is read, then close without reading the body, like a
    // server that refuses an upload at once (the client then sees its connection reset).
    void setAnswerBeforeBody(bool on) { answerBeforeBody_ = on; }

    quint16 port() const { return port_; }
    QString baseUrl() const; // "http://127.0.0.1:<port>/"
    QList<Request> requests() const;

    static Response json(const QByteArray& body, int status = 200);

private:
    void serve();
    void answer(int socket);

    Handler handler_;
    int listenSocket_ = -1;
    int wakePipe_[2] = {-1, -1};
    quint16 port_ = 0;
    mutable QMutex mutex_;
    QList<Request> requests_;
    std::atomic<bool> answerBeforeBody_ = false;
    std::thread thread_;
};

} // namespace SesviraTest
