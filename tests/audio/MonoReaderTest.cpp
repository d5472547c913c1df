#include "AudioFixtures.h"

#include "SesviraKit/audio/MonoReader.h"
#include "SesviraKit/core/SesviraError.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace SesviraKit;
using namespace AudioFixtures;

namespace {

std::vector<float> readAll(MonoReader& reader, uint32_t block) {
    std::vector<float> all;
    while (auto samples = reader.read(block)) {
        EXPECT_FALSE(samples->empty());
        EXPECT_LE(samples->size(), block);
        all.insert(all.end(), samples->begin(), samples->end());
    }
    return all;
}

} // namespace

// 44.1 kHz stereo comes out as 48 kHz mono of the right length (±1 frame per second) and level.
TEST(MonoReader, ResamplesAndDownmixesStereo) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("stereo.wav"));
    // Left and right differ, so a downmix that takes one channel only would show.
    std::vector<float> stereo(size_t(44100 * 3) * 2);
    for (size_t i = 0; i < stereo.size() / 2; ++i) {
        const float v = 0.4f * float(std::sin(2.0 * M_PI * 500.0 * double(i) / 44100.0));
        stereo[2 * i] = v;
        stereo[2 * i + 1] = 0.5f * v;
    }
    writeFile(path, stereo, 44100, 2);

    MonoReader reader(path, 48000);
    EXPECT_EQ(reader.fileSampleRate(), 44100);
    EXPECT_EQ(reader.fileLength(), 44100 * 3);
    const std::vector<float> mono = readAll(reader, 8192);
    EXPECT_NEAR(double(mono.size()), 48000.0 * 3, 3.0);
    EXPECT_NEAR(peak(mono, 1000, mono.size() - 1000), 0.3, 0.01); // (0.4 + 0.2) / 2
    EXPECT_NEAR(rms(mono, 1000, mono.size() - 1000), 0.3 / std::sqrt(2.0), 0.005);
}

TEST(MonoReader, KeepsReturningNoneAfterTheEnd) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kurz.flac"));
    writeFile(path, sine(48000, 1000, 440, 0.5f), 48000);
    MonoReader reader(path, 48000);
    const auto first = reader.read(4096);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size(), 1000u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(reader.read(4096).has_value());
    }
}

TEST(MonoReader, UnreadableFileThrows) {
    QTemporaryDir dir;
    EXPECT_THROW(MonoReader(dir.filePath(QStringLiteral("fehlt.m4a")), 48000), SesviraError);
}
