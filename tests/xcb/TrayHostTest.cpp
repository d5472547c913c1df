#include "support/AppModelFixture.h"

#include "Sesvira/AppDelegate.h"
#include "Sesvira/TrayMenu.h"
#include "Sesvira/views/main/MainWindow.h"
#include "support/PrivateSessionBus.h"
#include "support/TestEnvironment.h"

#include <QDBusMessage>
#include <QMutex>
#include <QSystemTrayIcon>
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
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const
    {
        QMutexLocker lock(&mutex);
        return registered;
    }

public slots:
    void RegisterStatusNotifierItem(const QString& service)
    {
        QMutexLocker lock(&mutex);
        registered.append(service);
    }
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierHostRegistered();

private:
    mutable QMutex mutex;
    QStringList registered;
};

} // namespace

TEST_F(AppModelTest, TrayItemRegistersWithAPanelHost)
{
    SV_REQUIRE_SERVICE(SesviraTest::displayMissing());
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning()) << bus.failure().toStdString();
    QThread thread;
    thread.start();
    auto* watcherObject = new Watcher;
    watcherObject->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, watcherObject, &QObject::deleteLater);
    Watcher& watcher = *watcherObject;
    QDBusConnection panel = bus.connect(QStringLiteral("panel"));
    bool registered = false;
    // Registered from its own thread, which owns the helpers the bus attaches to it.
    QMetaObject::invokeMethod(
        watcherObject,
        [&] {
            registered = panel.registerObject(QStringLiteral("/StatusNotifierWatcher"), watcherObject,
                                              QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties |
                                                  QDBusConnection::ExportAllSignals);
        },
        Qt::BlockingQueuedConnection);
    ASSERT_TRUE(registered);
    ASSERT_TRUE(panel.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    // The program's own session bus is this private one.
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());

    useTempFolder();
    AppModel::Services services;
    services.meetingSources = sources;
    {
        Sesvira::AppDelegate delegate(services);
        EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
        EXPECT_TRUE(waitUntil([&] { return !watcher.items().isEmpty(); }, 10000)) << "the item registers";
        AppModel& m = delegate.model();
        EXPECT_EQ(delegate.tray().iconName(), QStringLiteral("waveform"));
        m.setState(AppModel::RecorderState::recording(QDateTime::currentDateTime(), std::nullopt));
        EXPECT_EQ(delegate.tray().iconName(), QStringLiteral("record.circle.fill"));
        m.setState(AppModel::RecorderState::finishing());
        EXPECT_EQ(delegate.tray().iconName(), QStringLiteral("waveform"));

        // With a host, closing hides the window; the program goes on.
        delegate.openMainWindow();
        delegate.mainWindow().close();
        EXPECT_FALSE(delegate.mainWindow().isVisible());
        EXPECT_FALSE(delegate.mainWindow().isMinimized());
    }
    panel.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
    panel.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
    thread.quit();
    thread.wait();
}

#include "TrayHostTest.moc"
