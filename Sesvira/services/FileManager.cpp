/*
 * Shows an item through the desktop's file manager service and falls back to opening a folder. A
 * check for the service comes first, then the request; an error or timeout there is logged and
 * leads to the same fallback. The bus calls block the calling thread, up to 2 seconds for the
 * activation query and 5 for the request.
 */
#include "Sesvira/services/FileManager.h"

#include "SesviraKit/core/Log.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace Sesvira::FileManager {

namespace {

const QString service = QStringLiteral("org.freedesktop.FileManager1");

bool available(const QDBusConnection& bus) {
    if (!bus.isConnected() || !bus.interface()) {
        return false;
    }
    // This sees running services only; a file manager that the bus starts on demand is found
    // through the activatable names below.
    if (bus.interface()->isServiceRegistered(service).value()) {
        return true;
    }
    const QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListActivatableNames"));
    const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().first().toStringList().contains(service);
}

} // namespace

void reveal(const QString& path) {
    reveal(path, QDBusConnection::sessionBus());
}

void reveal(const QString& path, const QDBusConnection& bus) {
    const QUrl url = QUrl::fromLocalFile(path);
    if (available(bus)) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            service, QStringLiteral("/org/freedesktop/FileManager1"), service, QStringLiteral("ShowItems"));
        call << QStringList{url.toString(QUrl::FullyEncoded)} << QString();
        const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
        if (reply.type() == QDBusMessage::ReplyMessage) {
            return;
        }
        SV_LOG_ERROR() << "Dateimanager antwortet nicht:" << reply.errorMessage();
    }
    const QFileInfo info(path);
    // A path that does not exist is no folder either, so its parent opens: "/a/b.wav" leads to
    // "/a".
    const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

} // namespace Sesvira::FileManager
