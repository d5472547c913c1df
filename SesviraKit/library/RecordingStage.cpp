#include "SesviraKit/library/RecordingStage.h"

#include "SesviraKit/core/AppSupport.h"
#include "SesviraKit/core/FileError.h"
#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/JsonCoding.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SaveFile.h"
#include "SesviraKit/core/SesviraError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QUuid>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SesviraKit {

namespace {

QString targetFile(const QString& folder) {
    return folder + QStringLiteral("/target.txt");
}

// "target.txt" is read back after a crash, so it is outside input: the tracks only go to the
// sidecar folder of an absolute ".m4a" path, never somewhere a damaged file points to.
bool usableTarget(const QString& audio) {
    if (FileSystem::holdsControl(audio)) {
        return false; // a NUL would make the system calls act on a shorter path
    }
    const QFileInfo info(audio);
    return info.isAbsolute() && audio.endsWith(QLatin1String(".m4a")) &&
           info.fileName() != QLatin1String(".m4a") && QDir::cleanPath(audio) == audio;
}

std::optional<QString> readTarget(const QString& folder) {
    QFile file(targetFile(folder));
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        return std::nullopt;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError() || text.isEmpty()) {
        return std::nullopt;
    }
    return text;
}

} // namespace

// The flock on a stage's lock file; closing the file releases it.
class RecordingStage::Lock {
public:
    // None when another open file holds the lock, or the stage is gone.
    static std::shared_ptr<const Lock> take(const QString& folder) {
        const QString path = folder + QStringLiteral("/recording.lock");
        const int fd =
            ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            return nullptr;
        }
        auto lock = std::make_shared<const Lock>(fd);
        // A stage finished meanwhile is gone: its lock file no longer has its name.
        struct stat open {};
        struct stat named {};
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &open) != 0 ||
            ::lstat(QFile::encodeName(path).constData(), &named) != 0 || open.st_ino != named.st_ino ||
            open.st_dev != named.st_dev) {
            return nullptr;
        }
        return lock;
    }

    explicit Lock(int fd)
        : fd_(fd) {}
    ~Lock() { ::close(fd_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    int fd_;
};

RecordingStage::RecordingStage(QString folder, Recording recording, std::shared_ptr<const Lock> lock)
    : folder_(std::move(folder))
    , recording_(std::move(recording))
    , lock_(std::move(lock)) {}

RecordingStage::RecordingStage(const Recording& recording, const QString& root)
    : RecordingStage(root + QLatin1Char('/') + Json::uuidText(QUuid::createUuid()), recording, nullptr) {
    FileSystem::makeFolder(folder_);
    // Locked before "target.txt" makes the stage visible to another program's start.
    lock_ = Lock::take(folder_);
    if (!lock_) {
        throw SesviraError::message(
            QCoreApplication::translate("SesviraKit", "„%1“ kann nicht geschrieben werden: %2")
                .arg(QStringLiteral("recording.lock"), systemErrorText(errno)));
    }
    SaveFile file(targetFile(folder_));
    if (!writeWhole(file, QFile::encodeName(recording_.audio()))) {
        throw SesviraError::message(
            QCoreApplication::translate("SesviraKit", "„%1“ kann nicht geschrieben werden: %2")
                .arg(QStringLiteral("target.txt"), fileErrorText(file)));
    }
}

QString RecordingStage::root() {
    return AppSupport::folder() + QStringLiteral("/Recording");
}

void RecordingStage::finalize() const {
    if (!usableTarget(recording_.audio())) {
        SV_LOG_ERROR()
            << QStringLiteral("Ungültiges Ziel in %1: %2").arg(targetFile(folder_), recording_.audio());
        throw SesviraError::message(
            QCoreApplication::translate("SesviraKit", "Das Ziel der Spuren ist ungültig: „%1“")
                .arg(recording_.audio()));
    }
    const QString sidecar = recording_.sidecarFolder();
    FileSystem::makeFolder(sidecar);
    const std::pair<QString, QString> tracks[] = {{micTrackPath(), recording_.micTrackPath()},
                                                  {systemTrackPath(), recording_.systemTrackPath()}};
    for (const auto& [staged, target] : tracks) {
        if (!FileSystem::exists(staged)) {
            continue;
        }
        FileSystem::removeItem(target);
        FileSystem::move(staged, target);
    }
    FileSystem::removeTree(folder_);
}

void RecordingStage::discard() const {
    try {
        FileSystem::removeTree(folder_);
    } catch (const std::exception&) {
    }
}

std::vector<RecordingStage> RecordingStage::pending(const QString& root) {
    std::vector<RecordingStage> stages;
    const QStringList entries = QDir(root).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString& entry : entries) {
        const QString folder = root + QLatin1Char('/') + entry;
        const auto target = readTarget(folder);
        if (!target) {
            continue;
        }
        if (!usableTarget(*target)) {
            SV_LOG_ERROR() << QStringLiteral("Staging-Ordner übersprungen, ungültiges Ziel: %1").arg(folder);
            continue;
        }
        auto lock = Lock::take(folder);
        if (!lock) {
            SV_LOG()
                << QStringLiteral("Staging-Ordner übersprungen, die Aufnahme läuft noch: %1").arg(folder);
            continue;
        }
        stages.push_back(
            RecordingStage(folder, Recording(*target, QDateTime::currentDateTimeUtc()), std::move(lock)));
    }
    return stages;
}

} // namespace SesviraKit
