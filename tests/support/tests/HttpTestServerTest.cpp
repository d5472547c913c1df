/*
 * Checks the local HTTP server that other tests talk to, using a real QNetworkAccessManager as the
 * client. Each test passes a handler that maps a request to a response, sends its requests one
 * after another through waitFor, and then looks at the reply or at the server's record of
 * requests.
 */
#include "support/HttpTestServer.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <gtest/gtest.h>

using SesviraTest::HttpTestServer;

namespace {
// Blocks in a local event loop until the reply finishes. It has to be called right after the
// request is made: a finished signal sent before the connection would leave the loop running
// forever.
QNetworkReply* waitFor(QNetworkReply* reply) {
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    return reply;
}
} // namespace

TEST(HttpTestServer, AnswersAndRecordsRequests) {
    HttpTestServer server([](const HttpTestServer::Request& r) {
        if (r.path == "/v1/models") {
            return HttpTestServer::json(R"({"data":[]})");
        }
        HttpTestServer::Response missing;
        missing.status = 404;
        return missing;
    });
    QNetworkAccessManager network;
    // The base URL ends in a slash, so "v1/models" arrives as the path "/v1/models".
    QNetworkRequest request(QUrl(server.baseUrl() + QStringLiteral("v1/models")));
    request.setRawHeader("Authorization", "Bearer k");
    std::unique_ptr<QNetworkReply> ok(waitFor(network.get(request)));
    EXPECT_EQ(ok->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    EXPECT_EQ(ok->readAll(), QByteArray(R"({"data":[]})"));

    QNetworkRequest post(QUrl(server.baseUrl() + QStringLiteral("other")));
    post.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/plain"));
    std::unique_ptr<QNetworkReply> missing(waitFor(network.post(post, QByteArray("hallo"))));
    EXPECT_EQ(missing->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2);
    // Header names are looked up in lower case, although the request sent "Authorization".
    EXPECT_EQ(seen[0].headers.value("authorization"), QByteArray("Bearer k"));
    EXPECT_EQ(seen[1].method, QByteArray("POST"));
    EXPECT_EQ(seen[1].body, QByteArray("hallo"));
}

TEST(HttpTestServer, CanCutADownloadShort) {
    HttpTestServer server([](const HttpTestServer::Request&) {
        HttpTestServer::Response r;
        r.body = QByteArray(100000, 'x');
        // The connection closes after 1000 of 100000 body bytes, which the client must report as
        // an error.
        r.bodyBytesBeforeClose = 1000;
        return r;
    });
    QNetworkAccessManager network;
    std::unique_ptr<QNetworkReply> reply(waitFor(network.get(QNetworkRequest(QUrl(server.baseUrl())))));
    EXPECT_NE(reply->error(), QNetworkReply::NoError);
}
