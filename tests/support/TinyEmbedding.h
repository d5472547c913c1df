#pragma once

#include "TinySafetensors.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace SesviraTest {

struct TinyTensor {
    std::vector<int64_t> shape;
    std::vector<float> values;
};
using TinyTensors = std::map<std::string, TinyTensor>;

// A voice-embedding network in the real layout with random weights, fewer channels and blocks:
// a stem, stages of residual blocks (the first block of each later stage halves time and bands,
// with a projection), convolutions [out, time tap, band tap, in], the pooled statistics of
// channels × 10 bands into `dimension`.
inline TinyTensors tinyEmbeddingTensors(const std::vector<int>& channels = {4, 8, 12, 16},
                                        const std::vector<int>& blocks = {2, 2, 1, 1}, int dimension = 12,
                                        uint32_t seed = 7) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    TinyTensors t;
    const auto add = [&](const std::string& name, std::vector<int64_t> shape, float scale) {
        size_t n = 1;
        for (int64_t d : shape) {
            n *= size_t(d);
        }
        std::vector<float> values(n);
        for (float& v : values) {
            v = normal(random) * scale;
        }
        t[name] = {std::move(shape), std::move(values)};
    };
    // He-scaled, so activations neither vanish nor explode through the blocks.
    const auto conv = [&](const std::string& name, int out, int kernel, int in) {
        add(name + ".weight", {out, kernel, kernel, in}, std::sqrt(2.0f / float(kernel * kernel * in)));
        add(name + ".bias", {out}, 0.1f);
    };
    conv("conv1", channels[0], 3, 1);
    int in = channels[0];
    int bands = 80;
    for (size_t stage = 0; stage < channels.size(); ++stage) {
        for (int n = 0; n < blocks[stage]; ++n) {
            const std::string p = "layer" + std::to_string(stage + 1) + "." + std::to_string(n) + ".";
            const bool halves = n == 0 && stage > 0;
            conv(p + "conv1", channels[stage], 3, in);
            conv(p + "conv2", channels[stage], 3, channels[stage]);
            if (halves || in != channels[stage]) {
                conv(p + "shortcut", channels[stage], 1, in);
            }
            if (halves) {
                bands = (bands - 1) / 2 + 1;
            }
            in = channels[stage];
        }
    }
    add("embedding.weight", {dimension, 2 * in * bands}, 1.0f / std::sqrt(float(2 * in * bands)));
    add("embedding.bias", {dimension}, 0.1f);
    return t;
}

inline QByteArray tinyEmbeddingConfig(int dimension = 12) {
    return QStringLiteral(R"({"model_type": "wespeaker-resnet34", "sample_rate": 16000, "n_mels": 80, "embedding_dim": %1})")
        .arg(dimension)
        .toUtf8();
}

inline QByteArray safetensorsBytes(const TinyTensors& tensors) {
    TinySafetensors file;
    for (const auto& [name, tensor] : tensors) {
        file.add(name, tensor.shape, tensor.values);
    }
    return file.bytes();
}

// "config.json" and "model.safetensors" in `folder`, which is created.
inline void writeModelFolder(const QString& folder, const QByteArray& weights, const QByteArray& config) {
    QDir().mkpath(folder);
    QFile c(QDir(folder).filePath("config.json"));
    c.open(QIODevice::WriteOnly);
    c.write(config);
    QFile w(QDir(folder).filePath("model.safetensors"));
    w.open(QIODevice::WriteOnly);
    w.write(weights);
}

} // namespace SesviraTest
