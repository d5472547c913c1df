#include "Sesvira/FileManager.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace Sesvira {

void revealInFileManager(const QStringList& paths)
{
    if (paths.isEmpty()) {
        return;
    }
    static const QString service = QStringLiteral("org.freedesktop.FileManager1");
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusConnectionInterface* busInterface = bus.isConnected() ? bus.interface() : nullptr;
    const bool present = busInterface && (busInterface->isServiceRegistered(service).value() ||
                                          busInterface->activatableServiceNames().value().contains(service));
    if (present) {
        QStringList uris;
        for (const QString& path : paths) {
            uris << QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded);
        }
        QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/FileManager1"),
                                                           service, QStringLiteral("ShowItems"));
        call << uris << QString();
        // Not waited for: the file manager may take its time to start.
        if (bus.send(call)) {
            return;
        }
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(paths.first()).absolutePath()));
}

} // namespace Sesvira
