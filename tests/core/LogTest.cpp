#include "SesviraKit/core/Log.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace SesviraKit;

TEST(AppLogger, WritesOneLinePerEntryToTheLogFile)
{
    installLogHandler();
    SV_LOG() << QStringLiteral("Aufnahme abgelehnt");
    SV_LOG_ERROR() << QStringLiteral("Notiz speichern fehlgeschlagen: x");
    QFile file(logFilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << logFilePath().toStdString();
    EXPECT_TRUE(logFilePath().startsWith(qEnvironmentVariable("XDG_DATA_HOME")));
    const QList<QByteArray> lines = file.readAll().split('\n');
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines[0].contains(" default com.kestrova.sesvira.app Aufnahme abgelehnt")) << lines[0].constData();
    EXPECT_TRUE(lines[1].contains(" error com.kestrova.sesvira.app Notiz speichern fehlgeschlagen: x"));
    qInstallMessageHandler(nullptr);
}
