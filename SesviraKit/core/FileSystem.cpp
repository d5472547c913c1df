#include "SesviraKit/core/FileSystem.h"

#include "SesviraKit/core/FileError.h"
#include "SesviraKit/core/SaveFile.h"
#include "SesviraKit/core/SesviraError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace SesviraKit::FileSystem {

namespace {

namespace fs = std::filesystem;

fs::path native(const QString& path) {
    return fs::path(path.toStdString());
}

// Changes refuse a path that the system would read shorter than it is.
void requireWhole(const QString& action, const QString& path) {
    if (holdsNul(path)) {
        fail(action, path, EINVAL);
    }
}

// copyRegular's answer for a source that is no regular file.
constexpr int notRegularFile = -1;

// Copies one regular file to a new name, flushed to disk, with the source's modification time (a
// copy of an old meeting stays of its day). Our own loop rather than the library's copy, which
// reports a full disk as an input/output error. `progress` (when given) hears the bytes copied so far
// and stops the copy with ECANCELED by answering false. Returns 0 or the errno.
int copyRegular(const fs::path& from, const fs::path& to, const CopyProgress& progress = {}) {
    // Without O_NONBLOCK a pipe would block the open until something writes to it.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) {
        return errno;
    }
    struct stat info {};
    if (::fstat(in, &info) != 0) {
        const int error = errno;
        ::close(in);
        return error;
    }
    // A pipe, a device or a folder has no end to copy up to, or is no file at all.
    if (!S_ISREG(info.st_mode)) {
        ::close(in);
        return notRegularFile;
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return error;
    }
    int error = 0;
    qint64 copied = 0;
    std::vector<char> buffer(size_t(1) << 16);
    while (error == 0) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            error = got < 0 ? errno : 0;
            break;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out, buffer.data() + done, size_t(got - done));
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                error = put < 0 ? errno : EIO;
                break;
            }
            done += put;
        }
        copied += got;
        if (error == 0 && progress && !progress(copied)) {
            error = ECANCELED;
        }
    }
    const timespec times[2] = {info.st_atim, info.st_mtim};
    if (error == 0 && ::futimens(out, times) != 0) {
        error = errno;
    }
    if (error == 0 && ::fsync(out) != 0) {
        error = errno;
    }
    if (::close(out) != 0 && error == 0) {
        error = errno;
    }
    ::close(in);
    return error;
}

// Copies a file, a symbolic link or a folder with everything in it. Returns 0 or the errno.
int copyTree(const fs::path& from, const fs::path& to) {
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0) {
        return errno;
    }
    if (S_ISREG(info.st_mode)) {
        return copyRegular(from, to);
    }
    if (S_ISLNK(info.st_mode)) {
        std::error_code error;
        fs::copy_symlink(from, to, error);
        return error.value();
    }
    if (!S_ISDIR(info.st_mode)) {
        return ENOTSUP;
    }
    if (::mkdir(to.c_str(), info.st_mode & 07777) != 0) {
        return errno;
    }
    std::error_code error;
    for (fs::directory_iterator it(from, error), end; !error && it != end; it.increment(error)) {
        if (const int failed = copyTree(it->path(), to / it->path().filename())) {
            return failed;
        }
    }
    return error.value();
}

[[noreturn]] void failCopy(const QString& action, const QString& from, int error) {
    if (error == notRegularFile) {
        throw SesviraError::message(
            QCoreApplication::translate("SesviraKit",
                                        "„%1“ %2: keine gewöhnliche Datei (etwa eine Pipe oder ein Gerät)")
                .arg(QFileInfo(from).fileName(), action));
    }
    fail(action, from, error);
}

void discardQuietly(const QString& path) {
    std::error_code ignored;
    fs::remove_all(native(path), ignored);
}

std::function<void(const QString&)>& stepObserver() {
    static std::function<void(const QString&)> observer;
    return observer;
}

std::function<void(const QString&)>& copyObserver() {
    static std::function<void(const QString&)> observer;
    return observer;
}

// Short whatever the target's name: a name of 255 bytes has no room for more.
QString temporaryBeside(const QString& to) {
    return QFileInfo(to).absolutePath() + QStringLiteral("/.") + QUuid::createUuid().toString(QUuid::Id128) +
           QStringLiteral(".partial");
}

} // namespace

bool renameNoReplace(const QString& from, const QString& to, int& error) {
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    error = errno;
    if (error != EINVAL && error != ENOSYS) {
        return false;
    }
    // The file system has no no-replace rename: a hard link never replaces, folders are checked.
    struct stat info {};
    if (::lstat(source.constData(), &info) != 0) {
        error = errno;
        return false;
    }
    if (S_ISREG(info.st_mode)) {
        if (::link(source.constData(), target.constData()) == 0) {
            ::unlink(source.constData());
            return true;
        }
        error = errno;
        if (error != EPERM && error != EOPNOTSUPP) {
            return false;
        }
    }
    if (::lstat(target.constData(), &info) == 0) {
        error = EEXIST;
        return false;
    }
    if (::rename(source.constData(), target.constData()) == 0) {
        return true;
    }
    error = errno;
    return false;
}

bool holdsNul(const QString& text) {
    return text.contains(QChar(u'\0'));
}

bool holdsControl(const QString& text) {
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

void fail(const QString& action, const QString& path, int error) {
    throw SesviraError::message(QCoreApplication::translate("SesviraKit", "„%1“ %2: %3")
                                    .arg(QFileInfo(path).fileName(), action, systemErrorText(error)));
}

bool exists(const QString& path) {
    if (holdsNul(path)) {
        return false;
    }
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

bool isFolder(const QString& path) {
    if (holdsNul(path)) {
        return false;
    }
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

void makeFolder(const QString& path) {
    if (isFolder(path)) {
        return;
    }
    step(QStringLiteral("anlegen ") + QFileInfo(path).fileName());
    requireWhole(QCoreApplication::translate("SesviraKit", "kann nicht angelegt werden"), path);
    std::error_code error;
    fs::create_directories(native(path), error);
    if (error) {
        fail(QCoreApplication::translate("SesviraKit", "kann nicht angelegt werden"), path, error.value());
    }
    if (!isFolder(path)) {
        fail(QCoreApplication::translate("SesviraKit", "kann nicht angelegt werden"), path, ENOTDIR);
    }
}

void move(const QString& from, const QString& to) {
    step(QStringLiteral("bewegen ") + QFileInfo(from).fileName());
    const QString action = QCoreApplication::translate("SesviraKit", "kann nicht bewegt werden");
    requireWhole(action, from);
    requireWhole(action, to);
    int error = 0;
    if (renameNoReplace(from, to, error)) {
        return;
    }
    if (error != EXDEV) {
        fail(action, from, error);
    }
    // Another file system: copy beside the target under a temporary name, put it in place without
    // replacing, and only then remove the source.
    if (exists(to)) {
        fail(action, from, EEXIST);
    }
    const QString temporary = copyBeside(from, to);
    if (!renameNoReplace(temporary, to, error)) {
        discardQuietly(temporary);
        fail(action, from, error);
    }
    std::error_code removeError;
    fs::remove_all(native(from), removeError);
    if (removeError) {
        fail(QCoreApplication::translate("SesviraKit", "kann nicht entfernt werden"), from,
             removeError.value());
    }
}

QString keepDamaged(const QString& path) {
    const QFileInfo info(path);
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    for (int n = 1;; ++n) {
        const QString name = info.completeBaseName() + QStringLiteral("-damaged") +
                             (n == 1 ? QString() : QStringLiteral("-%1").arg(n)) + suffix;
        const QString kept = info.dir().filePath(name);
        if (!exists(kept)) {
            move(path, kept);
            return kept;
        }
    }
}

void copyFile(const QString& from, const QString& to, const CopyProgress& progress) {
    step(QStringLiteral("kopieren ") + QFileInfo(from).fileName());
    const QString action = QCoreApplication::translate("SesviraKit", "kann nicht kopiert werden");
    requireWhole(action, from);
    requireWhole(action, to);
    const QString temporary = temporaryBeside(to);
    if (const int error = copyRegular(native(from), native(temporary), progress)) {
        discardQuietly(temporary);
        failCopy(action, from, error);
    }
    int renameError = 0;
    if (!renameNoReplace(temporary, to, renameError)) {
        discardQuietly(temporary);
        fail(action, from, renameError);
    }
}

QString copyBeside(const QString& from, const QString& to) {
    const QString temporary = temporaryBeside(to);
    copyAs(from, temporary);
    return temporary;
}

void copyAs(const QString& from, const QString& temporary) {
    const QString action = QCoreApplication::translate("SesviraKit", "kann nicht kopiert werden");
    requireWhole(action, from);
    requireWhole(action, temporary);
    step(QStringLiteral("kopieren ") + QFileInfo(from).fileName());
    if (const int error = copyTree(native(from), native(temporary))) {
        discardQuietly(temporary);
        failCopy(action, from, error);
    }
    if (const auto& observer = copyObserver()) {
        observer(temporary);
    }
}

void place(const QString& from, const QString& to) {
    step(QStringLiteral("ablegen ") + QFileInfo(to).fileName());
    const QString action = QCoreApplication::translate("SesviraKit", "kann nicht bewegt werden");
    requireWhole(action, from);
    requireWhole(action, to);
    int error = 0;
    if (!renameNoReplace(from, to, error)) {
        fail(action, to, error);
    }
}

bool sameFileSystem(const QString& a, const QString& b) {
    struct stat first {};
    struct stat second {};
    return !holdsNul(a) && !holdsNul(b) && ::stat(QFile::encodeName(a).constData(), &first) == 0 &&
           ::stat(QFile::encodeName(b).constData(), &second) == 0 && first.st_dev == second.st_dev;
}

void setCopyObserver(std::function<void(const QString&)> observer) {
    copyObserver() = std::move(observer);
}

void setStepObserver(std::function<void(const QString&)> observer) {
    stepObserver() = std::move(observer);
}

void step(const QString& description) {
    if (const auto& observer = stepObserver()) {
        observer(description);
    }
}

bool sameItem(const QString& a, const QString& b) {
    if (holdsNul(a) || holdsNul(b)) {
        return false;
    }
    struct stat first {};
    struct stat second {};
    return ::lstat(QFile::encodeName(a).constData(), &first) == 0 &&
           ::lstat(QFile::encodeName(b).constData(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

QString identity(const QString& path) {
    struct stat info {};
    if (holdsNul(path) || ::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        return {};
    }
    return QString::number(quint64(info.st_dev)) + QLatin1Char(':') + QString::number(quint64(info.st_ino));
}

void syncFileSystem(const QString& path) {
    const int fd =
        holdsNul(path) ? -1 : ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

void removeItem(const QString& path) {
    if (!exists(path)) {
        return;
    }
    step(QStringLiteral("entfernen ") + QFileInfo(path).fileName());
    requireWhole(QCoreApplication::translate("SesviraKit", "kann nicht entfernt werden"), path);
    std::error_code error;
    fs::remove(native(path), error);
    if (error && error.value() != ENOENT) {
        fail(QCoreApplication::translate("SesviraKit", "kann nicht entfernt werden"), path, error.value());
    }
}

void removeTree(const QString& path) {
    if (!exists(path)) {
        return;
    }
    step(QStringLiteral("entfernen ") + QFileInfo(path).fileName());
    requireWhole(QCoreApplication::translate("SesviraKit", "kann nicht entfernt werden"), path);
    std::error_code error;
    fs::remove_all(native(path), error);
    if (error && error.value() != ENOENT) {
        fail(QCoreApplication::translate("SesviraKit", "kann nicht entfernt werden"), path, error.value());
    }
}

QStringList removeSaveLeftovers(const QString& folder, const QStringList& fileNames, const QDateTime& before,
                                const std::function<bool(const QString&)>& ours) {
    QStringList removed;
    const QStringList entries = QDir(folder).entryList(
        QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString& entry : entries) {
        const qsizetype dot = entry.size() - 7;
        if (dot <= 0 || entry[dot] != QLatin1Char('.') ||
            std::none_of(fileNames.begin(), fileNames.end(), [base = entry.left(dot)](const QString& name) {
                return SaveFile::temporaryBase(name) == base;
            })) {
            continue;
        }
        const QStringView tag = QStringView(entry).mid(dot + 1);
        if (!std::all_of(tag.begin(), tag.end(), [](QChar c) {
                return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
            })) {
            continue;
        }
        const QString path = folder + QLatin1Char('/') + entry;
        const QFileInfo info(path);
        if (info.isSymLink() || !info.isFile() || info.lastModified() >= before || (ours && !ours(path))) {
            continue;
        }
        if (::unlink(QFile::encodeName(path).constData()) == 0) {
            removed.append(path);
        }
    }
    return removed;
}

int openRegular(const QString& path) {
    struct stat named {};
    if (holdsNul(path) || ::stat(QFile::encodeName(path).constData(), &named) != 0) {
        return -1;
    }
    if (!S_ISREG(named.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // Non-blocking in case a pipe took the file's place since; a regular file ignores the flag.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    struct stat open {};
    if (::fstat(fd, &open) != 0 || !S_ISREG(open.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::optional<QByteArray> readRegular(const QString& path, int64_t limit, ReadFailure* failure) {
    const auto fails = [failure](ReadFailure why) -> std::optional<QByteArray> {
        if (failure) {
            *failure = why;
        }
        return std::nullopt;
    };
    const int fd = openRegular(path);
    if (fd < 0) {
        return fails(errno == ENOENT || errno == ENOTDIR ? ReadFailure::missing
                     : errno == EINVAL                   ? ReadFailure::notRegular
                                                         : ReadFailure::unreadable);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size > limit) {
        ::close(fd);
        return fails(ReadFailure::tooLarge);
    }
    QByteArray bytes;
    bytes.resize(qsizetype(std::min<int64_t>(info.st_size, limit) + 1));
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            ::close(fd);
            return fails(ReadFailure::unreadable);
        }
        if (got == 0) {
            break;
        }
        done += got;
        if (done == bytes.size() && done <= limit) {
            bytes.resize(std::min<qsizetype>(qsizetype(limit) + 1, done * 2)); // grew meanwhile
        }
    }
    ::close(fd);
    if (done > limit) {
        return fails(ReadFailure::tooLarge);
    }
    bytes.resize(done);
    return bytes;
}

int64_t allocatedSize(const QString& path) {
    if (holdsNul(path)) {
        return 0;
    }
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        return 0;
    }
    return int64_t(info.st_blocks) * 512;
}

int64_t allocatedTreeSize(const QString& path) {
    if (!exists(path)) {
        return 0;
    }
    int64_t total = allocatedSize(path);
    std::error_code error;
    fs::recursive_directory_iterator it(native(path), fs::directory_options::skip_permission_denied, error);
    if (error) {
        return total;
    }
    for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
        if (error) {
            break;
        }
        total += allocatedSize(QString::fromStdString(it->path().string()));
    }
    return total;
}

} // namespace SesviraKit::FileSystem
