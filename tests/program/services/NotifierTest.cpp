/*
 * Runs Notifier on a private session bus and checks what a test server on that bus received, or
 * what is logged when there is none. Each test creates the bus before the objects that connect to
 * it, so it is destroyed after them. Delivery happens after notify has returned, so results are
 * awaited with waitUntil.
 */
#include "support/AppModelFixture.h"

#include "Sesvira/services/Notifier.h"
#include "support/LogCatcher.h"
#include "support/PrivateSessionBus.h"
#include "support/TestNotificationServer.h"

using Sesvira::Notifier;

namespace {

struct MarkupCase {
    QStringList capabilities;
    QString expectedBody;
};

} // namespace

TEST(Notifier, EqualNotificationsArriveTwiceWithTheirOwnIds) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning()) << bus.failure().toStdString();
    TestNotificationServer server(bus.connect(QStringLiteral("server")), {QStringLiteral("body")});
    ASSERT_TRUE(server.isRegistered());
    Notifier notifier(bus.connect(QStringLiteral("client")));

    notifier.notify(QStringLiteral("Aufnahme gespeichert"), QStringLiteral("Termin"));
    notifier.notify(QStringLiteral("Aufnahme gespeichert"), QStringLiteral("Termin"));
    // Has to stand before the wait, which lets the calls arrive.
    EXPECT_TRUE(server.calls().isEmpty()) << "notify never waits for the bus";
    // Merging equal notifications would leave the count at 1 and end here, before the second entry
    // is read.
    ASSERT_TRUE(waitUntil([&] { return server.calls().size() == 2; }));
    const auto& first = server.calls()[0];
    const auto& second = server.calls()[1];
    EXPECT_NE(first.id, second.id);
    for (const auto& call : server.calls()) {
        EXPECT_EQ(call.appName, QStringLiteral("Sesvira"));
        EXPECT_EQ(call.icon, QStringLiteral("com.kestrova.sesvira")) << "the installed icon's name";
        EXPECT_EQ(call.hints.value(QStringLiteral("desktop-entry")).toString(),
                  QStringLiteral("com.kestrova.sesvira"));
        // In the desktop notification protocol 0 asks for a new notification, and the timeout of
        // -1 below leaves the duration to the server.
        EXPECT_EQ(call.replacesId, 0u);
        EXPECT_EQ(call.summary, QStringLiteral("Aufnahme gespeichert"));
        EXPECT_EQ(call.body, QStringLiteral("Termin"));
        EXPECT_TRUE(call.actions.isEmpty());
        EXPECT_EQ(call.timeout, -1);
    }
}

TEST(Notifier, BodyIsEscapedOnlyForMarkupServers) {
    for (const MarkupCase& c : {MarkupCase{{QStringLiteral("body"), QStringLiteral("body-markup")},
                                           QStringLiteral("Q&amp;A &lt;1&gt;")},
                                MarkupCase{{QStringLiteral("body")}, QStringLiteral("Q&A <1>")}}) {
        PrivateSessionBus bus;
        ASSERT_TRUE(bus.isRunning()) << bus.failure().toStdString();
        TestNotificationServer server(bus.connect(QStringLiteral("server")), c.capabilities);
        Notifier notifier(bus.connect(QStringLiteral("client")));
        // Sent without first waiting for the capabilities, so the body must match them even when
        // they are not yet known at the call.
        notifier.notify(QStringLiteral("A & <b>"), QStringLiteral("Q&A <1>"));
        ASSERT_TRUE(waitUntil([&] { return server.calls().size() == 1; }));
        EXPECT_EQ(server.calls()[0].body, c.expectedBody);
        EXPECT_EQ(server.calls()[0].summary, QStringLiteral("A & <b>")) << "the title is never markup";
    }
}

TEST(Notifier, MissingServiceIsLoggedAndSkipped) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning()) << bus.failure().toStdString();
    LogCatcher log;
    Notifier notifier(bus.connect(QStringLiteral("client")));
    // The capabilities get a value even with no server on the bus; waiting for it means notify
    // runs with that question settled.
    ASSERT_TRUE(waitUntil([&] { return notifier.capabilities().has_value(); }));
    notifier.notify(QStringLiteral("Titel"), QStringLiteral("Text"));
    ASSERT_TRUE(waitUntil([&] { return log.count(QStringLiteral("Mitteilung nicht gezeigt: ")) == 1; }))
        << log.lines().join(QLatin1Char('\n')).toStdString();
}
