/*
 * Keeps a locked journal file for a change to files. create() writes the plan and puts the file in
 * place, note() appends steps, and finish() removes it, or release() leaves it for clear(). After
 * an interrupted run, inFolder() lists what lies in a folder and claim() locks one record and
 * reads its plan and steps back. The descriptor carries both the lock and the write position, so
 * it stays open for as long as the record is in use.
 */
#include "SesviraKit/library/IntentRecord.h"

#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/SesviraError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QUuid>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SesviraKit {

namespace {

// inFolder() takes only names that start with a dot and end in this, so a record needs such a file
// name to be found again.
const QString suffix = QStringLiteral(".intent");
// A record being made: "<record>.<32 hex digits>".
const QRegularExpression unfinishedName(QStringLiteral("^\\..+\\.intent\\.[0-9a-f]{32}$"));

QByteArray bytes(const QString& path) {
    return QFile::encodeName(path);
}

// Returns 0 or an errno value. A short write goes on from where it stopped, and a write of 0 bytes
// counts as EIO so that the loop cannot spin forever. The data is flushed before success is
// reported.
int writeAll(int fd, const QByteArray& data) {
    for (qsizetype done = 0; done < data.size();) {
        const ssize_t put = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return put < 0 ? errno : EIO;
        }
        done += put;
    }
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

// Compact JSON escapes line breaks inside strings, so the one added here is the only one in the
// line and claim() can split the file at them.
QByteArray line(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<QJsonObject> parse(const QByteArray& text) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    return document.object();
}

// Only a regular file of this user, of a record's size, is ever opened: a pipe would block the
// start, a device or a link could be anything.
bool mayRead(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_uid == ::getuid() && info.st_size <= IntentRecord::maxBytes;
}

// Opens the regular file at `path` that lstat saw, without following a link or waiting on a pipe
// that took its place meanwhile; -1 otherwise.
int openChecked(const QString& path, int flags, const struct stat& named) {
    const int fd = ::open(bytes(path).constData(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    struct stat open {};
    // Checked again on the open file, since the name may have come to mean another file after
    // lstat; device and inode together identify it.
    if (::fstat(fd, &open) != 0 || !mayRead(open) || open.st_dev != named.st_dev ||
        open.st_ino != named.st_ino) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the open file is still the one at `path` (a record finished meanwhile is unlinked).
bool stillAt(int fd, const QString& path) {
    struct stat open {};
    struct stat named {};
    return ::fstat(fd, &open) == 0 && ::lstat(bytes(path).constData(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// A new or removed name is an entry of the folder, so flushing the file alone would not make it
// last through a power loss. This is best effort: errors are dropped.
void syncFolder(const QString& folder) {
    const int fd = ::open(bytes(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

IntentRecord::IntentRecord(QString path, int fd)
    : path_(std::move(path))
    , fd_(fd) {}

// The source gives up its descriptor and is left with -1; otherwise its destructor would close the
// file and release the lock the new object relies on.
IntentRecord::IntentRecord(IntentRecord&& other) noexcept
    : path_(std::move(other.path_))
    , fd_(std::exchange(other.fd_, -1))
    , plan_(std::move(other.plan_))
    , steps_(std::move(other.steps_)) {}

IntentRecord::~IntentRecord() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

IntentRecord IntentRecord::create(const QString& path, const QJsonObject& plan, const QString& name) {
    const QString action = QCoreApplication::translate("SesviraKit", "kann nicht angelegt werden");
    FileSystem::step(QStringLiteral("Vorgang anlegen ") + QFileInfo(path).fileName());
    // Id128 gives the 32 hex digits that unfinishedName looks for; with another form inFolder()
    // would no longer recognise what an interrupted creation leaves behind.
    const QString temporary = path + QLatin1Char('.') + QUuid::createUuid().toString(QUuid::Id128);
    const int fd = ::open(bytes(temporary).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        FileSystem::fail(action, path, errno);
    }
    IntentRecord record(path, fd);
    record.plan_ = plan;
    // Locked before it has its name, so no other start ever takes a record that is being made.
    int error = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    if (error == 0) {
        error = writeAll(fd, line(plan));
    }
    if (error == 0) {
        try {
            FileSystem::place(temporary, path);
        } catch (const std::exception&) {
            ::unlink(bytes(temporary).constData());
            throw SesviraError::message(
                QCoreApplication::translate("SesviraKit", "„%1“ wird gerade schon geändert.").arg(name));
        }
        syncFolder(QFileInfo(path).absolutePath());
        return record;
    }
    ::unlink(bytes(temporary).constData());
    FileSystem::fail(action, path, error);
}

std::optional<IntentRecord> IntentRecord::claim(const QString& path, Found* found) {
    const auto answer = [found](Found what) {
        if (found) {
            *found = what;
        }
        return std::nullopt;
    };
    struct stat named {};
    // A path with a NUL would be cut at it by the system calls and name another file. It is
    // answered as busy, like a file that is gone.
    if (FileSystem::holdsNul(path) || ::lstat(bytes(path).constData(), &named) != 0) {
        return answer(Found::busy);
    }
    if (!mayRead(named)) {
        return answer(Found::ignored);
    }
    const int fd = openChecked(path, O_RDWR, named);
    if (fd < 0) {
        return answer(errno == ENOENT ? Found::busy : Found::ignored);
    }
    IntentRecord record(path, fd);
    // The order matters: the previous holder unlinks the file before it lets go of the lock, so
    // the name can only be checked once the lock is held. Otherwise a finished record could be
    // claimed through a descriptor opened earlier.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !stillAt(fd, path)) {
        return answer(Found::busy);
    }
    // QFile only borrows the descriptor, as closing it would drop the lock. Its reads move the
    // shared file position, which is why it is set to the end afterwards, where note() continues.
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        return answer(Found::ignored);
    }
    const QByteArray text = file.read(maxBytes + 1);
    if (text.size() > maxBytes) {
        return answer(Found::ignored); // grew since it was looked at
    }
    const QList<QByteArray> lines = text.split('\n');
    // A whole file "plan\nstep\n" splits into three pieces, the last one empty, and two are read.
    // An unreadable first line ends the reading with an empty plan and no steps; an unreadable
    // later line is skipped.
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) { // the last piece has no line break: cut short
        const auto object = parse(lines[i]);
        if (i == 0) {
            if (!object) {
                break;
            }
            record.plan_ = *object;
        } else if (object) {
            record.steps_.push_back(*object);
        }
    }
    ::lseek(fd, 0, SEEK_END);
    if (found) {
        *found = Found::claimed;
    }
    return record;
}

QStringList IntentRecord::inFolder(const QString& folder, QStringList& leftovers) {
    QStringList records;
    const QStringList entries =
        QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& entry : entries) {
        const QString path = folder + QLatin1Char('/') + entry;
        // Listed by name alone, without opening it; claim() does the checks.
        if (entry.startsWith(QLatin1Char('.')) && entry.endsWith(suffix)) {
            records.append(path);
        } else if (unfinishedName.match(entry).hasMatch()) {
            // Cut short before it was put in place: it named no change yet. Locked means still being made.
            struct stat named {};
            if (::lstat(bytes(path).constData(), &named) != 0 || !mayRead(named)) {
                continue;
            }
            const int fd = openChecked(path, O_RDONLY, named);
            if (fd >= 0) {
                // The lock is only a probe and ends with the close below; getting it shows that no
                // process is still making this record.
                if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && stillAt(fd, path)) {
                    leftovers.append(path);
                }
                ::close(fd);
            }
        }
    }
    return records;
}

void IntentRecord::clear(const QStringList& paths) {
    if (paths.isEmpty()) {
        return;
    }
    FileSystem::step(QStringLiteral("Vorgänge entfernen (%1)").arg(paths.size()));
    // A set, so that many records removed from one folder cost a single flush.
    QSet<QString> folders;
    for (const QString& path : paths) {
        struct stat named {};
        if (FileSystem::holdsNul(path) || ::lstat(bytes(path).constData(), &named) != 0 ||
            !S_ISREG(named.st_mode)) {
            continue;
        }
        if (::unlink(bytes(path).constData()) == 0) {
            folders.insert(QFileInfo(path).absolutePath());
        }
    }
    for (const QString& folder : folders) {
        syncFolder(folder);
    }
}

// Call it before the step it describes, and not after finish() or release(), when the descriptor
// is -1 and the write fails. steps_ grows only after the flush, so it never holds a step whose
// write failed.
void IntentRecord::note(const QJsonObject& step) {
    FileSystem::step(QStringLiteral("Vorgang fortschreiben ") + QFileInfo(path_).fileName());
    if (const int error = writeAll(fd_, line(step))) {
        FileSystem::fail(QCoreApplication::translate("SesviraKit", "kann nicht geschrieben werden"), path_,
                         error);
    }
    steps_.push_back(step);
}

// Unlinks while the lock is still held, so no other process can claim the record of a change that
// is already over.
void IntentRecord::finish() {
    FileSystem::step(QStringLiteral("Vorgang beenden ") + QFileInfo(path_).fileName());
    ::unlink(bytes(path_).constData());
    syncFolder(QFileInfo(path_).absolutePath());
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// The file stays on disk and can be claimed again until clear() removes it.
QString IntentRecord::release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    return path_;
}

} // namespace SesviraKit
