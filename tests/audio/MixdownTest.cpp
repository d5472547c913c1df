#include "AudioFixtures.h"

#include "SesviraKit/audio/AudioFile.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/library/RecordingMixdown.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

using namespace SesviraKit;
using namespace AudioFixtures;

namespace {

// A recordings folder with "<name>.m4a" and its sidecar ".sesvira/<name>/" holding the tracks.
class MixdownTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral(".sesvira/2024-05-06 10.00")));
        sidecar = dir.filePath(QStringLiteral(".sesvira/2024-05-06 10.00"));
        audio = dir.filePath(QStringLiteral("2024-05-06 10.00.m4a"));
        mix = sidecar + QStringLiteral("/mix.m4a");
        mic = sidecar + QStringLiteral("/ich.m4a");
        system = sidecar + QStringLiteral("/andere.m4a");
        writeFile(mic, sine(48000, 48000 * 2, 440, 0.3f), 48000);
        writeFile(system, sine(48000, 48000, 880, 0.2f), 48000);
    }

    QTemporaryDir dir;
    QString sidecar, audio, mix, mic, system;
};

QStringList capturedLog;
void captureLog(QtMsgType, const QMessageLogContext&, const QString& text) {
    capturedLog << text;
}

} // namespace

TEST_F(MixdownTest, MixesIntoTheAudioFileAndRemovesALeftoverMix) {
    writeBytes(mix, "alt");
    const Recording recording(audio, QDateTime::currentDateTimeUtc());
    ASSERT_EQ(recording.mixPath(), mix);
    std::vector<double> progress;
    const std::vector<float> peaks =
        Mixdown::mixdown(recording, {{mic, 0}, {system, 0.25}}, [&](double p) { progress.push_back(p); });
    ASSERT_EQ(peaks.size(), 2u);
    // AAC overshoots a little where a tone starts abruptly.
    EXPECT_NEAR(peaks[0], 0.33, 0.05);
    EXPECT_NEAR(peaks[1], 0.22, 0.05);
    EXPECT_FALSE(QFile::exists(mix));
    AudioFile result(audio);
    EXPECT_EQ(result.sampleRate(), 48000);
    EXPECT_EQ(result.length(), 96000);
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
}

TEST_F(MixdownTest, ExistingAudioFileFailsAndTouchesNothing) {
    writeBytes(audio, "vorhanden");
    writeBytes(mix, "alt");
    try {
        Mixdown::mixdown(audio, mix, {{mic, 0}});
        ADD_FAILURE();
    } catch (const SesviraError& error) {
        EXPECT_EQ(error.errorDescription(), QStringLiteral("„2024-05-06 10.00“ gibt es schon."));
    }
    EXPECT_EQ(contents(audio), "vorhanden");
    EXPECT_EQ(contents(mix), "alt");
}

TEST_F(MixdownTest, FailingMixLeavesNeitherMixNorAudioFile) {
    const QString longTrack = sidecar + QStringLiteral("/lang.wav");
    writeFile(longTrack, sine(48000, 48000 * 20, 440, 0.5f), 48000);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 30000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(Mixdown::mixdown(audio, mix, {{longTrack, 0}}), SesviraError);
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_FALSE(QFile::exists(mix));
    EXPECT_FALSE(QFile::exists(audio));

    // A track that cannot be opened fails before anything is written.
    EXPECT_THROW(Mixdown::mixdown(audio, mix, {{mic, 0}, {sidecar + QStringLiteral("/fehlt.m4a"), 0}}),
                 SesviraError);
    EXPECT_FALSE(QFile::exists(mix));
    EXPECT_FALSE(QFile::exists(audio));
}

// Damaged and empty tracks are logged by file name and dropped; order stays.
TEST_F(MixdownTest, ReadableTracksDropsDamagedAndEmptyOnes) {
    writeBytes(system, QByteArray(4096, '\x5a'));
    const QString empty = sidecar + QStringLiteral("/leer.wav");
    writeFile(empty, {}, 48000);
    const QString third = sidecar + QStringLiteral("/drei.flac");
    writeFile(third, sine(48000, 100, 440, 0.1f), 48000);

    capturedLog.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureLog);
    const TrackList readable = Mixdown::readableTracks({{mic, 0}, {system, 1}, {empty, 2}, {third, 3}});
    qInstallMessageHandler(previous);
    EXPECT_EQ(readable, (TrackList{{mic, 0}, {third, 3}}));
    EXPECT_TRUE(capturedLog.contains(QStringLiteral("Spur nicht lesbar, wird ausgelassen: andere.m4a")))
        << capturedLog.join('\n').toStdString();
    EXPECT_TRUE(capturedLog.contains(QStringLiteral("Spur nicht lesbar, wird ausgelassen: leer.wav")));
    EXPECT_EQ(capturedLog.size(), 2);
}

// Damaged microphone tracks whose first frames decode, so they pass readableTracks, but that fail
// later while they are mixed (found by damaging tracks at random bytes). The track is dropped, the
// system track mixed alone, and its peak is the only one.
TEST_F(MixdownTest, ATrackFailingOnlyInTheMixIsDroppedAndTheOtherMixed) {
    const char* fixtures[] = {"ich-fails-in-mix-memory.m4a", "ich-fails-in-mix-format.m4a"};
    for (const char* fixture : fixtures) {
        SCOPED_TRACE(fixture);
        QFile::remove(audio);
        QFile::remove(mic);
        ASSERT_TRUE(QFile::copy(QStringLiteral(SESVIRA_FIXTURES "/audio/") + QLatin1String(fixture), mic));
        ASSERT_EQ(Mixdown::readableTracks({{mic, 0}}).size(), 1u);

        capturedLog.clear();
        const QtMessageHandler previous = qInstallMessageHandler(captureLog);
        TrackList dropped;
        const std::vector<float> peaks =
            Mixdown::mixdown(audio, mix, {{mic, 0}, {system, 0.5}}, {}, &dropped);
        qInstallMessageHandler(previous);
        EXPECT_EQ(dropped, (TrackList{{mic, 0}}));
        ASSERT_EQ(peaks.size(), 2u);
        EXPECT_EQ(peaks[0], 0.0f);
        EXPECT_NEAR(peaks[1], 0.22, 0.05);
        EXPECT_EQ(AudioFile(audio).length(), 72000) << "the system track alone, at its offset";
        EXPECT_FALSE(QFile::exists(mix));
        EXPECT_EQ(
            capturedLog.filter(QStringLiteral("Spur beim Mischen nicht lesbar, wird ausgelassen: ich.m4a"))
                .size(),
            1)
            << capturedLog.join('\n').toStdString();

        // Alone it cannot be mixed at all: the failure is the mix's, and nothing is left.
        QFile::remove(audio);
        dropped.clear();
        EXPECT_THROW(Mixdown::mixdown(audio, mix, {{mic, 0}}, {}, &dropped), SesviraError);
        EXPECT_TRUE(dropped.empty());
        EXPECT_FALSE(QFile::exists(mix));
        EXPECT_FALSE(QFile::exists(audio));
    }
}
