#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/platform/parakeet/ParakeetModel.h"
#include "SesviraKit/platform/parakeet/ParakeetRecognizer.h"
#include "TinyParakeet.h"
#include "support/TinyWhisper.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <gtest/gtest.h>

#include <cmath>

using namespace SesviraKit;

namespace {

double maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    double worst = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        worst = std::max(worst, double(std::abs(a[i] - b[i])));
    return worst;
}

struct ReferenceToken {
    int id, frame, duration;
    float confidence;
};

std::vector<ReferenceToken> readTokens(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
    std::vector<ReferenceToken> out;
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QStringList fields = in.readLine().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() == 4)
            out.push_back({fields[0].toInt(), fields[1].toInt(), fields[2].toInt(), fields[3].toFloat()});
    }
    return out;
}

} // namespace

TEST(ParakeetModel, melEncoderJointAndGreedyTokensMatchNumPy) {
    QTemporaryDir dir;
    ASSERT_TRUE(TinyParakeet::writeModel(dir.path()));
    const ParakeetModel model = ParakeetModel::load(dir.path());
    const std::vector<float> samples = TinyParakeet::signal(6.0);
    TinyWhisper::writeFloats(dir.filePath(QStringLiteral("signal.f32")), samples);
    const QString out = dir.filePath(QStringLiteral("out"));
    ASSERT_TRUE(TinyParakeet::reference({QStringLiteral("run"), dir.path(), dir.filePath(QStringLiteral("signal.f32")), out}));

    const std::vector<float> mel = model.mel(samples.data(), samples.size());
    ASSERT_EQ(mel.size(), size_t(601 * 128));
    const std::vector<float> referenceMel = TinyWhisper::readFloats(out + QStringLiteral(".mel"));
    EXPECT_LT(maxDifference(mel, referenceMel), 2e-3);

    // Each stage runs on the reference's own input, so that a fault shows where it is.
    size_t frames = 0;
    const std::vector<float> encoded = model.encode(referenceMel, 601, &frames);
    EXPECT_EQ(frames, 76u);
    const std::vector<float> referenceEncoded = TinyWhisper::readFloats(out + QStringLiteral(".enc"));
    EXPECT_LT(maxDifference(encoded, referenceEncoded), 2e-3);

    ParakeetModel::DecoderState state = model.makeDecoderState();
    model.predict(state, model.blank());
    const std::vector<float> projected = model.projectEncoder(referenceEncoded, frames);
    std::vector<float> logits;
    for (size_t t = 0; t < frames; ++t) {
        const std::vector<float> row = model.joint(projected.data() + t * 12, state);
        logits.insert(logits.end(), row.begin(), row.end());
    }
    EXPECT_LT(maxDifference(logits, TinyWhisper::readFloats(out + QStringLiteral(".joint"))), 2e-3);

    ParakeetModel::DecoderState fresh = model.makeDecoderState();
    const std::vector<ParakeetModel::Token> tokens = model.decode(referenceEncoded, frames, fresh);
    const std::vector<ReferenceToken> want = readTokens(out + QStringLiteral(".tokens"));
    ASSERT_EQ(tokens.size(), want.size());
    ASSERT_GT(want.size(), 10u);
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(tokens[i].id, want[i].id) << i;
        EXPECT_EQ(tokens[i].frame, want[i].frame) << i;
        EXPECT_EQ(tokens[i].duration, want[i].duration) << i;
        EXPECT_NEAR(tokens[i].confidence, want[i].confidence, 1e-4) << i;
    }
}
