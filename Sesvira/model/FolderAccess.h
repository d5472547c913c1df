#pragma once

#include <QHash>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <optional>

namespace Sesvira::FolderAccess {

// Access to the recordings and project folders across launches. "folderBookmarks" maps a folder's
// standardised path to its canonical path (compact JSON). Beginning access checks that the folder
// exists and records it in the process-wide table; a changed canonical path is stale and renewed.
// Main thread only.

constexpr const char* bookmarksKey = "folderBookmarks";

// The cleaned absolute path.
QString standardizedPath(const QString& folder);

// Standardised path -> folder whose access was begun; never persisted.
QHash<QString, QString>& activeFolderAccesses();

// The stored dictionary; anything but an object of texts counts as empty.
QHash<QString, QString> readBookmarks(const QSettings& settings);
void writeBookmarks(QSettings& settings, const QHash<QString, QString>& bookmarks);

void storeFolderBookmark(QSettings& settings, const QString& folder);
void pruneFolderBookmarks(QSettings& settings, const QStringList& keep);
void beginFolderAccess(const QString& folder, const QString& key);
void restoreFolderBookmarks(QSettings& settings);

} // namespace Sesvira::FolderAccess
