#include "SesviraKit/core/Log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace SesviraKit {

namespace {

std::mutex logMutex;
QtMessageHandler previousHandler = nullptr;

const char* levelName(QtMsgType type) {
    switch (type) {
    case QtDebugMsg:
        return "info";
    case QtInfoMsg:
        return "default";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "error";
    case QtFatalMsg:
        return "fault";
    }
    return "default";
}

constexpr qint64 logRotationSize = 10 * 1024 * 1024;

// The log names recordings and folders: only the user may read it.
void openLogFile(QFile& file) {
    static const bool moved = moveLegacyLog();
    (void)moved;
    const QString path = logFilePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Created owner-only from the start, not widened and narrowed again.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
    }
    file.setFileName(path);
    if (file.open(QIODevice::Append | QIODevice::WriteOnly)) {
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
}

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const QByteArray line =
        QStringLiteral("%1 %2 %3 %4\n")
            .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs), QLatin1String(levelName(type)),
                 QLatin1String(context.category ? context.category : "default"), message)
            .toUtf8();
    std::lock_guard<std::mutex> guard(logMutex);
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    static QFile file;
    if (!file.isOpen()) {
        openLogFile(file);
    }
    if (file.isOpen()) {
        file.write(line);
        file.flush();
        if (file.size() > logRotationSize) {
            // One older copy is kept, so the log never grows without bound.
            file.close();
            const QString path = logFilePath();
            QFile::remove(path + QStringLiteral(".1"));
            QFile::rename(path, path + QStringLiteral(".1"));
            openLogFile(file);
        }
    }
    if (type == QtFatalMsg) {
        std::abort();
    }
}

} // namespace

const QLoggingCategory& appLogger() {
    // Every level is on: debug carries the "info" level of counts.
    static const QLoggingCategory category("com.kestrova.sesvira.app", QtDebugMsg);
    return category;
}

QString stateFolder() {
    // Only an absolute path counts; anything else falls back to the default.
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
        base = QDir::homePath() + QStringLiteral("/.local/state");
    }
    return base + QStringLiteral("/Sesvira");
}

QString logFilePath() {
    return stateFolder() + QStringLiteral("/sesvira.log");
}

QString legacyLogFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
           QStringLiteral("/Logs/sesvira.log");
}

bool moveLegacyLog() {
    const QString from = legacyLogFilePath();
    const QString to = logFilePath();
    if (from == to || !QFileInfo::exists(from) || QFileInfo::exists(to)) {
        return false;
    }
    QDir().mkpath(QFileInfo(to).absolutePath());
    bool moved = false;
    for (const QString& suffix : {QString(), QStringLiteral(".1")}) {
        // Rename within one file system; otherwise a copy (owner-only, like the log) and the old one removed.
        if (!QFileInfo::exists(from + suffix)) {
            continue;
        }
        if (QFile::rename(from + suffix, to + suffix) ||
            (QFile::copy(from + suffix, to + suffix) && QFile::remove(from + suffix))) {
            QFile::setPermissions(to + suffix, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            moved = true;
        }
    }
    // The old folder goes when nothing else is left in it.
    QDir().rmdir(QFileInfo(from).absolutePath());
    return moved;
}

void installLogHandler() {
    std::lock_guard<std::mutex> guard(logMutex);
    QtMessageHandler old = qInstallMessageHandler(handler);
    if (old != handler) {
        previousHandler = old;
    }
}

} // namespace SesviraKit
