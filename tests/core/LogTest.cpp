#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/LogTail.h"
#include "SesviraKit/core/SesviraError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>

#include <sys/stat.h>

#include <QFile>
#include <gtest/gtest.h>

using namespace SesviraKit;

TEST(AppLogger, WritesOneLinePerEntryToTheLogFile) {
    installLogHandler();
    SV_LOG() << QStringLiteral("Aufnahme abgelehnt");
    SV_LOG_ERROR() << QStringLiteral("Notiz speichern fehlgeschlagen: x");
    QFile file(logFilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << logFilePath().toStdString();
    EXPECT_EQ(logFilePath(), qEnvironmentVariable("XDG_STATE_HOME") + QStringLiteral("/Sesvira/sesvira.log"));
    const QList<QByteArray> lines = file.readAll().split('\n');
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines[0].contains(" default com.kestrova.sesvira.app Aufnahme abgelehnt"))
        << lines[0].constData();
    EXPECT_TRUE(lines[1].contains(" error com.kestrova.sesvira.app Notiz speichern fehlgeschlagen: x"));
    qInstallMessageHandler(nullptr);
}

namespace {

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QByteArray entry(int second, const char* level, const char* category, const QByteArray& message) {
    return QStringLiteral("2026-12-18T10:%1:%2.000Z ")
               .arg(second / 60, 2, 10, QLatin1Char('0'))
               .arg(second % 60, 2, 10, QLatin1Char('0'))
               .toLatin1() +
           level + ' ' + category + ' ' + message + '\n';
}

int modeOf(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

bool ownOrError(const LogEntry& e) {
    return e.category.startsWith(QLatin1String("com.kestrova.sesvira")) || e.isError();
}

} // namespace

TEST(AppLogger, LogFileIsOwnerOnlyAndRotatesPastTenMegabytes) {
    const QString path = logFilePath();
    // An existing log of another mode, just below the limit.
    writeFile(path, QByteArray(10 * 1024 * 1024 - 10, 'x') + '\n');
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    installLogHandler();
    SV_LOG() << QStringLiteral("über die Grenze");
    SV_LOG() << QStringLiteral("neu");
    qInstallMessageHandler(nullptr);

    EXPECT_EQ(modeOf(path), 0600);
    QFile older(path + QStringLiteral(".1"));
    ASSERT_TRUE(older.exists());
    EXPECT_GT(older.size(), 10 * 1024 * 1024);
    QFile current(path);
    ASSERT_TRUE(current.open(QIODevice::ReadOnly));
    const QByteArray text = current.readAll();
    EXPECT_TRUE(text.contains("neu")) << text.constData();
    EXPECT_FALSE(text.contains("xxxx"));
    EXPECT_EQ(modeOf(path), 0600);
}

TEST(AppLogger, StateFolderFollowsXdgStateHomeOrItsDefault) {
    const QByteArray saved = qgetenv("XDG_STATE_HOME");
    struct Case {
        const char* value; // nullptr: unset
        QString folder;
    };
    const QString fallback = QDir::homePath() + QStringLiteral("/.local/state/Sesvira");
    for (const Case& c : {Case{"/var/tmp/state", QStringLiteral("/var/tmp/state/Sesvira")},
                          Case{nullptr, fallback}, Case{"", fallback}, Case{"relative/state", fallback}}) {
        if (c.value) {
            qputenv("XDG_STATE_HOME", c.value);
        } else {
            qunsetenv("XDG_STATE_HOME");
        }
        EXPECT_EQ(stateFolder(), c.folder) << (c.value ? c.value : "(unset)");
    }
    qputenv("XDG_STATE_HOME", saved);
    EXPECT_EQ(logFilePath(), stateFolder() + QStringLiteral("/sesvira.log"));
}

TEST(AppLogger, AnOldLogMovesToTheStateFolderOnce) {
    const QString from = legacyLogFilePath();
    const QString to = logFilePath();
    ASSERT_NE(from, to);
    const auto clear = [&] {
        for (const QString& path : {from, from + ".1", to, to + ".1"}) {
            QFile::remove(path);
        }
    };
    const auto read = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
    };

    // The log and its older copy move, keep their text, stay owner-only; the empty old folder goes.
    clear();
    writeFile(from, "alt\n");
    writeFile(from + ".1", "älter\n");
    EXPECT_TRUE(moveLegacyLog());
    EXPECT_EQ(read(to), "alt\n");
    EXPECT_EQ(read(to + ".1"), QByteArray("älter\n"));
    EXPECT_EQ(modeOf(to), 0600);
    EXPECT_FALSE(QFileInfo::exists(from));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(from).absolutePath()));
    EXPECT_FALSE(moveLegacyLog()) << "once";

    // A log in the new place is never replaced by an old one.
    writeFile(from, "noch älter\n");
    EXPECT_FALSE(moveLegacyLog());
    EXPECT_EQ(read(to), "alt\n");
    EXPECT_TRUE(QFileInfo::exists(from));
    clear();
}

TEST(LogTail, KeepsTheNewestPassingEntriesOldestFirstWithTheirContinuationLines) {
    const QString path =
        QDir::temp().filePath(QStringLiteral("logtail-%1.log").arg(QCoreApplication::applicationPid()));
    QByteArray text;
    text += entry(0, "default", "com.kestrova.sesvira.app", "erste");
    text += entry(1, "warning", "qt.network", "nur eine Warnung");
    text += entry(2, "error", "qt.network", "Verbindung weg");
    text += entry(3, "default", "com.kestrova.sesvira.app", "zwei Zeilen\nzweite Zeile");
    text += "ohne Zeitstempel\n";
    text += entry(4, "info", "com.kestrova.sesvira.app", "letzte");
    writeFile(path, text);

    const auto all = readLogTail(path, 100, ownOrError);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].message, QStringLiteral("erste"));
    EXPECT_EQ(all[1].message, QStringLiteral("Verbindung weg"));
    EXPECT_TRUE(all[1].isError());
    EXPECT_EQ(all[2].message, QStringLiteral("zwei Zeilen\nzweite Zeile\nohne Zeitstempel"));
    EXPECT_EQ(all[3].message, QStringLiteral("letzte"));
    EXPECT_EQ(all[3].time, QDateTime(QDate(2026, 12, 18), QTime(10, 0, 4), QTimeZone::utc()));

    const auto two = readLogTail(path, 2, ownOrError);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].message.left(11), QStringLiteral("zwei Zeilen"));
    EXPECT_EQ(two[1].message, QStringLiteral("letzte"));
    QFile::remove(path);
}

TEST(LogTail, ReadsTheOlderCopyOnlyWhenTheFileHoldsTooFew) {
    const QString path =
        QDir::temp().filePath(QStringLiteral("logtail-r-%1.log").arg(QCoreApplication::applicationPid()));
    QByteArray older;
    for (int i = 0; i < 30000; ++i) {
        older += entry(i % 3600, "default", "com.kestrova.sesvira.app", "alt " + QByteArray::number(i));
    }
    writeFile(path + QStringLiteral(".1"), older);
    writeFile(path, entry(0, "default", "com.kestrova.sesvira.app", "neu") +
                        entry(1, "default", "com.kestrova.sesvira.app", QByteArray(3000, 'l')));

    const auto tail = readLogTail(path, 20000, ownOrError);
    ASSERT_EQ(tail.size(), 20000u);
    EXPECT_EQ(tail.front().message, QStringLiteral("alt 10002"));
    EXPECT_EQ(tail[19997].message, QStringLiteral("alt 29999"));
    EXPECT_EQ(tail[19998].message, QStringLiteral("neu"));
    EXPECT_EQ(tail.back().message.size(), 1000) << "long entries are cut";

    EXPECT_EQ(readLogTail(path, 2, ownOrError).front().message, QStringLiteral("neu"));
    QFile::remove(path);
    QFile::remove(path + QStringLiteral(".1"));
}

TEST(LogTail, MissingFileIsEmptyAndAnUnreadableOneFails) {
    EXPECT_TRUE(readLogTail(QStringLiteral("/nonexistent/sesvira.log"), 10, ownOrError).empty());
    QTemporaryDir folder;
    // A folder where the log belongs cannot be read as a file.
    EXPECT_THROW(readLogTail(folder.path(), 10, ownOrError), SesviraError);
}
