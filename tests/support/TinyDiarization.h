#pragma once

#include "support/TinySafetensors.h"

#include <QByteArray>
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
            file.add(prefix + "Wx", {4 * s.hidden, in}, normal(size_t(4 * s.hidden * in), 1.0 / std::sqrt(double(in))));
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
        {"lstm", QJsonObject{{"hidden_size", qint64(s.hidden)}, {"num_layers", qint64(s.layers)}, {"bidirectional", true}}},
        {"linear", QJsonObject{{"hidden_size", qint64(s.linear)}, {"num_layers", qint64(s.linearLayers)}}},
        {"num_classes", qint64(s.classes)},
        {"max_speakers", 3},
        {"powerset_max_classes", 2},
        {"num_frames_per_chunk", 589},
        {"chunk_duration", 10.0},
        {"chunk_step_ratio", 0.1},
    };
}

inline QByteArray configBytes(const QJsonObject& config) {
    return QJsonDocument(config).toJson();
}

} // namespace SesviraTest
