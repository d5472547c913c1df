#include "support/LogCatcher.h"
#include "support/SessionFixtures.h"

#include "Sesvira/recording/RecordingSession.h"
#include "SesviraKit/audio/TrackWriter.h"
#include "SesviraKit/core/HostTime.h"
#include "SesviraKit/core/SesviraError.h"
#include "support/PulseTestSink.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using namespace SesviraKit;
using namespace SessionTest;
using Sesvira::RecordingSession;

namespace {

// Speech for the other participants and a tone for the own microphone, made
// fresh.
struct Sounds {
    QTemporaryDir dir;
    QString speech = dir.filePath(QStringLiteral("andere.wav"));
    QString tone = dir.filePath(QStringLiteral("ich.wav"));

    QString make(double toneSeconds) {
        QString failure = run(QStringLiteral("espeak-ng"),
                              {QStringLiteral("-v"), QStringLiteral("de"), QStringLiteral("-w"), speech,
                               QStringLiteral("Guten Morgen zusammen. Wir sprechen heute über das Budget "
                                              "und die Planung für das nächste Quartal.")});
        if (failure.isEmpty()) {
            failure = run(QStringLiteral("sox"),
                          {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("48000"),
                           QStringLiteral("-c"), QStringLiteral("1"), tone, QStringLiteral("synth"),
                           QString::number(toneSeconds), QStringLiteral("sine"), QStringLiteral("440"),
                           QStringLiteral("vol"), QStringLiteral("0.5")});
        }
        return failure;
    }
};

// A paplay that is stopped when the test ends.
class Playback {
public:
    Playback(const QString& file, const QString& device = {}) {
        QStringList arguments;
        if (!device.isEmpty()) {
            arguments << QStringLiteral("--device=") + device;
        }
        arguments << file;
        process_.start(QStringLiteral("paplay"), arguments);
        process_.waitForStarted(5000);
    }
    ~Playback() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(2000);
        }
    }

private:
    QProcess process_;
};

// Stops as the application model does: both captures, then the system writer.
void stopCaptures(RecordingSession& session) {
    session.mic().stop();
    session.system().stop();
    if (auto writer = session.system().writer()) {
        writer->finish();
    }
}

} // namespace

TEST(SessionRecording, RecordsBothTracksAndFinishesIntoTheAudioFile) {
    SV_REQUIRE_SERVICE(SesviraTest::pulseAudioMissing());
    Sounds sounds;
    ASSERT_EQ(sounds.make(6.0), QString());
    QTemporaryDir dir;
    RecordingSession session(dir.path(), QStringLiteral("Zoom"));
    session.start();
    ASSERT_TRUE(session.mic().writer());
    ASSERT_TRUE(session.system().writer());
    // A fresh null sink may take a moment before it delivers, seconds on a loaded machine.
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.mic().writer()->firstHostTime() != 0; }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.system().writer()->firstHostTime() != 0; }, 60000));
    {
        Playback speech(sounds.speech);
        Playback tone(sounds.tone, QStringLiteral("sesvira_mic"));
        // Notes are saved into the running recording's sidecar.
        session.recording().saveNotes({RecordingNote(1.0, QStringLiteral("Budget"))});
        QTest::qWait(5000);
        stopCaptures(session);
    }

    const int64_t micFrames = session.mic().writer()->frames();
    const int64_t systemFrames = session.system().writer()->frames();
    EXPECT_GT(micFrames, 48000 * 4);
    EXPECT_GT(systemFrames, 48000 * 4);
    EXPECT_FALSE(session.mic().writer()->writeError());
    EXPECT_FALSE(session.system().writer()->writeError());

    std::vector<double> progress;
    std::mutex progressLock;
    std::optional<Recording> done;
    QString failure;
    std::thread finishing([&] {
        try {
            done = session.finish([&](double fraction) {
                std::lock_guard<std::mutex> guard(progressLock);
                progress.push_back(fraction);
            });
        } catch (const std::exception& error) {
            failure = describe(error);
        }
    });
    finishing.join();
    ASSERT_TRUE(done) << failure.toStdString();

    const Recording& recording = *done;
    EXPECT_EQ(recording.audio(), session.recording().audio());
    const auto meta = recording.loadMeta();
    ASSERT_TRUE(meta);
    EXPECT_FALSE(meta->systemSilent);
    EXPECT_EQ(meta->app, QStringLiteral("Zoom"));
    // One track starts at 0, the other later. The test daemon's null sinks can take about two seconds
    // to deliver a first buffer on a loaded machine, so the bound is wide.
    EXPECT_EQ(std::min(meta->micOffset, meta->systemOffset), 0.0);
    EXPECT_LT(std::max(meta->micOffset, meta->systemOffset), 3.0);

    const double expected = std::max(double(micFrames) / 48000.0 + meta->micOffset,
                                     double(systemFrames) / 48000.0 + meta->systemOffset);
    const std::vector<float> mix = decodeMono(recording.audio());
    EXPECT_NEAR(double(mix.size()) / 48000.0, expected, 0.1);
    EXPECT_GT(rms(mix, 0, expected), 0.01);

    // The tracks are in the sidecar and hold what was played.
    ASSERT_TRUE(QFileInfo::exists(recording.micTrackPath()));
    ASSERT_TRUE(QFileInfo::exists(recording.systemTrackPath()));
    const std::vector<float> mic = decodeMono(recording.micTrackPath());
    const std::vector<float> system = decodeMono(recording.systemTrackPath());
    EXPECT_NEAR(SesviraTest::dominantFrequency(mic, 48000), 440, 20);
    EXPECT_GT(rms(system, 0, double(system.size()) / 48000.0), 0.005);
    EXPECT_FALSE(QFileInfo::exists(session.stage().folder()));
    EXPECT_TRUE(session.lostTracks().isEmpty());

    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    const auto notes = recording.loadNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_LE(notes[0].time, 1.0);
}

namespace {

// Suspends the default sink and the test microphone, so neither track gets
// buffers, until released.
class SuspendedDevices {
public:
    SuspendedDevices() {
        ok_ = run(QStringLiteral("pactl"), {QStringLiteral("suspend-source"),
                                            QStringLiteral("sesvira_microphone"), QStringLiteral("1")})
                  .isEmpty() &&
              run(QStringLiteral("pactl"),
                  {QStringLiteral("suspend-sink"), QStringLiteral("sesvira_speakers"), QStringLiteral("1")})
                  .isEmpty();
    }
    ~SuspendedDevices() { release(); }
    void release() {
        run(QStringLiteral("pactl"),
            {QStringLiteral("suspend-source"), QStringLiteral("sesvira_microphone"), QStringLiteral("0")});
        run(QStringLiteral("pactl"),
            {QStringLiteral("suspend-sink"), QStringLiteral("sesvira_speakers"), QStringLiteral("0")});
    }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

} // namespace

// Every wait is on the sound itself with a bound only a broken capture reaches: beside busy loops on
// every core the test daemon takes seconds to deliver a first buffer or to resume a device.
TEST(SessionRecording, SilentTracksAreRestartedAndTheGapBecomesSilence) {
    SV_REQUIRE_SERVICE(SesviraTest::pulseAudioMissing());
    QTemporaryDir dir;
    RecordingSession session(dir.path(), std::nullopt);
    session.start();
    const auto micWriter = session.mic().writer();
    const auto systemWriter = session.system().writer();
    const auto bothFlow = [&] {
        return QTest::qWaitFor(
            [&] {
                return micWriter->firstHostTime() != 0 && systemWriter->firstHostTime() != 0 &&
                       micWriter->secondsSinceLastBuffer() < 1.0 &&
                       systemWriter->secondsSinceLastBuffer() < 1.0;
            },
            60000);
    };
    ASSERT_TRUE(bothFlow());
    const auto flowing = session.checkStalls();
    EXPECT_FALSE(flowing.mic);
    EXPECT_FALSE(flowing.system);

    LogCatcher log;
    {
        SuspendedDevices suspended;
        ASSERT_TRUE(suspended.ok());
        // Wait on the silence itself, not a fixed time: on a busy machine the last buffers before the
        // suspension and the wake-up of this thread both drift.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return micWriter->secondsSinceLastBuffer() > 3.1 &&
                       systemWriter->secondsSinceLastBuffer() > 3.1;
            },
            60000));
        const double micBefore = micWriter->secondsSinceLastBuffer();
        const double systemBefore = systemWriter->secondsSinceLastBuffer();
        const auto stalled = session.checkStalls();
        const double micAfter = micWriter->secondsSinceLastBuffer();
        const double systemAfter = systemWriter->secondsSinceLastBuffer();
        EXPECT_TRUE(stalled.mic);
        EXPECT_TRUE(stalled.system);
        // The reason names the silence in whole seconds, truncated (3.7 s is "seit 3 s").
        const auto reasonCount = [&log](const QString& prefix, double before, double after,
                                        const QString& rest) {
            int n = 0;
            for (int s = int(before); s <= int(after); ++s) {
                n += log.count(prefix + QStringLiteral("seit %1 s kein Ton, ").arg(s) + rest);
            }
            return n;
        };
        EXPECT_EQ(
            reasonCount(QStringLiteral("Mikrofon: "), micBefore, micAfter, QStringLiteral("Neustart mit ")),
            1)
            << log.lines().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(
            reasonCount(QStringLiteral("Systemton: "), systemBefore, systemAfter, QStringLiteral("Neustart")),
            1);
        // Still silent at the next check: restarted again, each track on its own count.
        QTest::qWait(2000);
        const auto still = session.checkStalls();
        EXPECT_TRUE(still.mic);
        EXPECT_TRUE(still.system);
        EXPECT_EQ(log.count(QStringLiteral("Mikrofon: seit ")), 2);
        EXPECT_EQ(log.count(QStringLiteral("Systemton: seit ")), 2);
    }
    // Sound flows again into the same writers.
    const uint64_t micFirst = micWriter->firstHostTime();
    ASSERT_TRUE(bothFlow());
    const auto again = session.checkStalls();
    EXPECT_FALSE(again.mic);
    EXPECT_FALSE(again.system);
    EXPECT_EQ(session.mic().writer(), micWriter);
    EXPECT_EQ(micWriter->firstHostTime(), micFirst);
    stopCaptures(session);
    micWriter->finish();
    // The quiet stretch is in the track as silence: the file spans the recording from its first
    // buffer to its last, however late the machine delivered them.
    const double span = HostTime::seconds(HostTime::now() - micFirst) - micWriter->secondsSinceLastBuffer();
    EXPECT_NEAR(double(micWriter->frames()) / 48000.0, span, 1.0);
}
