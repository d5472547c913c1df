#include "support/PrivatePulseServer.h"
#include "support/SinkPrimer.h"

#include "SesviraKit/core/HostTime.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/platform/pulse/AudioProperty.h"
#include "SesviraKit/platform/pulse/PulseContext.h"
#include "SesviraKit/platform/pulse/PulsePlaybackStream.h"
#include "SesviraKit/platform/pulse/PulseRecordStream.h"

#include <QObject>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>

using namespace SesviraKit;
using namespace SesviraKit::Pulse;

#define REQUIRE_SERVER(server) ASSERT_TRUE((server).isRunning()) << (server).failure().toStdString()

namespace {
const StreamInfo* findStream(const std::vector<StreamInfo>& streams, const QString& name) {
    for (const StreamInfo& stream : streams) {
        if (stream.name == name) {
            return &stream;
        }
    }
    return nullptr;
}
} // namespace

TEST(PulseContext, ListsServerDefaultsAndDevices) {
    PrivatePulseServer server;
    REQUIRE_SERVER(server);
    Context context(server.address());

    const ServerInfo info = context.serverInfo();
    EXPECT_EQ(info.defaultSinkName, QStringLiteral("speakers"));
    EXPECT_EQ(info.defaultSourceName, QStringLiteral("microphone"));

    const auto sinks = context.sinks();
    ASSERT_EQ(sinks.size(), 3u);
    const auto speakers = context.sink(QStringLiteral("speakers"));
    ASSERT_TRUE(speakers);
    EXPECT_EQ(speakers->description, QStringLiteral("Lautsprecher"));
    EXPECT_EQ(speakers->monitorName, QStringLiteral("speakers.monitor"));
    EXPECT_EQ(speakers->sampleSpec, (SampleSpec{48000, 2}));
    EXPECT_FALSE(speakers->isMonitor());
    EXPECT_EQ(context.sink(speakers->index)->name, QStringLiteral("speakers"));

    const auto sources = context.sources();
    ASSERT_EQ(sources.size(), 4u); // three monitors and the microphone
    int monitors = 0;
    for (const DeviceInfo& source : sources) {
        monitors += source.isMonitor() ? 1 : 0;
    }
    EXPECT_EQ(monitors, 3);
    const auto microphone = context.source(QStringLiteral("microphone"));
    ASSERT_TRUE(microphone);
    EXPECT_FALSE(microphone->isMonitor());
    EXPECT_EQ(microphone->sampleSpec.channels, 1);
    const auto monitor = context.source(QStringLiteral("speakers.monitor"));
    ASSERT_TRUE(monitor);
    EXPECT_TRUE(monitor->isMonitor());
    EXPECT_EQ(monitor->monitorIndex, speakers->index);

    EXPECT_FALSE(context.sink(QStringLiteral("nowhere")));
    EXPECT_FALSE(context.source(uint32_t(4711)));
    EXPECT_FALSE(context.sink(QString()));
}

TEST(PulseContext, UnreachableServerFailsWithTheStepAndRecoversWhenItComesBack) {
    PrivatePulseServer server;
    REQUIRE_SERVER(server);
    Context missing(QStringLiteral("unix:/nonexistent/sesvira/native"));
    try {
        missing.serverInfo();
        FAIL() << "no server, yet an answer";
    } catch (const SesviraError& error) {
        ASSERT_TRUE(error.isCoreAudio());
        EXPECT_EQ(error.coreAudioPayload()->step, QStringLiteral("Audiodienst verbinden"));
        EXPECT_NE(error.coreAudioPayload()->status, 0);
    }

    // A server that goes away and comes back (a restart of the sound service) is reconnected.
    Context context(server.address());
    EXPECT_EQ(context.serverInfo().defaultSinkName, QStringLiteral("speakers"));
    server.stop();
    EXPECT_THROW(context.sinks(), SesviraError);
    ASSERT_TRUE(server.start()) << server.failure().toStdString();
    EXPECT_EQ(context.sinks().size(), 3u);
}

TEST(PulseContext, AudioPropertiesReadLikeDeviceProperties) {
    PrivatePulseServer server;
    REQUIRE_SERVER(server);
    Context context(server.address());
    const DeviceInfo speakers = *context.sink(QStringLiteral("speakers"));
    const DeviceInfo microphone = *context.source(QStringLiteral("microphone"));

    uint32_t index = 0;
    readAudioProperty(context, AudioObject::system(), AudioProperty::defaultSystemOutputDevice, index);
    EXPECT_EQ(index, speakers.index);
    readAudioProperty(context, AudioObject::system(), AudioProperty::defaultInputDevice, index);
    EXPECT_EQ(index, microphone.index);

    QString uid;
    readAudioProperty(context, AudioObject::sink(speakers.index), AudioProperty::deviceUID, uid);
    EXPECT_EQ(uid, QStringLiteral("speakers"));
    QString name;
    readAudioProperty(context, AudioObject::source(microphone.index), AudioProperty::objectName, name);
    EXPECT_EQ(name, QStringLiteral("Mikrofon"));
    double rate = 0;
    readAudioProperty(context, AudioObject::sink(context.sink(QStringLiteral("headset"))->index),
                      AudioProperty::nominalSampleRate, rate);
    EXPECT_EQ(rate, 44100.0);
    SampleSpec tap;
    readAudioProperty(context, AudioObject::sink(speakers.index), AudioProperty::tapFormat, tap);
    EXPECT_EQ(tap, (SampleSpec{48000, 2}));
    uint32_t transport = 0;
    readAudioProperty(context, AudioObject::sink(speakers.index), AudioProperty::transportType, transport);
    EXPECT_EQ(transport, AudioProperty::transportVirtual);

    // Failures name the selector in decimal; the value keeps what it held.
    struct Case {
        AudioObject object;
        uint32_t selector;
        const char* step;
    };
    const Case cases[] = {
        {AudioObject::source(microphone.index), AudioProperty::tapFormat, "Eigenschaft 1952869748 lesen"},
        {AudioObject::sink(4711), AudioProperty::nominalSampleRate, "Eigenschaft 1853059700 lesen"},
        {AudioObject::system(), AudioProperty::deviceUID, "Eigenschaft 1969841184 lesen"},
    };
    for (const Case& c : cases) {
        SampleSpec spec{1, 1};
        double value = -1;
        try {
            if (c.selector == AudioProperty::tapFormat) {
                readAudioProperty(context, c.object, c.selector, spec);
            } else {
                readAudioProperty(context, c.object, c.selector, value);
            }
            ADD_FAILURE() << c.step << " did not fail";
        } catch (const SesviraError& error) {
            ASSERT_TRUE(error.isCoreAudio());
            EXPECT_EQ(error.coreAudioPayload()->step, QString::fromLatin1(c.step));
            EXPECT_NE(error.coreAudioPayload()->status, 0);
        }
        EXPECT_EQ(spec, (SampleSpec{1, 1}));
        EXPECT_EQ(value, -1);
    }
    // The wrong kind of value for a property is a failure too.
    EXPECT_THROW(
        readAudioProperty(context, AudioObject::sink(speakers.index), AudioProperty::deviceUID, rate),
        SesviraError);
}

// A tone played through our playback stream comes back through our record stream from the monitor,
// with host times that run with the clock.
TEST(PulseStreams, PlaybackIsHeardByARecordStreamWithHostTimes) {
    PrivatePulseServer server;
    REQUIRE_SERVER(server);
    Context context(server.address());
    SinkPrimer primer(context, {QStringLiteral("speakers.monitor")});
    ASSERT_TRUE(primer.waitUntilFlowing());

    std::mutex mutex;
    std::vector<uint64_t> hostTimes;
    std::vector<uint32_t> frameCounts;
    float peak = 0;
    uint64_t frames = 0;
    RecordStream record(
        context,
        RecordStream::Options{
            QStringLiteral("speakers.monitor"), QStringLiteral("Testaufnahme"), {48000, 2}, 1024},
        [&](const float* samples, uint32_t count, uint64_t hostTime) {
            std::lock_guard lock(mutex);
            hostTimes.push_back(hostTime);
            frameCounts.push_back(count);
            frames += count;
            for (uint32_t i = 0; i < count * 2; ++i) {
                peak = std::max(peak, std::fabs(samples[i]));
            }
        });
    const uint64_t before = HostTime::now();
    record.start();
    EXPECT_TRUE(record.isRunning());
    EXPECT_EQ(record.deviceName(), QStringLiteral("speakers.monitor"));
    const auto listed = findStream(context.sourceOutputs(), QStringLiteral("Testaufnahme"));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->index, record.index());

    std::atomic<uint64_t> position{0};
    std::atomic<bool> drained{false};
    const uint64_t total = 48000 / 2; // 0.5 s
    PlaybackStream playback(
        context, PlaybackStream::Options{QStringLiteral("speakers"), QStringLiteral("Testton"), {48000, 1}},
        [&](float* out, uint32_t count) {
            uint32_t n = 0;
            for (; n < count && position < total; ++n, ++position) {
                out[n] = 0.5f * std::sin(2 * M_PI * 440.0 * double(position) / 48000.0);
            }
            return n;
        },
        [&](PlaybackStream::StreamEvent event) {
            if (event == PlaybackStream::StreamEvent::drained) {
                drained = true;
            }
        });
    playback.start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return drained.load(); }, 5000));
    EXPECT_GT(playback.playedSeconds(), 0.4);
    playback.stop();
    QTest::qWait(200);
    record.stop();
    const uint64_t after = HostTime::now();
    EXPECT_FALSE(record.isRunning());
    EXPECT_FALSE(findStream(context.sourceOutputs(), QStringLiteral("Testaufnahme")));

    std::lock_guard lock(mutex);
    EXPECT_GT(peak, 0.4f);
    EXPECT_GT(frames, 24000u);
    ASSERT_FALSE(hostTimes.empty());
    EXPECT_GE(hostTimes.front() + HostTime::ticks(0.2), before);
    EXPECT_LE(hostTimes.back(), after);
    for (size_t i = 1; i < hostTimes.size(); ++i) {
        EXPECT_GE(hostTimes[i] + HostTime::ticks(0.015), hostTimes[i - 1]) << "at " << i;
    }
    // The host times follow the samples: time spanned ≈ frames delivered before the last fragment.
    const double span = HostTime::seconds(hostTimes.back() - hostTimes.front());
    const double audio = double(frames - frameCounts.back()) / 48000.0;
    EXPECT_NEAR(span, audio, 0.1);
}

TEST(PulseStreams, PausedPlaybackPlaysNothingUntilResumed) {
    PrivatePulseServer server;
    REQUIRE_SERVER(server);
    Context context(server.address());
    SinkPrimer primer(context, {QStringLiteral("speakers.monitor")});
    ASSERT_TRUE(primer.waitUntilFlowing());
    std::atomic<uint64_t> requested{0};
    PlaybackStream playback(context, PlaybackStream::Options{{}, QStringLiteral("Pause"), {48000, 2}},
                            [&](float* out, uint32_t count) {
                                std::fill(out, out + count * 2, 0.0f);
                                requested += count;
                                return count;
                            });
    playback.start(true);
    EXPECT_TRUE(playback.isPaused());
    QTest::qWait(300);
    EXPECT_LT(playback.playedSeconds(), 0.05);
    playback.setPaused(false);
    // Once resumed it plays; how soon depends on the server's latency and the machine's load.
    EXPECT_TRUE(QTest::qWaitFor([&] { return playback.playedSeconds() > 0.2; }, 5000))
        << playback.playedSeconds();
    EXPECT_GT(requested.load(), 9600u);
    const auto inputs = context.sinkInputs();
    ASSERT_TRUE(findStream(inputs, QStringLiteral("Pause")));
    EXPECT_EQ(findStream(inputs, QStringLiteral("Pause"))->index, playback.index());
    playback.stop();
    playback.stop();
    EXPECT_FALSE(findStream(context.sinkInputs(), QStringLiteral("Pause")));
}

TEST(PulseStreams, RecordingAMissingDeviceFailsWithTheStep) {
    PrivatePulseServer server;
    REQUIRE_SERVER(server);
    Context context(server.address());
    RecordStream record(context,
                        RecordStream::Options{QStringLiteral("nowhere"),
                                              QStringLiteral("x"),
                                              {48000, 1},
                                              1024,
                                              true,
                                              {},
                                              QStringLiteral("Testschritt")},
                        [](const float*, uint32_t, uint64_t) {});
    try {
        record.start();
        FAIL() << "a missing source was recorded";
    } catch (const SesviraError& error) {
        ASSERT_TRUE(error.isCoreAudio());
        EXPECT_EQ(error.coreAudioPayload()->step, QStringLiteral("Testschritt"));
        EXPECT_NE(error.coreAudioPayload()->status, 0);
    }
    EXPECT_FALSE(record.isRunning());
    record.stop();
}

TEST(PulseStreams, AStreamWhoseDeviceVanishesReportsFailure) {
    PrivatePulseServer server;
    REQUIRE_SERVER(server);
    Context context(server.address());
    server.pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                  QStringLiteral("sink_name=gone")});
    std::atomic<int> failures{0};
    RecordStream record(
        context, RecordStream::Options{QStringLiteral("gone.monitor"), QStringLiteral("Weg"), {48000, 2}},
        [](const float*, uint32_t, uint64_t) {},
        [&](RecordStream::StreamEvent event) {
            if (event == RecordStream::StreamEvent::failed) {
                ++failures;
            }
        });
    record.start();
    server.pactl({QStringLiteral("unload-module"), QStringLiteral("module-null-sink")});
    EXPECT_TRUE(QTest::qWaitFor([&] { return failures.load() > 0; }, 3000));
    EXPECT_FALSE(record.isRunning());
}

TEST(PulseContext, ChangesArriveOnTheTargetThreadUntilUnsubscribed) {
    PrivatePulseServer server;
    REQUIRE_SERVER(server);
    Context context(server.address());
    QObject target;
    std::vector<Event> events;
    bool onMain = true;
    const int id = context.subscribe(&target, [&](const Event& event) {
        onMain = onMain && QThread::currentThread() == target.thread();
        events.push_back(event);
    });
    server.pactl({QStringLiteral("set-default-sink"), QStringLiteral("headset")});
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return std::any_of(events.begin(), events.end(),
                               [](const Event& e) { return e.facility == Event::Facility::server; });
        },
        3000));
    EXPECT_TRUE(onMain);
    EXPECT_EQ(context.serverInfo().defaultSinkName, QStringLiteral("headset"));

    context.unsubscribe(id);
    QTest::qWait(100);
    events.clear();
    server.pactl({QStringLiteral("set-default-sink"), QStringLiteral("speakers")});
    QTest::qWait(300);
    EXPECT_TRUE(events.empty());
}
