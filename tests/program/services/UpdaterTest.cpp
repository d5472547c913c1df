/*
 * Checks the updater against a local HTTP server that serves a generated feed: which checks are
 * permitted, how the two flags are stored, when background checks run, and what the window says
 * after a user check. The fixture fixes the installed version, and a test points the settings at
 * its server before it expects a request. Server handlers, clock and busy test capture local
 * variables by reference, so a test changes the scenario by assigning to a variable between steps.
 * Opened links are caught inside the process.
 */
#include "support/AppModelFixture.h"

#include "Sesvira/services/Notifier.h"
#include "Sesvira/services/Updater.h"
#include "Sesvira/shell/UpdatePrompt.h"
#include "Sesvira/shell/UpdateWindow.h"
#include "support/HttpTestServer.h"
#include "support/PrivateSessionBus.h"
#include "support/TestNotificationServer.h"

#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using Sesvira::Updater;
using SesviraTest::HttpTestServer;

namespace {

// Both placeholders are filled in one pass by the two-argument arg(), so a link that itself
// contains "%1" stays intact. Chained arg() calls would substitute inside it.
QByteArray feedWith(const QString& version, const QString& link) {
    return QStringLiteral(
               "<?xml version=\"1.0\"?><rss version=\"2.0\" "
               "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel><item>"
               "<link>%2</link><sparkle:version>%1</sparkle:version></item></channel></rss>")
        .arg(version, link)
        .toUtf8();
}

// Records every URL that QDesktopServices is asked to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // URL handlers are process-wide, so the destructor has to remove the same four schemes, or
    // later tests would still be routed here. Catching "javascript" and "file" as well makes an
    // unwanted link show up in the list instead of reaching the desktop.
    UrlCatcher() {
        for (const char* scheme : {"https", "http", "javascript", "file"}) {
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
        }
    }
    ~UrlCatcher() override {
        for (const char* scheme : {"https", "http", "javascript", "file"}) {
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        }
    }
    QList<QUrl> opened;
public slots:
    // QDesktopServices invokes this by the name given as a string at registration, so it must stay
    // a slot with exactly this name and a QUrl parameter.
    void open(const QUrl& url) { opened.append(url); }
};

class UpdaterTest : public AppModelTest {
protected:
    void SetUp() override {
        AppModelTest::SetUp();
        // 1.9 is chosen because the feeds offer 1.10: newer when compared number by number, but
        // older when compared as text.
        QCoreApplication::setApplicationVersion(QStringLiteral("1.9"));
    }
    // May be called after the Updater is built, as the window test does, since the address is then
    // picked up at the next check.
    void useFeed(const HttpTestServer& server) {
        appSettings().setValue(QLatin1String(Updater::feedKey),
                               server.baseUrl() + QStringLiteral("feed.xml"));
    }
};

} // namespace

TEST_F(UpdaterTest, BackgroundChecksAreRefusedOnlyWhileBusy) {
    Updater updater(Updater::Services{{}, nullptr, false});
    for (auto kind : {Updater::CheckKind::background, Updater::CheckKind::user, Updater::CheckKind::probe}) {
        EXPECT_EQ(updater.permitCheck(kind), std::nullopt) << "nothing is busy before the model's test";
    }
    // Captured by reference, so flipping the variable changes the next answer without assigning
    // isBusy again.
    bool busy = true;
    updater.isBusy = [&] { return busy; };
    const auto refusal = updater.permitCheck(Updater::CheckKind::background);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->domain, QStringLiteral("Sesvira"));
    EXPECT_EQ(refusal->code, 1);
    EXPECT_EQ(refusal->description, QStringLiteral("Aufnahme läuft"));
    EXPECT_EQ(updater.permitCheck(Updater::CheckKind::user), std::nullopt);
    EXPECT_EQ(updater.permitCheck(Updater::CheckKind::probe), std::nullopt);
    busy = false;
    EXPECT_EQ(updater.permitCheck(Updater::CheckKind::background), std::nullopt);
}

TEST_F(UpdaterTest, FlagsAreStoredAndMirrored) {
    {
        // The inner scope destroys this updater first, so the second one below can get its values
        // from the settings alone.
        Updater updater(Updater::Services{{}, nullptr, false});
        EXPECT_FALSE(updater.automaticallyChecks()) << "off until the user turns it on";
        QSignalSpy checks(&updater, &Updater::automaticallyChecksChanged);
        QSignalSpy installs(&updater, &Updater::automaticallyInstallsChanged);
        updater.setAutomaticallyChecks(false);
        EXPECT_EQ(checks.count(), 0);
        EXPECT_TRUE(appSettings().contains(QLatin1String(Updater::checksKey))) << "written even when equal";
        updater.setAutomaticallyChecks(true);
        updater.setAutomaticallyInstalls(true);
        EXPECT_EQ(checks.count(), 1);
        EXPECT_EQ(installs.count(), 1);
        // Changes the value in memory without writing it. The stored flag stays true, which is why
        // the updater built afterwards reports true again.
        updater.assignAutomaticallyInstalls(false);
        EXPECT_TRUE(appSettings().value(QLatin1String(Updater::installsKey)).toBool()) << "the mirror alone";
    }
    Updater again(Updater::Services{{}, nullptr, false});
    EXPECT_TRUE(again.automaticallyChecks());
    EXPECT_TRUE(again.automaticallyInstalls());
}

TEST_F(UpdaterTest, BackgroundScheduleWithReminderOncePerVersion) {
    // The server handler reads this at request time, so assigning a new value later publishes a
    // new release.
    QString version = QStringLiteral("1.10");
    HttpTestServer server([&](const HttpTestServer::Request&) {
        HttpTestServer::Response response;
        response.body = feedWith(version, QStringLiteral("https://example.org/release"));
        return response;
    });
    useFeed(server);
    // Announcements travel over a bus of their own, with one connection for the server and one for
    // the client, so they don't depend on a desktop session.
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning()) << bus.failure().toStdString();
    TestNotificationServer notifications(bus.connect(QStringLiteral("server")), {QStringLiteral("body")});
    Sesvira::Notifier notifier(bus.connect(QStringLiteral("client")));
    UrlCatcher urls;

    // Time moves by assignment only. The updater is declared after the clock and the notifier it
    // uses, and is therefore destroyed before them.
    QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);
    Updater updater(Updater::Services{[&] { return now; }, &notifier, false});
    Sesvira::UpdatePrompt prompt(updater);
    QSignalSpy finished(&updater, &Updater::backgroundCheckFinished);
    // Advances the clock, then runs the due test once. The calls below land at hour 0 (off), 0
    // (first check), 23 (not due), 24 (refused), 25 (second check) and 49 (third check).
    const auto hourly = [&](int hours) {
        now = now.addSecs(hours * 3600);
        updater.checkIfDue();
    };

    hourly(0);
    EXPECT_EQ(server.requests().size(), 0) << "automatic checks are off";
    updater.setAutomaticallyChecks(true);
    hourly(0);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    // The notification crosses the bus asynchronously and may arrive after the check has finished,
    // so it needs its own wait.
    ASSERT_TRUE(waitUntil([&] { return notifications.calls().size() == 1; }));
    EXPECT_EQ(notifications.calls()[0].summary, QStringLiteral("Update verfügbar"));
    EXPECT_EQ(notifications.calls()[0].body,
              QStringLiteral("Sesvira 1.10 kann über „Nach Updates suchen …“ geladen werden."));
    EXPECT_EQ(prompt.window(), nullptr) << "a background check opens no window";

    hourly(23);
    EXPECT_EQ(server.requests().size(), 1) << "not due within 24 h";
    bool busy = true;
    updater.isBusy = [&] { return busy; };
    hourly(1);
    EXPECT_EQ(server.requests().size(), 1) << "refused while recording";
    busy = false;
    // One hour after the refusal is enough: a refused attempt must not count as a check, or the
    // next one would be due a day later.
    hourly(1);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 2; }));
    EXPECT_EQ(server.requests().size(), 2) << "the refused check runs at the next hourly test";
    // A missing notification can't be awaited, so a stray one gets 200 ms to arrive before the
    // count is compared.
    QTest::qWait(200);
    EXPECT_EQ(notifications.calls().size(), 1) << "the same version is not announced again";

    version = QStringLiteral("1.11");
    hourly(24);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 3; }));
    ASSERT_TRUE(waitUntil([&] { return notifications.calls().size() == 2; }));
    EXPECT_TRUE(urls.opened.isEmpty());
}

TEST_F(UpdaterTest, UserCheckWindowOutcomes) {
    QByteArray body;
    int status = 200;
    HttpTestServer server([&](const HttpTestServer::Request&) {
        HttpTestServer::Response response;
        response.status = status;
        response.body = body;
        return response;
    });
    UrlCatcher urls;
    Updater updater(Updater::Services{{}, nullptr, false});
    Sesvira::UpdatePrompt prompt(updater);
    // Stays busy for the whole test, to show that checks started by the user go through anyway.
    updater.isBusy = [] { return true; };
    QDir().mkpath(QStringLiteral(SESVIRA_SOURCE_DIR "/build/RelWithDebInfo/screenshots"));
    // Needs an open window, so it can be called only after the first check. The result of save()
    // is ignored: a missing picture does not fail the test.
    const auto shoot = [&](const char* name) {
        prompt.window()->adjustSize();
        prompt.window()->grab().save(QStringLiteral(SESVIRA_SOURCE_DIR "/build/RelWithDebInfo/screenshots/") +
                                     QString::fromLatin1(name) + QStringLiteral(".png"));
    };

    // No feed address is set yet. The message is compared without waiting, so it must be there
    // when the call returns, and the server must see no request.
    updater.checkForUpdates();
    ASSERT_TRUE(prompt.window());
    EXPECT_EQ(prompt.window()->message(),
              QStringLiteral("Für diese Ausgabe von Sesvira ist keine Update-Adresse eingerichtet."));
    shoot("update-no-feed");
    EXPECT_EQ(server.requests().size(), 0);

    useFeed(server);
    struct Case {
        QByteArray body;
        int status;
        QString message;
        const char* shot;
    };
    // Covers a newer version, the installed version and a body that is not XML. The status is 200
    // in all three, so the failure comes from the content and not from HTTP.
    for (const Case& c :
         {Case{feedWith(QStringLiteral("1.10"), QStringLiteral("https://example.org/1.10")), 200,
               QStringLiteral("Sesvira 1.10 ist verfügbar (installiert: 1.9)."), "update-offer"},
          Case{feedWith(QStringLiteral("1.9"), QStringLiteral("https://example.org/1.9")), 200,
               QStringLiteral("Sesvira ist auf dem neuesten Stand."), "update-current"},
          Case{"kaputt", 200,
               QStringLiteral("Die Suche nach Updates ist fehlgeschlagen: Die Update-Liste ist beschädigt."),
               "update-failed"}}) {
        body = c.body;
        status = c.status;
        updater.checkForUpdates(); // never refused, although busy
        // Relies on the searching text being set before checkForUpdates() returns. Otherwise the
        // previous case's message would end this wait at once.
        ASSERT_TRUE(
            waitUntil([&] { return prompt.window()->message() != QStringLiteral("Suche nach Updates …"); }));
        EXPECT_EQ(prompt.window()->message(), c.message);
        shoot(c.shot);
        // Matches the first case alone. Its click opens the link from the feed, and the final
        // count shows that the later cases add none.
        if (c.message.contains(QStringLiteral("verfügbar"))) {
            EXPECT_TRUE(prompt.window()->downloadButton()->isVisible());
            prompt.window()->downloadButton()->click();
            EXPECT_EQ(urls.opened, QList<QUrl>{QUrl(QStringLiteral("https://example.org/1.10"))});
        }
    }
    EXPECT_EQ(urls.opened.size(), 1) << "nothing else opens";
}

#include "UpdaterTest.moc"
