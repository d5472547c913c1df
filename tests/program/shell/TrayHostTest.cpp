/*
 * Tests the program's tray icon and menu from the panel's side, over a private D-Bus session bus.
 * The fixture puts a status-notifier watcher on that bus and points DBUS_SESSION_BUS_ADDRESS at
 * it, so an AppDelegate built afterwards registers its item there. itemService() turns that
 * registration into a bus name, and a Host built on the name reads properties, walks the menu
 * layout and sends clicks. Test and program share one thread, so the answers come in only while
 * the test runs the event loop. The watcher's thread and the test share just the list of
 * registered items, kept under a mutex.
 */
#include "support/AppModelFixture.h"

#include "Sesvira/services/AppIcons.h"
#include "Sesvira/shell/AppDelegate.h"
#include "Sesvira/shell/TrayMenu.h"
#include "Sesvira/views/main/MainWindow.h"
#include "support/PrivateSessionBus.h"
#include "support/TestEnvironment.h"
#include "support/TestNotificationServer.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QMutex>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using Sesvira::AppModel;

namespace {

// What a desktop panel offers: a status-notifier watcher with a host registered. Lives on its own
// thread, since Qt asks it synchronously.
class Watcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

public:
    // True from the start, so QSystemTrayIcon::isSystemTrayAvailable() finds a host as soon as the
    // program asks.
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const {
        // The test polls this list from its own thread while bus calls append to it on the
        // watcher's, so the copy is made under the lock.
        QMutexLocker lock(&mutex);
        return registered;
    }

public slots:
    void RegisterStatusNotifierItem(const QString& service) {
        QMutexLocker lock(&mutex);
        registered.append(service);
    }
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierHostRegistered();

private:
    // Mutable so that the const reader items() can lock it too.
    mutable QMutex mutex;
    QStringList registered;
};

// The labels of a menu layout as a panel host reads it ("(ia{sv}av)", children nested in variants),
// depth first; ids by label.
void collectLabels(const QDBusArgument& node, QStringList& labels, QHash<QString, int>& ids) {
    int id = 0;
    QVariantMap properties;
    // The node is const on purpose: QDBusArgument has reading and writing overloads of
    // beginStructure() and endArray(), and constness picks the reading ones.
    node.beginStructure();
    // Reading consumes the argument, so the order has to follow the signature: the id, the
    // property map, then the array of children.
    node >> id >> properties;
    const QString label = properties.value(QStringLiteral("label")).toString();
    // A node without a label, such as the root, adds nothing, but its children are still visited.
    // If two items share a label, the list keeps both and the hash only the id met last.
    if (!label.isEmpty()) {
        labels.append(label);
        ids.insert(label, id);
    }
    node.beginArray();
    while (!node.atEnd()) {
        QDBusVariant child;
        // Each child comes wrapped in a variant. What it holds is again a whole node, which QtDBus
        // hands over as a QDBusArgument still to be read, hence the recursion.
        node >> child;
        collectLabels(child.variant().value<QDBusArgument>(), labels, ids);
    }
    node.endArray();
    node.endStructure();
}

// A panel host's calls to the item. The program answers on its main thread, so every call waits
// while running the event loop.
class Host {
public:
    Host(QDBusConnection connection, QString service)
        : connection_(std::move(connection))
        , service_(std::move(service)) {}

    // Returns the reply, or nullopt when the call times out or the item answers with an error;
    // callers cannot tell the two apart.
    std::optional<QDBusMessage> call(const QString& path, const QString& interface, const QString& method,
                                     const QVariantList& arguments = {}) {
        QDBusMessage message = QDBusMessage::createMethodCall(service_, path, interface, method);
        message.setArguments(arguments);
        // The call's own limit of 20 s lies below the 30 s wait, so an unanswered call finishes as
        // an error before the wait gives up.
        QDBusPendingCall pending = connection_.asyncCall(message, 20000);
        if (!waitUntil([&] { return pending.isFinished(); }, 30000) || pending.isError()) {
            return std::nullopt;
        }
        return pending.reply();
    }

    // Asks through the standard Properties interface. The reply's one argument is a variant around
    // the value, so it is unwrapped before it is returned; a failed read gives an invalid
    // QVariant, which converts to an empty string, false or an empty path.
    QVariant itemProperty(const QString& name) {
        const auto reply =
            call(QStringLiteral("/StatusNotifierItem"), QStringLiteral("org.freedesktop.DBus.Properties"),
                 QStringLiteral("Get"), {QStringLiteral("org.kde.StatusNotifierItem"), name});
        if (!reply || reply->arguments().isEmpty()) {
            return {};
        }
        return reply->arguments().first().value<QDBusVariant>().variant();
    }

    // The menu's labels; `ids` gets their item ids.
    QStringList menuLabels(const QString& menu, QHash<QString, int>* ids = nullptr) {
        // Parent 0 is the menu's root, depth -1 asks for all levels below it, and the empty list
        // asks for every property.
        const auto reply = call(menu, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetLayout"),
                                {0, -1, QStringList()});
        QStringList labels;
        QHash<QString, int> found;
        // The answer holds the layout's revision first and the layout second. After a failed call
        // the list stays empty, which a polling caller takes as "not there yet" and asks again.
        if (reply && reply->arguments().size() == 2) {
            collectLabels(reply->arguments().at(1).value<QDBusArgument>(), labels, found);
        }
        // Overwritten after a failed read as well, so no ids from an earlier layout linger.
        if (ids) {
            *ids = found;
        }
        return labels;
    }

private:
    QDBusConnection connection_;
    QString service_;
};

// Counts the menu's change signals as the host receives them.
class SignalCounter : public QObject {
    Q_OBJECT

public:
    int count = 0;
    QStringList names;

public slots:
    // Taking the whole message lets this one slot serve signals with different arguments, and
    // member() tells which of them came.
    void seen(const QDBusMessage& message) {
        ++count;
        names.append(message.member());
    }
};

// A panel on a private session bus: a status-notifier watcher with a host registered, and the
// program's item read and called as a panel does.
class TrayHostTest : public AppModelTest {
protected:
    void SetUp() override {
        AppModelTest::SetUp();
        SV_REQUIRE_SERVICE(SesviraTest::displayMissing());
        ASSERT_TRUE(bus.isRunning()) << bus.failure().toStdString();
        // The thread has to run before the blocking call below, which would otherwise wait for
        // ever. The watcher has no parent, since an object with one cannot change threads; it is
        // deleted on its own thread when that finishes.
        thread.start();
        watcherObject = new Watcher;
        watcherObject->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, watcherObject, &QObject::deleteLater);
        panel = bus.connect(QStringLiteral("panel"));
        // Written on the watcher's thread through a reference. The blocking call returns only when
        // that is done, so the assertion reads the final value.
        bool registered = false;
        // Registered from its own thread, which owns the helpers the bus attaches to it.
        QMetaObject::invokeMethod(
            watcherObject,
            [&] {
                registered = panel.registerObject(QStringLiteral("/StatusNotifierWatcher"), watcherObject,
                                                  QDBusConnection::ExportAllSlots |
                                                      QDBusConnection::ExportAllProperties |
                                                      QDBusConnection::ExportAllSignals);
            },
            Qt::BlockingQueuedConnection);
        ASSERT_TRUE(registered);
        // The name is taken only once the object is exported, so whoever sees the name appear also
        // finds the watcher behind it.
        ASSERT_TRUE(panel.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
        // The program's own session bus is this private one.
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
        useTempFolder();
        services.meetingSources = sources;
    }

    void TearDown() override {
        // Name and object go before the thread ends, because its end deletes the watcher. The wait
        // matters too: destroying a QThread that still runs aborts the program. After it,
        // watcherObject points to nothing usable.
        panel.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
        panel.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        thread.quit();
        thread.wait();
        AppModelTest::TearDown();
    }

    // The bus name of the item that registered last with the watcher.
    QString itemService() {
        // Waits for an item beyond those already handed out. A test that builds a second
        // AppDelegate thus gets the new item: with one registration seen, the call waits until the
        // list holds two. Without a new one within 10 s it returns an empty string.
        if (!waitUntil([&] { return watcherObject->items().size() > itemsSeen; }, 10000)) {
            return {};
        }
        itemsSeen = watcherObject->items().size();
        QString service = watcherObject->items().last();
        // A registration may carry a path after the bus name: ":1.5/StatusNotifierItem" becomes
        // ":1.5". A string that begins with the slash has no name in front and stays as it is.
        if (const qsizetype slash = service.indexOf(QLatin1Char('/')); slash > 0) {
            service.truncate(slash);
        }
        return service;
    }

    // Declared before the connection to it, so it is destroyed after that connection.
    PrivateSessionBus bus;
    QThread thread;
    Watcher* watcherObject = nullptr;
    qsizetype itemsSeen = 0;
    // QDBusConnection has no default constructor, so this starts as an unconnected one and SetUp()
    // replaces it.
    QDBusConnection panel{QString()};
    Sesvira::ModelServices services;
};

} // namespace

TEST_F(TrayHostTest, TrayItemRegistersWithAPanelHost) {
    {
        Sesvira::AppDelegate delegate(services);
        EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
        const QString service = itemService();
        ASSERT_FALSE(service.isEmpty()) << "the item registers";
        AppModel& m = delegate.model();
        EXPECT_EQ(delegate.tray().iconName(), QStringLiteral("waveform"));

        // The host reads the item and its menu over the bus, as a panel shows them.
        Host host(bus.connect(QStringLiteral("host")), service);
        // The item publishes its menu as an object path, which together with the bus name
        // addresses the menu's own interface.
        const QString menu = host.itemProperty(QStringLiteral("Menu")).value<QDBusObjectPath>().path();
        ASSERT_FALSE(menu.isEmpty()) << "the item names its menu";
        // The menu is polled because it may reach the bus later than the item does.
        EXPECT_TRUE(waitUntil(
            [&] { return host.menuLabels(menu).contains(QStringLiteral("Aufnahme starten")); }, 20000))
            << host.menuLabels(menu).join(QStringLiteral(" | ")).toStdString();
        const QStringList idle = host.menuLabels(menu);
        EXPECT_TRUE(idle.contains(QStringLiteral("Beenden")));
        EXPECT_FALSE(idle.contains(QStringLiteral("Aufnahme stoppen")));

        // The icon's name is checked in the program directly after each state change, while the
        // menu is read over the bus and so gets time to follow.
        m.recorder().setState(
            Sesvira::RecorderState::recording(QDateTime::currentDateTime(), QStringLiteral("Zoom")));
        EXPECT_EQ(delegate.tray().iconName(), QStringLiteral("record.circle.fill"));
        // Taken from the program's own formatter, since the line contains the current time.
        const QString line = Sesvira::TrayMenu::recordingLine(m.recorder().state());
        EXPECT_TRUE(waitUntil([&] { return host.menuLabels(menu).contains(line); }, 20000))
            << "the host sees the rebuilt menu: "
            << host.menuLabels(menu).join(QStringLiteral(" | ")).toStdString();
        EXPECT_TRUE(host.menuLabels(menu).contains(QStringLiteral("Aufnahme stoppen")));
        m.recorder().setState(Sesvira::RecorderState::finishing());
        EXPECT_EQ(delegate.tray().iconName(), QStringLiteral("waveform"));
        m.recorder().setState(Sesvira::RecorderState::idle());

        // A click in the host's menu runs the item: "Sesvira öffnen" shows the window.
        delegate.mainWindow().hide();
        // Filled by the same read that finds the label, so the id belongs to the layout the host
        // saw last, not to one from before the state changes.
        QHash<QString, int> ids;
        ASSERT_TRUE(waitUntil(
            [&] { return host.menuLabels(menu, &ids).contains(QStringLiteral("Sesvira öffnen")); }, 20000));
        // The arguments are item id, event name, event data in a variant and a timestamp. The
        // types count on the bus: the time has to be unsigned, hence 0u.
        ASSERT_TRUE(host.call(menu, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"),
                              {ids.value(QStringLiteral("Sesvira öffnen")), QStringLiteral("clicked"),
                               QVariant::fromValue(QDBusVariant(0)), 0u}));
        EXPECT_TRUE(waitUntil([&] { return delegate.mainWindow().isVisible(); }, 20000))
            << "the window opens";

        // With a host, closing hides the window; the program goes on.
        delegate.openMainWindow();
        delegate.mainWindow().close();
        EXPECT_FALSE(delegate.mainWindow().isVisible());
        EXPECT_FALSE(delegate.mainWindow().isMinimized());
    }
}

namespace {

struct Pixmap {
    int width = 0;
    int height = 0;
    QByteArray argb; // network byte order, one pixel after the other
};

// "a(iiay)": the item's pixmaps, as a host that finds no themed icon draws them.
std::vector<Pixmap> pixmapsOf(const QVariant& value) {
    std::vector<Pixmap> pixmaps;
    // Const for the same reason as in collectLabels(): it selects the overloads that read.
    const QDBusArgument argument = value.value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        Pixmap pixmap;
        argument.beginStructure();
        argument >> pixmap.width >> pixmap.height >> pixmap.argb;
        argument.endStructure();
        pixmaps.push_back(pixmap);
    }
    argument.endArray();
    return pixmaps;
}

// The share of opaque pixels whose luminance stands apart from both a light and a dark panel: a
// glyph drawn in one panel's text colour scores near 0.
double readableShare(const Pixmap& pixmap) {
    // Bytes come as alpha, red, green, blue. A pixel of 255, 230, 120, 30 has a luminance of about
    // 0.54 and counts as readable; white gives 1 and black 0, and neither counts. With 7 readable
    // pixels among 10 opaque ones the share is 0.7.
    int opaque = 0;
    int readable = 0;
    // The bound ignores an incomplete pixel at the end instead of reading past the array.
    for (qsizetype i = 0; i + 3 < pixmap.argb.size(); i += 4) {
        // The cast to quint8 is needed where char is signed: 0xFF would otherwise become -1
        // instead of 1.0.
        const auto byte = [&](qsizetype k) { return double(quint8(pixmap.argb[i + k])) / 255.0; };
        // Pixels less than half opaque, such as soft edges, count neither for nor against the
        // glyph.
        if (byte(0) < 0.5) {
            continue;
        }
        ++opaque;
        const double luminance = 0.2126 * byte(1) + 0.7152 * byte(2) + 0.0722 * byte(3);
        readable += luminance > 0.2 && luminance < 0.8 ? 1 : 0;
    }
    // A fully transparent pixmap scores 0 and so misses the threshold the test sets.
    return opaque == 0 ? 0.0 : double(readable) / opaque;
}

// A minimal hicolor theme holding the tray icons as an installation puts them.
void installTrayIcons(const QString& root) {
    const QString status = root + QStringLiteral("/hicolor/scalable/status");
    QDir().mkpath(status);
    for (const auto kind : {Sesvira::AppIcons::Tray::idle, Sesvira::AppIcons::Tray::recording,
                            Sesvira::AppIcons::Tray::finishing}) {
        // The file name comes from trayName(), the same source as the name the test expects from
        // the item.
        const QString name = Sesvira::AppIcons::trayName(kind) + QStringLiteral(".svg");
        QFile::copy(QStringLiteral(SESVIRA_SOURCE_DIR "/Sesvira/data/icons/") + name,
                    status + QLatin1Char('/') + name);
    }
    QFile index(root + QStringLiteral("/hicolor/index.theme"));
    if (index.open(QIODevice::WriteOnly)) {
        // The icon loader needs this index: the folder listed under Directories has to be the one
        // created above, and the size range lets the one SVG serve any size from 8 to 512.
        index.write("[Icon Theme]\nName=Hicolor\nDirectories=scalable/status\n\n"
                    "[scalable/status]\nSize=22\nMinSize=8\nMaxSize=512\nType=Scalable\nContext=Status\n");
    }
}

} // namespace

TEST_F(TrayHostTest, TheIconShowsTheStateInColourAndALeftClickOpensTheWindow) {
    QTemporaryDir theme;
    installTrayIcons(theme.path());
    // Search paths and theme name are global to the process, so they are kept here and put back at
    // the end for the tests that follow.
    const QStringList searchPaths = QIcon::themeSearchPaths();
    const QString themeName = QIcon::themeName();
    // The pass without installed icons comes first, because the other one changes the theme for
    // the whole process.
    for (const bool installed : {false, true}) {
        SCOPED_TRACE(installed ? "installed" : "from the build folder");
        if (installed) {
            QIcon::setThemeSearchPaths({theme.path()});
            QIcon::setThemeName(QStringLiteral("hicolor"));
        }
        // Built anew in each pass, after the theme is set, so its icons are looked up under the
        // conditions of that pass.
        Sesvira::AppDelegate delegate(services);
        AppModel& m = delegate.model();
        Host host(bus.connect(QStringLiteral("host")), itemService());
        EXPECT_FALSE(host.itemProperty(QStringLiteral("ItemIsMenu")).toBool())
            << "a left click is Activate, not the menu";

        struct State {
            Sesvira::RecorderState state;
            Sesvira::AppIcons::Tray kind;
        };
        // The first pixmap of each state, in the order idle, recording, finishing. The comparisons
        // after the loop show that no two states look the same.
        std::vector<QByteArray> seen;
        for (const State& s :
             {State{Sesvira::RecorderState::idle(), Sesvira::AppIcons::Tray::idle},
              State{Sesvira::RecorderState::recording(QDateTime::currentDateTime(), std::nullopt),
                    Sesvira::AppIcons::Tray::recording},
              State{Sesvira::RecorderState::finishing(), Sesvira::AppIcons::Tray::finishing}}) {
            m.recorder().setState(s.state);
            EXPECT_EQ(delegate.tray().iconKind(), s.kind);
            // The item names its icon only when the theme has it. Otherwise the name is empty, and
            // the host is left with the pixmaps.
            const QString expected = installed ? Sesvira::AppIcons::trayName(s.kind) : QString();
            EXPECT_TRUE(waitUntil([&] {
                return host.itemProperty(QStringLiteral("IconName")).toString() == expected;
            })) << host.itemProperty(QStringLiteral("IconName")).toString().toStdString();
            // The pixmaps stand in wherever the host finds no themed icon of that name.
            const auto pixmaps = pixmapsOf(host.itemProperty(QStringLiteral("IconPixmap")));
            ASSERT_FALSE(pixmaps.empty());
            for (const Pixmap& pixmap : pixmaps) {
                // Four bytes per pixel: 22 by 22 pixels make 1936 bytes.
                EXPECT_EQ(pixmap.argb.size(), qsizetype(pixmap.width) * pixmap.height * 4);
                EXPECT_GT(readableShare(pixmap), 0.5)
                    << pixmap.width << " px: reads on light and dark panels";
            }
            seen.push_back(pixmaps.front().argb);
        }
        EXPECT_NE(seen[0], seen[1]);
        EXPECT_NE(seen[1], seen[2]);
        EXPECT_NE(seen[0], seen[2]);

        m.recorder().setState(Sesvira::RecorderState::idle());
        delegate.mainWindow().hide();
        // Activate takes the screen position of the click; 0, 0 will do here.
        ASSERT_TRUE(host.call(QStringLiteral("/StatusNotifierItem"),
                              QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Activate"),
                              {0, 0}));
        EXPECT_TRUE(waitUntil([&] { return delegate.mainWindow().isVisible(); }))
            << "a left click opens the window";
    }
    QIcon::setThemeSearchPaths(searchPaths);
    QIcon::setThemeName(themeName);
}

TEST_F(TrayHostTest, AStopSendsTheMenuOnlyWhatItCanShow) {
    Sesvira::AppDelegate delegate(services);
    AppModel& m = delegate.model();
    const QString service = itemService();
    Host host(bus.connect(QStringLiteral("host")), service);
    const QString menu = host.itemProperty(QStringLiteral("Menu")).value<QDBusObjectPath>().path();
    ASSERT_FALSE(menu.isEmpty());
    QDBusConnection listener = bus.connect(QStringLiteral("listener"));
    SignalCounter updates;
    for (const char* name : {"LayoutUpdated", "ItemsPropertiesUpdated"}) {
        // A string-based connection to the item's bus name and menu path; both signals end in the
        // same counter.
        ASSERT_TRUE(listener.connect(service, menu, QStringLiteral("com.canonical.dbusmenu"),
                                     QLatin1String(name), &updates, SLOT(seen(QDBusMessage))));
    }
    const auto menuShows = [&](const QString& label) {
        return waitUntil([&] { return host.menuLabels(menu).contains(label); }, 20000);
    };
    m.recorder().setState(Sesvira::RecorderState::recording(QDateTime::currentDateTime(), std::nullopt));
    ASSERT_TRUE(menuShows(QStringLiteral("Aufnahme stoppen")));
    // Signals the program sent before an answer reach the host before it.
    host.menuLabels(menu);
    // Drops what the switch to recording sent, so the limit below applies to the stop alone.
    updates.count = 0;
    updates.names.clear();

    // A stop as the finish step reports it: the state, a thousand progress steps, the state again.
    const auto progress = [&](double fraction) {
        m.recorder().setFinishing(Sesvira::Finishing{m.settings().folder(), QStringLiteral("x"), fraction});
    };
    m.recorder().setState(Sesvira::RecorderState::finishing());
    progress(0);
    for (int step = 1; step <= 1000; ++step) {
        progress(step / 1000.0);
    }
    m.recorder().setState(Sesvira::RecorderState::idle());
    m.recorder().setFinishing(std::nullopt);
    ASSERT_TRUE(menuShows(QStringLiteral("Aufnahme starten")));
    host.menuLabels(menu);
    // The limit leaves room for the state changes, which do rebuild the menu. One signal per
    // progress step would bring the count to about a thousand.
    EXPECT_LE(updates.count, 10) << updates.names.join(QLatin1Char(',')).toStdString();

    // An open menu follows the percentage; the menu brings it up to date when it opens.
    m.recorder().setState(Sesvira::RecorderState::finishing());
    progress(0.3);
    // AboutToShow on the root is what a panel sends just before it opens the menu, and the 30 %
    // line has to be there after it.
    ASSERT_TRUE(
        host.call(menu, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("AboutToShow"), {0}));
    EXPECT_TRUE(menuShows(Sesvira::TrayMenu::finishingLine(m.recorder().finishing())));
    // The "opened" event on the root tells the program that the menu is on screen. From here until
    // "closed" a new percentage has to reach the host without being asked for.
    ASSERT_TRUE(host.call(menu, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"),
                          {0, QStringLiteral("opened"), QVariant::fromValue(QDBusVariant(0)), 0u}));
    progress(0.6);
    EXPECT_TRUE(menuShows(QStringLiteral("Aufnahme wird verarbeitet … 60 %")));
    ASSERT_TRUE(host.call(menu, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"),
                          {0, QStringLiteral("closed"), QVariant::fromValue(QDBusVariant(0)), 0u}));
    host.menuLabels(menu);
    updates.count = 0;
    progress(0.9);
    host.menuLabels(menu);
    EXPECT_EQ(updates.count, 0) << "a closed menu is not sent the percentage";
}

TEST_F(TrayHostTest, TheFirstCloseIntoTheTraySaysSoOnce) {
    // On the bus before the delegate exists, so the first notice already finds a server.
    TestNotificationServer server(bus.connect(QStringLiteral("notifications")), {QStringLiteral("body")});
    ASSERT_TRUE(server.isRegistered());
    // Counts by summary, so other notifications do not disturb the result.
    const auto notices = [&] {
        int count = 0;
        for (const auto& call : server.calls()) {
            count += call.summary == QStringLiteral("Sesvira läuft weiter im Hintergrund") ? 1 : 0;
        }
        return count;
    };
    {
        Sesvira::AppDelegate delegate(services);
        ASSERT_FALSE(itemService().isEmpty());
        ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
        // Both rounds expect the same total of 1: the first close brings the notice, and the
        // second must not add another.
        for (int round = 0; round < 2; ++round) {
            delegate.openMainWindow();
            delegate.mainWindow().close();
            EXPECT_FALSE(delegate.mainWindow().isVisible());
            EXPECT_TRUE(waitUntil([&] { return notices() == 1; })) << round;
        }
        const auto& call = server.calls().front();
        EXPECT_TRUE(call.body.contains(QStringLiteral("Symbol in der Leiste"))) << call.body.toStdString();
        EXPECT_EQ(call.icon, QStringLiteral("com.kestrova.sesvira"));
        // This stored setting is what keeps the second delegate below silent.
        EXPECT_TRUE(appSettings().value(QLatin1String(Sesvira::AppDelegate::backgroundNoticeKey)).toBool());
    }
    // Once per installation: a later run of the program says it no more.
    Sesvira::AppDelegate again(services);
    again.openMainWindow();
    again.mainWindow().close();
    again.openMainWindow();
    EXPECT_TRUE(waitUntil([&] { return again.mainWindow().isVisible(); }));
    // Handles what the closing and opening left in the event queue before the notices are counted
    // again.
    QCoreApplication::processEvents();
    EXPECT_EQ(notices(), 1);
}

#include "TrayHostTest.moc"
