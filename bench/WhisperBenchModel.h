#pragma once

// Model files of the real Whisper shapes with random weights for the benchmarks, written once
// into the temporary folder, and the process's resident memory.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace WhisperBench {

// large-v3-turbo; large-v3 differs only by 32 decoder layers.
struct Shapes {
    int32_t vocab = 51866, audioCtx = 1500, state = 1280, heads = 20, audioLayers = 32, textCtx = 448,
            textLayers = 4, mels = 128;
};

inline uint16_t toHalf(float f) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    const uint32_t sign = (x >> 16) & 0x8000;
    const int exponent = int((x >> 23) & 0xff) - 127 + 15;
    if (exponent <= 0)
        return uint16_t(sign);
    return uint16_t(sign | (uint32_t(exponent) << 10) | ((x & 0x7fffff) >> 13));
}

class ModelWriter {
public:
    explicit ModelWriter(const QString& path)
        : file_(path) {
        file_.open(QIODevice::WriteOnly);
    }
    void int32(int32_t v) { file_.write(reinterpret_cast<const char*>(&v), 4); }
    void float32(float v) { file_.write(reinterpret_cast<const char*>(&v), 4); }
    void raw(const void* data, size_t n) { file_.write(static_cast<const char*>(data), qint64(n)); }
    void tensor(const std::string& name, std::vector<int32_t> shape, float scale, float offset = 0.0f) {
        // Conv biases ({n, 1}) are float32 in real model files, like every other vector.
        const bool half =
            shape.size() >= 2 && shape.back() != 1 && name.find("positional") == std::string::npos;
        int32(int32_t(shape.size()));
        int32(int32_t(name.size()));
        int32(half ? 1 : 0);
        int64_t count = 1;
        for (auto it = shape.rbegin(); it != shape.rend(); ++it) {
            int32(*it);
            count *= *it;
        }
        file_.write(name.data(), qint64(name.size()));
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<uint16_t> halves(4096);
        std::vector<float> floats(4096);
        for (size_t i = 0; i < halves.size(); ++i) {
            floats[i] = offset + scale * normal(rng_);
            halves[i] = toHalf(floats[i]);
        }
        std::vector<uint16_t> halfOut(1 << 20);
        std::vector<float> floatOut(1 << 20);
        uint32_t x = 2463534242u;
        for (int64_t done = 0; done < count;) {
            const int64_t n = std::min<int64_t>(count - done, int64_t(halfOut.size()));
            for (int64_t i = 0; i < n; ++i) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                if (half)
                    halfOut[size_t(i)] = halves[x & 4095];
                else
                    floatOut[size_t(i)] = floats[x & 4095];
            }
            if (half)
                file_.write(reinterpret_cast<const char*>(halfOut.data()), n * 2);
            else
                file_.write(reinterpret_cast<const char*>(floatOut.data()), n * 4);
            done += n;
        }
    }

private:
    QFile file_;
    std::mt19937 rng_{11};
};

inline QString writeShapedModel(const QString& name, const Shapes& s) {
    const QString path = QDir::temp().filePath(name);
    if (QFileInfo(path).size() > 1000000000)
        return path;
    const int32_t d = s.state;
    {
        ModelWriter w(path);
        w.int32(0x67676d6c);
        for (int32_t v :
             {s.vocab, s.audioCtx, d, s.heads, s.audioLayers, s.textCtx, d, s.heads, s.textLayers, s.mels, 1})
            w.int32(v);
        w.int32(s.mels);
        w.int32(201);
        for (int m = 0; m < s.mels; ++m)
            for (int k = 0; k < 201; ++k)
                w.float32(std::abs(k - 1.5f * float(m)) < 1.5f ? 0.02f : 0.0f);
        w.int32(50257);
        for (int i = 0; i < 50257; ++i) {
            const std::string text = " t" + std::to_string(i);
            w.int32(int32_t(text.size()));
            w.raw(text.data(), text.size());
        }
        const auto linear = [&](const std::string& name, int32_t out, int32_t in, bool bias) {
            w.tensor(name + ".weight", {out, in}, 1.0f / std::sqrt(float(in)));
            if (bias)
                w.tensor(name + ".bias", {out}, 0.02f);
        };
        const auto norm = [&](const std::string& name) {
            w.tensor(name + ".weight", {d}, 0.1f, 1.0f);
            w.tensor(name + ".bias", {d}, 0.1f);
        };
        const auto attention = [&](const std::string& name) {
            linear(name + ".query", d, d, true);
            linear(name + ".key", d, d, false);
            linear(name + ".value", d, d, true);
            linear(name + ".out", d, d, true);
        };
        w.tensor("encoder.positional_embedding", {s.audioCtx, d}, 0.3f);
        w.tensor("encoder.conv1.weight", {d, s.mels, 3}, 0.05f);
        w.tensor("encoder.conv1.bias", {d, 1}, 0.02f);
        w.tensor("encoder.conv2.weight", {d, d, 3}, 0.016f);
        w.tensor("encoder.conv2.bias", {d, 1}, 0.02f);
        for (int i = 0; i < s.audioLayers; ++i) {
            const std::string p = "encoder.blocks." + std::to_string(i);
            norm(p + ".attn_ln");
            attention(p + ".attn");
            norm(p + ".mlp_ln");
            linear(p + ".mlp.0", 4 * d, d, true);
            linear(p + ".mlp.2", d, 4 * d, true);
        }
        norm("encoder.ln_post");
        w.tensor("decoder.positional_embedding", {s.textCtx, d}, 0.3f);
        w.tensor("decoder.token_embedding.weight", {s.vocab, d}, 0.5f);
        for (int i = 0; i < s.textLayers; ++i) {
            const std::string p = "decoder.blocks." + std::to_string(i);
            norm(p + ".attn_ln");
            attention(p + ".attn");
            norm(p + ".cross_attn_ln");
            attention(p + ".cross_attn");
            norm(p + ".mlp_ln");
            linear(p + ".mlp.0", 4 * d, d, true);
            linear(p + ".mlp.2", d, 4 * d, true);
        }
        norm("decoder.ln");
    }
    return path;
}

inline long residentKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field)));
    return 0;
}

} // namespace WhisperBench
