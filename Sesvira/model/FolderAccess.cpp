#include "Sesvira/model/FolderAccess.h"

#include "Sesvira/services/SettingsValue.h"
#include "SesviraKit/core/Log.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace Sesvira::FolderAccess {

namespace {

bool covers(const QString& stored, const QString& path) {
    return path == stored || path.startsWith(stored + QLatin1Char('/'));
}

// The bookmark of an existing folder: its canonical path.
std::optional<QString> makeBookmark(const QString& folder, QString* reason) {
    const QFileInfo info(folder);
    if (!info.exists() || !info.isDir()) {
        if (reason) {
            *reason = QStringLiteral("Der Ordner existiert nicht.");
        }
        return std::nullopt;
    }
    return info.canonicalFilePath();
}

} // namespace

QString standardizedPath(const QString& folder) {
    return QDir::cleanPath(QDir(folder).absolutePath());
}

QHash<QString, QString>& activeFolderAccesses() {
    static QHash<QString, QString> table;
    return table;
}

QHash<QString, QString> readBookmarks(const QSettings& settings) {
    QHash<QString, QString> bookmarks;
    const auto bytes = SettingsValue::readBytes(settings, QLatin1String(bookmarksKey));
    if (!bytes) {
        return bookmarks;
    }
    const QJsonDocument document = QJsonDocument::fromJson(*bytes);
    if (!document.isObject()) {
        return bookmarks;
    }
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString()) {
            return {};
        }
        bookmarks.insert(it.key(), it.value().toString());
    }
    return bookmarks;
}

void writeBookmarks(QSettings& settings, const QHash<QString, QString>& bookmarks) {
    QJsonObject object;
    for (auto it = bookmarks.begin(); it != bookmarks.end(); ++it) {
        object.insert(it.key(), it.value());
    }
    settings.setValue(QLatin1String(bookmarksKey), QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void storeFolderBookmark(QSettings& settings, const QString& folder) {
    const QString key = standardizedPath(folder);
    const auto stored = readBookmarks(settings);
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        if (covers(it.key(), key)) {
            return;
        }
    }
    QString reason;
    const auto bookmark = makeBookmark(folder, &reason);
    if (!bookmark) {
        SV_LOG_ERROR() << QStringLiteral("Ordnerzugriff nicht gespeichert: %1 %2").arg(key, reason);
        return;
    }
    auto bookmarks = readBookmarks(settings);
    bookmarks.insert(key, *bookmark);
    writeBookmarks(settings, bookmarks);
    beginFolderAccess(folder, key);
}

void pruneFolderBookmarks(QSettings& settings, const QStringList& keep) {
    QStringList kept;
    for (const QString& folder : keep) {
        kept.append(standardizedPath(folder));
    }
    auto bookmarks = readBookmarks(settings);
    for (auto it = bookmarks.begin(); it != bookmarks.end();) {
        const QString key = it.key();
        const bool stays =
            std::any_of(kept.begin(), kept.end(), [&](const QString& path) { return covers(key, path); });
        if (stays) {
            ++it;
            continue;
        }
        activeFolderAccesses().remove(key);
        it = bookmarks.erase(it);
    }
    writeBookmarks(settings, bookmarks);
}

void beginFolderAccess(const QString& folder, const QString& key) {
    auto& table = activeFolderAccesses();
    if (!table.contains(key)) {
        table.insert(key, folder);
    }
}

void restoreFolderBookmarks(QSettings& settings) {
    const auto stored = readBookmarks(settings);
    auto working = stored;
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        const auto current = makeBookmark(it.key(), nullptr);
        if (!current) {
            SV_LOG_ERROR() << QStringLiteral("Ordnerzugriff nicht wiederhergestellt: %1").arg(it.key());
            continue;
        }
        beginFolderAccess(it.key(), it.key());
        if (*current != it.value()) {
            working.insert(it.key(), *current);
        }
    }
    writeBookmarks(settings, working);
}

} // namespace Sesvira::FolderAccess
