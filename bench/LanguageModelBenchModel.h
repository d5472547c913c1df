/*
 * Writes a synthetic quantized model folder: config.json and one model.safetensors, both derived
 * from a Shapes value. writeModel first lists the tensors as Entry records, with addLinear turning
 * each quantized matrix into three, then walks the list twice: once to assign byte offsets in the
 * header, once to stream the data. Both walks rely on the same order and byte counts, so the list
 * must not change between them.
 */
#pragma once

// Language-model folders of real shapes with random 4-bit weights (MLX layout, group 64) for the
// benchmarks.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace LanguageModelBench {

struct Shapes {
    // Not read by writeModel. The struct doesn't own the text, so point it at a literal or
    // something that lives as long.
    const char* name;
    int64_t hidden, layers, intermediate, heads, kvHeads, headDim, vocab;
    // A nonzero experts switches the config and every layer to the mixture-of-experts form; the
    // other two are read only then.
    int64_t experts = 0, expertsPerToken = 0, moeIntermediate = 0;
    // The output layer is the embedding (no lm_head of its own).
    bool tied = false;
};

struct Entry {
    std::string name, dtype;
    std::vector<int64_t> shape;
    int kind; // 0 random words, 1 scales, 2 biases, 3 ones (bf16)
    // Must equal the product of shape times the element size, since the header offsets and the
    // amount of data written both come from it.
    uint64_t bytes;
};

// Adds the packed weights, scales and biases of one matrix. lead holds dimensions placed before
// the rows. in must be a multiple of 64: a U32 word packs 8 weights of 4 bits, and each 64 weights
// share a scale and a bias. With in = 2560 a row takes 320 words, 40 scales and 40 biases.
inline void addLinear(std::vector<Entry>& out, const std::string& module, std::vector<int64_t> lead,
                      int64_t rows, int64_t in) {
    auto shape = lead;
    shape.push_back(rows);
    auto w = shape, g = shape;
    w.push_back(in / 8);
    g.push_back(in / 64);
    uint64_t n = 1;
    for (int64_t d : shape)
        n *= uint64_t(d);
    out.push_back({module + ".weight", "U32", w, 0, n * uint64_t(in / 8) * 4});
    out.push_back({module + ".scales", "BF16", g, 1, n * uint64_t(in / 64) * 2});
    out.push_back({module + ".biases", "BF16", g, 2, n * uint64_t(in / 64) * 2});
}

// Keeps the upper half of the float's bits, so the value is truncated, not rounded: 1.0f is
// 0x3F800000 and gives 0x3F80.
inline uint16_t bf16(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return uint16_t(b >> 16);
}

// The folder must already exist, as opening a file doesn't create it. Existing files of the same
// names are overwritten.
inline void writeModel(const Shapes& s, const QString& folder) {
    QJsonObject config{{"model_type", s.experts ? "qwen3_moe" : "qwen3"},
                       {"hidden_size", qint64(s.hidden)},
                       {"num_hidden_layers", qint64(s.layers)},
                       {"intermediate_size", qint64(s.intermediate)},
                       {"num_attention_heads", qint64(s.heads)},
                       {"num_key_value_heads", qint64(s.kvHeads)},
                       {"head_dim", qint64(s.headDim)},
                       {"vocab_size", qint64(s.vocab)},
                       {"rms_norm_eps", 1e-6},
                       {"rope_theta", 1000000.0},
                       {"tie_word_embeddings", s.tied},
                       {"quantization", QJsonObject{{"group_size", 64}, {"bits", 4}}}};
    std::vector<Entry> entries;
    addLinear(entries, "model.embed_tokens", {}, s.vocab, s.hidden);
    for (int64_t i = 0; i < s.layers; ++i) {
        const std::string l = "model.layers." + std::to_string(i) + ".";
        entries.push_back({l + "input_layernorm.weight", "BF16", {s.hidden}, 3, uint64_t(s.hidden) * 2});
        entries.push_back(
            {l + "post_attention_layernorm.weight", "BF16", {s.hidden}, 3, uint64_t(s.hidden) * 2});
        entries.push_back({l + "self_attn.q_norm.weight", "BF16", {s.headDim}, 3, uint64_t(s.headDim) * 2});
        entries.push_back({l + "self_attn.k_norm.weight", "BF16", {s.headDim}, 3, uint64_t(s.headDim) * 2});
        addLinear(entries, l + "self_attn.q_proj", {}, s.heads * s.headDim, s.hidden);
        // Key and value have fewer heads than the query: for qwen3_4b 8 × 128 = 1024 rows against
        // 32 × 128 = 4096.
        addLinear(entries, l + "self_attn.k_proj", {}, s.kvHeads * s.headDim, s.hidden);
        addLinear(entries, l + "self_attn.v_proj", {}, s.kvHeads * s.headDim, s.hidden);
        addLinear(entries, l + "self_attn.o_proj", {}, s.hidden, s.heads * s.headDim);
        if (s.experts) {
            addLinear(entries, l + "mlp.gate", {}, s.experts, s.hidden);
            // All experts of a layer share one tensor, with the expert index as its first
            // dimension.
            addLinear(entries, l + "mlp.switch_mlp.gate_proj", {s.experts}, s.moeIntermediate, s.hidden);
            addLinear(entries, l + "mlp.switch_mlp.up_proj", {s.experts}, s.moeIntermediate, s.hidden);
            addLinear(entries, l + "mlp.switch_mlp.down_proj", {s.experts}, s.hidden, s.moeIntermediate);
        } else {
            addLinear(entries, l + "mlp.gate_proj", {}, s.intermediate, s.hidden);
            addLinear(entries, l + "mlp.up_proj", {}, s.intermediate, s.hidden);
            addLinear(entries, l + "mlp.down_proj", {}, s.hidden, s.intermediate);
        }
    }
    entries.push_back({"model.norm.weight", "BF16", {s.hidden}, 3, uint64_t(s.hidden) * 2});
    if (!s.tied)
        addLinear(entries, "lm_head", {}, s.vocab, s.hidden);
    if (s.experts) {
        config["num_experts"] = qint64(s.experts);
        config["num_experts_per_tok"] = qint64(s.expertsPerToken);
        config["moe_intermediate_size"] = qint64(s.moeIntermediate);
        config["norm_topk_prob"] = true;
    }
    QFile cfg(QDir(folder).filePath("config.json"));
    cfg.open(QIODevice::WriteOnly);
    cfg.write(QJsonDocument(config).toJson());
    cfg.close();

    QJsonObject header;
    uint64_t offset = 0;
    // Offsets count from the first byte after the header. QJsonObject sorts its keys, so the data
    // order is given by these offsets and not by the order of names in the text.
    for (const Entry& e : entries) {
        QJsonArray shape;
        for (int64_t d : e.shape)
            shape.append(qint64(d));
        header[QString::fromStdString(e.name)] =
            QJsonObject{{"dtype", QString::fromStdString(e.dtype)},
                        {"shape", shape},
                        {"data_offsets", QJsonArray{qint64(offset), qint64(offset + e.bytes)}}};
        offset += e.bytes;
    }
    QByteArray text = QJsonDocument(header).toJson(QJsonDocument::Compact);
    // JSON allows trailing spaces, so padding the header to a multiple of 8 starts the data on an
    // 8-byte boundary: 61 bytes become 64. The length below must be taken after this.
    while (text.size() % 8)
        text.append(' ');
    std::ofstream out(QDir(folder).filePath("model.safetensors").toStdString(), std::ios::binary);
    const uint64_t length = uint64_t(text.size());
    out.write(reinterpret_cast<const char*>(&length), 8);
    out.write(text.constData(), text.size());
    // The fixed seed gives the same weights on every run for the same shapes.
    std::mt19937_64 random(1);
    std::vector<uint64_t> buffer(1 << 20);
    for (const Entry& e : entries) {
        uint64_t left = e.bytes;
        while (left > 0) {
            // At most 8 MiB is held at once, however large the tensor. The qwen3_4b embedding
            // weights, 194478080 bytes, take 23 full chunks and one of 1540096 bytes.
            const uint64_t chunk = std::min<uint64_t>(left, buffer.size() * 8);
            if (e.kind == 0) {
                // Rounded up so that a tail shorter than a word is filled too: 12 bytes draw two
                // words, and only 12 bytes are written.
                for (size_t i = 0; i < (chunk + 7) / 8; ++i)
                    buffer[i] = random();
            } else {
                // Scales around 0.01 and biases of −8 scales keep the weights centred; norms are one.
                const uint16_t value = e.kind == 1 ? bf16(0.01f) : e.kind == 2 ? bf16(-0.08f) : bf16(1.0f);
                auto* halves = reinterpret_cast<uint16_t*>(buffer.data());
                for (size_t i = 0; i < chunk / 2; ++i)
                    halves[i] = value;
            }
            out.write(reinterpret_cast<const char*>(buffer.data()), std::streamsize(chunk));
            left -= chunk;
        }
    }
}

// Tied, as Qwen3-4B's own config (tie_word_embeddings) and the peer's GGUF (no output.weight).
inline const Shapes qwen3_4b{"qwen3-4b", 2560, 36, 9728, 32, 8, 128, 151936, 0, 0, 0, true};

} // namespace LanguageModelBench
