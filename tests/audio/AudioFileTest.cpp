#include "AudioFixtures.h"

#include "SesviraKit/audio/AudioConverter.h"
#include "SesviraKit/audio/AudioFile.h"
#include "SesviraKit/core/SesviraError.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace SesviraKit;
using namespace AudioFixtures;

namespace {

struct WrittenFormat {
    const char* extension;
    int64_t lengthTolerance; // frames the container's length may be off by (encoder padding)
    double rmsTolerance;     // lossy codecs change the waveform a little
};

void PrintTo(const WrittenFormat& format, std::ostream* out) {
    *out << format.extension;
}

class AudioFileRoundTrip : public ::testing::TestWithParam<WrittenFormat> {};

} // namespace

// Every format the writer makes opens again with its rate, channels and length, and decodes to
// the same tone at the same level.
TEST_P(AudioFileRoundTrip, WrittenFileReadsBackWithLengthAndLevel) {
    const WrittenFormat format = GetParam();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ton.") + QLatin1String(format.extension));
    const std::vector<float> tone = sine(48000, 48000, 440, 0.5f, 2);
    writeFile(path, tone, 48000, 2);

    AudioFile file(path);
    EXPECT_EQ(file.sampleRate(), 48000);
    EXPECT_EQ(file.channelCount(), 2u);
    EXPECT_NEAR(double(file.length()), 48000.0, double(format.lengthTolerance));

    const std::vector<float> decoded = decodeAll(path, 48000, 2);
    EXPECT_NEAR(double(decoded.size()) / 2, 48000.0, double(format.lengthTolerance) + 1);
    EXPECT_NEAR(rms(decoded, 4000, 80000), 0.5 / std::sqrt(2.0), format.rmsTolerance);
}

INSTANTIATE_TEST_SUITE_P(Formats, AudioFileRoundTrip,
                         ::testing::Values(WrittenFormat{"wav", 0, 1e-3}, WrittenFormat{"flac", 0, 1e-3},
                                           WrittenFormat{"m4a", 0, 0.02}, WrittenFormat{"aac", 2048, 0.02},
                                           WrittenFormat{"mp3", 1152 * 2, 0.02}),
                         [](const auto& info) { return std::string(info.param.extension); });

// The containers the writer does not make come from sox; all listed extensions must open.
TEST(AudioFile, OpensSoxMadeCafAiffAndAif) {
    QTemporaryDir dir;
    for (const char* ext : {"caf", "aiff", "aif"}) {
        const QString path = dir.filePath(QStringLiteral("sox.") + QLatin1String(ext));
        const QString failure =
            sox({QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("44100"), QStringLiteral("-c"),
                 QStringLiteral("1"), QStringLiteral("-b"), QStringLiteral("16"), path,
                 QStringLiteral("synth"), QStringLiteral("0.5"), QStringLiteral("sine"),
                 QStringLiteral("300"), QStringLiteral("vol"), QStringLiteral("0.5")});
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
        AudioFile file(path);
        EXPECT_EQ(file.sampleRate(), 44100) << ext;
        EXPECT_EQ(file.length(), 22050) << ext;
        const std::vector<float> decoded = decodeAll(path, 44100, 1);
        EXPECT_EQ(decoded.size(), 22050u) << ext;
        EXPECT_NEAR(peak(decoded), 0.5, 0.01) << ext;
    }
    EXPECT_EQ(AudioFile::extensions(),
              (QStringList{"m4a", "wav", "mp3", "caf", "aiff", "aif", "aac", "flac"}));
}

// Reading in odd-sized blocks returns exactly the samples of one long read, and nothing after
// the end, however often asked.
TEST(AudioFile, BlockReadsAddUpAndStayEmptyAtTheEnd) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("block.wav"));
    const std::vector<float> tone = sine(48000, 30011, 1000, 0.25f);
    writeFile(path, tone, 48000);

    AudioFile file(path);
    std::vector<float> out;
    int64_t total = 0;
    for (int64_t got; (got = file.read(out, 777)) > 0;) {
        EXPECT_LE(got, 777);
        total += got;
    }
    EXPECT_EQ(total, 30011);
    EXPECT_EQ(out, tone);
    EXPECT_TRUE(file.atEnd());
    EXPECT_EQ(file.read(out, 100), 0);
    EXPECT_EQ(file.read(out, 100), 0);
}

TEST(AudioFile, BadFilesFailWithTheirNameAndNoCrash) {
    QTemporaryDir dir;
    const QString garbage = dir.filePath(QStringLiteral("kaputt.m4a"));
    QFile out(garbage);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    for (int i = 0; i < 5000; ++i) {
        out.putChar(char((i * 7919) & 0xff));
    }
    out.close();
    const QString empty = dir.filePath(QStringLiteral("leer.wav"));
    QFile(empty).open(QIODevice::WriteOnly);

    for (const QString& path : {garbage, empty, dir.filePath(QStringLiteral("fehlt.wav"))}) {
        try {
            AudioFile file(path);
            std::vector<float> samples;
            file.read(samples, 1024);
            ADD_FAILURE() << "opened " << path.toStdString();
        } catch (const SesviraError& error) {
            EXPECT_TRUE(error.errorDescription().contains(QFileInfo(path).fileName()))
                << error.errorDescription().toStdString();
        }
    }
}

TEST(AudioFile, WriterRejectsAnUnknownExtensionAndAMissingFolder) {
    QTemporaryDir dir;
    const std::vector<float> tone = sine(48000, 100, 440, 0.1f);
    EXPECT_THROW(writeFile(dir.filePath(QStringLiteral("x.ogg")), tone, 48000), SesviraError);
    EXPECT_THROW(writeFile(dir.filePath(QStringLiteral("nirgends/x.m4a")), tone, 48000), SesviraError);
}

// A fragmented file that is still being written already opens up to its last fragment: what a
// crash leaves behind.
TEST(AudioFile, FragmentedFileOpensWhileStillBeingWritten) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("live.m4a"));
    AudioFileWriter::Options options;
    options.fragmented = true;
    AudioFileWriter writer(path, options);
    const std::vector<float> tone = sine(48000, 48000 * 4 + 12000, 440, 0.5f);
    writer.write(tone.data(), int64_t(tone.size()));

    const QString copy = dir.filePath(QStringLiteral("copy.m4a"));
    ASSERT_TRUE(QFile::copy(path, copy));
    const std::vector<float> decoded = decodeAll(copy, 48000, 1);
    EXPECT_GE(decoded.size(), size_t(48000 * 3));
    EXPECT_LE(decoded.size(), tone.size());
    EXPECT_NEAR(rms(decoded, 2000, decoded.size() - 2000), 0.5 / std::sqrt(2.0), 0.02);
    AudioFile live(copy);
    EXPECT_EQ(live.length(), int64_t(decoded.size()));

    writer.close();
    AudioFile whole(path);
    EXPECT_EQ(whole.length(), int64_t(tone.size()));
    EXPECT_EQ(decodeAll(path, 48000, 1).size(), tone.size());
}

// The converter keeps its resampler history between buffers: a stream cut into buffers gives
// the same samples as one piece.
TEST(AudioConverter, BuffersConvertAsOneStream) {
    const AudioFormat input{44100, 2, AudioFormat::SampleType::float32, true};
    const std::vector<float> tone = sine(44100, 44100, 440, 0.5f, 2);
    AudioConverter whole(input, 48000, 1);
    AudioConverter pieces(input, 48000, 1);
    std::vector<float> a;
    std::vector<float> b;
    AudioBufferList list;
    list.count = 1;
    list.buffers[0] = {const_cast<float*>(tone.data()), uint32_t(tone.size() * 4)};
    whole.convert(list, 44100, a);
    for (uint32_t at = 0; at < 44100; at += 4096) {
        const uint32_t n = std::min<uint32_t>(4096, 44100 - at);
        AudioBufferList part;
        part.count = 1;
        part.buffers[0] = {const_cast<float*>(tone.data() + at * 2), n * 8};
        const int64_t got = pieces.convert(part, n, b);
        EXPECT_LE(got, pieces.outputCapacity(n));
    }
    whole.flush(a);
    pieces.flush(b);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_NEAR(double(a.size()), 48000.0, 1.0);
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_NEAR(a[i], b[i], 1e-5f) << i;
    }
    EXPECT_EQ(whole.outputCapacity(4096), 4459 + 64);
    // Identical channels downmix to the same level, not louder.
    EXPECT_NEAR(rms(a, 1000, 47000), 0.5 / std::sqrt(2.0), 0.01);
}

TEST(AudioConverter, UnconvertibleFormatNamesTheFormat) {
    try {
        AudioConverter converter(AudioFormat{0, 2, AudioFormat::SampleType::int16, true}, 48000, 1);
        ADD_FAILURE();
    } catch (const SesviraError& error) {
        EXPECT_EQ(error.errorDescription(),
                  QStringLiteral("Audioformat nicht wandelbar: 2 ch, 0 Hz, Int16, interleaved"));
    }
}
