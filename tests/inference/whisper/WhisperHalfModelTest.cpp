#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/whisper/WhisperModel.h"
#include "SesviraKit/inference/whisper/WhisperModelFile.h"
#include "support/ReducedPrecision.h"
#include "support/TinyWhisper.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <future>
#include <string>
#include <utility>

#include <malloc.h>

using namespace SesviraKit;

namespace {

// Largest difference relative to the largest magnitude of the float32 path's values.
double relativeDifference(const std::vector<float>& half, const std::vector<float>& full) {
    EXPECT_EQ(half.size(), full.size());
    double worst = 0, scale = 1e-30;
    for (size_t i = 0; i < std::min(half.size(), full.size()); ++i) {
        worst = std::max(worst, double(std::fabs(half[i] - full[i])));
        scale = std::max(scale, double(std::fabs(full[i])));
    }
    return worst / scale;
}

} // namespace

// The f16 file keeps its matrices (the token embedding, which also gives the logits, among them)
// as halves; the f32 file holds the same numbers widened. Widening is exact, so encoder output and
// logits agree to float32 rounding of the sums. Widths of 16 and 20 put the rows on and off the
// kernels' blocks of 8 and 16.
TEST(WhisperHalfModel, logitsEqualTheFloatPath) {
    for (const int32_t width : {16, 20}) {
        SCOPED_TRACE("width " + std::to_string(width));
        QTemporaryDir dir;
        TinyWhisper::Spec halfSpec, floatSpec;
        halfSpec.state = floatSpec.state = width;
        halfSpec.half = true;
        floatSpec.halfValues = true;
        const WhisperModel half = WhisperModel::load(TinyWhisper::write(dir.filePath("half.bin"), halfSpec));
        const WhisperModel full = WhisperModel::load(TinyWhisper::write(dir.filePath("full.bin"), floatSpec));

        std::vector<float> mel(80 * 3000);
        for (size_t i = 0; i < mel.size(); ++i)
            mel[i] = float(std::sin(double(i) * 0.003)) * 0.5f;
        const std::vector<float> encoded = half.encode(mel);
        EXPECT_LE(relativeDifference(encoded, full.encode(mel)), 1e-5);

        WhisperModel::DecoderState h = half.startDecoding(encoded), f = full.startDecoding(encoded);
        WhisperModel::DecoderState h2 = h, f2 = f;
        // A prompt longer than the few-rows kernel's block (the first and last rows of the
        // embedding among its tokens), then single and batched steps.
        const std::vector<int32_t> prompt = {50258, 50261, 50359, 0, 12, 13, 14, 15, 16, 17, 18, 51864};
        EXPECT_LE(relativeDifference(half.decode(h, prompt, true), full.decode(f, prompt, true)), 1e-5);
        EXPECT_LE(relativeDifference(half.decode(h2, {50258, 50259}), full.decode(f2, {50258, 50259})), 1e-5);
        for (int32_t step = 0; step < 3; ++step) {
            EXPECT_LE(relativeDifference(half.decodeStep({&h, &h2}, {1000 + step, 51864 - step}),
                                         full.decodeStep({&f, &f2}, {1000 + step, 51864 - step})),
                      1e-5)
                << "step " << step;
        }
    }
}

// A half tensor whose bytes fall short of its shape (cut inside a half, or a whole tensor short)
// is refused with a German text, before anything is kept of it.
TEST(WhisperHalfModel, refusesHalfTensorsShorterThanTheirShape) {
    QTemporaryDir dir;
    TinyWhisper::Spec spec;
    spec.half = true;
    const TinyWhisper::Layout layout = TinyWhisper::build(spec);
    for (const qsizetype cut :
         {layout.firstTensorData + 3, layout.bytes.size() - 1, layout.bytes.size() - 64}) {
        const QString path = dir.filePath(QStringLiteral("cut-%1.bin").arg(cut));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(layout.bytes.left(cut));
        file.close();
        QString text;
        try {
            WhisperModelFile::read(path);
        } catch (const SesviraError& error) {
            text = error.errorDescription();
        }
        EXPECT_TRUE(text.contains(QStringLiteral("abgeschnitten"))) << cut << " " << text.toStdString();
    }
}

// Loaded, a half model holds about what its file holds: each matrix the encoder packs is given
// back in its file form, not kept as a second, emptied copy. Where the plan multiplies in int8 the
// decoder's matrices and the token embedding hold bytes instead of their halves.
TEST(WhisperHalfModel, holdsAboutTheBytesOfItsFile) {
    QTemporaryDir dir;
    TinyWhisper::Spec spec;
    spec.half = true;
    spec.state = 384;
    spec.heads = 6;
    spec.audioLayers = 8;
    spec.textLayers = 1;
    const QString path = TinyWhisper::write(dir.filePath("half.bin"), spec);
    const auto inUse = [] {
        const struct mallinfo2 heap = mallinfo2();
        return double(heap.uordblks + heap.hblkhd);
    };
    const auto heldIn = [&](Neural::Precision precision) {
        const ReducedPrecision::Chosen chosen(precision);
        const double before = inUse();
        const WhisperModel model = WhisperModel::load(path);
        return inUse() - before;
    };
    const double held = heldIn(Neural::Precision::Float32), file = double(QFile(path).size());
    // The encoder's matrices are about 40 % of the file: a second copy of them would show.
    EXPECT_LT(held, 1.15 * file) << held << " bytes held for a file of " << file;
    EXPECT_GT(held, 0.85 * file) << held << " bytes held for a file of " << file;
    // The embedding and the decoder layer's matrices (four of the self-attention, two of the
    // cross-attention's, the MLP's eight), a byte less for each of their values.
    const double s = spec.state, decoderValues = double(spec.nVocab) * s + 14 * s * s;
    EXPECT_LT(heldIn(Neural::Precision::Int8), held - 0.9 * decoderValues) << "bytes held beside the halves";
}

// The packed matrices outlive only the first use after the load; each later one reads them from
// the file again (open since the load, so a file removed meanwhile still serves), with the same
// results bit for bit, also for uses at once and for f32 files.
TEST(WhisperHalfModel, aKeptModelHoldsNoPackedCopyAfterItsFirstUseAndEncodesAlike) {
    for (const bool half : {true, false}) {
        SCOPED_TRACE(half ? "f16" : "f32");
        QTemporaryDir dir;
        TinyWhisper::Spec spec;
        spec.half = half;
        const QString path = TinyWhisper::write(dir.filePath("m.bin"), spec);
        const WhisperModel model = WhisperModel::load(path);
        std::vector<float> mel(80 * 3000);
        for (size_t i = 0; i < mel.size(); ++i)
            mel[i] = float(std::sin(double(i) * 0.003)) * 0.5f;
        const auto run = [&](const std::function<void()>& checkpoint) {
            const std::vector<float> encoded = model.encode(mel, checkpoint);
            WhisperModel::DecoderState state = model.startDecoding(encoded);
            return std::make_pair(encoded, state.layers.front().crossKey);
        };
        EXPECT_GT(model.packedBytes(), 0u);
        const auto first = run({});
        EXPECT_EQ(model.packedBytes(), 0u);
        ASSERT_TRUE(QFile::remove(path));
        size_t during = 0;
        const auto again = run([&] { during = model.packedBytes(); });
        EXPECT_GT(during, 0u);
        EXPECT_EQ(model.packedBytes(), 0u);
        auto a = std::async(std::launch::async, run, std::function<void()>());
        auto b = std::async(std::launch::async, run, std::function<void()>());
        for (const auto& result : {again, a.get(), b.get()}) {
            EXPECT_EQ(result.first, first.first);
            EXPECT_EQ(result.second, first.second);
        }
        EXPECT_EQ(model.packedBytes(), 0u);
    }
}

// A file cut short after the load: the next use that packs ends with the error, holding nothing
// packed, and so does the one after it.
TEST(WhisperHalfModel, aFileCutShortAfterTheLoadGivesAnErrorOnTheNextUse) {
    QTemporaryDir dir;
    TinyWhisper::Spec spec;
    spec.half = true;
    const QString path = TinyWhisper::write(dir.filePath("m.bin"), spec);
    const WhisperModel model = WhisperModel::load(path);
    const std::vector<float> mel(80 * 3000, 0.25f);
    model.encode(mel);
    ASSERT_TRUE(QFile::resize(path, QFileInfo(path).size() / 2));
    for (int use = 0; use < 2; ++use) {
        QString text;
        try {
            model.encode(mel);
        } catch (const SesviraError& error) {
            text = error.errorDescription();
        }
        EXPECT_TRUE(text.contains(QStringLiteral("nicht mehr lesen"))) << text.toStdString();
        EXPECT_EQ(model.packedBytes(), 0u);
    }
}
