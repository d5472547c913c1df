#include "SesviraKit/core/CanonicalPath.h"

#include "SesviraKit/core/Locked.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <optional>

namespace SesviraKit {

namespace {

Locked<QHash<QString, QString>>& cache() {
    static Locked<QHash<QString, QString>> table;
    return table;
}

QString standardised(const QString& path) {
    QString cleaned =
        QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path));
    while (cleaned.size() > 1 && cleaned.endsWith(QLatin1Char('/'))) {
        cleaned.chop(1);
    }
    return cleaned;
}

} // namespace

QString canonicalPath(const QString& path) {
    const QString key = standardised(path);
    const auto hit = cache().withLock([&](QHash<QString, QString>& table) -> std::optional<QString> {
        const auto it = table.constFind(key);
        if (it == table.constEnd()) {
            return std::nullopt;
        }
        return it.value();
    });
    if (hit) {
        return *hit;
    }
    // File-system work happens outside the lock.
    QString resolved = QFileInfo(key).canonicalFilePath();
    if (resolved.isEmpty()) {
        resolved = key;
    }
    cache().withLock([&](QHash<QString, QString>& table) { table.insert(key, resolved); });
    return resolved;
}

} // namespace SesviraKit
