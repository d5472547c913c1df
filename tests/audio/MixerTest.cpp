#include "AudioFixtures.h"

#include "SesviraKit/audio/AudioFile.h"
#include "SesviraKit/audio/Mixer.h"
#include "SesviraKit/core/SesviraError.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

using namespace SesviraKit;
using namespace AudioFixtures;

namespace {

// Two tracks in a temporary folder; mixing into ".wav" keeps the exact sums visible.
class MixerTest : public ::testing::Test {
protected:
    QString path(const char* name) const { return dir.filePath(QLatin1String(name)); }

    QTemporaryDir dir;
};

} // namespace

// The system track at 0.5 s leaves the first 24000 frames equal to the microphone alone; after
// that the mix is the plain sum; the mix is as long as the later-ending track.
TEST_F(MixerTest, AlignsTracksByOffsetAndSums) {
    const std::vector<float> mic = sine(48000, 48000, 440, 0.3f);
    const std::vector<float> system = sine(48000, 36000, 1000, 0.2f);
    writeFile(path("ich.wav"), mic, 48000);
    writeFile(path("andere.wav"), system, 48000);

    const std::vector<float> peaks =
        Mixer::mix({{path("ich.wav"), 0.0}, {path("andere.wav"), 0.5}}, path("mix.wav"), {}, 48000);
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_FLOAT_EQ(peaks[0], peak(mic));
    EXPECT_FLOAT_EQ(peaks[1], peak(system));

    const std::vector<float> mixed = decodeAll(path("mix.wav"), 48000, 1);
    ASSERT_EQ(mixed.size(), size_t(24000 + 36000));
    for (size_t i = 0; i < 24000; ++i) {
        ASSERT_EQ(mixed[i], mic[i]) << i;
    }
    for (size_t i = 24000; i < mixed.size(); ++i) {
        const float expected = (i < mic.size() ? mic[i] : 0.0f) + system[i - 24000];
        ASSERT_FLOAT_EQ(mixed[i], expected) << i;
    }
}

TEST_F(MixerTest, ClampsTheSumToPlusMinusOne) {
    const std::vector<float> loud = sine(48000, 4800, 100, 0.9f);
    writeFile(path("a.wav"), loud, 48000);
    writeFile(path("b.wav"), loud, 48000);
    Mixer::mix({{path("a.wav"), 0}, {path("b.wav"), 0}}, path("mix.wav"));
    const std::vector<float> mixed = decodeAll(path("mix.wav"), 48000, 1);
    ASSERT_EQ(mixed.size(), loud.size());
    size_t clamped = 0;
    for (size_t i = 0; i < mixed.size(); ++i) {
        const float sum = 2 * loud[i];
        ASSERT_FLOAT_EQ(mixed[i], std::clamp(sum, -1.0f, 1.0f)) << i;
        clamped += std::fabs(sum) > 1 ? 1 : 0;
    }
    EXPECT_GT(clamped, 1000u);
}

// 10 blocks of 16384 frames report 0.1 … 1.0, each once.
TEST_F(MixerTest, ReportsProgressInWholeTenthsForTenBlocks) {
    writeFile(path("ich.wav"), sine(48000, 163840, 440, 0.1f), 48000);
    std::vector<double> reported;
    Mixer::mix({{path("ich.wav"), 0}}, path("mix.wav"), [&](double p) { reported.push_back(p); });
    ASSERT_EQ(reported.size(), 10u);
    for (int k = 1; k <= 10; ++k) {
        EXPECT_DOUBLE_EQ(reported[size_t(k - 1)], k / 10.0);
    }
}

// An empty track ends at once and reports 0; a damaged offset counts as 0.
TEST_F(MixerTest, EmptyTrackAndBadOffsetsContributeNothingOdd) {
    const std::vector<float> mic = sine(48000, 9000, 440, 0.4f);
    writeFile(path("ich.wav"), mic, 48000);
    writeFile(path("leer.wav"), {}, 48000);
    const std::vector<float> peaks =
        Mixer::mix({{path("ich.wav"), std::nan("")}, {path("leer.wav"), -3.0}}, path("mix.wav"));
    EXPECT_EQ(peaks, (std::vector<float>{peak(mic), 0.0f}));
    EXPECT_EQ(decodeAll(path("mix.wav"), 48000, 1), mic);
}

// The real output: mono AAC in m4a at 48 kHz, about 96 kbit/s, as long as the tracks, with
// the same level; a 44.1 kHz stereo track joins at the right length.
TEST_F(MixerTest, WritesMonoAacAt96kbit) {
    std::vector<float> stereo = sine(44100, 44100 * 4, 440, 0.5f, 2);
    writeFile(path("andere.wav"), stereo, 44100, 2);
    writeFile(path("ich.wav"), sine(48000, 48000, 440, 0.1f), 48000);
    Mixer::mix({{path("ich.wav"), 0}, {path("andere.wav"), 1.0}}, path("mix.m4a"));

    AudioFile mixed(path("mix.m4a"));
    EXPECT_EQ(mixed.sampleRate(), 48000);
    EXPECT_EQ(mixed.channelCount(), 1u);
    EXPECT_NEAR(double(mixed.length()), 48000.0 * 5, 5.0);
    const double bitRate = double(QFileInfo(path("mix.m4a")).size()) * 8 / 5.0;
    EXPECT_NEAR(bitRate, 96000, 96000 * 0.15);
    const std::vector<float> samples = decodeAll(path("mix.m4a"), 48000, 1);
    EXPECT_NEAR(rms(samples, 60000, 230000), 0.5 / std::sqrt(2.0), 0.02);
}

// A track damaged in the middle is mixed with silence in place of the damage, never a short file.
TEST_F(MixerTest, DecodeErrorMidTrackBecomesSilenceOfItsLength) {
    {
        AudioFileWriter::Options options;
        options.fragmented = true;
        AudioFileWriter writer(path("ich.m4a"), options);
        const std::vector<float> tone = sine(48000, 48000 * 6, 440, 0.5f);
        writer.write(tone.data(), int64_t(tone.size()));
    }
    QFile file(path("ich.m4a"));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    qsizetype at = -1;
    for (int i = 0; i < 3; ++i) {
        at = bytes.indexOf("mdat", at + 1);
    }
    ASSERT_GT(at, 0);
    for (qsizetype i = at + 8; i < at + 3000; ++i) {
        bytes[i] = char((i * 37) & 0xff);
    }
    file.seek(0);
    file.write(bytes);
    file.close();

    Mixer::mix({{path("ich.m4a"), 0}}, path("mix.wav"));
    const std::vector<float> samples = decodeAll(path("mix.wav"), 48000, 1);
    EXPECT_NEAR(double(samples.size()) / 48000.0, 6.0, 0.05);
    EXPECT_GT(rms(samples, 48000 * 4, 48000 * 6), 0.3);
}

TEST_F(MixerTest, UnreadableTrackAndFailedWriteThrow) {
    writeFile(path("ich.wav"), sine(48000, 48000 * 10, 440, 0.5f), 48000);
    EXPECT_THROW(Mixer::mix({{path("ich.wav"), 0}, {path("fehlt.m4a"), 0}}, path("mix.m4a")), SesviraError);

    // A disk that fills up in the middle of the mix.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 20000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(Mixer::mix({{path("ich.wav"), 0}}, path("mix.m4a")), SesviraError);
    setrlimit(RLIMIT_FSIZE, &saved);
}
