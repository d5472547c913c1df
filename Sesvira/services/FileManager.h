#pragma once

#include <QDBusConnection>
#include <QString>

namespace Sesvira::FileManager {

// Shows a file or folder selected in the file manager: org.freedesktop.FileManager1.ShowItems on
// the session bus; without that service, the folder (of a file: the folder that holds it) opens.
void reveal(const QString& path);
void reveal(const QString& path, const QDBusConnection& bus);

} // namespace Sesvira::FileManager
