/*
 * Serves scripted HTTP answers over loopback from one background thread. The constructor binds,
 * listens and starts serve(), which waits for a connection or the wake pipe and hands a connection
 * to answer(), so clients are served one after another. answer() reads the request, records it
 * under the mutex, runs the handler on the server thread and plays out the response with its
 * delays, short bodies and drips. The destructor signals through the wake pipe and joins the
 * thread before it closes the descriptors.
 */
#include "support/HttpTestServer.h"

#include <QMutexLocker>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace SesviraTest {

namespace {

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// send() may take only part of the data, so this loops until the rest is gone. MSG_NOSIGNAL turns
// a write to a closed connection into an error instead of a SIGPIPE that would end the test
// process; on an error the remaining bytes are dropped silently.
void sendAll(int socket, const char* data, qsizetype size) {
    while (size > 0) {
        const ssize_t sent = ::send(socket, data, size_t(size), MSG_NOSIGNAL);
        if (sent <= 0) {
            return;
        }
        data += sent;
        size -= sent;
    }
}

} // namespace

HttpTestServer::HttpTestServer(Handler handler)
    : handler_(std::move(handler)) {
    listenSocket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listenSocket_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so servers running in parallel do not collide;
    // getsockname() below reads back which one it was.
    address.sin_port = 0;
    if (::bind(listenSocket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenSocket_, 64) != 0) {
        throw std::runtime_error("HttpTestServer: cannot listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    ::getsockname(listenSocket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
        throw std::runtime_error("HttpTestServer: pipe failed");
    }
    // Started last, because serve() polls both the listening socket and the wake pipe at once.
    thread_ = std::thread([this] { serve(); });
}

HttpTestServer::~HttpTestServer() {
    const char stop = 'x';
    // Nobody reads this byte, so the pipe stays readable and both serve() and the drip loop in
    // answer() notice it, whichever polls next.
    [[maybe_unused]] ssize_t ignored = ::write(wakePipe_[1], &stop, 1);
    thread_.join();
    ::close(listenSocket_);
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
}

QString HttpTestServer::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1/").arg(port_);
}

QList<HttpTestServer::Request> HttpTestServer::requests() const {
    // The server thread appends while tests read, so the list is copied out under the lock.
    QMutexLocker locker(&mutex_);
    return requests_;
}

HttpTestServer::Response HttpTestServer::json(const QByteArray& body, int status) {
    Response response;
    response.status = status;
    response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    response.body = body;
    return response;
}

void HttpTestServer::serve() {
    for (;;) {
        pollfd fds[2] = {{listenSocket_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            continue;
        }
        // Checked before the listening socket, so shutdown wins over a connection that is waiting
        // too.
        if (fds[1].revents) {
            return;
        }
        if (fds[0].revents & POLLIN) {
            const int client = ::accept4(listenSocket_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                answer(client);
                ::close(client);
            }
        }
    }
}

void HttpTestServer::answer(int socket) {
    // Read the head, then as much body as Content-Length says; give up after 10 s of silence.
    QByteArray data;
    qsizetype headEnd = -1;
    qsizetype contentLength = 0;
    Request request;
    char buffer[65536];
    const auto readMore = [&]() {
        pollfd fd{socket, POLLIN, 0};
        if (::poll(&fd, 1, 10000) <= 0) {
            return false;
        }
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return false;
        }
        data.append(buffer, got);
        return true;
    };
    // The head may arrive in pieces. The whole buffer is searched after each read, so a blank line
    // split across two reads is still found.
    while (headEnd < 0) {
        if (!readMore()) {
            return;
        }
        headEnd = data.indexOf("\r\n\r\n");
    }
    // Splitting at '\n' leaves a '\r' on each line, which trimmed() removes. "GET /a?b=1 HTTP/1.1"
    // gives the method "GET" and the path "/a?b=1"; value() yields an empty string where a part is
    // absent.
    const QList<QByteArray> lines = data.left(headEnd).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.path = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // Lines without a name before the colon are skipped. Only the first colon splits, so
        // values may contain more; a repeated header keeps its last value.
        if (colon > 0) {
            request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                   lines[i].mid(colon + 1).trimmed());
        }
    }
    contentLength = request.headers.value("content-length", "0").toLongLong();
    // Read once, so that one connection keeps to one mode even if the test flips the flag
    // meanwhile.
    const bool early = answerBeforeBody_;
    // The 4 is the blank line "\r\n\r\n". With headEnd 100 and a Content-Length of 50, reading
    // goes on until 154 bytes are there.
    while (!early && data.size() - (headEnd + 4) < contentLength) {
        if (!readMore()) {
            return;
        }
    }
    // When answering early this holds just the part of the body that arrived along with the head.
    request.body = data.mid(headEnd + 4, contentLength);
    {
        // Recorded before the handler runs, and the lock is released first, so a handler may call
        // requests() without a deadlock.
        QMutexLocker locker(&mutex_);
        requests_.append(request);
    }

    const Response response = handler_(request);
    if (response.delayMs > 0) {
        // Wake early when the client hangs up, so a cancelled request does not hold the server.
        pollfd fd{socket, POLLIN, 0};
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(response.delayMs);
        while (std::chrono::steady_clock::now() < until) {
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     until - std::chrono::steady_clock::now())
                                     .count());
            // With less than a millisecond left the cast gives 0, and poll() would return at once;
            // the minimum of 1 keeps the loop from spinning.
            if (::poll(&fd, 1, std::max(left, 1)) > 0) {
                char probe;
                // Peeking takes nothing from the stream. A result of 0 means that the client has
                // closed its side.
                if (::recv(socket, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
                    return;
                }
            }
        }
    }
    if (response.closeWithoutAnswer) {
        return;
    }
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : response.headers) {
        head += name + ": " + value + "\r\n";
        hasLength = hasLength || name.toLower() == "content-length";
    }
    // A Content-Length set by the handler wins, so a test can announce a length that differs from
    // the body.
    if (!hasLength && !response.omitContentLength) {
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    sendAll(socket, head.constData(), head.size());
    // The header above still announces the full size: with a limit of 10 and a body of 100 bytes
    // the client is told 100 and gets 10. A limit beyond the body is cut to its size.
    const qsizetype bodyBytes = response.bodyBytesBeforeClose >= 0
                                    ? std::min<qsizetype>(response.bodyBytesBeforeClose, response.body.size())
                                    : response.body.size();
    if (request.method != "HEAD" && response.dripBytes > 0) {
        // Piece by piece; stop when the client hangs up or the server shuts down.
        for (qsizetype at = 0; at < bodyBytes; at += response.dripBytes) {
            pollfd fds[2] = {{socket, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
            // This poll is also the pause before the piece. A negative timeout would wait forever,
            // hence the lower bound of 0.
            if (::poll(fds, 2, std::max(response.dripIntervalMs, 0)) > 0) {
                char probe;
                if (fds[1].revents || ::recv(socket, &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
                    return;
                }
            }
            // The last piece may be shorter: 10 bytes in drips of 4 go out as 4, 4 and 2.
            const qsizetype piece = std::min<qsizetype>(response.dripBytes, bodyBytes - at);
            if (::send(socket, response.body.constData() + at, size_t(piece), MSG_NOSIGNAL) != piece) {
                return;
            }
        }
    } else if (request.method != "HEAD") {
        sendAll(socket, response.body.constData(), bodyBytes);
    }
    if (early) {
        return; // closed with the upload unread
    }
    ::shutdown(socket, SHUT_WR);
    // Drain until the client closes, so it never sees a reset before it read the answer.
    pollfd fd{socket, POLLIN, 0};
    while (::poll(&fd, 1, 2000) > 0 && ::recv(socket, buffer, sizeof buffer, 0) > 0) {
    }
}

} // namespace SesviraTest
