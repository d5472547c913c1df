#include "support/WaitUntil.h"

#include "SesviraKit/platform/update/UpdateFeed.h"
#include "support/HttpTestServer.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using SesviraKit::UpdateFeed;
using SesviraKit::UpdateItem;
using SesviraTest::HttpTestServer;

namespace {

QByteArray item(const QString& version, const QString& link, const QString& shortVersion = {},
                bool asAttribute = false) {
    QString xml = QStringLiteral("<item><title>Sesvira</title>");
    if (!link.isNull()) {
        xml += QStringLiteral("<link>%1</link>").arg(link);
    }
    if (asAttribute) {
        xml += QStringLiteral("<enclosure url=\"https://example.org/s.deb\" sparkle:version=\"%1\"/>")
                   .arg(version);
    } else if (!version.isEmpty()) {
        xml += QStringLiteral("<sparkle:version>%1</sparkle:version>").arg(version);
    }
    if (!shortVersion.isEmpty()) {
        xml +=
            QStringLiteral("<sparkle:shortVersionString>%1</sparkle:shortVersionString>").arg(shortVersion);
    }
    return (xml + QStringLiteral("</item>")).toUtf8();
}

QByteArray feed(const QList<QByteArray>& items) {
    QByteArray xml = "<?xml version=\"1.0\"?><rss version=\"2.0\" "
                     "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel>";
    for (const auto& i : items) {
        xml += i;
    }
    return xml + "</channel></rss>";
}

// Runs one check to its end.
UpdateFeed::Result fetch(const QUrl& url, const QString& current = QStringLiteral("1.9"),
                         int deadline = UpdateFeed::deadlineMs) {
    QNetworkAccessManager network;
    QObject context;
    std::optional<UpdateFeed::Result> result;
    UpdateFeed::check(
        network, url, current, SesviraKit::CancelToken(), &context,
        [&](const UpdateFeed::Result& r) { result = r; }, deadline);
    EXPECT_TRUE(waitUntil([&] { return result.has_value(); }, 40000));
    return result ? *result : UpdateFeed::Result::failure(nullptr);
}

} // namespace

TEST(UpdateFeed, VersionsCompareAsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    for (const Case& c : {Case{"1.10", "1.9", 1}, Case{"1.2", "1.2.0", 0}, Case{"2", "10", -1},
                          Case{"1.2.1", "1.2", 1}, Case{"0.1.0", "0.1.0", 0}}) {
        EXPECT_EQ(UpdateFeed::compareVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.expected)
            << c.a << " vs " << c.b;
    }
}

TEST(UpdateFeed, NewestItemAboveTheOwnVersion) {
    const auto items = UpdateFeed::parse(
        feed({item("1.2", "https://example.org/1.2"),
              item("1.10", "https://example.org/1.10", "1.10 (Herbst)"), item("", "https://example.org/none"),
              item("1.9.5", "https://example.org/1.9.5", {}, true), item("2.0", "javascript:alert(1)"),
              item("3.0", "http://example.org/3.0"), item("4.0", "https://nutzer:geheim@example.org/4.0"),
              item("5.0", "https://example.org@evil.example/5.0")}));
    ASSERT_EQ(items.size(), 7u) << "the item without a version is skipped";
    EXPECT_EQ(items[2].build, QStringLiteral("1.9.5")) << "from the enclosure's attribute";
    const auto best = UpdateFeed::newest(items, QStringLiteral("1.9"));
    ASSERT_TRUE(best);
    EXPECT_EQ(best->build, QStringLiteral("1.10"))
        << "no javascript:, http: or user:password@ page is offered";
    EXPECT_EQ(best->displayVersion, QStringLiteral("1.10 (Herbst)"));
    EXPECT_EQ(best->page, QUrl(QStringLiteral("https://example.org/1.10")));
    EXPECT_EQ(UpdateFeed::newest(items, QStringLiteral("1.10")), std::nullopt);
}

TEST(UpdateFeed, OverHttpFromLoopback) {
    const QByteArray good = feed({item("1.10", "https://example.org/1.10")});
    const QByteArray big =
        feed({item("1.10", "https://example.org/1.10")}) + QByteArray(2 * 1000 * 1000, ' ');
    const QByteArray entity =
        "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY x \"https://evil.example\">]>"
        "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
        "<channel><item><sparkle:version>9</sparkle:version><link>&x;</link></item></channel></rss>";
    HttpTestServer server([&](const HttpTestServer::Request& request) {
        HttpTestServer::Response response;
        if (request.path == "/feed.xml") {
            response.body = good;
        } else if (request.path == "/big.xml") {
            response.body = big;
        } else if (request.path == "/entity.xml") {
            response.body = entity;
        } else if (request.path == "/garbage.xml") {
            response.body = "<rss><channel><item>";
        } else if (request.path == "/redirect.xml") {
            response.status = 302;
            response.headers.append(
                qMakePair(QByteArray("Location"), QByteArray("http://updates.example.org/feed.xml")));
        }
        return response;
    });

    const auto found = fetch(QUrl(server.baseUrl() + QStringLiteral("feed.xml")));
    ASSERT_TRUE(found.ok()) << found.errorDescription().toStdString();
    ASSERT_TRUE(found.value());
    EXPECT_EQ(found.value()->build, QStringLiteral("1.10"));
    const auto none = fetch(QUrl(server.baseUrl() + QStringLiteral("feed.xml")), QStringLiteral("1.10"));
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.value(), std::nullopt);

    for (const char* path : {"big.xml", "entity.xml", "garbage.xml"}) {
        const auto result = fetch(QUrl(server.baseUrl() + QString::fromLatin1(path)));
        EXPECT_FALSE(result.ok()) << path;
        EXPECT_EQ(result.errorDescription(), UpdateFeed::damagedText()) << path;
    }

    const auto redirected = fetch(QUrl(server.baseUrl() + QStringLiteral("redirect.xml")));
    EXPECT_FALSE(redirected.ok());
    EXPECT_EQ(redirected.errorDescription(),
              QStringLiteral("Die Update-Adresse leitet auf eine unsichere Adresse um."));

    const int requests = server.requests().size();
    const auto plain = fetch(QUrl(QStringLiteral("http://updates.example.org/feed.xml")));
    EXPECT_FALSE(plain.ok());
    EXPECT_EQ(server.requests().size(), requests);
}

// A server that sends a byte now and then never trips the timeout between bytes; the deadline of the
// whole check ends it with a German text.
TEST(UpdateFeed, ATricklingServerIsEndedByTheDeadline) {
    HttpTestServer server([](const HttpTestServer::Request&) {
        HttpTestServer::Response response;
        response.body = feed({item("1.10", "https://example.org/1.10")});
        response.dripBytes = 1;
        response.dripIntervalMs = 200;
        return response;
    });
    QElapsedTimer clock;
    clock.start();
    const auto result =
        fetch(QUrl(server.baseUrl() + QStringLiteral("feed.xml")), QStringLiteral("1.9"), 1500);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.errorDescription(), QStringLiteral("Der Update-Server antwortet zu langsam."));
    EXPECT_LT(clock.elapsed(), 30000) << "ended by the deadline, not by the whole body";
}

TEST(UpdateFeed, SelfSignedCertificateFails) {
    QTemporaryDir dir;
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    const QString cert = dir.filePath(QStringLiteral("cert.pem"));
    ASSERT_EQ(
        QProcess::execute(QStringLiteral("openssl"),
                          {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                           QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                           key, QStringLiteral("-out"), cert, QStringLiteral("-days"), QStringLiteral("1"),
                           QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")}),
        0);
    // A free port: bind one, note it, let it go.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    QProcess server;
    server.start(QStringLiteral("openssl"),
                 {QStringLiteral("s_server"), QStringLiteral("-accept"),
                  QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("-cert"), cert,
                  QStringLiteral("-key"), key, QStringLiteral("-www"), QStringLiteral("-quiet")});
    ASSERT_TRUE(server.waitForStarted());
    // Wait until it accepts connections.
    ASSERT_TRUE(waitUntil([&] {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(100);
    }));
    const auto result = fetch(QUrl(QStringLiteral("https://127.0.0.1:%1/feed.xml").arg(port)));
    EXPECT_FALSE(result.ok());
    EXPECT_TRUE(result.errorDescription().contains(QStringLiteral("Zertifikat")))
        << result.errorDescription().toStdString();
    server.kill();
    server.waitForFinished();
}
