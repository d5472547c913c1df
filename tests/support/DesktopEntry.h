#pragma once

#include <QFile>
#include <QString>

// A key's value in a desktop entry file (the file has one group), or "" when absent.
inline QString desktopEntryValue(const QString& path, const QString& key) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(key.toUtf8() + '=')) {
            return QString::fromUtf8(line.mid(key.size() + 1));
        }
    }
    return {};
}

// The program's own entry in the source tree.
inline const QString programDesktopEntry =
    QStringLiteral(SESVIRA_SOURCE_DIR "/Sesvira/data/com.kestrova.sesvira.desktop");
