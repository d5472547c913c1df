/*
 * Builds and caches a synthetic model folder. modelFolder returns the cached folder or calls
 * writeModel, which collects tensor names, shapes and value ranges in one list, writes the
 * safetensors header from it, then generates the data in the same order. The configuration comes
 * last and is what modelFolder looks for, so a run stopped during the weights leaves no
 * config.json and the next one starts over.
 */
#pragma once

// A Parakeet TDT v3 model folder of the real shapes with random F32 weights (about 2.5 GB) for the
// benchmarks, written to the temporary folder on first use and kept there. A deep encoder with
// random weights gives nearly the same output for every frame, so the decoder takes the same choice
// at every step: left alone, a token with a duration of 0, ten to a frame. The joint's bias lifts
// the duration of 4 frames, so that it emits a token every 4 frames, about 3 a second: what real
// speech gives on a busy track, more than on a quiet one.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace ParakeetBench {

// Each value is drawn evenly from shift ± 1.7 × scale. An even spread of half-width 1.7 has a
// standard deviation of 0.98, so scale is in effect the standard deviation and shift the mean.
struct Tensor {
    std::string name;
    std::vector<int64_t> shape;
    float scale;
    float shift = 0;
};

// Added to the joint's duration outputs (durations 0, 1, 2, 3, 4).
constexpr float durationBias[5] = {0.0f, 0.0f, 0.0f, 0.0f, 6.0f};

inline void writeModel(const QString& folder) {
    const int64_t d = 1024, layers = 24, heads = 8, ff = 4096, ch = 256, kernel = 9, vocab = 8192, pred = 640,
                  joint = 640, durations = 5, f3 = 16;
    std::vector<Tensor> tensors;
    const auto add = [&](const std::string& name, std::vector<int64_t> shape, float scale, float shift = 0) {
        tensors.push_back({name, std::move(shape), scale, shift});
    };
    const auto linear = [&](const std::string& name, int64_t out, int64_t in, bool bias = true) {
        // Dividing by the square root of the input count keeps the outputs about as large as the
        // inputs, however wide the layer: 1024 inputs give 1/32. The convolution scales of 1/16
        // for 256 channels and 1/32 for 1024 follow the same rule.
        add(name + ".weight", {out, in}, 1.0f / std::sqrt(float(in)));
        if (bias)
            add(name + ".bias", {out}, 0.01f);
    };
    const std::string p = "encoder.pre_encode.";
    add(p + "conv.0.weight", {ch, 3, 3, 1}, 0.3f);
    add(p + "conv.0.bias", {ch}, 0.01f);
    // Depthwise: the last dimension is 1 because each filter sees a single channel. The pointwise
    // pair below mixes all 256.
    for (const char* n : {"conv.2", "conv.5"}) {
        add(p + n + ".weight", {ch, 3, 3, 1}, 0.3f);
        add(p + n + ".bias", {ch}, 0.01f);
    }
    for (const char* n : {"conv.3", "conv.6"}) {
        add(p + n + ".weight", {ch, 1, 1, ch}, 1.0f / 16);
        add(p + n + ".bias", {ch}, 0.01f);
    }
    // Subsampling by 8 leaves 128 / 8 = 16 feature bins, so each frame flattens to 256 × 16 = 4096
    // inputs.
    linear(p + "out", d, ch * f3);
    for (int64_t l = 0; l < layers; ++l) {
        const std::string n = "encoder.layers." + std::to_string(l) + ".";
        for (const char* norm :
             {"norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"}) {
            // Norm weights stay near one, between 0.915 and 1.085, so the signal neither dies out
            // nor blows up over 24 layers.
            add(n + norm + ".weight", {d}, 0.05f, 1.0f);
            add(n + norm + ".bias", {d}, 0.01f);
        }
        for (const char* f : {"feed_forward1", "feed_forward2"}) {
            linear(n + f + ".linear1", ff, d, false);
            linear(n + f + ".linear2", d, ff, false);
        }
        for (const char* proj : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"})
            linear(n + "self_attn." + proj, d, d, false);
        add(n + "self_attn.pos_bias_u", {heads, d / heads}, 0.05f);
        add(n + "self_attn.pos_bias_v", {heads, d / heads}, 0.05f);
        // Twice the channels, because the gated linear unit that follows in a Conformer block
        // halves them again before the depthwise convolution.
        add(n + "conv.pointwise_conv1.weight", {2 * d, 1, d}, 1.0f / 32);
        add(n + "conv.depthwise_conv.weight", {d, kernel, 1}, 0.3f);
        add(n + "conv.batch_norm.weight", {d}, 0.05f, 1.0f);
        add(n + "conv.batch_norm.bias", {d}, 0.01f);
        add(n + "conv.batch_norm.running_mean", {d}, 0.01f);
        // A variance has to be positive; the shift of 1 keeps it at 0.915 or more.
        add(n + "conv.batch_norm.running_var", {d}, 0.05f, 1.0f);
        add(n + "conv.pointwise_conv2.weight", {d, 1, d}, 1.0f / 32);
    }
    // One row more than the vocabulary, for the transducer's blank.
    add("decoder.prediction.embed.weight", {vocab + 1, pred}, 0.5f);
    for (int l = 0; l < 2; ++l) {
        const std::string n = "decoder.prediction.dec_rnn.lstm." + std::to_string(l) + ".";
        // The four parts of an LSTM cell are stacked in one matrix, giving 4 × 640 = 2560 rows.
        add(n + "Wx", {4 * pred, pred}, 0.04f);
        add(n + "Wh", {4 * pred, pred}, 0.04f);
        add(n + "bias", {4 * pred}, 0.01f);
    }
    linear("joint.enc", joint, d);
    linear("joint.pred", joint, pred);
    // The 8198 outputs are 8192 tokens, the blank at index 8192, then the 5 durations from index
    // 8193.
    linear("joint.joint_net.2", vocab + 1 + durations, joint);

    QJsonObject header;
    int64_t offset = 0;
    for (const Tensor& t : tensors) {
        int64_t n = 1;
        QJsonArray shape;
        for (const int64_t s : t.shape) {
            n *= s;
            shape.append(qint64(s));
        }
        // Offsets are in bytes from the end of the header, 4 to a float. The first tensor has 256
        // × 3 × 3 = 2304 values and spans 0 to 9216; its bias follows from 9216 to 10240.
        header[QString::fromStdString(t.name)] =
            QJsonObject{{"dtype", "F32"},
                        {"shape", shape},
                        {"data_offsets", QJsonArray{qint64(offset), qint64(offset + 4 * n)}}};
        offset += 4 * n;
    }
    QByteArray text = QJsonDocument(header).toJson(QJsonDocument::Compact);
    // Spaces after the JSON are harmless and align the float data that follows; the length prefix
    // includes them.
    while (text.size() % 8)
        text.append(' ');
    QFile file(QDir(folder).filePath("model.safetensors"));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    const uint64_t length = uint64_t(text.size());
    file.write(reinterpret_cast<const char*>(&length), 8);
    file.write(text);
    uint64_t rng = 0x9e3779b97f4a7c15ull;
    std::vector<float> block;
    for (const Tensor& t : tensors) {
        int64_t n = 1;
        for (const int64_t s : t.shape)
            n *= s;
        // One whole tensor is in memory at a time. The largest, the joint's output weight, has
        // 8198 × 640 values, about 21 MB.
        block.resize(size_t(n));
        for (float& v : block) {
            // A linear congruential generator with a fixed start, so each fresh folder gets the
            // same weights. The upper half of the state is used because the low bits of such a
            // generator repeat quickly. An upper half of 0x40000000 gives u = 0.5, and with scale
            // 0.3 and shift 0 a value of 0.255.
            rng = rng * 6364136223846793005ull + 1442695040888963407ull;
            const float u = float(int32_t(rng >> 32)) / 2147483648.0f; // [-1, 1)
            v = t.shift + t.scale * u * 1.7f;
        }
        // Applied after the random fill so that it isn't overwritten. The duration of 4 is at
        // index 8197 and gets 6, far above the random part of at most 0.017.
        if (t.name == "joint.joint_net.2.bias") {
            for (int64_t k = 0; k < durations; ++k)
                block[size_t(vocab + 1 + k)] += durationBias[k];
        }
        file.write(reinterpret_cast<const char*>(block.data()), qint64(block.size() * sizeof(float)));
    }
    file.close();

    QJsonArray pieces;
    // The marker U+2581 starts a word in SentencePiece vocabularies, so every piece decodes as a
    // word of its own.
    for (int i = 0; i < vocab; ++i)
        pieces.append(QStringLiteral("\u2581p%1").arg(i));
    // These values must agree with the tensors above. The 2 prediction layers, 5 extra outputs and
    // list of durations are written out here, so change them together with the loop, the constant
    // and durationBias.
    const QJsonObject config{
        {"preprocessor", QJsonObject{{"sample_rate", 16000},
                                     {"normalize", "per_feature"},
                                     {"window_size", 0.025},
                                     {"window_stride", 0.01},
                                     {"features", 128},
                                     {"n_fft", 512}}},
        {"encoder", QJsonObject{{"feat_in", 128},
                                {"n_layers", qint64(layers)},
                                {"d_model", qint64(d)},
                                {"subsampling_factor", 8},
                                {"subsampling_conv_channels", qint64(ch)},
                                {"n_heads", qint64(heads)},
                                {"xscaling", true},
                                {"conv_kernel_size", qint64(kernel)}}},
        {"decoder",
         QJsonObject{{"vocab_size", qint64(vocab)},
                     {"prednet", QJsonObject{{"pred_hidden", qint64(pred)}, {"pred_rnn_layers", 2}}}}},
        {"joint", QJsonObject{{"num_classes", qint64(vocab)},
                              {"vocabulary", pieces},
                              {"num_extra_outputs", 5},
                              {"jointnet", QJsonObject{{"joint_hidden", qint64(joint)}}}}},
        {"decoding", QJsonObject{{"durations", QJsonArray{0, 1, 2, 3, 4}},
                                 {"greedy", QJsonObject{{"max_symbols", 10}}}}}};
    QFile configFile(QDir(folder).filePath("config.json"));
    configFile.open(QIODevice::WriteOnly | QIODevice::Truncate);
    configFile.write(QJsonDocument(config).toJson());
}

// Only the presence of config.json is checked, not its content. After a change to writeModel, an
// existing folder is still returned until it is deleted or the name here changes.
inline QString modelFolder() {
    const QString folder =
        QDir(QDir::tempPath()).filePath(QStringLiteral("sesvira-bench-parakeet-v3-shapes-tdt"));
    if (!QFile::exists(QDir(folder).filePath("config.json"))) {
        QDir().mkpath(folder);
        writeModel(folder);
    }
    return folder;
}

} // namespace ParakeetBench
