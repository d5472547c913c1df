#pragma once

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>
#include <gtest/gtest.h>

namespace LibraryTest {

// Writes the bytes to the file, making its folder first.
inline void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// The file's content; empty when it cannot be read.
inline QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every file and folder below `folder` (hidden ones too) with the file's content, a folder as
// "<Ordner>": shows that nothing was lost, moved or overwritten, empty folders included.
inline QMap<QString, QByteArray> tree(const QString& folder) {
    QMap<QString, QByteArray> items;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        items.insert(QDir(folder).relativeFilePath(path),
                     info.isDir() && !info.isSymLink() ? QByteArray("<Ordner>") : readFile(path));
    }
    return items;
}

} // namespace LibraryTest
