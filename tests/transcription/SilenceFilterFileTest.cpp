/*
 * Checks SilenceFilter::analyze on real audio files and then the filtering based on its levels.
 * Helpers create the input with sox and espeak-ng, so both programs have to be installed. Analysis
 * turns a file into one loudness level per frame of about 20 ms plus a reference level; filter()
 * then looks up the levels under a segment after subtracting the track's offset. The first tests
 * compare levels with computed values, the later ones check damaged, empty, spoken and muted
 * audio.
 */
#include "SesviraKit/transcription/SilenceFilter.h"

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>

using namespace SesviraKit;

namespace {

// Runs a fixture tool; the test fails with its output when it does not succeed.
void run(const QString& program, const QStringList& arguments) {
    // The ASSERT macros return from this helper alone, so a caller carries on after a failed tool
    // and may report further failures. Both output channels are merged because sox writes its
    // messages to standard error.
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    ASSERT_TRUE(process.waitForFinished(30000)) << program.toStdString();
    ASSERT_EQ(process.exitCode(), 0) << program.toStdString() << ": " << process.readAll().toStdString();
}

// Interleaved float samples written losslessly as a 32-bit float WAV through sox.
void writeWav(const QString& path, const std::vector<float>& samples, int rate, int channels) {
    // The raw file has no header, so rate, channel count and sample format must be given to sox as
    // arguments. It stays beside the target in the test's temporary directory.
    const QString raw = path + QStringLiteral(".raw");
    QFile file(raw);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(samples.data()), qint64(samples.size() * sizeof(float)));
    file.close();
    run(QStringLiteral("sox"),
        {"-t", "raw", "-r", QString::number(rate), "-c", QString::number(channels), "-e", "floating-point",
         "-b", "32", raw, "-e", "floating-point", "-b", "32", path});
}

// Expected level in dB for a mean square. The added 1e-12 avoids the logarithm of zero and sets
// the floor: a mean square of 0 gives 10 * -12 = -120 dB.
float level(double meanSquare) {
    return 10.0f * std::log10(float(meanSquare) + 1e-12f);
}

QStringList texts(const std::vector<TranscriptSegment>& segments) {
    QStringList result;
    for (const TranscriptSegment& segment : segments) {
        result.append(segment.text);
    }
    return result;
}

} // namespace

TEST(SilenceFilterFile, StereoLevelsAreTheMeanOfTheChannelsAndTheLastFrameIsShorter) {
    QTemporaryDir dir;
    // 48 kHz stereo: 125 frames of 960 samples, then 100 samples. Each frame holds constant values.
    const int frames = 125;
    std::vector<float> samples;
    auto left = [](int k) { return 0.002f * float(k + 1); };
    // The channels differ strongly, which separates averaging the power from mixing the samples
    // first. In frame 1 the values are 0.004 and 0.5: the mean of the squares is about 0.125 or
    // -9.03 dB, while squaring the average 0.252 would give -11.97 dB.
    auto right = [](int k) { return k % 2 ? 0.5f : 0.0f; };
    for (int k = 0; k < frames; ++k) {
        for (int i = 0; i < 960; ++i) {
            samples.push_back(left(k));
            samples.push_back(right(k));
        }
    }
    for (int i = 0; i < 100; ++i) {
        samples.push_back(0.25f);
        samples.push_back(0.25f);
    }
    const QString path = dir.filePath(QStringLiteral("stereo.wav"));
    writeWav(path, samples, 48000, 2);

    const std::optional<SilenceFilter> filter = SilenceFilter::analyze(path);
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->framesPerSecond, 50.0);
    // Stops here on a wrong count, since the loop below indexes the levels without a check.
    ASSERT_EQ(filter->levels.size(), size_t(frames + 1));
    for (int k = 0; k < frames; ++k) {
        const double meanSquare = (double(left(k)) * left(k) + double(right(k)) * right(k)) / 2;
        EXPECT_NEAR(filter->levels[size_t(k)], level(meanSquare), 1e-3) << "frame " << k;
    }
    // Measured over its own 100 samples, not padded to 960.
    EXPECT_NEAR(filter->levels.back(), level(0.0625), 1e-3);
    EXPECT_EQ(filter->reference, SilenceFilter::referenceLevel(filter->levels));
}

TEST(SilenceFilterFile, SamplesPerFrameFollowTheRate) {
    struct Case {
        int rate;
        int samplesPerFrame;
    };
    // A fiftieth of the rate is 882 at 44100 Hz, 220.5 at 11025 Hz, which becomes 220, and 0.8 at
    // 40 Hz, which becomes 1. The frame rate therefore departs from 50: 11025 / 220 is about
    // 50.11, and 40 / 1 is 40.
    for (const Case c : {Case{44100, 882}, Case{11025, 220}, Case{40, 1}}) {
        QTemporaryDir dir;
        // Seven full frames and one extra sample, which must form an eighth level of its own.
        const int count = c.samplesPerFrame * 7 + 1;
        const QString path = dir.filePath(QStringLiteral("mono.wav"));
        writeWav(path, std::vector<float>(size_t(count), 0.1f), c.rate, 1);
        const std::optional<SilenceFilter> filter = SilenceFilter::analyze(path);
        ASSERT_TRUE(filter.has_value()) << c.rate;
        EXPECT_DOUBLE_EQ(filter->framesPerSecond, double(c.rate) / c.samplesPerFrame) << c.rate;
        EXPECT_EQ(filter->levels.size(), 8u) << c.rate;
        // A constant 0.1 has a mean square of 0.01, which is -20 dB.
        EXPECT_NEAR(filter->levels.front(), -20.0f, 1e-3) << c.rate;
    }
}

TEST(SilenceFilterFile, UnreadableFilesGiveNothingAndEmptyAudioDropsEverything) {
    QTemporaryDir dir;
    EXPECT_FALSE(SilenceFilter::analyze(dir.filePath(QStringLiteral("fehlt.wav"))).has_value());
    const QString text = dir.filePath(QStringLiteral("kein-ton.wav"));
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("Das ist keine Audiodatei, nur Text.\n");
    file.close();
    EXPECT_FALSE(SilenceFilter::analyze(text).has_value());

    const QString empty = dir.filePath(QStringLiteral("leer.wav"));
    // Gives a valid header with no samples. Unlike the unreadable files above, this yields a
    // filter, but one without levels, so no segment can have sound under it.
    run(QStringLiteral("sox"), {"-n", "-r", "48000", "-c", "1", empty, "trim", "0", "0"});
    const std::optional<SilenceFilter> filter = SilenceFilter::analyze(empty);
    ASSERT_TRUE(filter.has_value());
    EXPECT_TRUE(filter->levels.empty());
    EXPECT_EQ(filter->reference, 0.0f);
    EXPECT_TRUE(filter->filter({TranscriptSegment(0, 1, "Ich", "Hallo")}, 0).empty());
}

TEST(SilenceFilterFile, TruncatedFileKeepsTheLevelsReadSoFar) {
    QTemporaryDir dir;
    const QString flac = dir.filePath(QStringLiteral("ton.flac"));
    run(QStringLiteral("sox"),
        {"-n", "-r", "48000", "-c", "1", flac, "synth", "4", "whitenoise", "gain", "-10"});
    QFile file(flac);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    const qint64 size = file.size();
    // Noise hardly compresses, so half the bytes hold a good part of the sound. The whole file
    // would give 4 * 50 = 200 levels; the bounds leave room for where decoding stops.
    ASSERT_TRUE(file.resize(size / 2));
    file.close();
    const std::optional<SilenceFilter> filter = SilenceFilter::analyze(flac);
    ASSERT_TRUE(filter.has_value());
    EXPECT_GT(filter->levels.size(), 20u);
    EXPECT_LE(filter->levels.size(), 201u);
}

TEST(SilenceFilterFile, SpeechPassesAndInventionsOverSilenceAreDropped) {
    QTemporaryDir dir;
    const QString speech = dir.filePath(QStringLiteral("rede.wav"));
    run(QStringLiteral("espeak-ng"),
        {"-v", "de", "-w", speech, "Guten Morgen, wir besprechen heute das Budget."});
    // The speech from 2 s on, then four seconds of silence, at 48 kHz.
    const QString track = dir.filePath(QStringLiteral("ich.flac"));
    run(QStringLiteral("sox"), {speech, "-r", "48000", track, "pad", "2", "4"});
    const std::optional<SilenceFilter> filter = SilenceFilter::analyze(track);
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->framesPerSecond, 50.0);
    EXPECT_GT(filter->reference, -40.0f);

    const double offset = 1.5; // the track starts 1.5 s into the recording
    // End of the speech on the recording's clock. If the padded track had 450 levels, it would be
    // 9 s long; minus 4 s of silence is 5 s, plus the offset 6.5 s.
    const double speechEnd = double(filter->levels.size()) / 50 - 4 + offset;
    const std::vector<TranscriptSegment> kept = filter->filter(
        {TranscriptSegment(2 + offset, speechEnd, "Ich", "Guten Morgen, wir besprechen heute das Budget."),
         TranscriptSegment(speechEnd + 1, speechEnd + 2, "Ich", "Vielen Dank."),
         TranscriptSegment(speechEnd + 2, speechEnd + 3.5, "Ich", "Und das war es dann."),
         TranscriptSegment(0.1 + offset, 1.4 + offset, "Ich", "Untertitel im Auftrag des ZDF")},
        offset);
    EXPECT_EQ(texts(kept), QStringList{"Guten Morgen, wir besprechen heute das Budget."});
}

TEST(SilenceFilterFile, MutedMicrophoneTrackKeepsNoInventedSegments) {
    QTemporaryDir dir;
    const QString track = dir.filePath(QStringLiteral("ich.wav"));
    run(QStringLiteral("sox"), {"-n", "-r", "48000", "-c", "1", track, "trim", "0", "6"});
    const std::optional<SilenceFilter> filter = SilenceFilter::analyze(track);
    ASSERT_TRUE(filter.has_value());
    ASSERT_EQ(filter->levels.size(), 300u);
    // When a whole track is equally quiet, its reference is as low as its segments, and their
    // relative loudness comes out near 0 dB. The ordinary sentence must go as well as the stock
    // phrases, so a relative limit alone would not do.
    EXPECT_TRUE(filter
                    ->filter({TranscriptSegment(0.5, 1.5, "Ich", "Vielen Dank."),
                              TranscriptSegment(2, 4, "Ich", "Bis zum nächsten Mal."),
                              TranscriptSegment(4, 5.5, "Ich", "Das Budget steht.")},
                             0)
                    .empty());
}
