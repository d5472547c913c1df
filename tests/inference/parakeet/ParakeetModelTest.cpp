/*
 * Runs a tiny generated model through mel, encoder, projection, joint and greedy decoding and
 * compares the results with independent ones. A reference program writes its results beside a base
 * path under suffixes such as .mel, .enc, .joint and .tokens, which the first two tests read back.
 * The later tests compare the encoder with itself under two ways of running, decoding with a plain
 * loop written out here, and a setting with the configuration file. A decoder state must be fed
 * the blank through predict before joint is asked, whereas decode takes a new state and does this
 * itself.
 */
#include "SesviraKit/inference/parakeet/ParakeetModel.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/neural/ThreadPool.h"
#include "SesviraKit/inference/parakeet/ParakeetRecognizer.h"
#include "support/TinyParakeet.h"
#include "support/TinyWhisper.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTextStream>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace SesviraKit;

namespace {

// One line of the reference's token file, with the fields in the order id, frame, duration,
// confidence.
struct ReferenceToken {
    int id, frame, duration;
    float confidence;
};

// Lines without exactly four fields are dropped, and a file that won't open records a failure and
// gives an empty list. Callers therefore check the size or emptiness before they index.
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

// Adds `blank` to the blank's output bias and `skip` to those of the durations after the first,
// in the F32 model file the reference wrote.
bool shiftJointBias(const QString& folder, int vocabulary, float blank, float skip) {
    // ReadWrite doesn't truncate, and the bias is overwritten with as many bytes as it had, so the
    // header and all other tensors stay valid.
    QFile file(folder + QStringLiteral("/model.safetensors"));
    if (!file.open(QIODevice::ReadWrite))
        return false;
    // The stored length is little-endian and is read straight into the integer, which presumes a
    // host of the same byte order.
    uint64_t length = 0;
    file.read(reinterpret_cast<char*>(&length), 8);
    const QJsonObject header = QJsonDocument::fromJson(file.read(qint64(length))).object();
    const QJsonArray offsets = header.value(QStringLiteral("joint.joint_net.2.bias"))
                                   .toObject()
                                   .value(QStringLiteral("data_offsets"))
                                   .toArray();
    // Offsets are relative to the end of the header. A header of 1000 bytes and offsets [400, 472]
    // would give start 1408 and 18 floats.
    const qint64 start = qint64(8 + length) + offsets.at(0).toInteger();
    const int count = int((offsets.at(1).toInteger() - offsets.at(0).toInteger()) / 4);
    std::vector<float> bias(static_cast<size_t>(count));
    file.seek(start);
    file.read(reinterpret_cast<char*>(bias.data()), qint64(count * 4));
    // The outputs are the tokens, then the blank, then the durations. With a vocabulary of 12 the
    // blank is index 12 and the first duration 13, so the loop below starts at 14 and leaves the
    // first duration as it was.
    bias[size_t(vocabulary)] += blank;
    for (int i = vocabulary + 2; i < count; ++i)
        bias[size_t(i)] += skip;
    // Reading moved the position past the tensor, so it has to be set back before writing.
    file.seek(start);
    return file.write(reinterpret_cast<const char*>(bias.data()), qint64(count * 4)) == qint64(count * 4);
}

} // namespace

TEST(ParakeetModel, melEncoderJointAndGreedyTokensMatchNumPy) {
    QTemporaryDir dir;
    ASSERT_TRUE(TinyParakeet::writeModel(dir.path()));
    const ParakeetModel model = ParakeetModel::load(dir.path());
    const std::vector<float> samples = TinyParakeet::signal(6.0);
    TinyWhisper::writeFloats(dir.filePath(QStringLiteral("signal.f32")), samples);
    const QString out = dir.filePath(QStringLiteral("out"));
    ASSERT_TRUE(TinyParakeet::reference(
        {QStringLiteral("run"), dir.path(), dir.filePath(QStringLiteral("signal.f32")), out}));

    const std::vector<float> mel = model.mel(samples.data(), samples.size());
    // The mel is one flat array of 601 frames with 128 values each.
    ASSERT_EQ(mel.size(), size_t(601 * 128));
    const std::vector<float> referenceMel = TinyWhisper::readFloats(out + QStringLiteral(".mel"));
    EXPECT_LT(TinyWhisper::maxDifference(mel, referenceMel), 2e-3);

    // Each stage runs on the reference's own input, so that a fault shows where it is.
    size_t frames = 0;
    const std::vector<float> encoded = model.encode(referenceMel, 601, &frames);
    // 601 / 8 rounded up is 76.
    EXPECT_EQ(frames, 76u);
    const std::vector<float> referenceEncoded = TinyWhisper::readFloats(out + QStringLiteral(".enc"));
    EXPECT_LT(TinyWhisper::maxDifference(encoded, referenceEncoded), 2e-3);

    // The blank opens the state. Without that step the rows below would not start from where
    // decoding starts.
    ParakeetModel::DecoderState state = model.makeDecoderState();
    model.predict(state, model.blank());
    const std::vector<float> projected = model.projectEncoder(referenceEncoded, frames);
    std::vector<float> logits;
    // The state is not advanced in this loop, so each row combines another frame with the same
    // opening. The reference's .joint file is compared as one block over all frames.
    for (size_t t = 0; t < frames; ++t) {
        // The projection is flat with 12 values a frame in this tiny model, so frame t starts at t
        // * 12.
        const std::vector<float> row = model.joint(projected.data() + t * 12, state);
        logits.insert(logits.end(), row.begin(), row.end());
    }
    EXPECT_LT(TinyWhisper::maxDifference(logits, TinyWhisper::readFloats(out + QStringLiteral(".joint"))),
              2e-3);

    // The state above has already taken a predict call, and decode needs one that has not been
    // opened.
    ParakeetModel::DecoderState fresh = model.makeDecoderState();
    const std::vector<ParakeetModel::Token> tokens = model.decode(referenceEncoded, frames, fresh);
    const std::vector<ReferenceToken> want = readTokens(out + QStringLiteral(".tokens"));
    ASSERT_EQ(tokens.size(), want.size());
    // A model that emitted next to nothing would pass the loop below without proving much.
    ASSERT_GT(want.size(), 10u);
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(tokens[i].id, want[i].id) << i;
        EXPECT_EQ(tokens[i].frame, want[i].frame) << i;
        EXPECT_EQ(tokens[i].duration, want[i].duration) << i;
        // Ids, frames and durations are discrete and must match exactly, while the confidence is a
        // computed float and gets a tolerance.
        EXPECT_NEAR(tokens[i].confidence, want[i].confidence, 1e-4) << i;
    }
}

TEST(ParakeetModel, theTransformersLayoutOpensFromTheBlanksStoredRow) {
    // transformers' ParakeetForTDT opens decoding with the blank as decoder start token through an
    // embedding without padding index, so a trained blank row counts; NeMo and parakeet-mlx open
    // with zeros, which their blank row (NeMo's padding index) is anyway. A tiny model with a
    // non-zero blank row in both layouts, against the reference opened either way.
    QTemporaryDir dir, other;
    ASSERT_TRUE(TinyParakeet::writeModel(dir.path()));
    // This changes the model in the folder, so it has to run before the conversion below.
    // Otherwise the two layouts would hold different blank rows.
    ASSERT_TRUE(TinyParakeet::reference({QStringLiteral("blank-row"), dir.path(), QStringLiteral("5")}));
    const QString hfFolder = other.filePath(QStringLiteral("ultra"));
    QDir().mkpath(hfFolder);
    ASSERT_TRUE(TinyParakeet::reference({QStringLiteral("write-transformers"), dir.path(), hfFolder}));
    const std::vector<float> samples = TinyParakeet::signal(6.0);
    TinyWhisper::writeFloats(dir.filePath(QStringLiteral("signal.f32")), samples);
    const QString zeros = dir.filePath(QStringLiteral("zeros")), row = dir.filePath(QStringLiteral("row"));
    // Both runs use the same model and signal and differ only in how decoding is opened.
    ASSERT_TRUE(TinyParakeet::reference(
        {QStringLiteral("run"), dir.path(), dir.filePath(QStringLiteral("signal.f32")), zeros}));
    ASSERT_TRUE(TinyParakeet::reference({QStringLiteral("run"), dir.path(),
                                         dir.filePath(QStringLiteral("signal.f32")), row,
                                         QStringLiteral("--blank-row")}));
    // The opening concerns the decoder alone, so the encoder output of one run serves both cases.
    const std::vector<float> encoded = TinyWhisper::readFloats(zeros + QStringLiteral(".enc"));
    const std::vector<ReferenceToken> fromZeros = readTokens(zeros + QStringLiteral(".tokens"));
    const std::vector<ReferenceToken> fromRow = readTokens(row + QStringLiteral(".tokens"));
    ASSERT_FALSE(fromZeros.empty());
    ASSERT_FALSE(fromRow.empty());
    // Confidence is left out, since a small numeric difference there would make the lists unequal
    // even if the decoded tokens agreed.
    const auto same = [](const ReferenceToken& a, const ReferenceToken& b) {
        return a.id == b.id && a.frame == b.frame && a.duration == b.duration;
    };
    // If both openings gave the same tokens, the cases below couldn't tell which one the model
    // used. The call with four iterators also treats different lengths as unequal.
    ASSERT_FALSE(std::equal(fromZeros.begin(), fromZeros.end(), fromRow.begin(), fromRow.end(), same))
        << "the opening must matter to this model";

    // The expected field is a base path, to which the suffixes .joint and .tokens are added.
    struct Case {
        const char* layout;
        QString folder;
        QString expected;
    };
    for (const Case& c :
         {Case{"NeMo (MLX conversion)", dir.path(), zeros}, Case{"transformers", hfFolder, row}}) {
        SCOPED_TRACE(c.layout);
        const ParakeetModel model = ParakeetModel::load(c.folder);
        // The encoder output has 16 values a frame in this model.
        const size_t frames = encoded.size() / 16;
        ParakeetModel::DecoderState opened = model.makeDecoderState();
        model.predict(opened, model.blank());
        const std::vector<float> projected = model.projectEncoder(encoded, frames);
        const std::vector<float> first = model.joint(projected.data(), opened);
        const std::vector<float> joint = TinyWhisper::readFloats(c.expected + QStringLiteral(".joint"));
        // The file holds the rows of all frames one after another, so its first first.size()
        // values belong to frame 0. There the opening shows directly, before any token has changed
        // the state.
        EXPECT_LT(TinyWhisper::maxDifference(
                      first, std::vector<float>(joint.begin(), joint.begin() + long(first.size()))),
                  2e-3);
        ParakeetModel::DecoderState state = model.makeDecoderState();
        const std::vector<ParakeetModel::Token> tokens = model.decode(encoded, frames, state);
        const std::vector<ReferenceToken> want = readTokens(c.expected + QStringLiteral(".tokens"));
        ASSERT_EQ(tokens.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(tokens[i].id, want[i].id) << i;
            EXPECT_EQ(tokens[i].frame, want[i].frame) << i;
        }
    }
}

// A short window's products are cut into slices of columns for the pool; inside a pool task they
// run whole. Both must give the same bits.
TEST(ParakeetModel, aShortWindowEncodesToTheSameBitsInSlicesAsWhole) {
    QTemporaryDir dir;
    ASSERT_TRUE(TinyParakeet::writeModel(dir.path()));
    const ParakeetModel model = ParakeetModel::load(dir.path());
    const std::vector<float> samples = TinyParakeet::signal(6.0);
    const std::vector<float> mel = model.mel(samples.data(), samples.size());
    size_t frames = 0;
    // Called from outside the pool, this run may cut its products into slices.
    const std::vector<float> sliced = model.encode(mel, 601, &frames);
    std::vector<float> whole;
    // Two items are asked for only to get inside a pool task, and the encoding is done for item 0
    // alone. Exactly one task writes the result, so the tasks don't race for it.
    SesviraKit::Neural::parallelFor(2, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
            if (i == 0)
                whole = model.encode(mel, 601, nullptr);
    });
    ASSERT_EQ(sliced.size(), whole.size());
    // Comparing bytes is stricter than comparing floats: it tells 0.0 from -0.0, and equal NaN
    // patterns match. The size check before it keeps the read within both arrays.
    EXPECT_EQ(std::memcmp(sliced.data(), whole.data(), sliced.size() * sizeof(float)), 0);
}

// Greedy decoding forms the logits of several frames at once after blanks; the tokens must be
// those of a decoder that asks the joint one frame at a time, across runs of blanks of every
// duration and tokens cutting such runs short.
TEST(ParakeetModel, decodingMatchesAFrameByFrameDecoder) {
    struct Case {
        int seed;
        float blank, skip; // shifts of the joint's output bias towards blanks and longer durations
        size_t frames;
    };
    // Seed 3 runs with the bias as written. A positive skip favours the later durations, the
    // negative one of seed 11 the first, so that blanks of different lengths turn up.
    const Case cases[] = {{3, 0, 0, 300}, {5, 1.5f, 1.0f, 400}, {7, 3.0f, 2.0f, 400}, {11, 2.0f, -1.0f, 500}};
    // Counted over all cases together, since a single seed need not produce both kinds of blank.
    size_t blankSteps = 0, zeroBlankSteps = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        QTemporaryDir dir;
        ASSERT_TRUE(TinyParakeet::writeModel(dir.path(), c.seed));
        // The bias is shifted in the file, so this must come before loading. The 12 has to be the
        // model's vocabulary size, which is checked once the model is open.
        ASSERT_TRUE(shiftJointBias(dir.path(), 12, c.blank, c.skip));
        const ParakeetModel model = ParakeetModel::load(dir.path());
        ASSERT_EQ(model.config().vocabularySize, 12);
        const size_t width = size_t(model.config().modelWidth), joint = size_t(model.config().jointWidth);
        std::vector<float> encoded(c.frames * width);
        // A generator of its own with wrapping 32-bit arithmetic gives the same frames on every
        // platform and run.
        uint32_t rng = uint32_t(c.seed) * 2654435761u;
        for (size_t i = 0; i < encoded.size(); ++i) {
            rng = rng * 1664525u + 1013904223u;
            // Slowly changing frames with stretches of near silence.
            const float level = (i / width / 40) % 3 == 2 ? 0.02f : 1.0f;
            // The upper 24 bits fit a float exactly and give a value in [0, 1), which becomes [-2,
            // 2), or [-0.04, 0.04) in the quiet stretches. These are every third block of 40
            // frames, first frames 80 to 119, then 200 to 239.
            encoded[i] = level * (float(rng >> 8) / float(1 << 24) - 0.5f) * 4.0f;
        }

        std::vector<ParakeetModel::Token> want;
        {
            ParakeetModel::DecoderState state = model.makeDecoderState();
            model.predict(state, model.blank());
            const std::vector<float> projected = model.projectEncoder(encoded, c.frames);
            // The blank comes after the 12 tokens, so indices 0 to 12 are classes and the
            // durations start at 13.
            const size_t classes = size_t(model.config().vocabularySize + 1);
            size_t t = 0;
            int steps = 0;
            while (t < c.frames) {
                const std::vector<float> logits = model.joint(projected.data() + t * joint, state);
                const int best =
                    int(std::max_element(logits.begin(), logits.begin() + long(classes)) - logits.begin());
                // The token and the duration are chosen independently. The winner's index is
                // counted from the first duration output, so a maximum at logit 15 picks
                // durations[2].
                const int duration =
                    model.config()
                        .durations[size_t(std::max_element(logits.begin() + long(classes), logits.end()) -
                                          logits.begin() - long(classes))];
                if (best != model.blank()) {
                    // The confidence stays 0 because it isn't compared below.
                    want.push_back({best, int(t), duration, 0});
                    // Only a token advances the state. After a blank it is unchanged, which is
                    // what lets the real decoder form the logits of several frames ahead.
                    model.predict(state, best);
                } else {
                    ++blankSteps;
                    zeroBlankSteps += duration == 0;
                }
                // A duration may lead past the last frame, which simply ends the loop.
                if (duration > 0) {
                    t += size_t(duration);
                    // The duration is zero here, so the frame is kept. Blanks count towards the
                    // limit as well as tokens: a blank changes neither frame nor state, so the
                    // same logits would come back forever without the forced step of one frame.
                    steps = 0;
                } else if (++steps >= model.config().maxSymbols) {
                    t += 1;
                    steps = 0;
                }
            }
        }
        // This state is passed on without a predict call, unlike the one above, because decode
        // opens it.
        ParakeetModel::DecoderState state = model.makeDecoderState();
        const std::vector<ParakeetModel::Token> tokens = model.decode(encoded, c.frames, state);
        ASSERT_EQ(tokens.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(tokens[i].id, want[i].id) << i;
            EXPECT_EQ(tokens[i].frame, want[i].frame) << i;
            EXPECT_EQ(tokens[i].duration, want[i].duration) << i;
        }
    }
    // Both kinds of blank occurred: those that move on and those that stay on their frame.
    EXPECT_GT(blankSteps - zeroBlankSteps, 100u);
    // Without enough blanks that stay on their frame, the step limit and the reuse of logits would
    // hardly be exercised.
    EXPECT_GT(zeroBlankSteps, 100u);
}

TEST(ParakeetModel, inputScalingIsOffUnlessTheSettingsAskForIt) {
    // NeMo's v3 configuration writes "xscaling": false and parakeet-mlx defaults to false.
    QTemporaryDir dir;
    ASSERT_TRUE(TinyParakeet::writeModel(dir.path()));
    const QString path = dir.filePath("config.json");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    // The null value stands for a missing key. Each round rewrites the file from the same object,
    // so the key is set or removed anew every time.
    for (const QJsonValue& value : {QJsonValue(), QJsonValue(false), QJsonValue(true)}) {
        QJsonObject encoder = config.value("encoder").toObject();
        if (value.isNull())
            encoder.remove("xscaling");
        else
            encoder["xscaling"] = value;
        config["encoder"] = encoder;
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(config).toJson());
        // Closing flushes the text before inspect reads it, and lets the same QFile be opened
        // again in the next round.
        file.close();
        // toBool(false) turns the null into false, so a missing key and an explicit false expect
        // the same result.
        EXPECT_EQ(ParakeetModel::inspect(dir.path()).xscaling, value.toBool(false)) << value.toBool();
    }
}
