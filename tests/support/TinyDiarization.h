#pragma once

#include "support/TinySafetensors.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace SesviraTest {

// The segmentation network's layout with chosen sizes: the real model, or a tiny one of the same
// structure for tests.
struct SegmentationShape {
    std::vector<int64_t> filters{8, 6, 6};
    std::vector<int64_t> kernels{251, 5, 5};
    std::vector<int64_t> strides{10, 1, 1};
    int64_t hidden = 12;
    int64_t layers = 4;
    int64_t linear = 8;
    int64_t linearLayers = 2;
    int64_t classes = 7;

    static SegmentationShape real() { return {{80, 60, 60}, {251, 5, 5}, {10, 1, 1}, 128, 4, 128, 2, 7}; }
};

// Random weights under the converted model's tensor names, scaled so every layer works in its
// useful range (gates neither saturated nor flat).
inline void addSegmentation(TinySafetensors& file, const SegmentationShape& s, unsigned seed) {
    std::mt19937 random(seed);
    const auto normal = [&](size_t count, double deviation, double mean = 0.0) {
        std::normal_distribution<float> d{float(mean), float(deviation)};
        std::vector<float> v(count);
        for (float& x : v) {
            x = d(random);
        }
        return v;
    };
    file.add("sincnet.wav_norm.weight", {1}, {1.3f});
    file.add("sincnet.wav_norm.bias", {1}, {0.05f});
    int64_t channels = 1;
    for (size_t i = 0; i < s.filters.size(); ++i) {
        const std::string conv = "sincnet.conv." + std::to_string(i) + ".";
        const std::string norm = "sincnet.norm." + std::to_string(i) + ".";
        const int64_t fan = s.kernels[i] * channels;
        file.add(conv + "weight", {s.filters[i], s.kernels[i], channels},
                 normal(size_t(s.filters[i] * fan), 1.0 / std::sqrt(double(fan))));
        if (i > 0) { // the sinc filters have no bias
            file.add(conv + "bias", {s.filters[i]}, normal(size_t(s.filters[i]), 0.1));
        }
        file.add(norm + "weight", {s.filters[i]}, normal(size_t(s.filters[i]), 0.2, 1.0));
        file.add(norm + "bias", {s.filters[i]}, normal(size_t(s.filters[i]), 0.2));
        channels = s.filters[i];
    }
    for (int64_t l = 0; l < s.layers; ++l) {
        const int64_t in = l == 0 ? channels : 2 * s.hidden;
        for (const char* direction : {"lstm_fwd", "lstm_bwd"}) {
            const std::string prefix = std::string(direction) + ".layers." + std::to_string(l) + ".";
            file.add(prefix + "Wx", {4 * s.hidden, in},
                     normal(size_t(4 * s.hidden * in), 1.0 / std::sqrt(double(in))));
            file.add(prefix + "Wh", {4 * s.hidden, s.hidden},
                     normal(size_t(4 * s.hidden * s.hidden), 1.0 / std::sqrt(double(s.hidden))));
            file.add(prefix + "bias", {4 * s.hidden}, normal(size_t(4 * s.hidden), 0.2));
        }
    }
    int64_t features = 2 * s.hidden;
    for (int64_t i = 0; i < s.linearLayers; ++i) {
        const std::string prefix = "linear." + std::to_string(i) + ".";
        file.add(prefix + "weight", {s.linear, features},
                 normal(size_t(s.linear * features), 1.5 / std::sqrt(double(features))));
        file.add(prefix + "bias", {s.linear}, normal(size_t(s.linear), 0.1));
        features = s.linear;
    }
    file.add("classifier.weight", {s.classes, features},
             normal(size_t(s.classes * features), 2.0 / std::sqrt(double(features))));
    file.add("classifier.bias", {s.classes}, normal(size_t(s.classes), 0.3));
}

// "config.json" in the conversion's keys.
// config.json as the published "aufklarer/Pyannote-Segmentation-MLX" has it: the keys and values its
// converter (convert_pyannote.py of the publisher's speech toolkit) writes for
// pyannote/segmentation-3.0 (SincNet 80/60/60 filters of 251/5/5 taps, strides 10/1/1, pools of 3,
// a bidirectional LSTM of 128, two linear layers of 128, 7 powerset classes, 589 frames per 10 s).
// Its tensors: sincnet.conv.N as MLX Conv1d [O, K, I], the sinc filters precomputed, no bias on the
// first; sincnet.norm.N and wav_norm; lstm_fwd / lstm_bwd.layers.N.{Wx, Wh, bias} with the two
// PyTorch biases summed; linear.N and classifier as stored. SegmentationShape::real() has these
// sizes; the LSTM's four layers are segmentation-3.0's, counted by the converter from the weights.
inline QJsonObject segmentationConfig(const SegmentationShape& s) {
    const auto list = [](const std::vector<int64_t>& v) {
        QJsonArray a;
        for (int64_t x : v) {
            a.append(qint64(x));
        }
        return a;
    };
    return QJsonObject{
        {"model_type", "pyannote-segmentation"},
        {"sample_rate", 16000},
        {"sincnet", QJsonObject{{"n_filters", list(s.filters)},
                                {"kernel_sizes", list(s.kernels)},
                                {"strides", list(s.strides)},
                                {"pool_sizes", list(std::vector<int64_t>(s.filters.size(), 3))}}},
        {"lstm", QJsonObject{{"hidden_size", qint64(s.hidden)},
                             {"num_layers", qint64(s.layers)},
                             {"bidirectional", true}}},
        {"linear", QJsonObject{{"hidden_size", qint64(s.linear)}, {"num_layers", qint64(s.linearLayers)}}},
        {"num_classes", qint64(s.classes)},
        {"max_speakers", 3},
        {"powerset_max_classes", 2},
        {"num_frames_per_chunk", 589},
        {"chunk_duration", 10.0},
        {"chunk_step_ratio", 0.1},
    };
}

// The voice-embedding network's layout: a stem, stages of residual blocks (the first block of each
// later stage halves time and bands and has a projection), statistics of channels × 10 bands into
// `dimension`. Convolutions [out, time tap, band tap, in].
struct EmbeddingShape {
    std::vector<int64_t> channels{4, 8, 12, 16};
    std::vector<int64_t> blocks{2, 2, 1, 1};
    int64_t dimension = 12;

    static EmbeddingShape real() { return {{32, 64, 128, 256}, {3, 4, 6, 3}, 256}; }
};

// He-scaled random weights, so activations neither vanish nor explode through the blocks.
inline void addEmbedding(TinySafetensors& file, const EmbeddingShape& s, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const auto add = [&](const std::string& name, std::vector<int64_t> shape, float scale) {
        int64_t n = 1;
        for (int64_t d : shape) {
            n *= d;
        }
        std::vector<float> values(static_cast<size_t>(n));
        for (float& v : values) {
            v = normal(random) * scale;
        }
        file.add(name, std::move(shape), std::move(values));
    };
    const auto conv = [&](const std::string& name, int64_t out, int64_t kernel, int64_t in) {
        add(name + ".weight", {out, kernel, kernel, in}, std::sqrt(2.0f / float(kernel * kernel * in)));
        add(name + ".bias", {out}, 0.1f);
    };
    conv("conv1", s.channels[0], 3, 1);
    int64_t in = s.channels[0], bands = 80;
    for (size_t stage = 0; stage < s.channels.size(); ++stage) {
        for (int64_t n = 0; n < s.blocks[stage]; ++n) {
            const std::string p = "layer" + std::to_string(stage + 1) + "." + std::to_string(n) + ".";
            const bool halves = n == 0 && stage > 0;
            conv(p + "conv1", s.channels[stage], 3, in);
            conv(p + "conv2", s.channels[stage], 3, s.channels[stage]);
            if (halves || in != s.channels[stage]) {
                conv(p + "shortcut", s.channels[stage], 1, in);
            }
            bands = halves ? (bands - 1) / 2 + 1 : bands;
            in = s.channels[stage];
        }
    }
    add("embedding.weight", {s.dimension, 2 * in * bands}, 1.0f / std::sqrt(float(2 * in * bands)));
    add("embedding.bias", {s.dimension}, 0.1f);
}

inline QJsonObject embeddingConfig(const EmbeddingShape& s) {
    return QJsonObject{{"model_type", "wespeaker-resnet34"},
                       {"sample_rate", 16000},
                       {"n_mels", 80},
                       {"embedding_dim", qint64(s.dimension)}};
}

inline QByteArray configBytes(const QJsonObject& config) {
    return QJsonDocument(config).toJson();
}

// A model folder as the converter writes it: "config.json" and "model.safetensors"; false where a
// file cannot be written.
inline bool writeModelFolder(const QString& folder, const TinySafetensors& weights,
                             const QJsonObject& config) {
    QDir().mkpath(folder);
    QFile c(folder + "/config.json"), w(folder + "/model.safetensors");
    if (!c.open(QIODevice::WriteOnly) || !w.open(QIODevice::WriteOnly))
        return false;
    c.write(configBytes(config));
    w.write(weights.bytes());
    return true;
}

inline double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, na = 0, nb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        dot += double(a[i]) * b[i];
        na += double(a[i]) * a[i];
        nb += double(b[i]) * b[i];
    }
    return dot / std::sqrt(na * nb);
}

} // namespace SesviraTest
