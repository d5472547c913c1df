/*
 * Builds a small Whisper model file in memory from a Spec and offers helpers to run a Python
 * reference and exchange raw float files with it. build() writes hyperparameters, mel filters,
 * vocabulary and tensors one after another, and Layout notes the byte offsets between them. All
 * weights come from one seeded generator, so adding, resizing or reordering a tensor changes the
 * values of those after it. The float files have no header, just the values in the machine's byte
 * order.
 */
#include "support/TinyWhisper.h"

#include "SesviraKit/inference/neural/Conversions.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace TinyWhisper {

namespace {

class Writer {
public:
    QByteArray bytes;
    void int32(int32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); }
    void raw(const void* data, qsizetype n) { bytes.append(static_cast<const char*>(data), n); }
};

// Moves the exponent from bias 127 to bias 15 and keeps the top 10 of 23 mantissa bits. Magnitudes
// below 2^-14 become a signed zero instead of a subnormal, and those too large become infinity.
uint16_t toHalf(float f) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    const uint32_t sign = (x >> 16) & 0x8000;
    const int exponent = int((x >> 23) & 0xff) - 127 + 15;
    uint32_t mantissa = x & 0x7fffff;
    if (exponent <= 0)
        return uint16_t(sign);
    if (exponent >= 31)
        return uint16_t(sign | 0x7c00);
    // Round to nearest.
    mantissa += 0x1000;
    // The added 0x1000 is half of the last kept bit. When it carries out of the mantissa, the
    // fraction becomes zero and the exponent rises by one: 1.99999 turns into 0x4000, which is
    // 2.0.
    if (mantissa & 0x800000)
        return uint16_t(sign | (uint32_t(exponent + 1) << 10));
    return uint16_t(sign | (uint32_t(exponent) << 10) | (mantissa >> 13));
}

} // namespace

Layout build(const Spec& spec) {
    Layout layout;
    Writer w;
    std::mt19937 rng(spec.seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);

    w.int32(0x67676d6c);
    // The order is the file's field order. State and heads appear twice because the audio and text
    // parts each have their own fields; here both get the same sizes.
    for (int32_t v : {spec.nVocab, spec.nAudioCtx, spec.state, spec.heads, spec.audioLayers, spec.textCtx,
                      spec.state, spec.heads, spec.textLayers, spec.nMels, spec.half ? 1 : 0})
        w.int32(v);
    layout.hyperparametersEnd = w.bytes.size();

    // Triangular filters spread evenly over the 201 bins.
    w.int32(spec.nMels);
    w.int32(201);
    for (int m = 0; m < spec.nMels; ++m) {
        // Centres lie one width apart, so each triangle reaches zero at its neighbour's peak. With
        // 80 bands the width is about 2.46 and the centres run from bin 3.46 to 197.54.
        const double centre = 1.0 + (m + 1) * 199.0 / (spec.nMels + 1), width = 199.0 / (spec.nMels + 1);
        for (int k = 0; k < 201; ++k) {
            const float v = float(std::max(0.0, 1.0 - std::abs(k - centre) / width) * 0.02);
            w.raw(&v, 4);
        }
    }
    layout.filtersEnd = w.bytes.size();

    // At most 50257 texts are stored even when the vocabulary is larger; the default 51865 leaves
    // 1608 ids without a text.
    const int32_t textTokens = std::min<int32_t>(spec.nVocab, 50257);
    w.int32(textTokens);
    for (int32_t i = 0; i < textTokens; ++i) {
        // The first 256 texts are single letters that repeat every 26 ids; later ones are unique,
        // such as " w300" for id 300.
        const std::string text = i < 256 ? std::string(1, char('a' + i % 26)) : " w" + std::to_string(i);
        w.int32(int32_t(text.size()));
        w.raw(text.data(), qsizetype(text.size()));
    }
    layout.vocabularyEnd = w.bytes.size();

    // Takes the shape outermost dimension first and writes it reversed, as GGML expects: {16, 80,
    // 3} is stored as 3, 80, 16. One number is drawn per element whatever the storage type, so
    // files that differ only in half or halfValues share the same random sequence.
    const auto tensor = [&](const std::string& name, std::vector<int32_t> shape, float scale, float offset,
                            bool forceFloat) {
        // One-dimensional tensors stay float32 in a half file too; forceFloat is for those with
        // two dimensions that must also stay so.
        const bool half = spec.half && !forceFloat && shape.size() >= 2;
        const bool rounded = spec.halfValues && !forceFloat && shape.size() >= 2;
        w.int32(int32_t(shape.size()));
        w.int32(int32_t(name.size()));
        w.int32(half ? 1 : 0);
        int64_t count = 1;
        for (auto it = shape.rbegin(); it != shape.rend(); ++it) {
            w.int32(*it);
            count *= *it;
        }
        w.raw(name.data(), qsizetype(name.size()));
        // Set by the first tensor only, after its name, so it points at the first value of the
        // encoder's positional embedding.
        if (layout.firstTensorData == 0)
            layout.firstTensorData = w.bytes.size();
        for (int64_t i = 0; i < count; ++i) {
            float v = offset + scale * normal(rng);
            if (rounded)
                v = SesviraKit::Neural::halfToFloat(toHalf(v));
            if (half) {
                const uint16_t h = toHalf(v);
                w.raw(&h, 2);
            } else {
                w.raw(&v, 4);
            }
        }
    };
    const int32_t s = spec.state;
    const float ws = spec.weightScale;
    const auto linear = [&](const std::string& name, int32_t out, int32_t in, bool bias) {
        // Dividing by the square root of the input count keeps the output's spread near that of
        // the input: 16 inputs give a deviation of 0.25 times weightScale. Convolutions and
        // embeddings do not use weightScale.
        tensor(name + ".weight", {out, in}, ws / std::sqrt(float(in)), 0.0f, false);
        if (bias)
            tensor(name + ".bias", {out}, 0.1f, 0.0f, false);
    };
    // Gains near 1 and offsets near 0 keep the normalisation close to its neutral setting.
    const auto norm = [&](const std::string& name, int32_t n) {
        tensor(name + ".weight", {n}, 0.1f, 1.0f, false);
        tensor(name + ".bias", {n}, 0.1f, 0.0f, false);
    };
    const auto attention = [&](const std::string& name) {
        linear(name + ".query", s, s, true);
        // Whisper's key projection has no bias, so no such tensor is written.
        linear(name + ".key", s, s, false);
        linear(name + ".value", s, s, true);
        linear(name + ".out", s, s, true);
    };
    tensor("encoder.positional_embedding", {spec.nAudioCtx, s}, 0.3f, 0.0f, true);
    tensor("encoder.conv1.weight", {s, spec.nMels, 3}, 1.0f / std::sqrt(3.0f * spec.nMels), 0.0f, false);
    // The shape {s, 1} counts as two-dimensional, so without forceFloat this bias would be stored
    // as half.
    tensor("encoder.conv1.bias", {s, 1}, 0.1f, 0.0f, true);
    tensor("encoder.conv2.weight", {s, s, 3}, 1.0f / std::sqrt(3.0f * s), 0.0f, false);
    tensor("encoder.conv2.bias", {s, 1}, 0.1f, 0.0f, true);
    for (int i = 0; i < spec.audioLayers; ++i) {
        const std::string p = "encoder.blocks." + std::to_string(i);
        norm(p + ".attn_ln", s);
        attention(p + ".attn");
        norm(p + ".mlp_ln", s);
        linear(p + ".mlp.0", 4 * s, s, true);
        linear(p + ".mlp.2", s, 4 * s, true);
    }
    norm("encoder.ln_post", s);
    tensor("decoder.positional_embedding", {spec.textCtx, s}, 0.3f, 0.0f, true);
    tensor("decoder.token_embedding.weight", {spec.nVocab, s}, 1.0f, 0.0f, false);
    for (int i = 0; i < spec.textLayers; ++i) {
        const std::string p = "decoder.blocks." + std::to_string(i);
        norm(p + ".attn_ln", s);
        attention(p + ".attn");
        norm(p + ".cross_attn_ln", s);
        attention(p + ".cross_attn");
        norm(p + ".mlp_ln", s);
        linear(p + ".mlp.0", 4 * s, s, true);
        linear(p + ".mlp.2", s, 4 * s, true);
    }
    norm("decoder.ln", s);
    layout.bytes = w.bytes;
    return layout;
}

QString write(const QString& path, const Spec& spec) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(build(spec).bytes);
    return path;
}

bool reference(const QStringList& arguments, QString* output) {
    QProcess python;
    python.start(
        QStringLiteral("/usr/bin/python3"),
        QStringList{QStringLiteral(SESVIRA_SOURCE_DIR "/tests/inference/whisper/whisper_reference.py")} +
            arguments);
    const bool finished = python.waitForFinished(120000);
    EXPECT_TRUE(finished) << "reference did not finish";
    // Read before the exit code is checked so that the script's error text appears in the failure
    // message. `output` is left untouched unless the run succeeds.
    const QString errors = QString::fromUtf8(python.readAllStandardError());
    EXPECT_EQ(python.exitCode(), 0) << errors.toStdString();
    if (!finished || python.exitCode() != 0)
        return false;
    if (output)
        *output = QString::fromUtf8(python.readAllStandardOutput()).trimmed();
    return true;
}

void writeFloats(const QString& path, const std::vector<float>& values) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(values.data()), qint64(values.size() * sizeof(float)));
}

std::vector<float> readFloats(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray data = file.readAll();
    // Trailing bytes that do not fill a float are dropped: a 10-byte file gives two values.
    std::vector<float> values(size_t(data.size()) / sizeof(float));
    std::memcpy(values.data(), data.constData(), values.size() * sizeof(float));
    return values;
}

std::vector<float> signal(double seconds, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> out(size_t(seconds * 16000));
    for (size_t i = 0; i < out.size(); ++i) {
        const double t = double(i) / 16000;
        // The middle term glides: its phase (200 + 300t)t means a momentary frequency of 200 +
        // 600t, so 800 Hz after one second and 8000 Hz, half the sample rate, after 13.
        out[i] = float(0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * (200 + 300 * t) * t) +
                       0.1 * std::sin(2 * M_PI * 3100 * t)) +
                 noise(rng);
    }
    return out;
}

double maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size())
        return std::numeric_limits<double>::infinity();
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, double(std::abs(a[i] - b[i])));
    return worst;
}

} // namespace TinyWhisper
