/*
 * Checks the mel, encoder and decoder stages numerically on a tiny model file that each test
 * writes into its own temporary folder. A NumPy reference run on the same files judges the numbers
 * of all three stages; other tests compare the decoder with itself, batched against single steps
 * and stepwise against all at once. A DecoderState is made from encoder output, and decode() and
 * decodeStep() advance it. Damaged tensor tables and a full text context must end in a
 * SesviraError.
 */
#include "SesviraKit/inference/whisper/WhisperModel.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/whisper/WhisperMel.h"
#include "support/TinyWhisper.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

using namespace SesviraKit;

namespace {

// The parameter picks the weight format of the written file: true sets Spec::half, and the
// instances are named f16 and f32 after it.
class WhisperModelReference : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        TinyWhisper::Spec spec;
        spec.half = GetParam();
        modelPath = TinyWhisper::write(dir.filePath(QStringLiteral("tiny.bin")), spec);
        model = std::make_unique<WhisperModel>(WhisperModel::load(modelPath));
    }
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }

    QTemporaryDir dir;
    QString modelPath;
    std::unique_ptr<WhisperModel> model;
};

} // namespace

TEST_P(WhisperModelReference, melEncoderAndDecoderMatchNumPy) {
    // Mel of 7 s of tones, padded to the 30 s window.
    const std::vector<float> samples = TinyWhisper::signal(7.0);
    TinyWhisper::writeFloats(path("signal.f32"), samples);
    const std::vector<float> mel =
        WhisperMel::compute(samples.data(), samples.size(), model->melFilters(), 80, model->melFrames());
    // 80 bands by 3000 frames: at 16 kHz and 160 samples a frame, 30 s are 480000 / 160 = 3000
    // frames.
    ASSERT_EQ(mel.size(), 80u * 3000u);
    ASSERT_TRUE(TinyWhisper::reference({"mel", modelPath, path("signal.f32"), path("mel.f32")}));
    EXPECT_LT(TinyWhisper::maxDifference(mel, TinyWhisper::readFloats(path("mel.f32"))), 2e-3);

    // The encoder runs on the reference's own mel so that each stage is compared on its own.
    const std::vector<float> referenceMel = TinyWhisper::readFloats(path("mel.f32"));
    const std::vector<float> encoded = model->encode(referenceMel);
    // One row of 16 values for every two mel frames, hence 1500 rows.
    ASSERT_EQ(encoded.size(), 1500u * 16u);
    ASSERT_TRUE(TinyWhisper::reference({"encode", modelPath, path("mel.f32"), path("enc.f32")}));
    const std::vector<float> referenceEncoded = TinyWhisper::readFloats(path("enc.f32"));
    EXPECT_LT(TinyWhisper::maxDifference(encoded, referenceEncoded), 2e-3);

    // Decoder: a prefill of four tokens, then two single steps through the cache, against the
    // reference's full-sequence logits.
    const std::vector<int32_t> tokens = {50258, 50261, 50359, 50364, 1234, 50400};
    ASSERT_TRUE(
        TinyWhisper::reference({"decode", modelPath, path("enc.f32"),
                                QStringLiteral("50258,50261,50359,50364,1234,50400"), path("logits.f32")}));
    const std::vector<float> want = TinyWhisper::readFloats(path("logits.f32"));
    ASSERT_EQ(want.size(), tokens.size() * 51865u);
    // Starting from the reference's encoder output keeps encoder differences out of the logits
    // compared below.
    WhisperModel::DecoderState state = model->startDecoding(referenceEncoded);
    // The true asks for the logits of all four prompt tokens; without it decode() returns those of
    // the last token alone. The single steps continue on the same state, so the order of the calls
    // is the order of the tokens.
    const std::vector<float> prefill = model->decode(state, {tokens.begin(), tokens.begin() + 4}, true);
    std::vector<float> got = prefill;
    for (size_t i = 4; i < tokens.size(); ++i) {
        const std::vector<float> step = model->decode(state, {tokens[i]});
        got.insert(got.end(), step.begin(), step.end());
    }
    EXPECT_EQ(state.length, 6);
    EXPECT_LT(TinyWhisper::maxDifference(got, want), 2e-3);
}

INSTANTIATE_TEST_SUITE_P(Formats, WhisperModelReference, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "f16" : "f32"; });

TEST(WhisperMel, windowsAreSlicesOfTheWholeStretchClampedBelowItsPeak) {
    // A quiet half minute, then a loud one: every window is clamped below the loud peak, and a
    // window's edge frames see the samples beside it, as in the reference's log-mel of the whole.
    QTemporaryDir dir;
    const QString modelPath = TinyWhisper::write(dir.filePath(QStringLiteral("tiny.bin")), {});
    const WhisperModel model = WhisperModel::load(modelPath);
    std::vector<float> samples = TinyWhisper::signal(30.0, 5);
    for (float& v : samples)
        v *= 0.002f;
    const std::vector<float> loud = TinyWhisper::signal(30.0, 6);
    samples.insert(samples.end(), loud.begin(), loud.end());
    TinyWhisper::writeFloats(dir.filePath(QStringLiteral("signal.f32")), samples);
    // Taken over the whole minute and handed to both window() calls, since a window cannot tell
    // from its own samples how loud the rest is.
    const float peak = WhisperMel::peak(samples.data(), samples.size(), model.melFilters(), 80);
    struct Case {
        const char* what;
        size_t first; // frame
        std::vector<float> mel;
    };
    // At 160 samples a frame, frame 1234 starts at sample 197440, or 12.34 s, so its 30 s reach
    // across the change at 30 s.
    const Case cases[] = {
        {"the first window of the file", 0,
         WhisperMel::compute(samples.data(), samples.size(), model.melFilters(), 80, 3000)},
        {"a window across the change", 1234,
         WhisperMel::window(samples.data(), samples.size(), 1234 * 160, 3000, model.melFilters(), 80, peak)},
        {"the loud window, running past the end", 3000,
         WhisperMel::window(samples.data(), samples.size(), 3000 * 160, 3000, model.melFilters(), 80, peak)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString out = dir.filePath(QStringLiteral("mel%1.f32").arg(c.first));
        ASSERT_TRUE(
            TinyWhisper::reference({"melwindow", modelPath, dir.filePath(QStringLiteral("signal.f32")),
                                    QString::number(c.first), out}));
        EXPECT_LT(TinyWhisper::maxDifference(c.mel, TinyWhisper::readFloats(out)), 2e-3);
    }
}

TEST(WhisperModel, refusesTensorsOfTheWrongShape) {
    QTemporaryDir dir;
    WhisperModelFile file =
        WhisperModelFile::read(TinyWhisper::write(dir.filePath(QStringLiteral("m.bin")), {}));
    // Only the recorded shape changes, to 15 where the model's width is 16; the constructor itself
    // must refuse it, not a later encode() or decode().
    file.tensors.at("decoder.blocks.1.mlp.0.weight").shape = {64, 15};
    EXPECT_THROW(WhisperModel{std::move(file)}, SesviraError);
    // Read afresh, because the first file has been moved from.
    WhisperModelFile missing = WhisperModelFile::read(dir.filePath(QStringLiteral("m.bin")));
    missing.tensors.erase("encoder.ln_post.bias");
    EXPECT_THROW(WhisperModel{std::move(missing)}, SesviraError);
}

TEST(WhisperModel, batchedStepsGiveTheLogitsOfSingleSteps) {
    QTemporaryDir dir;
    const WhisperModel model =
        WhisperModel::load(TinyWhisper::write(dir.filePath(QStringLiteral("m.bin")), {}));
    std::vector<float> encodedA(1500 * 16), encodedB(1500 * 16);
    for (size_t i = 0; i < encodedA.size(); ++i) {
        encodedA[i] = float(std::sin(double(i) * 0.01));
        encodedB[i] = float(std::cos(double(i) * 0.013));
    }
    WhisperModel::DecoderState a = model.startDecoding(encodedA), b = model.startDecoding(encodedB);
    // Copied before any token, so the single-step states start from the same encoder output and
    // the batch does not advance them.
    WhisperModel::DecoderState a1 = a, b1 = b;
    // Prompts of three and two tokens put the two windows at different positions, which the
    // batched step has to keep apart.
    model.decode(a, {50258, 50261, 50359});
    model.decode(b, {50258, 50259});
    model.decode(a1, {50258, 50261, 50359});
    model.decode(b1, {50258, 50259});
    for (int32_t step = 0; step < 3; ++step) {
        // The result holds a's logits first, then b's, one vocabulary length each; the comparison
        // below allows no rounding difference.
        const std::vector<float> both = model.decodeStep({&a, &b}, {1000 + step, 2000 + step});
        const std::vector<float> alone = model.decode(a1, {1000 + step});
        const std::vector<float> other = model.decode(b1, {2000 + step});
        ASSERT_EQ(both.size(), 2 * alone.size());
        EXPECT_TRUE(std::equal(alone.begin(), alone.end(), both.begin()));
        EXPECT_TRUE(std::equal(other.begin(), other.end(), both.begin() + long(alone.size())));
    }
    EXPECT_EQ(a.length, 6);
    EXPECT_EQ(b.length, 5);
}

// The self-attention cache grows as tokens come: stepping one token at a time through the whole
// text context (single and batched steps) ends where decoding all tokens in one go ends, and the
// token after the last place is refused with a German text.
TEST(WhisperModel, stepsFillTheWholeTextContextAndTheNextTokenIsRefused) {
    QTemporaryDir dir;
    const WhisperModel model =
        WhisperModel::load(TinyWhisper::write(dir.filePath(QStringLiteral("m.bin")), {}));
    std::vector<float> encoded(1500 * 16);
    for (size_t i = 0; i < encoded.size(); ++i)
        encoded[i] = float(std::sin(double(i) * 0.007));
    const size_t context = size_t(model.hparams().nTextCtx), vocab = size_t(model.hparams().nVocab);
    std::vector<int32_t> tokens = {50258, 50261, 50359};
    // The size before the push makes each token, the first being 3 * 97 = 291; the remainder keeps
    // the fillers below 50257, out of the special tokens.
    while (tokens.size() < context)
        tokens.push_back(int32_t(tokens.size() * 97 % 50257));

    WhisperModel::DecoderState stepped = model.startDecoding(encoded), whole = stepped;
    model.decode(stepped, {tokens.begin(), tokens.begin() + 3});
    std::vector<float> last;
    // Odd places go through decode(), even ones through decodeStep(), so both grow the same cache;
    // last ends up with the logits of the final token.
    for (size_t i = 3; i < context; ++i)
        last = i % 2 ? model.decode(stepped, {tokens[i]}) : model.decodeStep({&stepped}, {tokens[i]});
    const std::vector<float> all = model.decode(whole, tokens);
    ASSERT_EQ(last.size(), vocab);
    ASSERT_EQ(all.size(), vocab);
    EXPECT_EQ(stepped.length, int(context));
    // The error is measured relative to the largest logit, and the tiny start value keeps the
    // division defined if all logits are zero.
    double worst = 0, scale = 1e-30;
    for (size_t j = 0; j < vocab; ++j) {
        worst = std::max(worst, double(std::fabs(last[j] - all[j])));
        scale = std::max(scale, double(std::fabs(all[j])));
    }
    EXPECT_LE(worst / scale, 1e-4);

    // The context is full now, so either way of stepping must throw; text stays empty and fails
    // the check if nothing is thrown.
    for (const bool batched : {false, true}) {
        QString text;
        try {
            batched ? model.decodeStep({&stepped}, {220}) : model.decode(stepped, {220});
        } catch (const SesviraError& error) {
            text = error.errorDescription();
        }
        EXPECT_TRUE(text.contains(QStringLiteral("keinen Platz mehr"))) << text.toStdString();
    }
    // A refused token must not have advanced the state.
    EXPECT_EQ(stepped.length, int(context));
}
