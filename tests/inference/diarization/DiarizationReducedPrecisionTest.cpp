#include "SesviraKit/inference/diarization/DiarizationEmbedding.h"
#include "SesviraKit/inference/diarization/OfflineDiarizer.h"
#include "support/ReducedPrecision.h"
#include "support/TinyDiarization.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace SesviraKit;
using SesviraKit::Diarization::EmbeddingNetwork;
using SesviraTest::cosine;

namespace {

QString writeFolder(const QTemporaryDir& dir, const QString& name,
                    const SesviraTest::TinySafetensors& weights, const QJsonObject& config) {
    const QString folder = dir.filePath(name);
    EXPECT_TRUE(SesviraTest::writeModelFolder(folder, weights, config));
    return folder;
}

// Two tone voices taking turns over a little noise, with a pause.
std::vector<float> voices(double seconds) {
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> samples(size_t(seconds * 16000));
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / 16000, turn = std::fmod(t, 12.0);
        const double voice = turn < 5   ? 0.3 * std::sin(2 * M_PI * 170 * t)
                             : turn < 7 ? 0.0
                                        : 0.25 * std::sin(2 * M_PI * (260 + 20 * turn) * t);
        samples[i] = float(voice) + noise(random);
    }
    return samples;
}

std::vector<std::vector<float>> embedded(Neural::Precision precision, const QString& folder,
                                         const std::vector<float>& window,
                                         const std::vector<std::vector<bool>>& masks) {
    const ReducedPrecision::Chosen chosen(precision);
    const auto network = EmbeddingNetwork::load(folder);
    EXPECT_EQ(network->precision(), precision);
    return network->embed(window, masks);
}

} // namespace

// The voice embeddings with the convolutions' products reduced, against the float32
// path's, on the tiny network and on one of the real shapes (32 … 256 channels), on every kernel
// the processor has: every embedding's cosine to float32's within the precision's bar (speakers
// are told apart at cosines far below it).
TEST(DiarizationReducedPrecision, embeddingsStayWithinTheBarOfFloat32) {
    const std::vector<float> window = voices(10);
    std::vector<bool> first(589, false), second(589, false);
    for (size_t f = 0; f < 589; ++f)
        (f < 300 ? first : second)[f] = true;
    const std::vector<std::vector<bool>> masks{first, second, std::vector<bool>(589, true)};
    for (const bool real : {false, true}) {
        SCOPED_TRACE(real ? "real shapes" : "tiny network");
        QTemporaryDir dir;
        const SesviraTest::EmbeddingShape shape =
            real ? SesviraTest::EmbeddingShape::real() : SesviraTest::EmbeddingShape{};
        SesviraTest::TinySafetensors weights;
        SesviraTest::addEmbedding(weights, shape, 9);
        const QString folder = writeFolder(dir, "embedding", weights, SesviraTest::embeddingConfig(shape));
        const auto reference = embedded(Neural::Precision::Float32, folder, window, masks);
        // The voices' embeddings differ: the bar below is far from telling them apart.
        ASSERT_LT(cosine(reference[0], reference[1]), 0.99);
        ReducedPrecision::onEachReducedPath([&](Neural::Precision precision) {
            const auto reduced = embedded(precision, folder, window, masks);
            ASSERT_EQ(reduced.size(), reference.size());
            for (size_t m = 0; m < reduced.size(); ++m)
                EXPECT_GT(cosine(reduced[m], reference[m]),
                          precision == Neural::Precision::BFloat16 ? 0.9999 : 0.999)
                    << "mask " << m;
        });
    }
}

// The whole diarization of a file with the embedding network reduced gives the float32 path's
// speakers and turns, and embeddings within the bar.
TEST(DiarizationReducedPrecision, pipelineSpeakersEqualTheFloat32Paths) {
    QTemporaryDir dir;
    SesviraTest::TinySafetensors segmentation, embedding;
    SesviraTest::addSegmentation(segmentation, {}, 5);
    // Speech classes favoured, so that local speakers appear and the embedding network runs.
    segmentation.add("classifier.bias", {7}, {-2.0f, 1.5f, 1.5f, 0.5f, 0.0f, 0.0f, 0.0f});
    SesviraTest::addEmbedding(embedding, {}, 6);
    const QString segmentationFolder =
        writeFolder(dir, "segmentation", segmentation, SesviraTest::segmentationConfig({}));
    const QString embeddingFolder =
        writeFolder(dir, "embedding", embedding, SesviraTest::embeddingConfig({}));
    const std::vector<float> samples = voices(24);
    const auto diarize = [&](Neural::Precision precision) {
        const ReducedPrecision::Chosen chosen(precision);
        return OfflineDiarizer(OfflineDiarizer::loadModels(segmentationFolder, embeddingFolder))
            .process(samples);
    };
    const DiarizationResult reference = diarize(Neural::Precision::Float32);
    ASSERT_FALSE(reference.segments.empty());
    ASSERT_TRUE(reference.speakerDatabase);
    ReducedPrecision::onEachReducedPath([&](Neural::Precision precision) {
        const DiarizationResult result = diarize(precision);
        ASSERT_EQ(result.segments.size(), reference.segments.size());
        const double bar = precision == Neural::Precision::BFloat16 ? 0.9999 : 0.999;
        for (size_t i = 0; i < result.segments.size(); ++i) {
            EXPECT_EQ(result.segments[i].speakerId, reference.segments[i].speakerId) << i;
            EXPECT_EQ(result.segments[i].start, reference.segments[i].start) << i;
            EXPECT_EQ(result.segments[i].end, reference.segments[i].end) << i;
            EXPECT_GT(cosine(result.segments[i].embedding, reference.segments[i].embedding), bar) << i;
        }
        ASSERT_TRUE(result.speakerDatabase);
        ASSERT_EQ(result.speakerDatabase->size(), reference.speakerDatabase->size());
        for (const auto& [id, centroid] : *reference.speakerDatabase) {
            ASSERT_TRUE(result.speakerDatabase->count(id)) << id.toStdString();
            EXPECT_GT(cosine(result.speakerDatabase->at(id), centroid), bar) << id.toStdString();
        }
    });
}
