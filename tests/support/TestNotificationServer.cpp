/*
 * Plays the desktop notification service on a given bus connection: it exports its slots, claims
 * the service name, and stores each notification before announcing it and returning its id.
 */
#include "support/TestNotificationServer.h"

TestNotificationServer::TestNotificationServer(QDBusConnection connection, QStringList capabilities)
    : connection_(std::move(connection))
    , capabilities_(std::move(capabilities)) {
    // The object comes before the name, so a client that sees the name owned finds the object
    // there; if the first step fails, the name is not claimed.
    registered_ = connection_.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                             QDBusConnection::ExportAllSlots) &&
                  connection_.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

TestNotificationServer::~TestNotificationServer() {
    connection_.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    connection_.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
}

QStringList TestNotificationServer::GetCapabilities() {
    return capabilities_;
}

uint TestNotificationServer::Notify(const QString& appName, uint replacesId, const QString& icon,
                                    const QString& summary, const QString& body, const QStringList& actions,
                                    const QVariantMap& hints, int timeout) {
    // A call that replaces an earlier notification gets a new id too; replacesId is only recorded.
    const uint id = nextId_++;
    calls_.append(Call{appName, replacesId, icon, summary, body, actions, hints, timeout, id});
    emit notified();
    return id;
}

void TestNotificationServer::CloseNotification(uint) {}

// Qt sends the return value as the first output of the reply and the reference parameters after
// it, in order.
QString TestNotificationServer::GetServerInformation(QString& vendor, QString& version,
                                                     QString& specVersion) {
    vendor = QStringLiteral("Sesvira tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("TestNotificationServer");
}
