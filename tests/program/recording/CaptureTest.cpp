/*
 * Runs PulseCapture against private sound daemons and checks both its state and the file it
 * records. Tones are played into null sinks, the capture records a sink's monitor or the default
 * source, and the track is decoded again to measure length and loudness. Default devices are
 * switched or unloaded through pactl while a capture runs; its reactions arrive through Qt's event
 * loop, so the tests wait with QTest to keep that loop turning. A system capture keeps its writer
 * after stop(), so finish() must come before decoding, while a microphone track can be decoded
 * straight after stop().
 */
#include "support/LogCatcher.h"
#include "support/PrivatePulseServer.h"
#include "support/SinkPrimer.h"

#include "SesviraKit/audio/AudioFile.h"
#include "SesviraKit/audio/PulseCapture.h"
#include "SesviraKit/audio/TrackWriter.h"
#include "SesviraKit/core/HostTime.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/platform/pulse/PulseContext.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

using namespace SesviraKit;

// A macro and not a function, because ASSERT_TRUE returns from the function it stands in: this way
// it ends the test body or SetUp itself and prints the server's own reason.
#define REQUIRE_SERVER(server) ASSERT_TRUE((server).isRunning()) << (server).failure().toStdString()

namespace {

// Measured on 48 kHz mono samples, so one frame is one sample and 48000 frames are one second.
struct Decoded {
    int64_t frames = 0;
    float peak = 0;
    // Peak per 100 ms block, to see where the sound lies.
    std::vector<float> blocks;
};

// Reads a whole track back, converted to 48 kHz mono whatever the file holds, so that the same
// frame arithmetic serves every test.
Decoded decode(const QString& path) {
    Decoded result;
    AudioFile file(path);
    file.setOutputFormat(48000, 1);
    std::vector<float> samples;
    // The loop body is empty because read() adds to the vector; the size after the loop is
    // therefore the length of the whole track, not of the last chunk.
    while (file.read(samples, 48000) > 0) {
    }
    result.frames = int64_t(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        const float value = std::fabs(samples[i]);
        result.peak = std::max(result.peak, value);
        // 4800 samples at 48 kHz are 100 ms. Index 0 opens the first block, so back() below has an
        // element from the first sample on; sample 4800 opens the second.
        if (i % 4800 == 0) {
            result.blocks.push_back(0);
        }
        result.blocks.back() = std::max(result.blocks.back(), value);
    }
    return result;
}

// Asks the server for its recording streams instead of trusting the capture's own isRunning(), so
// a stream left open after stop() would show up.
bool listed(Pulse::Context& context, const QString& name) {
    for (const auto& stream : context.sourceOutputs()) {
        if (stream.name == name) {
            return true;
        }
    }
    return false;
}

// A private daemon whose null sinks already run at a short latency.
struct CaptureFixture : ::testing::Test {
    // Members are destroyed in reverse order: the primer goes before the context it uses, and the
    // context before the server it is connected to. Keep that order when adding members.
    PrivatePulseServer server;
    std::unique_ptr<Pulse::Context> context;
    std::unique_ptr<SinkPrimer> primer;
    QTemporaryDir dir;
    QString tone;

    void SetUp() override {
        REQUIRE_SERVER(server);
        context = std::make_unique<Pulse::Context>(server.address());
        primer = std::make_unique<SinkPrimer>(*context, QStringList{QStringLiteral("speakers.monitor"),
                                                                    QStringLiteral("headset.monitor"),
                                                                    QStringLiteral("mic_in.monitor")});
        // A failed assertion in SetUp makes gtest skip the test body, so no test runs on monitors
        // that deliver nothing yet.
        ASSERT_TRUE(primer->waitUntilFlowing());
        tone = dir.filePath(QStringLiteral("tone.wav"));
        ASSERT_TRUE(PrivatePulseServer::makeTone(tone, 0.6, 440));
    }
};

} // namespace

TEST_F(CaptureFixture, ToneIntoTheDefaultSinkLandsInTheSystemTrack) {
    const QString track = dir.filePath(QStringLiteral("andere.m4a"));
    PulseCapture capture(CaptureSource::monitor, *context);
    // Checked before start() too: without it, a stream of the same name from elsewhere could make
    // the later check pass.
    EXPECT_FALSE(listed(*context, PulseCapture::monitorStreamName));
    capture.start(track);
    EXPECT_TRUE(capture.isRunning());
    EXPECT_EQ(capture.deviceName(), QStringLiteral("speakers"));
    EXPECT_EQ(capture.format().channels, 2u);
    EXPECT_TRUE(listed(*context, PulseCapture::monitorStreamName));

    ASSERT_TRUE(server.play(tone, QStringLiteral("speakers")));
    // Leaves the end of the tone time to travel through the monitor before the stream closes;
    // otherwise the length check below could miss the last part.
    QTest::qWait(200);
    capture.stop();
    EXPECT_FALSE(listed(*context, PulseCapture::monitorStreamName));
    ASSERT_TRUE(capture.writer());
    EXPECT_GT(capture.writer()->firstHostTime(), 0u);
    capture.writer()->finish();

    const Decoded decoded = decode(track);
    EXPECT_GT(decoded.peak, 0.3f);
    // The tone lasts 0.6 s, so the track must hold more than 28800 frames: some lead or tail is
    // recorded as well.
    EXPECT_GT(decoded.frames, int64_t(0.6 * 48000));
    capture.stop(); // a second stop is harmless
}

TEST_F(CaptureFixture, ToneIntoTheMicrophoneLandsInTheMicrophoneTrack) {
    const QString track = dir.filePath(QStringLiteral("ich.m4a"));
    PulseCapture capture(CaptureSource::microphone, *context);
    capture.start(track);
    EXPECT_EQ(capture.deviceName(), QStringLiteral("microphone"));
    ASSERT_TRUE(server.play(tone, QStringLiteral("mic_in")));
    QTest::qWait(200);
    // No finish() follows here: stopping a microphone capture must leave a complete file, which is
    // opened right below.
    capture.stop();
    EXPECT_TRUE(capture.deviceName().isEmpty());

    // Opened without an output format, so these are the properties of the file itself; decode()
    // would report its own 48 kHz mono in any case.
    AudioFile file(track);
    EXPECT_EQ(file.channelCount(), 1u);
    EXPECT_EQ(file.sampleRate(), 48000.0);
    const Decoded decoded = decode(track);
    EXPECT_GT(decoded.peak, 0.3f);
    EXPECT_GT(decoded.frames, int64_t(0.6 * 48000));
    capture.stop();
}

TEST_F(CaptureFixture, TracksStartedTogetherBeginWithinATenthOfASecond) {
    PulseCapture microphone(CaptureSource::microphone, *context);
    PulseCapture system(CaptureSource::monitor, *context);
    microphone.start(dir.filePath(QStringLiteral("ich.m4a")));
    system.start(dir.filePath(QStringLiteral("andere.m4a")));
    // firstHostTime() is 0 until the first audio has been written, so both tracks need a value
    // above 0 before their difference means anything.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return microphone.writer()->firstHostTime() > 0 && system.writer()->firstHostTime() > 0; },
        3000));
    const double a = HostTime::seconds(microphone.writer()->firstHostTime());
    const double b = HostTime::seconds(system.writer()->firstHostTime());
    // The two starts run one after the other, so their first samples can't coincide exactly; the
    // check allows an offset below 100 ms in either direction.
    EXPECT_LT(std::fabs(a - b), 0.1) << a << " vs " << b;
    system.stop();
    system.writer()->finish();
    microphone.stop();
}

TEST_F(CaptureFixture, SwitchingTheDefaultSinkRestartsIntoTheSameFileWithTheGapFilled) {
    LogCatcher log;
    const QString track = dir.filePath(QStringLiteral("andere.m4a"));
    PulseCapture capture(CaptureSource::monitor, *context);
    capture.start(track);
    // Held in a variable of its own to show later that the restarts continue with the same writer
    // object, and to read its start time once the capture has stopped.
    const auto writer = capture.writer();
    ASSERT_TRUE(server.play(tone, QStringLiteral("speakers")));

    // The headset runs at 44.1 kHz: the stream comes back in its format, and the writer keeps going.
    server.pactl({QStringLiteral("set-default-sink"), QStringLiteral("headset")});
    // The change notice is handled in this thread's event loop, which qWaitFor keeps running; a
    // plain sleep would never see the new device name.
    ASSERT_TRUE(QTest::qWaitFor([&] { return capture.deviceName() == QStringLiteral("headset"); }, 3000));
    EXPECT_EQ(capture.writer(), writer);
    EXPECT_EQ(capture.format().sampleRate, 44100.0);
    EXPECT_EQ(log.count(QStringLiteral("Systemton: Ausgabegerät geändert, Neustart")), 1);
    EXPECT_TRUE(listed(*context, PulseCapture::monitorStreamName));

    // A pause without any stream: the writer must bridge it by host time.
    capture.stop();
    QTest::qWait(600);
    // A restart after stop() is allowed as long as an earlier start() left a writer to continue
    // with. Without a start it does nothing, as StopAndRestartBeforeStartDoNothing checks.
    capture.restart(QStringLiteral("Test"));
    ASSERT_TRUE(capture.isRunning());
    ASSERT_TRUE(server.play(tone, QStringLiteral("headset")));
    QTest::qWait(200);
    capture.stop();
    // Taken right after stop() and before finish(), so that the time spent closing the file does
    // not count as recorded time.
    const double elapsed = HostTime::seconds(HostTime::now() - writer->firstHostTime());
    writer->finish();

    const Decoded decoded = decode(track);
    // Without gap filling the track would be short by at least the 600 ms pause, which is more
    // than the 0.35 s allowed here.
    EXPECT_NEAR(double(decoded.frames) / 48000.0, elapsed, 0.35);
    // Sound at the start (first tone) and near the end (second tone), silence between.
    ASSERT_GT(decoded.blocks.size(), 15u);
    // The size check above guarantees at least 16 blocks, so neither begin() + 8 nor end() - 10
    // leaves the vector. The ranges are the first 0.8 s and the last 1.0 s of the track.
    EXPECT_GT(*std::max_element(decoded.blocks.begin(), decoded.blocks.begin() + 8), 0.3f);
    EXPECT_GT(*std::max_element(decoded.blocks.end() - 10, decoded.blocks.end()), 0.3f);
}

TEST_F(CaptureFixture, ANewDefaultSourceRestartsTheMicrophoneAndAMonitorStallsIt) {
    LogCatcher log;
    PulseCapture capture(CaptureSource::microphone, *context);
    capture.start(dir.filePath(QStringLiteral("ich.m4a")));
    // The remapped source reads from a monitor but is a source in its own right, so the capture
    // has to accept it as a microphone, unlike speakers.monitor further down.
    server.pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                  QStringLiteral("master=headset.monitor"), QStringLiteral("source_name=headset_mic")});
    server.pactl({QStringLiteral("set-default-source"), QStringLiteral("headset_mic")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return capture.deviceName() == QStringLiteral("headset_mic"); }, 3000));
    EXPECT_EQ(log.count(QStringLiteral("Mikrofon: Gerät geändert, Neustart mit headset_mic")), 1);

    // A monitor is no microphone: the restart fails, is logged, and the capture waits for the next change.
    server.pactl({QStringLiteral("set-default-source"), QStringLiteral("speakers.monitor")});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return log.count(QStringLiteral("Mikrofon-Neustart fehlgeschlagen: Kein Mikrofon verfügbar")) ==
                   1;
        },
        3000));
    // An empty name shows that the failed restart did not leave the old device in place. The
    // capture is still listening, though: the next default source brings it back without a call to
    // start().
    EXPECT_TRUE(capture.deviceName().isEmpty());
    server.pactl({QStringLiteral("set-default-source"), QStringLiteral("microphone")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return capture.deviceName() == QStringLiteral("microphone"); }, 3000));
    capture.stop();
}

TEST(Captures, AServerWithOnlyAMonitorHasNoMicrophone) {
    PrivatePulseServer server(PrivatePulseServer::monitorOnly());
    REQUIRE_SERVER(server);
    Pulse::Context context(server.address());
    QTemporaryDir dir;
    const QString track = dir.filePath(QStringLiteral("ich.m4a"));
    PulseCapture capture(CaptureSource::microphone, context);
    try {
        capture.start(track);
        FAIL() << "a monitor was taken for a microphone";
    } catch (const SesviraError& error) {
        EXPECT_EQ(error.errorDescription(), QStringLiteral("Kein Mikrofon gefunden oder keine Berechtigung"));
    }
    // The failure must come before the writer is created, otherwise an empty track would remain on
    // disk.
    EXPECT_FALSE(capture.writer());
    EXPECT_FALSE(QFileInfo::exists(track));
}

TEST(Captures, NoServerMeansNoMicrophoneAndNoSystemAudio) {
    // Building a context for a socket that does not exist must not throw; the error is expected
    // from start().
    Pulse::Context context(QStringLiteral("unix:/nonexistent/sesvira/native"));
    QTemporaryDir dir;
    PulseCapture microphone(CaptureSource::microphone, context);
    try {
        microphone.start(dir.filePath(QStringLiteral("ich.m4a")));
        FAIL() << "started without a server";
    } catch (const SesviraError& error) {
        EXPECT_EQ(error.errorDescription(), QStringLiteral("Kein Mikrofon gefunden oder keine Berechtigung"));
    }
    PulseCapture system(CaptureSource::monitor, context);
    try {
        system.start(dir.filePath(QStringLiteral("andere.m4a")));
        FAIL() << "started without a server";
    } catch (const SesviraError& error) {
        // An ASSERT, because the next line dereferences the payload. The two sources fail
        // differently: the microphone reports a missing device or permission, the system capture
        // the step that failed.
        ASSERT_TRUE(error.isCoreAudio());
        EXPECT_EQ(error.coreAudioPayload()->step, QStringLiteral("Eigenschaft 1934587252 lesen"));
    }
    EXPECT_FALSE(system.writer());
}

TEST(Captures, StopAndRestartBeforeStartDoNothing) {
    PrivatePulseServer server;
    REQUIRE_SERVER(server);
    Pulse::Context context(server.address());
    LogCatcher log;
    {
        // The inner scope destroys both captures before the log is read, so a line written by a
        // destructor would be counted as well.
        PulseCapture microphone(CaptureSource::microphone, context);
        microphone.restart(QStringLiteral("Test"));
        microphone.stop();
        microphone.stop();
        EXPECT_FALSE(microphone.writer());
        PulseCapture system(CaptureSource::monitor, context);
        system.restart(QStringLiteral("Test"));
        system.stop();
        system.stop();
        EXPECT_FALSE(system.writer());
        EXPECT_FALSE(listed(context, PulseCapture::monitorStreamName));
    }
    EXPECT_EQ(log.count(QStringLiteral("Mikrofon:")), 0);
    EXPECT_EQ(log.count(QStringLiteral("Systemton:")), 0);
}

// A stream failure that is still waiting in the event queue when the recording stops must not bring
// the capture back to life afterwards.
TEST_F(CaptureFixture, AFailureQueuedBeforeStopDoesNotRestartTheStoppedCapture) {
    // pactl prints the index of the loaded module followed by a newline. The trimmed index is what
    // unload-module needs later to take the sink away.
    const QByteArray module = server
                                  .pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                          QStringLiteral("sink_name=gone"), QStringLiteral("rate=48000"),
                                          QStringLiteral("channels=2")})
                                  .trimmed();
    ASSERT_FALSE(module.isEmpty());
    server.pactl({QStringLiteral("set-default-sink"), QStringLiteral("gone")});
    PulseCapture capture(CaptureSource::monitor, *context);
    capture.start(dir.filePath(QStringLiteral("andere.m4a")));
    ASSERT_EQ(capture.deviceName(), QStringLiteral("gone"));
    // The sleep after this must block the thread. QTest::qWait would run the event loop, deliver
    // the failure while the capture is still running, and miss the case under test.
    server.pactl({QStringLiteral("unload-module"), QString::fromLatin1(module)});
    // The failure arrives on the sound server's thread and waits for this thread's event loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    capture.stop();
    capture.writer()->finish();
    // Now the event loop runs and the queued failure is delivered to a capture that has already
    // stopped.
    QTest::qWait(500);
    EXPECT_FALSE(capture.isRunning());
    EXPECT_FALSE(listed(*context, PulseCapture::monitorStreamName));
}

TEST_F(CaptureFixture, AFailedStreamOfARunningCaptureRestartsOnTheNewDefaultSink) {
    LogCatcher log;
    const QByteArray module = server
                                  .pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                          QStringLiteral("sink_name=gone"), QStringLiteral("rate=48000"),
                                          QStringLiteral("channels=2")})
                                  .trimmed();
    ASSERT_FALSE(module.isEmpty());
    server.pactl({QStringLiteral("set-default-sink"), QStringLiteral("gone")});
    PulseCapture capture(CaptureSource::monitor, *context);
    capture.start(dir.filePath(QStringLiteral("andere.m4a")));
    ASSERT_EQ(capture.deviceName(), QStringLiteral("gone"));
    server.pactl({QStringLiteral("unload-module"), QString::fromLatin1(module)});
    // Both conditions are needed: a capture without a device can have an empty name, which also
    // differs from "gone".
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return capture.isRunning() && capture.deviceName() != QStringLiteral("gone"); }, 5000));
    // Only a lower bound, since the vanished sink can show up both as a failed stream and as a
    // changed default.
    EXPECT_GE(log.count(QStringLiteral("Systemton: ")), 1);
    capture.stop();
    capture.writer()->finish();
}
