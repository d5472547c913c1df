#include "SesviraKit/core/Log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <mutex>

namespace SesviraKit {

namespace {

std::mutex logMutex;
QtMessageHandler previousHandler = nullptr;

const char* levelName(QtMsgType type)
{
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
void openLogFile(QFile& file)
{
    const QString path = logFilePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Created owner-only from the start, not widened and narrowed again.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
    }
    file.setFileName(path);
    if (file.open(QIODevice::Append | QIODevice::WriteOnly)) {
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
}

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const QByteArray line = QStringLiteral("%1 %2 %3 %4\n")
                                .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs),
                                     QLatin1String(levelName(type)),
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

const QLoggingCategory& appLogger()
{
    // Every level is on: debug carries the "info" level of counts.
    static const QLoggingCategory category("com.kestrova.sesvira.app", QtDebugMsg);
    return category;
}

QString logFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/Logs/sesvira.log");
}

void installLogHandler()
{
    std::lock_guard<std::mutex> guard(logMutex);
    QtMessageHandler old = qInstallMessageHandler(handler);
    if (old != handler) {
        previousHandler = old;
    }
}

} // namespace SesviraKit
