#include "SesviraKit/audio/AudioFile.h"
#include "SesviraKit/audio/AudioFileWriter.h"
#include "support/PulseTestSink.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>

using namespace SesviraKit;

namespace {

std::vector<float> readAll(AudioFile& file) {
    std::vector<float> all;
    while (file.read(all, 4096) > 0) {
    }
    return all;
}

} // namespace

TEST(AudioFileSeek, LandsOnTheExactFrameInPcmAndNearItInAac) {
    QTemporaryDir dir;
    // 2 s at 300 Hz then 2 s at 1200 Hz, 48 kHz mono, as WAV (exact) and as AAC m4a.
    std::vector<float> tone(48000 * 4);
    for (size_t i = 0; i < tone.size(); ++i) {
        const double hz = i < 96000 ? 300.0 : 1200.0;
        tone[i] = float(0.5 * std::sin(2 * M_PI * hz * double(i) / 48000.0));
    }
    for (const QString& name : {QStringLiteral("t.wav"), QStringLiteral("t.m4a")}) {
        AudioFileWriter::Options options;
        AudioFileWriter writer(dir.filePath(name), options);
        writer.write(tone.data(), int64_t(tone.size()));
        writer.close();
    }

    AudioFile wavSequential(dir.filePath(QStringLiteral("t.wav")));
    const std::vector<float> all = readAll(wavSequential);
    ASSERT_EQ(all.size(), tone.size());
    for (int64_t target : {int64_t(0), int64_t(12345), int64_t(96000), int64_t(191000)}) {
        AudioFile wav(dir.filePath(QStringLiteral("t.wav")));
        wav.seek(target);
        std::vector<float> part;
        ASSERT_GT(wav.read(part, 100), 0) << target;
        for (size_t i = 0; i < part.size(); ++i) {
            ASSERT_FLOAT_EQ(part[i], all[size_t(target) + i]) << target;
        }
    }

    AudioFile aac(dir.filePath(QStringLiteral("t.m4a")));
    aac.setOutputFormat(48000, 1);
    aac.seek(96000 + 2400); // 50 ms into the high tone
    std::vector<float> high;
    aac.read(high, 24000);
    EXPECT_NEAR(SesviraTest::dominantFrequency(high, 48000), 1200, 30);
    aac.seek(0); // and back again
    std::vector<float> low;
    aac.read(low, 24000);
    EXPECT_NEAR(SesviraTest::dominantFrequency(low, 48000), 300, 20);
    // Past the end: nothing more to read.
    aac.seek(48000 * 10);
    std::vector<float> none;
    EXPECT_EQ(aac.read(none, 1000), 0);
}
