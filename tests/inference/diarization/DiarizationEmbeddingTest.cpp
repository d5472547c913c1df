#include "SesviraKit/inference/diarization/DiarizationEmbedding.h"
#include "SesviraKit/core/SesviraError.h"
#include "support/TinyDiarization.h"
#include "support/TinyWhisper.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <thread>

using SesviraKit::SesviraError;
using SesviraKit::Diarization::EmbeddingNetwork;
using namespace SesviraTest;

namespace {

// Ten seconds of two voices' worth of tones over broadband noise, so that no band sits at the
// log's floor (where float and double part).
std::vector<float> window() {
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> samples(160000);
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / 16000;
        const double voice = t < 5 ? 0.3 * std::sin(2 * M_PI * 180 * t) + 0.1 * std::sin(2 * M_PI * 1400 * t)
                                   : 0.2 * std::sin(2 * M_PI * (300 + 40 * t) * t);
        samples[i] = float(voice) + noise(random);
    }
    return samples;
}

std::vector<bool> frames(std::initializer_list<std::pair<size_t, size_t>> spans) {
    std::vector<bool> mask(589, false);
    for (const auto& [begin, end] : spans) {
        for (size_t f = begin; f < end; ++f) {
            mask[f] = true;
        }
    }
    return mask;
}

TinySafetensors tinyWeights() {
    TinySafetensors weights;
    addEmbedding(weights, {}, 7);
    // The stem's kernels tell the tap axes apart: each is an edge over time (band tap 1, time taps
    // 0 and 2) plus small noise, stored [out, band tap, time tap, in] as the converter writes
    // PyTorch's [out, in, band tap, time tap]; read the other way round they would be edges over
    // the bands.
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    const int64_t channels = EmbeddingShape{}.channels[0];
    std::vector<float> stem(size_t(channels) * 9);
    for (int64_t o = 0; o < channels; ++o)
        for (int64_t band = 0; band < 3; ++band)
            for (int64_t time = 0; time < 3; ++time)
                stem[size_t((o * 3 + band) * 3 + time)] =
                    noise(random) + (band == 1 ? float(time - 1) * (0.5f + 0.1f * float(o)) : 0.0f);
    weights.remove("conv1.weight");
    weights.add("conv1.weight", {channels, 3, 3, 1}, std::move(stem));
    return weights;
}

// A model folder in the converted layout: "config.json" and "model.safetensors".
QString writeModel(const QTemporaryDir& dir, const QByteArray& weights = tinyWeights().bytes(),
                   const QByteArray& config = configBytes(embeddingConfig({}))) {
    const QString folder = dir.filePath("embedding");
    QDir().mkpath(folder);
    for (const auto& [name, bytes] :
         {std::pair{"config.json", config}, std::pair{"model.safetensors", weights}}) {
        QFile file(folder + "/" + name);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    return folder;
}

void expectRefused(const QString& folder, const char* what, const char* fragment) {
    try {
        EmbeddingNetwork::load(folder);
        ADD_FAILURE() << what << ": loaded";
    } catch (const SesviraError& error) {
        const QString text = error.errorDescription();
        EXPECT_TRUE(text.contains(QString::fromUtf8(fragment))) << what << ": " << text.toStdString();
    }
}

} // namespace

TEST(DiarizationEmbedding, maskedWindowEmbeddingsMatchTheNumPyReference) {
    QTemporaryDir dir;
    const QString folder = writeModel(dir);
    const auto network = EmbeddingNetwork::load(folder);
    ASSERT_EQ(network->dimension(), 12u);
    ASSERT_EQ(network->frames(160000), 125u); // 998 fbank frames, halved three times

    const std::vector<float> samples = window();
    // Two spans of the first voice; three frames of the second (too few frames have their middle
    // flagged, so the frames around them count); nothing flagged (the whole window).
    const std::vector<std::vector<bool>> masks{frames({{40, 260}, {270, 280}}), frames({{400, 403}}),
                                               std::vector<bool>(589, false)};
    const std::vector<std::vector<float>> embeddings = network->embed(samples, masks);
    ASSERT_EQ(embeddings.size(), masks.size());

    TinyWhisper::writeFloats(dir.filePath("window.f32"), samples);
    QByteArray maskBytes;
    for (const std::vector<bool>& mask : masks) {
        for (bool flag : mask) {
            maskBytes.append(char(flag ? 1 : 0));
        }
    }
    QFile maskFile(dir.filePath("masks.u8"));
    ASSERT_TRUE(maskFile.open(QIODevice::WriteOnly));
    maskFile.write(maskBytes);
    maskFile.close();
    QProcess python;
    python.start("/usr/bin/python3",
                 {SESVIRA_SOURCE_DIR "/tests/inference/diarization/embedding_reference.py", folder,
                  dir.filePath("window.f32"), dir.filePath("masks.u8"), QString::number(masks.size()),
                  dir.filePath("out.f32")});
    ASSERT_TRUE(python.waitForFinished(180000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    const std::vector<float> expected = TinyWhisper::readFloats(dir.filePath("out.f32"));
    ASSERT_EQ(expected.size(), masks.size() * 12);

    for (size_t m = 0; m < masks.size(); ++m) {
        ASSERT_EQ(embeddings[m].size(), 12u);
        double norm = 0;
        for (size_t d = 0; d < 12; ++d) {
            EXPECT_NEAR(embeddings[m][d], expected[m * 12 + d], 1e-4) << "mask " << m << " dim " << d;
            norm += double(embeddings[m][d]) * embeddings[m][d];
        }
        EXPECT_NEAR(norm, 1.0, 1e-5);
    }
    // The masks matter: each pools other frames.
    EXPECT_LT(cosine(embeddings[0], embeddings[1]), 0.999);
    EXPECT_LT(cosine(embeddings[0], embeddings[2]), 0.999);

    // Every frame flagged pools what no frame flagged does; several threads at once agree with one.
    const std::vector<std::vector<float>> whole = network->embed(samples, {std::vector<bool>(589, true)});
    for (size_t d = 0; d < 12; ++d) {
        EXPECT_NEAR(whole[0][d], embeddings[2][d], 1e-6);
    }
    std::vector<std::vector<std::vector<float>>> parallel(3);
    std::vector<std::thread> threads;
    for (auto& out : parallel) {
        threads.emplace_back([&] { out = network->embed(samples, masks); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (const auto& out : parallel) {
        EXPECT_EQ(out, embeddings);
    }

    // Windows in one call share the feature maps' memory; each still gets what it gets alone: a
    // shorter window between full ones (the maps shrink, then grow again), one without masks.
    const std::vector<float> shorter(samples.begin(), samples.begin() + 80000);
    const std::vector<std::vector<bool>> all{std::vector<bool>(293, true)}, second{masks[1]};
    const std::vector<std::vector<float>> windows{samples, shorter, samples, samples};
    const std::vector<std::vector<std::vector<float>>> together =
        network->embed(windows, {masks, all, {}, second});
    ASSERT_EQ(together.size(), 4u);
    EXPECT_EQ(together[0], embeddings);
    EXPECT_EQ(together[1], network->embed(shorter, all));
    EXPECT_TRUE(together[2].empty());
    EXPECT_EQ(together[3], network->embed(samples, second));
}

TEST(DiarizationEmbedding, pooledFramesMapSegmentationFramesOntoNetworkFrames) {
    struct Case {
        const char* what;
        size_t maskFrames, networkFrames;
        std::vector<size_t> flagged, pooled;
    };
    const std::vector<Case> cases{
        // Frame j reads segmentation frame ⌊j · 4.712⌋: 4, 9, 14 for j = 1, 2, 3 (the frames' middles
        // would be 7, 11 and 16).
        {"nearest index", 589, 125, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, {1, 2, 3}},
        {"too few read: every overlapping frame", 589, 125, {4}, {0, 1}},
        {"last frame", 589, 125, {587, 588}, {124}},
        {"nothing flagged: the whole window", 589, 4, {}, {0, 1, 2, 3}},
        {"fewer segmentation frames than network frames", 3, 6, {2}, {4, 5}},
    };
    for (const Case& c : cases) {
        std::vector<bool> mask(c.maskFrames, false);
        for (size_t f : c.flagged) {
            mask[f] = true;
        }
        const std::vector<bool> pooled = EmbeddingNetwork::pooledFrames(mask, c.networkFrames);
        std::vector<size_t> chosen;
        for (size_t j = 0; j < pooled.size(); ++j) {
            if (pooled[j]) {
                chosen.push_back(j);
            }
        }
        EXPECT_EQ(chosen, c.pooled) << c.what;
    }
}

TEST(DiarizationEmbedding, damagedFilesAreRefusedWithAGermanText) {
    using Edit = std::function<void(TinySafetensors&, QByteArray & config)>;
    struct Case {
        const char* what;
        Edit edit;
        const char* fragment;
    };
    const std::vector<Case> cases{
        {"missing block convolution",
         [](TinySafetensors& t, QByteArray&) { t.remove("layer1.1.conv2.weight"); },
         "„layer1.1.conv2.weight“ fehlt"},
        {"missing projection of a halving block",
         [](TinySafetensors& t, QByteArray&) {
             t.remove("layer3.0.shortcut.weight");
             t.remove("layer3.0.shortcut.bias");
         },
         "„layer3.0.shortcut.weight“ fehlt"},
        {"missing embedding", [](TinySafetensors& t, QByteArray&) { t.remove("embedding.bias"); },
         "„embedding.bias“ fehlt"},
        {"channels of one block do not follow the last",
         [](TinySafetensors& t, QByteArray&) {
             t.add("layer2.1.conv1.weight", {8, 3, 3, 6}, std::vector<float>(8 * 9 * 6, 0.1f));
         },
         "„layer2.1.conv1.weight“ hat die Form [8, 3, 3, 6] statt [?, ?, ?, 8]"},
        {"convolution in the other layout",
         [](TinySafetensors& t, QByteArray&) {
             t.add("conv1.weight", {4, 1, 3, 3}, std::vector<float>(36, 0.1f));
         },
         "„conv1.weight“ hat die Form [4, 1, 3, 3] statt [?, ?, ?, 1]"},
        {"far too many channels for the feature maps",
         [](TinySafetensors& t, QByteArray&) {
             t.add("conv1.weight", {5000, 1, 1, 1}, std::vector<float>(5000, 0.1f));
         },
         "„conv1.weight“ hat 5000 Kanäle"},
        {"even kernel",
         [](TinySafetensors& t, QByteArray&) {
             t.add("layer1.0.conv2.weight", {4, 2, 2, 4}, std::vector<float>(64, 0.1f));
         },
         "keinen quadratischen ungeraden Kern"},
        {"embedding input not the pooled statistics",
         [](TinySafetensors& t, QByteArray&) {
             t.add("embedding.weight", {12, 300}, std::vector<float>(3600, 0.1f));
         },
         "„embedding.weight“ hat die Form [12, 300] statt [?, 320]"},
        {"configuration names another dimension",
         [](TinySafetensors&, QByteArray& config) {
             config = configBytes(embeddingConfig({{4, 8, 12, 16}, {2, 2, 1, 1}, 256}));
         },
         "„embedding_dim“ in „config.json“ ist 256, die Gewichte verlangen 12"},
        {"configuration names other bands",
         [](TinySafetensors&, QByteArray& config) { config = R"({"n_mels": 64})"; },
         "„n_mels“ in „config.json“ ist 64"},
        {"configuration value of the wrong type",
         [](TinySafetensors&, QByteArray& config) { config = R"({"sample_rate": "16k"})"; },
         "„sample_rate“ in „config.json“ ist keine ganze Zahl"},
        {"configuration not JSON", [](TinySafetensors&, QByteArray& config) { config = "{sample"; },
         "kein JSON-Objekt"},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        TinySafetensors weights = tinyWeights();
        QByteArray config = configBytes(embeddingConfig({}));
        c.edit(weights, config);
        expectRefused(writeModel(dir, weights.bytes(), config), c.what, c.fragment);
    }
    // Weights cut short: the file reader refuses them before any shape is looked at.
    QTemporaryDir dir;
    QByteArray bytes = tinyWeights().bytes();
    bytes.chop(bytes.size() / 3);
    expectRefused(writeModel(dir, bytes), "truncated", "Die Modelldatei „model.safetensors“ ist beschädigt");
}

TEST(DiarizationEmbedding, theConvertedResNet34LoadsWithItsPublishedLayout) {
    // "aufklarer/WeSpeaker-ResNet34-LM-MLX", as its converter (convert_wespeaker.py of the
    // publisher's speech toolkit) writes it from pyannote/wespeaker-voxceleb-resnet34-LM: batch norm
    // folded into every convolution, kernels transposed (0, 2, 3, 1), "resnet." dropped, seg_1 as
    // "embedding", blocks [3, 4, 6, 3] of [32, 64, 128, 256] channels, shortcuts where a block
    // changes shape, a 256-wide embedding of 2 · 256 · 10 pooled values; config.json with the
    // converter's keys. Random weights of the real shapes (about 26 MB).
    QTemporaryDir dir;
    const EmbeddingShape real = EmbeddingShape::real();
    TinySafetensors weights;
    addEmbedding(weights, real, 3);
    QJsonObject config{{"model_type", "wespeaker-resnet34-lm"},
                       {"sample_rate", 16000},
                       {"n_mels", 80},
                       {"embedding_dim", 256},
                       {"layers", QJsonArray{3, 4, 6, 3}},
                       {"channels", QJsonArray{32, 64, 128, 256}},
                       {"pooling_output_dim", 5120}};
    const auto network = EmbeddingNetwork::load(writeModel(dir, weights.bytes(), configBytes(config)));
    EXPECT_EQ(network->dimension(), 256u);
    EXPECT_EQ(network->frames(160000), 125u);
    const std::vector<std::vector<float>> e = network->embed(window(), {frames({{0, 589}})});
    ASSERT_EQ(e.size(), 1u);
    ASSERT_EQ(e[0].size(), 256u);
    for (float v : e[0])
        ASSERT_TRUE(std::isfinite(v));

    // A copy that lacks the last block's second convolution.
    QTemporaryDir other;
    weights.remove("layer4.2.conv2.weight");
    const QString broken = writeModel(other, weights.bytes(), configBytes(config));
    expectRefused(broken, "last block incomplete", "ist beschädigt");
    expectRefused(broken, "last block incomplete", "„layer4.2.conv2.weight“ fehlt");
}
