#include "SesviraKit/core/SaveFile.h"

#include "SesviraKit/core/FileError.h"

#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SesviraKit {

namespace {

// A folder entry's length in bytes, and the ".XXXXXX" of a temporary name.
constexpr qsizetype entryBytes = 255;
constexpr qsizetype tagBytes = 7;

QString randomTag() {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString tag(6, Qt::Uninitialized);
    for (QChar& c : tag) {
        c = QLatin1Char(letters[QRandomGenerator::system()->bounded(int(sizeof(letters) - 1))]);
    }
    return tag;
}

} // namespace

SaveFile::SaveFile(const QString& path)
    : target_(path) {}

SaveFile::~SaveFile() {
    discard();
}

QString SaveFile::temporaryBase(const QString& fileName) {
    QString base = fileName;
    while (!base.isEmpty() && QFile::encodeName(base).size() + tagBytes > entryBytes) {
        base.chop(base.size() >= 2 && base.back().isLowSurrogate() ? 2 : 1);
    }
    return base;
}

bool SaveFile::open(OpenMode mode) {
    if (isOpen() || !(mode & WriteOnly) || (mode & (ReadOnly | Append))) {
        return false;
    }
    const QFileInfo named(target_);
    const QString final = named.isSymLink() ? named.symLinkTarget() : target_;
    const QString folder = QFileInfo(final).absolutePath();
    base_ = folder + QLatin1Char('/') + temporaryBase(QFileInfo(final).fileName());
    // Unnamed until commit() (as QSaveFile does), so a kill leaves nothing behind.
    const int fd = ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    bool opened = false;
    if (fd >= 0) {
        opened = QFile::open(fd, mode, AutoCloseHandle);
        if (!opened) {
            ::close(fd);
        }
    } else {
        for (int attempt = 0; attempt < 100 && !opened; ++attempt) {
            setFileName(base_ + QLatin1Char('.') + randomTag());
            opened = QFile::open(mode | NewOnly | Truncate);
            if (!opened && !QFile::exists(QFile::fileName())) {
                break; // not taken: the folder refuses it
            }
        }
    }
    if (!opened) {
        return false;
    }
    struct stat existing {};
    if (::stat(QFile::encodeName(final).constData(), &existing) == 0) {
        ::fchmod(handle(), existing.st_mode & 07777);
    }
    final_ = final;
    return true;
}

QString SaveFile::fileName() const {
    return target_;
}

bool SaveFile::commit() {
    if (!isOpen()) {
        return false;
    }
    if (error() != NoError || !flush() || ::fsync(handle()) != 0) {
        if (error() == NoError) {
            setErrorString(systemErrorText(errno));
        }
        discard();
        return false;
    }
    QString temporary = QFile::fileName();
    int error = 0;
    if (temporary.isEmpty()) {
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(handle());
        for (int attempt = 0; attempt < 100; ++attempt) {
            temporary = base_ + QLatin1Char('.') + randomTag();
            error = ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, QFile::encodeName(temporary).constData(),
                             AT_SYMLINK_FOLLOW) == 0
                        ? 0
                        : errno;
            if (error != EEXIST) {
                break;
            }
        }
    }
    close();
    if (error == 0 &&
        ::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(final_).constData()) != 0) {
        error = errno;
        ::unlink(QFile::encodeName(temporary).constData());
    }
    final_.clear();
    if (error != 0) {
        setErrorString(systemErrorText(error));
        return false;
    }
    return true;
}

void SaveFile::cancelWriting() {
    discard();
}

void SaveFile::discard() {
    if (final_.isEmpty()) {
        return;
    }
    close();
    if (!QFile::fileName().isEmpty()) {
        ::unlink(QFile::encodeName(QFile::fileName()).constData());
    }
    final_.clear();
}

} // namespace SesviraKit
