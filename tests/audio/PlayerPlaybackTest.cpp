#include "SesviraKit/audio/AudioPlayback.h"
#include "SesviraKit/audio/Player.h"
#include "support/PulseTestSink.h"
#include "support/TestEnvironment.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace SesviraKit;
using namespace SesviraTest;

namespace {

// 2 s at 300 Hz, then 2 s at 1200 Hz: the pitch tells where playback is.
QString twoTones(const QTemporaryDir& dir) {
    const QString low = dir.filePath(QStringLiteral("low.wav"));
    const QString high = dir.filePath(QStringLiteral("high.wav"));
    for (const auto& [path, hz] : {std::pair{low, 300}, std::pair{high, 1200}}) {
        EXPECT_EQ(QProcess::execute(QStringLiteral("sox"),
                                    {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("48000"),
                                     QStringLiteral("-c"), QStringLiteral("1"), path, QStringLiteral("synth"),
                                     QStringLiteral("2"), QStringLiteral("sine"), QString::number(hz),
                                     QStringLiteral("vol"), QStringLiteral("0.5")}),
                  0);
    }
    const QString wav = dir.filePath(QStringLiteral("tones.wav"));
    EXPECT_EQ(QProcess::execute(QStringLiteral("sox"), {low, high, wav}), 0);
    return wav;
}

void spin(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

} // namespace

TEST(AudioPlayback, PlaysIntoTheSinkAndSeeks) {
    SV_REQUIRE_SERVICE(pulseAudioMissing());
    PulseTestSink sink(QStringLiteral("player_test"));
    ASSERT_TRUE(sink.ok());
    QTemporaryDir dir;
    const QString file = twoTones(dir);
    auto playback = AudioPlayback::open(file);
    ASSERT_NE(playback, nullptr);
    EXPECT_NEAR(playback->duration(), 4.0, 0.01);

    playback->play();
    // A null sink can take a moment (up to seconds) before it starts to consume a new stream.
    QDeadlineTimer started(5000);
    while (playback->currentTime() < 0.05 && !started.hasExpired()) {
        QThread::msleep(10);
    }
    const auto start = recordSource(sink.monitor(), 0.8);
    EXPECT_NEAR(dominantFrequency(start, 48000), 300, 40);
    playback->pause();
    EXPECT_FALSE(playback->isPlaying());
    // Still in the low tone, and the position holds while paused.
    const double pausedAt = playback->currentTime();
    EXPECT_GT(pausedAt, 0.05);
    EXPECT_LT(pausedAt, 2.0);
    QThread::msleep(300);
    EXPECT_NEAR(playback->currentTime(), pausedAt, 0.02);

    playback->setCurrentTime(2.0);
    EXPECT_DOUBLE_EQ(playback->currentTime(), 2.0);
    playback->play();
    QDeadlineTimer resumed(5000);
    while (playback->currentTime() < 2.05 && !resumed.hasExpired()) {
        QThread::msleep(10);
    }
    const auto later = recordSource(sink.monitor(), 0.8);
    EXPECT_NEAR(dominantFrequency(later, 48000), 1200, 120);
    EXPECT_GT(playback->currentTime(), 2.05);

    // Playing runs out at the end of the file.
    QDeadlineTimer deadline(5000);
    while (playback->isPlaying() && !deadline.hasExpired()) {
        QThread::msleep(20);
    }
    EXPECT_FALSE(playback->isPlaying());
    EXPECT_NEAR(playback->currentTime(), 4.0, 0.01);
}

TEST(AudioPlayback, ThePlayheadNeverStepsBackWhilePlayingOnlyOnASeek) {
    SV_REQUIRE_SERVICE(pulseAudioMissing());
    PulseTestSink sink(QStringLiteral("player_steady"));
    ASSERT_TRUE(sink.ok());
    QTemporaryDir dir;
    const QString file = twoTones(dir);
    auto playback = AudioPlayback::open(file);
    ASSERT_NE(playback, nullptr);
    playback->play();
    // The start is where the server's latency figure moves most, so watch from the first moment.
    double previous = 0;
    int steps = 0;
    QDeadlineTimer watching(4000);
    while (playback->currentTime() < 1.0 && !watching.hasExpired()) {
        const double now = playback->currentTime();
        ASSERT_GE(now, previous) << "the playhead stepped back after " << steps << " readings";
        previous = now;
        ++steps;
        QThread::usleep(500);
    }
    EXPECT_GE(previous, 0.5);

    playback->setCurrentTime(0.25);
    EXPECT_DOUBLE_EQ(playback->currentTime(), 0.25);
    QDeadlineTimer settled(4000);
    while (playback->currentTime() < 0.3 && !settled.hasExpired()) {
        QThread::msleep(5);
    }
    EXPECT_GE(playback->currentTime(), 0.25);
    EXPECT_LT(playback->currentTime(), previous + 0.5) << "the seek back was lost";
    playback->pause();
}

TEST(AudioPlayback, AskingThePositionWhilePlaybackRunsOutNeverHangs) {
    SV_REQUIRE_SERVICE(pulseAudioMissing());
    PulseTestSink sink(QStringLiteral("player_drain"));
    ASSERT_TRUE(sink.ok());
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("short.wav"));
    ASSERT_EQ(QProcess::execute(QStringLiteral("sox"),
                                {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("48000"),
                                 QStringLiteral("-c"), QStringLiteral("1"), file, QStringLiteral("synth"),
                                 QStringLiteral("0.3"), QStringLiteral("sine"), QStringLiteral("440")}),
              0);
    // The end of a file reaches the player from the sound server's thread while the position is
    // asked on this one; a lock taken in the wrong order there would freeze the program.
    std::atomic<bool> done{false};
    std::thread watchdog([&done] {
        QDeadlineTimer deadline(30000);
        while (!done.load()) {
            if (deadline.hasExpired()) {
                std::fprintf(stderr, "playback hangs at the end of the file\n");
                std::_Exit(1);
            }
            QThread::msleep(50);
        }
    });
    for (int round = 0; round < 2; ++round) {
        auto playback = AudioPlayback::open(file);
        ASSERT_NE(playback, nullptr);
        playback->play();
        // Waiting for the sink to start is slow; only the last stretch asks without pause.
        QDeadlineTimer started(5000);
        while (playback->currentTime() <= 0 && !started.hasExpired()) {
            QThread::msleep(10);
        }
        QDeadlineTimer deadline(5000);
        while (playback->isPlaying() && !deadline.hasExpired()) {
            (void)playback->currentTime();
        }
        EXPECT_FALSE(playback->isPlaying());
    }
    done = true;
    watchdog.join();
}

TEST(AudioPlayback, AStartThatFailedIsTriedAgainOnTheNextPlay) {
    SV_REQUIRE_SERVICE(pulseAudioMissing());
    QTemporaryDir dir;
    const QString file = twoTones(dir);
    auto playback = AudioPlayback::open(file);
    ASSERT_NE(playback, nullptr);
    // The output device is missing at first, as when a headset has just been unplugged.
    const QString name = QStringLiteral("player_retry_%1").arg(QCoreApplication::applicationPid());
    setenv("PULSE_SINK", name.toLocal8Bit().constData(), 1);
    playback->play();
    EXPECT_FALSE(playback->isPlaying());

    QProcess load;
    load.start(QStringLiteral("pactl"), {QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                         QStringLiteral("sink_name=") + name});
    ASSERT_TRUE(load.waitForFinished(5000));
    const QString module = QString::fromLatin1(load.readAllStandardOutput().trimmed());
    playback->play();
    EXPECT_TRUE(playback->isPlaying());
    QDeadlineTimer started(5000);
    while (playback->currentTime() < 0.05 && !started.hasExpired()) {
        QThread::msleep(10);
    }
    EXPECT_GE(playback->currentTime(), 0.05) << "playing again after a failed start stays silent";
    playback->pause();
    playback.reset();
    unsetenv("PULSE_SINK");
    QProcess::execute(QStringLiteral("pactl"), {QStringLiteral("unload-module"), module});
}

TEST(AudioPlayback, UnreadableFileDoesNotOpen) {
    QTemporaryDir dir;
    QFile junk(dir.filePath(QStringLiteral("junk.m4a")));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("nope");
    junk.close();
    EXPECT_EQ(AudioPlayback::open(junk.fileName()), nullptr);
    EXPECT_EQ(AudioPlayback::open(dir.filePath(QStringLiteral("missing.wav"))), nullptr);
}

TEST(Player, RealFileReachesTheEndAndStops) {
    SV_REQUIRE_SERVICE(pulseAudioMissing());
    PulseTestSink sink(QStringLiteral("player_end"));
    ASSERT_TRUE(sink.ok());
    QTemporaryDir dir;
    const QString file = twoTones(dir);
    Player player;
    player.load(file);
    QDeadlineTimer deadline(5000);
    while (!player.hasAudioPlayer() && !deadline.hasExpired()) {
        spin(20);
    }
    ASSERT_TRUE(player.hasAudioPlayer());
    EXPECT_NEAR(player.duration(), 4.0, 0.01);
    EXPECT_FALSE(player.peaks().empty());
    player.seek(3.0);
    EXPECT_EQ(player.currentTime(), 3.0);
    player.play();
    EXPECT_TRUE(player.isPlaying());
    QDeadlineTimer end(8000);
    double furthest = 0;
    while (player.isPlaying() && !end.hasExpired()) {
        spin(20);
        furthest = std::max(furthest, player.currentTime());
    }
    EXPECT_FALSE(player.isPlaying());
    EXPECT_GT(furthest, 3.5);
    // The end is reached within one 50 ms position tick of the file's length.
    EXPECT_NEAR(player.currentTime(), 4.0, 0.05);
}
