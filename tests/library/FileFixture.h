#pragma once

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include <memory>
#include <sys/stat.h>
#include <vector>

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
        struct stat own {};
        ::lstat(QFile::encodeName(path).constData(), &own);
        // A pipe, a device or a link is never opened: reading it could block or never end.
        QByteArray content;
        if (S_ISLNK(own.st_mode)) {
            content = "<Verknüpfung> " + QFile::encodeName(info.symLinkTarget());
        } else if (S_ISDIR(own.st_mode)) {
            content = "<Ordner>";
        } else if (S_ISREG(own.st_mode)) {
            content = readFile(path);
        } else {
            content = "<Sonderdatei>";
        }
        items.insert(QDir(folder).relativeFilePath(path), content);
    }
    return items;
}

// A file system of its own for a test folder: a tmpfs (the tests run as root), or a bind mount
// of the folder onto itself, made read-only. Unmounted when it goes.
class Mount {
public:
    static constexpr const char* unavailable = "no file system can be mounted here (mount needs root with "
                                               "CAP_SYS_ADMIN)";

    // Makes the folder first.
    static std::unique_ptr<Mount> tmpfs(const QString& path, const QString& size) {
        QDir().mkpath(path);
        return make(path, {{"-t", "tmpfs", "-o", "size=" + size, "tmpfs", path}});
    }
    static std::unique_ptr<Mount> readOnlyBind(const QString& path) {
        return make(path, {{"--bind", path, path}, {"-o", "remount,ro,bind", path}});
    }
    ~Mount() {
        for (int i = 0; i < layers_; ++i) {
            QProcess::execute(QStringLiteral("umount"), {path_});
        }
    }

private:
    static std::unique_ptr<Mount> make(const QString& path, const std::vector<QStringList>& steps) {
        auto mount = std::make_unique<Mount>();
        mount->path_ = path;
        for (const QStringList& arguments : steps) {
            QProcess process;
            process.start(QStringLiteral("mount"), arguments);
            if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit ||
                process.exitCode() != 0) {
                return nullptr; // the layers made so far go with `mount`
            }
            if (!arguments.contains(QStringLiteral("remount,ro,bind"))) {
                ++mount->layers_;
            }
        }
        return mount;
    }

    QString path_;
    int layers_ = 0;
};

} // namespace LibraryTest
