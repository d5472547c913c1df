/*
 * Tests TrackWriter by feeding it buffers stamped with chosen host times, then finishing the track
 * and reading it back with AudioFile and decodeAll. The host time of a buffer decides whether
 * silence goes in before it, so most tests compute their stamps from frame counts. A message
 * handler collects the log lines of the process, which lets tests count how often a gap, a format
 * change or a write error is reported. The last two tests work as a pair: one starts this same
 * program again to run the other, and kills it in the middle of writing.
 */
#include "AudioFixtures.h"

#include "SesviraKit/audio/AudioFile.h"
#include "SesviraKit/audio/TrackWriter.h"
#include "SesviraKit/core/HostTime.h"
#include "SesviraKit/core/SesviraError.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

using namespace SesviraKit;
using namespace AudioFixtures;

namespace {

constexpr double rate = TrackWriter::sampleRate;

// Host ticks after which a 48 kHz track should hold exactly `frames` frames.
uint64_t ticksFor(int64_t frames) {
    // Rounds up, so that turning the ticks back into frames and cutting off the fraction gives the
    // same count. One frame is 20833.33 ns: 20834 ns gives 1.00003 frames, whereas 20833 would
    // give 0.99998 and lose the frame.
    return uint64_t((frames * 1000000000LL + 47999) / 48000);
}

// Log lines of this process, from any thread.
QMutex logMutex;
QStringList logLines;
// Qt calls the handler on the thread that logs, hence the lock. Lines are only stored and not
// passed on to the previous handler.
void captureLog(QtMsgType, const QMessageLogContext&, const QString& text) {
    QMutexLocker locker(&logMutex);
    logLines << text;
}
QStringList linesStartingWith(const QString& prefix) {
    QMutexLocker locker(&logMutex);
    QStringList found;
    for (const QString& line : logLines) {
        if (line.startsWith(prefix)) {
            found << line;
        }
    }
    return found;
}

// GoogleTest builds a new object for each test, so folder, track and base time are fresh every
// time, while the log lines are global and have to be cleared. Writers local to a test body are
// gone before TearDown puts the old handler back.
class TrackWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // ticksFor and the fixed steps of 100000000 count in nanoseconds; with any other tick
        // length the expected frame counts would mean nothing.
        ASSERT_EQ(HostTime::seconds(1000000000ULL), 1.0);
        {
            // The block ends before the handler is installed, so the lock is free by the time new
            // lines come in.
            QMutexLocker locker(&logMutex);
            logLines.clear();
        }
        previousHandler = qInstallMessageHandler(captureLog);
        base = HostTime::now();
    }
    void TearDown() override { qInstallMessageHandler(previousHandler); }

    QString track() const { return dir.filePath(QStringLiteral("ich.m4a")); }

    // Appends interleaved (or mono) float samples in the given format.
    static void appendInterleaved(TrackWriter& writer, const std::vector<float>& samples,
                                  const AudioFormat& format, uint64_t hostTime) {
        // The list only points at the caller's samples, and the const_cast is there because its
        // data pointer is not const. The frame count is samples divided by channels: 8820 stereo
        // floats make 4410 frames.
        AudioBufferList list;
        list.count = 1;
        list.buffers[0] = {const_cast<float*>(samples.data()), uint32_t(samples.size() * sizeof(float))};
        writer.append(list, uint32_t(samples.size() / format.channels), format, hostTime);
    }

    static void appendMono(TrackWriter& writer, const std::vector<float>& samples, uint64_t hostTime) {
        appendInterleaved(writer, samples, AudioFormat::processing(rate, 1), hostTime);
    }

    QTemporaryDir dir;
    QtMessageHandler previousHandler = nullptr;
    uint64_t base = 0;
};

} // namespace

TEST_F(TrackWriterTest, EmptyAppendChangesNothing) {
    TrackWriter writer(track(), 1, QStringLiteral("ich"));
    EXPECT_EQ(writer.queueLabel(), QStringLiteral("sesvira.track.ich"));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // An empty buffer must not count as a first one, so the host time stays 0. The idle time goes
    // on running through the sleep; had the call restarted it, it would be close to 0 instead of
    // at least 0.03.
    appendMono(writer, {}, base);
    EXPECT_EQ(writer.firstHostTime(), 0u);
    EXPECT_GE(writer.secondsSinceLastBuffer(), 0.03);
    EXPECT_EQ(writer.takePeak(), 0.0f);
    writer.finish();
    EXPECT_EQ(writer.frames(), 0);
}

TEST_F(TrackWriterTest, FirstAppendFixesFirstHostTimeAndPeakResets) {
    TrackWriter writer(track(), 1, QStringLiteral("ich"));
    std::vector<float> buffer(4800, 0.1f);
    buffer[0] = -0.8f; // the meter reads every 16th sample from the first on
    // Index 5 is no multiple of 16, so the meter skips this louder sample and reports 0.8, the
    // absolute value of the first one.
    buffer[5] = 0.95f;
    appendMono(writer, buffer, base);
    // Starts exactly where the first buffer ends, which leaves no gap to fill.
    appendMono(writer, std::vector<float>(4800, 0.2f), base + ticksFor(4800));
    EXPECT_EQ(writer.firstHostTime(), base);
    EXPECT_FLOAT_EQ(writer.takePeak(), 0.8f);
    // Reading the peak sets it back to 0, and nothing was appended in between.
    EXPECT_EQ(writer.takePeak(), 0.0f);
    EXPECT_LT(writer.secondsSinceLastBuffer(), 1.0);
    writer.finish();
    EXPECT_EQ(writer.frames(), 9600);
}

namespace {
// The gap is secondAt minus the 4800 frames of the first buffer. For secondAt 48000 that is 43200,
// all of it expected as silence.
struct GapCase {
    const char* label;
    int64_t secondAt; // frames after the first buffer's host time
    int64_t silence;  // frames of silence expected before the second buffer
};
// GoogleTest finds this overload through the argument's type and prints the label instead of raw
// bytes.
void PrintTo(const GapCase& gap, std::ostream* out) {
    *out << gap.label;
}
class TrackWriterGap : public TrackWriterTest, public ::testing::WithParamInterface<GapCase> {};
} // namespace

// A 4800-frame buffer, then a second one later: more than 12000 missing frames become silence.
TEST_P(TrackWriterGap, FillsSilenceOnlyAboveTheThreshold) {
    const GapCase gap = GetParam();
    {
        // The block destroys the writer before the track is decoded below.
        TrackWriter writer(track(), 1, QStringLiteral("ich"));
        appendMono(writer, sine(rate, 4800, 440, 0.5f), base);
        appendMono(writer, sine(rate, 4800, 440, 0.5f), base + ticksFor(gap.secondAt));
        writer.finish();
        // Without silence the count is still the full 9600: a buffer that comes slightly late or
        // early is joined straight to the one before, and no samples are dropped.
        EXPECT_EQ(writer.frames(), 9600 + gap.silence);
    }
    const QStringList gaps = linesStartingWith(QStringLiteral("Lücke ich: "));
    if (gap.silence > 0) {
        ASSERT_EQ(gaps.size(), 1);
        // The length is logged in seconds with six decimals, so 43200 frames read 0.900000.
        EXPECT_EQ(
            gaps[0],
            QStringLiteral("Lücke ich: %1 s Stille eingefügt").arg(double(gap.silence) / rate, 0, 'f', 6));
    } else {
        EXPECT_TRUE(gaps.isEmpty());
    }

    const std::vector<float> decoded = decodeAll(track(), rate, 1);
    ASSERT_EQ(int64_t(decoded.size()), 9600 + gap.silence);
    if (gap.silence > 2000) {
        // Leaves out 1100 frames at either end, where the tones may bleed into the silence. With
        // 12001 silent frames the checked part runs from 5900 to 15701.
        EXPECT_LT(peak(decoded, 4800 + 1100, size_t(4800 + gap.silence - 1100)), 0.01f);
    }
    // This window lies inside the second buffer, which shows that its tone follows the silence. A
    // sine of amplitude 0.5 has an RMS of about 0.354.
    EXPECT_NEAR(rms(decoded, decoded.size() - 4000, decoded.size() - 200), 0.5 / std::sqrt(2.0), 0.03);
}

// A gap of exactly 12000 frames is left alone, while 12001 is filled whole and not just by the one
// frame above the limit. In the last case the second buffer is stamped 2400 frames before the
// first one ends, a negative gap.
INSTANTIATE_TEST_SUITE_P(Cases, TrackWriterGap,
                         ::testing::Values(GapCase{"OneSecondLater", 48000, 43200},
                                           GapCase{"ExactlyAtThreshold", 4800 + 12000, 0},
                                           GapCase{"JustAboveThreshold", 4800 + 12001, 12001},
                                           GapCase{"ThreeChunks", 4800 + 100000, 100000},
                                           GapCase{"AheadOfTheClock", 2400, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

// 44.1 kHz stereo into a mono track comes out as 48 kHz mono, one stream across buffers.
TEST_F(TrackWriterTest, ResamplesAndDownmixesStereo) {
    const AudioFormat stereo{44100, 2, AudioFormat::SampleType::float32, true};
    {
        TrackWriter writer(track(), 1, QStringLiteral("ich"));
        // Two seconds of interleaved stereo, 176400 floats.
        std::vector<float> all(size_t(44100) * 2 * 2);
        for (size_t i = 0; i < all.size() / 2; ++i) {
            const float v = 0.4f * float(std::sin(2 * M_PI * 300 * double(i) / 44100));
            all[2 * i] = v;
            // The right channel is half as loud as the left, so averaging 0.4 and 0.2 gives the
            // 0.3 checked at the end. Taking one channel or adding both would miss it.
            all[2 * i + 1] = 0.5f * v;
        }
        // Each part is 8820 floats, or 4410 frames, lasting 100 ms, and the stamps are 100 ms
        // apart. No gap may therefore be logged.
        for (int b = 0; b < 20; ++b) {
            const std::vector<float> part(all.begin() + b * 8820, all.begin() + (b + 1) * 8820);
            appendInterleaved(writer, part, stereo, base + uint64_t(b) * 100000000ULL);
        }
        writer.finish();
        // Two seconds at 48 kHz are 96000 frames; the margin allows for what resampling adds or
        // loses at the ends.
        EXPECT_NEAR(double(writer.frames()), 96000.0, 64.0);
        EXPECT_TRUE(linesStartingWith(QStringLiteral("Lücke")).isEmpty());
    }
    AudioFile file(track());
    EXPECT_EQ(file.sampleRate(), 48000);
    EXPECT_EQ(file.channelCount(), 1u);
    const std::vector<float> decoded = decodeAll(track(), rate, 1);
    EXPECT_NEAR(rms(decoded, 2000, decoded.size() - 2000), 0.3 / std::sqrt(2.0), 0.01);
}

TEST_F(TrackWriterTest, FormatChangeLogsOneLineAndKeepsWriting) {
    TrackWriter writer(track(), 1, QStringLiteral("ich"));
    appendMono(writer, sine(rate, 4800, 440, 0.3f), base);
    const AudioFormat changed{44100, 2, AudioFormat::SampleType::int16, true};
    // 4410 stereo frames at 44.1 kHz last 100 ms and become about 4800 frames in the track.
    std::vector<int16_t> samples(4410 * 2, 1000);
    AudioBufferList list;
    list.count = 1;
    list.buffers[0] = {samples.data(), uint32_t(samples.size() * 2)};
    // Three buffers share the new format, yet one line is expected: the change is logged, not each
    // buffer that differs from the first.
    for (int b = 1; b <= 3; ++b) {
        writer.append(list, 4410, changed, base + uint64_t(b) * 100000000ULL);
    }
    writer.finish();
    EXPECT_EQ(
        linesStartingWith(QStringLiteral("Format ")),
        QStringList{QStringLiteral(
            "Format ich: 1 ch, 48000 Hz, Float32, deinterleaved -> 2 ch, 44100 Hz, Int16, interleaved")});
    EXPECT_NEAR(double(writer.frames()), 4800 + 3 * 4800, 64);
    EXPECT_FALSE(writer.writeError());
}

TEST_F(TrackWriterTest, AfterFinishOnlyTheMetersMove) {
    TrackWriter writer(track(), 1, QStringLiteral("ich"));
    appendMono(writer, sine(rate, 4800, 440, 0.3f), base);
    writer.finish();
    const int64_t frames = writer.frames();
    const qint64 size = QFileInfo(track()).size();
    // Throws away the peak of the first buffer, so the 0.7 below can only come from the append
    // after finish.
    writer.takePeak();
    // The stamp is two seconds after base. An open track would get silence and samples here, so an
    // unchanged count shows that neither was added.
    appendMono(writer, std::vector<float>(4800, 0.7f), base + ticksFor(96000));
    EXPECT_FLOAT_EQ(writer.takePeak(), 0.7f);
    EXPECT_LT(writer.secondsSinceLastBuffer(), 1.0);
    // Finishing twice has to leave the frame count and the file as they were.
    writer.finish();
    EXPECT_EQ(writer.frames(), frames);
    EXPECT_EQ(QFileInfo(track()).size(), size);
    EXPECT_EQ(AudioFile(track()).length(), 4800);
}

TEST_F(TrackWriterTest, CreatingInAMissingFolderThrows) {
    EXPECT_THROW(TrackWriter(dir.filePath(QStringLiteral("fehlt/ich.m4a")), 1, QStringLiteral("ich")),
                 SesviraError);
}

namespace {
// Polls every 10 ms for about 5 seconds, then asks once more so that a late success still counts.
// Sleeping is enough here because the writer makes progress without this thread.
bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 500 && !condition(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}
} // namespace

// A disk that refuses writes for a while (a file-size limit here): one error line, the error
// visible meanwhile, one recovery line, and the track keeps all its audio in place.
TEST_F(TrackWriterTest, RefusedWritesReportOnceAndRecover) {
    // By default this signal ends the process when a write goes over the limit. Ignored, the write
    // fails with an error that the writer can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    TrackWriter writer(track(), 1, QStringLiteral("ich"));
    int64_t at = 0;
    // Sends buffers of 100 ms. The position carries on from one call to the next, so the stamps
    // stay gapless even across the time when writes fail.
    const auto feed = [&](int seconds) {
        for (int b = 0; b < seconds * 10; ++b, at += 4800) {
            appendMono(writer, sine(rate, 4800, 440, 0.4f), base + ticksFor(at));
        }
    };
    feed(3);
    ASSERT_TRUE(waitFor([&] { return writer.frames() >= at; }));
    // The limit is taken from the file's size, so some data must have reached the disk first.
    ASSERT_TRUE(waitFor([&] { return QFileInfo(track()).size() > 0; }));

    rlimit full = saved;
    // Only the soft limit drops, to the present size. The file cannot grow, and the old limit can
    // be restored without special rights.
    full.rlim_cur = rlim_t(QFileInfo(track()).size());
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    feed(4);
    // The result is kept and asserted only after the limit is back, so a missing error does not
    // leave the process with the small limit.
    const bool failed = waitFor([&] { return writer.writeError().has_value(); });
    feed(2);
    // The frame count goes on rising while the disk refuses data.
    ASSERT_TRUE(waitFor([&] { return writer.frames() >= at; }));
    setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(writer.writeError()->contains(QStringLiteral("ich.m4a")))
        << writer.writeError()->toStdString();

    // Fresh audio after the limit is lifted; the error should clear once writing works again.
    feed(2);
    EXPECT_TRUE(waitFor([&] { return !writer.writeError().has_value(); }));
    writer.finish();

    const QStringList errors = linesStartingWith(QStringLiteral("Schreibfehler ich: "));
    ASSERT_EQ(errors.size(), 1) << logLines.join('\n').toStdString();
    EXPECT_EQ(linesStartingWith(QStringLiteral("Schreiben ich geht wieder")).size(), 1);
    EXPECT_TRUE(linesStartingWith(QStringLiteral("Lücke")).isEmpty());
    EXPECT_EQ(writer.frames(), at);
    // All 3 + 4 + 2 + 2 seconds are in the file, 528000 frames, including those sent while writes
    // were refused.
    EXPECT_EQ(AudioFile(track()).length(), at);
}

// The child half of the crash test: writes a track in real time until it is killed.
TEST(TrackWriterCrash, DISABLED_ChildWritesUntilKilled) {
    // The DISABLED_ prefix keeps this test out of normal runs. The parent test enables it and
    // passes the track's path in this variable.
    const QString path = qEnvironmentVariable("SESVIRA_CRASH_TRACK");
    ASSERT_FALSE(path.isEmpty());
    TrackWriter writer(path, 1, QStringLiteral("ich"));
    const uint64_t first = HostTime::now();
    const auto start = std::chrono::steady_clock::now();
    // At most 30 seconds of audio, longer than the parent's 20-second wait.
    for (int64_t b = 0; b < 3000; ++b) {
        std::vector<float> buffer(480);
        for (size_t i = 0; i < buffer.size(); ++i) {
            // The phase comes from the frame's place in the whole track, so the tone runs on
            // smoothly from buffer to buffer.
            buffer[i] = 0.5f * float(std::sin(2 * M_PI * 440 * double(b * 480 + int64_t(i)) / rate));
        }
        AudioBufferList list;
        list.count = 1;
        list.buffers[0] = {buffer.data(), uint32_t(buffer.size() * 4)};
        writer.append(list, 480, AudioFormat::processing(rate, 1), first + ticksFor(b * 480));
        if (b % 10 == 9) {
            std::printf("appended %lld\n", static_cast<long long>((b + 1) * 480));
            // Output to a pipe is held back in a buffer; without the flush the parent would see it
            // late, and the kill would lose it.
            std::fflush(stdout);
        }
        // Sleeps until a time counted from the start, so delays do not add up. 480 frames last
        // 10000 microseconds.
        std::this_thread::sleep_until(start + std::chrono::microseconds((b + 1) * 10000));
    }
}

// A program killed while writing leaves a track that opens and holds its audio up to about a
// second before the kill.
TEST(TrackWriterCrash, KilledWriterLeavesAPlayableTrack) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ich.m4a"));
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("SESVIRA_CRASH_TRACK"), path);
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_also_run_disabled_tests"),
                 QStringLiteral("--gtest_filter=TrackWriterCrash.DISABLED_ChildWritesUntilKilled")});
    ASSERT_TRUE(child.waitForStarted());
    long long appended = 0;
    QByteArray pending;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Three seconds plus 12345 frames make 156345. Reports come in steps of 4800, so the first one
    // high enough is 158400.
    while (appended < 48000LL * 3 + 12345 && std::chrono::steady_clock::now() < deadline) {
        child.waitForReadyRead(100);
        pending += child.readAllStandardOutput();
        qsizetype newline;
        // A read may end in the middle of a line; the rest stays in pending until its newline
        // arrives. GoogleTest's own output fails the prefix check below.
        while ((newline = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(newline);
            pending.remove(0, newline + 1);
            if (line.startsWith("appended ")) {
                appended = line.mid(9).toLongLong();
            }
        }
    }
    ::kill(pid_t(child.processId()), SIGKILL);
    // Waits until the child is gone, so nothing still writes to the track when it is read.
    child.waitForFinished();
    // Checked after the kill, so a failure here leaves no child running.
    ASSERT_GE(appended, 48000LL * 3) << "the child did not write";

    AudioFile file(path);
    const std::vector<float> decoded = decodeAll(path, rate, 1);
    ::testing::Test::RecordProperty("appended_frames", std::to_string(appended));
    ::testing::Test::RecordProperty("decoded_frames", std::to_string(decoded.size()));
    EXPECT_EQ(file.length(), int64_t(decoded.size()));
    // The last report read is only roughly the moment of the kill. Up to 60000 frames may be
    // missing, and up to 24000 more may be there because the child kept appending until it died.
    EXPECT_GE(double(decoded.size()), double(appended) - 1.25 * rate);
    EXPECT_LE(double(decoded.size()), double(appended) + 0.5 * rate);
    EXPECT_NEAR(rms(decoded, 2000, decoded.size() - 2000), 0.5 / std::sqrt(2.0), 0.02);
}
