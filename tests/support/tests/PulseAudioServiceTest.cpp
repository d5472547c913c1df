#include "support/TestEnvironment.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

// The test daemon from tools/test: a tone played into the default sink comes back from its monitor.
// The tone is long because an idle null sink can take about two seconds to start a new stream.
TEST(TestServices, ToneReachesTheDefaultSinkMonitor) {
    SV_REQUIRE_SERVICE(SesviraTest::pulseAudioMissing());
    QTemporaryDir dir;
    const QString tone = dir.filePath(QStringLiteral("tone.wav"));
    ASSERT_EQ(QProcess::execute(QStringLiteral("sox"),
                                {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("48000"),
                                 QStringLiteral("-c"), QStringLiteral("1"), tone, QStringLiteral("synth"),
                                 QStringLiteral("4"), QStringLiteral("sine"), QStringLiteral("440"),
                                 QStringLiteral("vol"), QStringLiteral("0.5")}),
              0);

    QProcess capture;
    capture.start(QStringLiteral("parec"),
                  {QStringLiteral("--device=@DEFAULT_MONITOR@"), QStringLiteral("--format=float32le"),
                   QStringLiteral("--channels=1"), QStringLiteral("--rate=48000"),
                   QStringLiteral("--latency-msec=20")});
    ASSERT_TRUE(capture.waitForStarted());
    QProcess::execute(QStringLiteral("paplay"), {tone});
    capture.terminate();
    capture.waitForFinished(3000);
    const QByteArray bytes = capture.readAllStandardOutput();
    float peak = 0;
    for (qsizetype i = 0; i + 4 <= bytes.size(); i += 4) {
        float sample;
        std::memcpy(&sample, bytes.constData() + i, 4);
        peak = std::max(peak, std::fabs(sample));
    }
    EXPECT_GT(peak, 0.1f) << "captured " << bytes.size() << " bytes";
}

TEST(TestServices, SessionBusAndDisplayAreThere) {
    SV_REQUIRE_SERVICE(SesviraTest::sessionBusMissing());
    SV_REQUIRE_SERVICE(SesviraTest::displayMissing());
    EXPECT_EQ(QProcess::execute(QStringLiteral("dbus-send"),
                                {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                                 QStringLiteral("--dest=org.freedesktop.secrets"),
                                 QStringLiteral("/org/freedesktop/secrets"),
                                 QStringLiteral("org.freedesktop.DBus.Peer.Ping")}),
              0);
}

// The test microphone is a plain source (not a monitor) that hears what is played into "sesvira_mic".
TEST(TestServices, TestMicrophoneIsAPlainSource) {
    SV_REQUIRE_SERVICE(SesviraTest::pulseAudioMissing());
    QProcess info;
    info.start(QStringLiteral("pactl"), {QStringLiteral("get-default-source")});
    ASSERT_TRUE(info.waitForFinished(5000));
    EXPECT_EQ(info.readAllStandardOutput().trimmed(), QByteArray("sesvira_microphone"));
}
