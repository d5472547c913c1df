#include "SesviraKit/library/Trash.h"

#include "SesviraKit/core/FileError.h"
#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/SesviraError.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SesviraKit::Trash {

namespace {

QString text(const char* source) {
    return QCoreApplication::translate("SesviraKit", source);
}

QByteArray bytes(const QString& path) {
    return QFile::encodeName(path);
}

QString homeTrash() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash");
}

bool statOf(const QString& path, struct stat& info, bool follow = false) {
    return !FileSystem::holdsNul(path) &&
           (follow ? ::stat(bytes(path).constData(), &info) : ::lstat(bytes(path).constData(), &info)) == 0;
}

// A folder of ours: made when missing (only the user may enter), never a link, owned by the user.
bool ownFolder(const QString& path) {
    if (::mkdir(bytes(path).constData(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat info {};
    return statOf(path, info) && S_ISDIR(info.st_mode) && info.st_uid == ::getuid();
}

bool usable(const QString& folder) {
    return ownFolder(folder) && ownFolder(folder + QStringLiteral("/files")) &&
           ownFolder(folder + QStringLiteral("/info"));
}

// The top folder of the volume that holds `path`: the last ancestor on the same device.
QString volumeTop(const QString& path) {
    struct stat own {};
    if (!statOf(path, own, true)) {
        return {};
    }
    QString top = path;
    for (;;) {
        const QString parent = QFileInfo(top).absolutePath();
        struct stat above {};
        if (parent == top || !statOf(parent, above, true) || above.st_dev != own.st_dev) {
            return top;
        }
        top = parent;
    }
}

// The folder a trash folder's records count relative paths from; empty for the home trash, whose
// records hold absolute paths.
QString recordBase(const QString& trashFolder) {
    if (trashFolder == homeTrash()) {
        return {};
    }
    const QFileInfo info(trashFolder);
    if (info.fileName().startsWith(QStringLiteral(".Trash-"))) {
        return info.absolutePath();
    }
    return QFileInfo(info.absolutePath()).absolutePath(); // "<top>/.Trash/<uid>"
}

QByteArray recordedPath(const QString& item, const QString& trashFolder) {
    const QString base = recordBase(trashFolder);
    const QString path =
        base.isEmpty() ? QFileInfo(item).absoluteFilePath() : QDir(base).relativeFilePath(item);
    return bytes(path).toPercentEncoding("/");
}

Slot slotIn(const QString& folder, const QString& name) {
    return {folder + QStringLiteral("/files/") + name,
            folder + QStringLiteral("/info/") + name + QStringLiteral(".trashinfo")};
}

[[noreturn]] void refuse(const QString& item) {
    throw SesviraError::message(text("„%1“ kann nicht in den Papierkorb: hier ist kein Papierkorb zu finden.")
                                    .arg(QFileInfo(item).fileName()));
}

} // namespace

QString folderFor(const QString& item) {
    const QString parent = QFileInfo(item).absolutePath();
    struct stat own {};
    if (!statOf(parent, own, true)) {
        FileSystem::fail(text("kann nicht in den Papierkorb"), item, errno);
    }
    // An item on the file system of the user's data folder goes to the home trash or nowhere.
    const QString home = homeTrash();
    const QString data = QFileInfo(home).absolutePath();
    QDir().mkpath(data);
    struct stat dataInfo {};
    if (statOf(data, dataInfo, true) && dataInfo.st_dev == own.st_dev) {
        if (!usable(home)) {
            refuse(item);
        }
        return home;
    }
    const QString top = volumeTop(parent);
    if (top.isEmpty()) {
        refuse(item);
    }
    const QString uid = QString::number(::getuid());
    // A shared ".Trash" counts only as a real folder with the sticky bit, never through a link.
    const QString shared = top + QStringLiteral("/.Trash");
    struct stat info {};
    if (statOf(shared, info) && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) &&
        usable(shared + QLatin1Char('/') + uid)) {
        return shared + QLatin1Char('/') + uid;
    }
    const QString own_ = top + QStringLiteral("/.Trash-") + uid;
    if (usable(own_)) {
        return own_;
    }
    refuse(item);
}

Slot freeSlot(const QString& item) {
    const QString folder = folderFor(item);
    const QFileInfo info(item);
    const QString name = info.fileName();
    const qsizetype dot = info.isDir() ? -1 : name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? name.left(dot) : name;
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    for (int n = 1;; ++n) {
        const QString number = n > 1 ? QStringLiteral(".%1").arg(n) : QString();
        // The record's name adds ".trashinfo" to the slot's, and a name holds at most 255 bytes: a
        // long one is cut (its original path is in the record, so nothing of it is lost).
        QString kept = base;
        while (!kept.isEmpty() && bytes(kept + number + extension).size() + 10 > 255) {
            kept.chop(kept.size() > 1 && kept.back().isLowSurrogate() ? 2 : 1);
        }
        const Slot slot = slotIn(folder, kept + number + extension);
        if (!FileSystem::exists(slot.file) && !FileSystem::exists(slot.info)) {
            return slot;
        }
    }
}

Slot slotFor(const QString& item, const QString& file) {
    const QFileInfo info(file);
    const QString folder = folderFor(item);
    if (info.absolutePath() != folder + QStringLiteral("/files") || info.fileName().isEmpty() ||
        info.fileName().startsWith(QLatin1Char('.'))) {
        return {};
    }
    return slotIn(folder, info.fileName());
}

void writeInfo(const Slot& slot, const QString& item) {
    FileSystem::step(QStringLiteral("Papierkorb-Eintrag ") + QFileInfo(slot.info).fileName());
    const QString action = text("kann nicht in den Papierkorb");
    const QByteArray content =
        "[Trash Info]\nPath=" +
        recordedPath(item, QFileInfo(QFileInfo(slot.info).absolutePath()).absolutePath()) +
        "\nDeletionDate=" +
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toLatin1() + "\n";
    // Created exclusively: two programs trashing items of one name get two records.
    const int fd = ::open(bytes(slot.info).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        FileSystem::fail(action, item, errno);
    }
    int error = 0;
    for (qsizetype done = 0; done < content.size() && error == 0;) {
        const ssize_t put = ::write(fd, content.constData() + done, size_t(content.size() - done));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            error = put < 0 ? errno : EIO;
        } else {
            done += put;
        }
    }
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(bytes(slot.info).constData());
        FileSystem::fail(action, item, error);
    }
}

bool infoNames(const Slot& slot, const QString& item) {
    // Only a regular file is read: a pipe in its place would block.
    struct stat info {};
    if (!statOf(slot.info, info) || !S_ISREG(info.st_mode)) {
        return false;
    }
    QFile file(slot.info);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray wanted =
        "Path=" + recordedPath(item, QFileInfo(QFileInfo(slot.info).absolutePath()).absolutePath());
    for (const QByteArray& line : file.read(64 * 1024).split('\n')) {
        if (line.trimmed() == wanted) {
            return true;
        }
    }
    return false;
}

void moveIn(const QString& item, const Slot& slot) {
    FileSystem::place(item, slot.file);
}

bool putBack(const Slot& slot, const QString& item) {
    try {
        FileSystem::place(slot.file, item);
    } catch (const std::exception&) {
        return false;
    }
    QFile::remove(slot.info);
    return true;
}

void dropInfo(const Slot& slot, const QString& item) {
    if (!FileSystem::exists(slot.file) && infoNames(slot, item)) {
        QFile::remove(slot.info);
    }
}

} // namespace SesviraKit::Trash
