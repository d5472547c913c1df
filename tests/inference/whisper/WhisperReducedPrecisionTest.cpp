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

// The tiny model as a half file or a float32 one.
QString tinyModel(const QTemporaryDir& dir, bool half) {
    TinyWhisper::Spec spec;
    spec.half = half;
    return TinyWhisper::write(dir.filePath(QStringLiteral("tiny.bin")), spec);
}

} // namespace

// The encoder's output in each reduced precision against the float32 path's and the NumPy
// reference's, on the tiny models (a half file and a float32 one) and on every kernel the processor
// has, the plain ones everywhere.
TEST(WhisperReducedPrecision, encoderOutputStaysWithinTheBarOfFloat32AndNumPy) {
    for (const bool half : {false, true}) {
        SCOPED_TRACE(half ? "f16 file" : "f32 file");
        QTemporaryDir dir;
        const QString path = tinyModel(dir, half);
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

// Where the plan multiplies in int8 the decoder holds its matrices as bytes (otherwise as the
// file's numbers). On the same encoder output the logits of a prompt and of the steps after it
// stay within the encoder's bar of the float32 path's, and a step of two windows together gives
// each window the logits it gets alone, bit for bit.
TEST(WhisperReducedPrecision, decoderLogitsStayWithinTheBarOfFloat32) {
    for (const bool half : {false, true}) {
        SCOPED_TRACE(half ? "f16 file" : "f32 file");
        QTemporaryDir dir;
        const QString path = tinyModel(dir, half);
        std::vector<float> encoded(1500 * 16), other(1500 * 16);
        for (size_t i = 0; i < encoded.size(); ++i) {
            encoded[i] = float(std::sin(double(i) * 0.01));
            other[i] = float(std::cos(double(i) * 0.013));
        }
        // Longer than the few-row kernels' block, with the embedding's first and last rows.
        const std::vector<int32_t> prompt = {50258, 50261, 50359, 0, 12, 13, 14, 15, 16, 17, 18, 51864};
        const auto logitsOf = [&](Neural::Precision precision) {
            const ReducedPrecision::Chosen chosen(precision);
            const WhisperModel model = WhisperModel::load(path);
            EXPECT_EQ(model.decoderInBytes(), precision == Neural::Precision::Int8);
            WhisperModel::DecoderState a = model.startDecoding(encoded), b = model.startDecoding(other);
            std::vector<float> all = model.decode(a, prompt, true);
            model.decode(b, prompt);
            for (int32_t step = 0; step < 6; ++step) {
                WhisperModel::DecoderState aloneA = a, aloneB = b;
                const std::vector<float> single = model.decode(aloneA, {1000 + step}),
                                         otherSingle = model.decode(aloneB, {2000 + step});
                const std::vector<float> both = model.decodeStep({&a, &b}, {1000 + step, 2000 + step});
                EXPECT_TRUE(std::equal(single.begin(), single.end(), both.begin())) << "step " << step;
                EXPECT_TRUE(
                    std::equal(otherSingle.begin(), otherSingle.end(), both.begin() + long(single.size())))
                    << "step " << step;
                all.insert(all.end(), single.begin(), single.end());
            }
            return all;
        };
        const std::vector<float> reference = logitsOf(Neural::Precision::Float32);
        ReducedPrecision::onEachReducedPath([&](Neural::Precision precision) {
            EXPECT_LT(ReducedPrecision::relativeError(logitsOf(precision), reference),
                      ReducedPrecision::encoderBar(precision));
        });
    }
}
