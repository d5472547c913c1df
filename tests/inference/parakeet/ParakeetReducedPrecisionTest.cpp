#include "SesviraKit/inference/parakeet/ParakeetModel.h"
#include "SesviraKit/inference/parakeet/ParakeetRecognizer.h"
#include "support/ReducedPrecision.h"
#include "support/TinyParakeet.h"
#include "support/TinyWhisper.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace SesviraKit;

// The encoder's output in each reduced precision against the float32 path's and the NumPy
// reference's, on every kernel the processor has, the plain ones everywhere.
TEST(ParakeetReducedPrecision, encoderOutputStaysWithinTheBarOfFloat32AndNumPy) {
    QTemporaryDir dir;
    ASSERT_TRUE(TinyParakeet::writeModel(dir.path()));
    TinyWhisper::writeFloats(dir.filePath(QStringLiteral("signal.f32")), TinyParakeet::signal(6.0));
    const QString out = dir.filePath(QStringLiteral("out"));
    ASSERT_TRUE(TinyParakeet::reference(
        {QStringLiteral("run"), dir.path(), dir.filePath(QStringLiteral("signal.f32")), out}));
    const std::vector<float> mel = TinyWhisper::readFloats(out + QStringLiteral(".mel"));
    const std::vector<float> numpy = TinyWhisper::readFloats(out + QStringLiteral(".enc"));
    const auto encoded = [&](Neural::Precision precision) {
        const ReducedPrecision::Chosen chosen(precision);
        const ParakeetModel model = ParakeetModel::load(dir.path());
        EXPECT_EQ(model.encoderPrecision(), precision);
        size_t frames = 0;
        return model.encode(mel, mel.size() / 128, &frames);
    };
    const std::vector<float> reference = encoded(Neural::Precision::Float32);
    ReducedPrecision::onEachReducedPath([&](Neural::Precision precision) {
        const std::vector<float> reduced = encoded(precision);
        EXPECT_LT(ReducedPrecision::relativeError(reduced, reference),
                  ReducedPrecision::encoderBar(precision));
        EXPECT_LT(ReducedPrecision::relativeError(reduced, numpy), ReducedPrecision::encoderBar(precision));
    });
}

// The joint's choices frame by frame (token or blank, and duration, from the start state) on the
// encoder output of each precision: every choice the float32 path makes by a clear margin is the
// same. A random model's choices are close calls at nearly every frame (it emits a token at most
// of them), so that a whole greedy transcription soon parts from the float32 path's; the margin
// says which calls the encoder's precision may decide.
TEST(ParakeetReducedPrecision, theJointsClearChoicesEqualTheFloat32Paths) {
    QTemporaryDir dir;
    ASSERT_TRUE(TinyParakeet::writeModel(dir.path()));
    const std::vector<float> samples = TinyParakeet::signal(30.0);
    struct Choices {
        std::vector<float> logits;
        size_t frames = 0, width = 0;
    };
    const auto choices = [&](Neural::Precision precision) {
        const ReducedPrecision::Chosen chosen(precision);
        const ParakeetModel model = ParakeetModel::load(dir.path());
        const std::vector<float> mel = model.mel(samples.data(), samples.size());
        Choices c;
        const std::vector<float> encoded = model.encode(mel, mel.size() / 128, &c.frames);
        ParakeetModel::DecoderState state = model.makeDecoderState();
        model.predict(state, model.blank());
        const std::vector<float> projected = model.projectEncoder(encoded, c.frames);
        const size_t joint = projected.size() / c.frames;
        for (size_t t = 0; t < c.frames; ++t) {
            const std::vector<float> row = model.joint(projected.data() + t * joint, state);
            c.width = row.size();
            c.logits.insert(c.logits.end(), row.begin(), row.end());
        }
        return c;
    };
    const Choices reference = choices(Neural::Precision::Float32);
    // A choice is the float32 path's best by this much over its second.
    constexpr float clearMargin = 0.1f;
    const size_t tokens = reference.width - 5; // then the five durations
    ReducedPrecision::onEachReducedPath([&](Neural::Precision precision) {
        const Choices got = choices(precision);
        ASSERT_EQ(got.logits.size(), reference.logits.size());
        size_t choicesMade = 0, clear = 0;
        for (size_t t = 0; t < reference.frames; ++t) {
            const float* want = reference.logits.data() + t * reference.width;
            const float* have = got.logits.data() + t * reference.width;
            for (const auto& [from, to] : {std::pair<size_t, size_t>{0, tokens}, {tokens, reference.width}}) {
                const size_t best = size_t(std::max_element(want + from, want + to) - want);
                float second = -INFINITY;
                for (size_t j = from; j < to; ++j)
                    if (j != best)
                        second = std::max(second, want[j]);
                ++choicesMade;
                if (want[best] - second <= clearMargin)
                    continue;
                ++clear;
                EXPECT_EQ(size_t(std::max_element(have + from, have + to) - have), best) << "frame " << t;
            }
        }
        EXPECT_GT(clear, choicesMade * 9 / 10);
    });
}
