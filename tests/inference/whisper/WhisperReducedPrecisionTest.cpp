#include "SesviraKit/inference/neural/ReducedProducts.h"
#include "SesviraKit/inference/whisper/WhisperRecognizer.h"
#include "support/ReducedPrecision.h"
#include "support/TinyWhisper.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

using namespace SesviraKit;

namespace {

std::vector<float> encodedIn(Neural::Precision precision, const QString& path,
                             const std::vector<float>& mel) {
    const ReducedPrecision::Chosen chosen(precision);
    const WhisperModel model = WhisperModel::load(path);
    EXPECT_EQ(model.encoderPrecision(), precision);
    return model.encode(mel);
}

} // namespace

// The encoder's output in each reduced precision against the float32 path's and the NumPy
// reference's, on the tiny models (a half file and a float32 one) and on every kernel the processor
// has, the plain ones everywhere.
TEST(WhisperReducedPrecision, encoderOutputStaysWithinTheBarOfFloat32AndNumPy) {
    for (const bool half : {false, true}) {
        SCOPED_TRACE(half ? "f16 file" : "f32 file");
        QTemporaryDir dir;
        TinyWhisper::Spec spec;
        spec.half = half;
        const QString path = TinyWhisper::write(dir.filePath(QStringLiteral("tiny.bin")), spec);
        TinyWhisper::writeFloats(dir.filePath(QStringLiteral("signal.f32")), TinyWhisper::signal(7.0));
        ASSERT_TRUE(TinyWhisper::reference({"mel", path, dir.filePath(QStringLiteral("signal.f32")),
                                            dir.filePath(QStringLiteral("mel.f32"))}));
        ASSERT_TRUE(TinyWhisper::reference({"encode", path, dir.filePath(QStringLiteral("mel.f32")),
                                            dir.filePath(QStringLiteral("enc.f32"))}));
        const std::vector<float> mel = TinyWhisper::readFloats(dir.filePath(QStringLiteral("mel.f32")));
        const std::vector<float> numpy = TinyWhisper::readFloats(dir.filePath(QStringLiteral("enc.f32")));
        const std::vector<float> reference = encodedIn(Neural::Precision::Float32, path, mel);
        ReducedPrecision::onEachReducedPath([&](Neural::Precision precision) {
            const std::vector<float> reduced = encodedIn(precision, path, mel);
            const double bar = ReducedPrecision::encoderBar(precision);
            EXPECT_LT(ReducedPrecision::relativeError(reduced, reference), bar);
            EXPECT_LT(ReducedPrecision::relativeError(reduced, numpy), bar);
        });
    }
}

// The recogniser's whole pipeline (windows, greedy decoding with its fallbacks, times, words) gives
// the float32 path's tokens, segment times and words in each reduced precision. The word times come
// from a path through the cross-attention's weights, which in a random model are nearly flat over
// the window's frames, so that a small change of them moves the path: bfloat16 keeps every word
// within one frame (20 ms), int8 most of them.
TEST(WhisperReducedPrecision, transcriptionsEqualTheFloat32Paths) {
    QTemporaryDir dir;
    TinyWhisper::write(QDir(dir.path()).filePath(QStringLiteral("ggml-tiny-test.bin")), {});
    std::vector<float> samples = TinyWhisper::signal(42.0);
    for (size_t i = 0; i < samples.size(); ++i)
        if (std::fmod(double(i) / 16000.0, 5.0) >= 4.0)
            samples[i] *= 0.001f;
    WhisperDecodingOptions options;
    options.language = QStringLiteral("de");
    options.sampleLength = 48;
    const auto transcribe = [&](Neural::Precision precision) {
        const ReducedPrecision::Chosen chosen(precision);
        const auto recognizer = WhisperRecognizer::load(QStringLiteral("ggml-tiny-test.bin"), dir.path());
        return recognizer->transcribe(samples, options);
    };
    const auto reference = transcribe(Neural::Precision::Float32);
    ASSERT_FALSE(reference.empty());
    ReducedPrecision::onEachReducedPath([&](Neural::Precision precision) {
        const auto results = transcribe(precision);
        ASSERT_EQ(results.size(), reference.size());
        size_t words = 0, moved = 0;
        for (size_t r = 0; r < results.size(); ++r) {
            ASSERT_EQ(results[r].segments.size(), reference[r].segments.size()) << "window " << r;
            for (size_t s = 0; s < results[r].segments.size(); ++s) {
                const WhisperSegment &got = results[r].segments[s], &want = reference[r].segments[s];
                EXPECT_EQ(got.tokens, want.tokens) << "window " << r << ", segment " << s;
                EXPECT_EQ(got.text, want.text);
                EXPECT_EQ(got.start, want.start);
                EXPECT_EQ(got.end, want.end);
                ASSERT_EQ(got.words.has_value(), want.words.has_value());
                if (!got.words)
                    continue;
                ASSERT_EQ(got.words->size(), want.words->size());
                for (size_t w = 0; w < got.words->size(); ++w) {
                    const WhisperWordTiming &a = (*got.words)[w], &b = (*want.words)[w];
                    EXPECT_EQ(a.word, b.word);
                    ++words;
                    moved += std::fabs(a.start - b.start) > 0.021f || std::fabs(a.end - b.end) > 0.021f;
                }
            }
        }
        ASSERT_GT(words, 50u);
        if (precision == Neural::Precision::BFloat16)
            EXPECT_EQ(moved, 0u) << "words moved by more than a frame";
        else
            EXPECT_LE(moved, words / 10) << "words moved by more than a frame";
    });
}
