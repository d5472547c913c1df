// The catalogue's model repositories as they are published: for each, a model folder with the real
// config.json keys and values (as far as they are public) and model files with the real tensor
// names, types and shapes. Where the data would be gigabytes the files are sparse (the loaders map
// them and read only what they check) or only the headers are checked. Each fixture says where its
// facts come from.
#include "SesviraKit/ai/LocalModelRuntime.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/diarization/DiarizationEmbedding.h"
#include "SesviraKit/inference/diarization/DiarizationFbank.h"
#include "SesviraKit/inference/llm/LanguageModel.h"
#include "SesviraKit/inference/parakeet/ParakeetModel.h"
#include "SesviraKit/inference/tokenizer/TekkenVocabulary.h"
#include "SesviraKit/inference/tokenizer/Tokenizer.h"
#include "SesviraKit/inference/whisper/WhisperMel.h"
#include "SesviraKit/inference/whisper/WhisperModelFile.h"
#include "SesviraKit/inference/whisper/WhisperTimestampRules.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using namespace SesviraKit;

namespace {

struct Entry {
    std::string name;
    const char* dtype;
    std::vector<int64_t> shape;
};

int64_t bytesOf(const Entry& e) {
    int64_t n = std::string(e.dtype) == "F32" || std::string(e.dtype) == "U32" ? 4
                : std::string(e.dtype) == "I64"                                ? 8
                                                                               : 2;
    for (int64_t d : e.shape)
        n *= d;
    return n;
}

// A safetensors file whose data is a hole: the header is real, the data reads as zeros.
void writeSparse(const QString& path, const std::vector<Entry>& entries) {
    QJsonObject header;
    int64_t offset = 0;
    for (const Entry& e : entries) {
        QJsonArray shape;
        for (int64_t d : e.shape)
            shape.append(qint64(d));
        const int64_t bytes = bytesOf(e);
        header.insert(QString::fromStdString(e.name),
                      QJsonObject{{"dtype", e.dtype},
                                  {"shape", shape},
                                  {"data_offsets", QJsonArray{qint64(offset), qint64(offset + bytes)}}});
        offset += bytes;
    }
    header.insert("__metadata__", QJsonObject{{"format", "pt"}});
    QByteArray text = QJsonDocument(header).toJson(QJsonDocument::Compact);
    while (text.size() % 8 != 0)
        text.append(' ');
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    const uint64_t length = uint64_t(text.size());
    file.write(reinterpret_cast<const char*>(&length), 8);
    file.write(text);
    ASSERT_TRUE(file.resize(8 + qint64(length) + offset));
}

void writeJson(const QString& path, const QJsonObject& object) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(object).toJson());
}

QString errorOf(const std::function<void()>& load) {
    try {
        load();
    } catch (const SesviraError& error) {
        return error.errorDescription();
    }
    return QStringLiteral("(geladen)");
}

// ---- Parakeet TDT 0.6B v3, "mlx-community/parakeet-tdt-0.6b-v3" ----
// config.json: NeMo's model configuration of nvidia/parakeet-tdt-0.6b-v3 as the MLX conversion
// keeps it (preprocessor, encoder, decoder, joint, decoding; parakeet-mlx reads these sections).
// Values from the NeMo model card and configuration: 128 mel features, n_fft 512, 25 ms / 10 ms
// windows, 24 layers of width 1024 with 8 heads, kernel 9, dw_striding subsampling by 8 with 256
// channels, xscaling false, a 2-layer LSTM of 640, joint 640, 8192 pieces, durations 0–4,
// max_symbols 10. The real pieces are not reproduced (placeholders of the same count).
// Tensors: NeMo's state-dict names, as parakeet-mlx's module tree (conformer.py, rnnt.py) loads
// them: channels-last convolutions ([O, kh, kw, I], [O, k, I]), the LSTM as Wx, Wh and one bias,
// F32 throughout (which makes the repository about 2.5 GB).
QJsonObject parakeetNemoConfig() {
    QJsonArray vocabulary;
    for (int i = 0; i < 8192; ++i)
        vocabulary.append(QStringLiteral("\u2581p%1").arg(i));
    return QJsonObject{
        {"preprocessor", QJsonObject{{"sample_rate", 16000},
                                     {"normalize", "per_feature"},
                                     {"window_size", 0.025},
                                     {"window_stride", 0.01},
                                     {"window", "hann"},
                                     {"features", 128},
                                     {"n_fft", 512},
                                     {"log", true},
                                     {"frame_splicing", 1},
                                     {"dither", 1e-05},
                                     {"pad_to", 0},
                                     {"pad_value", 0.0}}},
        {"encoder", QJsonObject{{"feat_in", 128},
                                {"feat_out", -1},
                                {"n_layers", 24},
                                {"d_model", 1024},
                                {"subsampling", "dw_striding"},
                                {"subsampling_factor", 8},
                                {"subsampling_conv_channels", 256},
                                {"causal_downsampling", false},
                                {"ff_expansion_factor", 4},
                                {"self_attention_model", "rel_pos"},
                                {"n_heads", 8},
                                {"xscaling", false},
                                {"untie_biases", true},
                                {"pos_emb_max_len", 5000},
                                {"conv_kernel_size", 9},
                                {"conv_norm_type", "batch_norm"}}},
        {"decoder", QJsonObject{{"blank_as_pad", true},
                                {"vocab_size", 8192},
                                {"prednet", QJsonObject{{"pred_hidden", 640}, {"pred_rnn_layers", 2}}}}},
        {"joint", QJsonObject{{"num_classes", 8192},
                              {"vocabulary", vocabulary},
                              {"num_extra_outputs", 5},
                              {"jointnet", QJsonObject{{"joint_hidden", 640},
                                                       {"activation", "relu"},
                                                       {"encoder_hidden", 1024},
                                                       {"pred_hidden", 640}}}}},
        {"decoding", QJsonObject{{"strategy", "greedy_batch"},
                                 {"model_type", "tdt"},
                                 {"durations", QJsonArray{0, 1, 2, 3, 4}},
                                 {"greedy", QJsonObject{{"max_symbols", 10}}}}},
    };
}

// ---- Parakeet Ultra, "moondream/parakeet-ultra" ----
// config.json: the keys the repository's config.json has (architectures ["ParakeetForTDT"],
// encoder_config with hidden_size, num_hidden_layers, num_attention_heads, intermediate_size,
// conv_kernel_size, subsampling_conv_channels, subsampling_factor, max_position_embeddings,
// scale_input, attention_bias; decoder_hidden_size, num_decoder_layers, durations, vocab_size,
// blank_token_id, hidden_act, max_symbols_per_step), with v3's values, as Ultra is v3 retrained.
// No vocabulary there: tokenizer.json holds the 8,192 pieces. No processor file is assumed (the
// front end then is v3's: 128 bands, n_fft 512, hop 160, window 400, pre-emphasis 0.97).
// Tensors: transformers' convert_nemo_to_hf.py renaming (subsampling.layers / .linear, q/k/v/o_proj,
// relative_k_proj, bias_u / bias_v, conv.norm) and the ParakeetForTDT module tree (decoder.embedding,
// decoder.lstm as torch.nn.LSTM with two biases, decoder.decoder_projector, encoder_projector,
// joint.head), PyTorch's channels-first axes, batch-norm counters, and the six vad_head tensors
// (their shapes are not public here; these are stand-ins). F32 and F16 are both present in the
// published file (1,255,353,386 bytes); which tensor has which type is not visible, so here the
// encoder's matrices are F16 and the rest F32.
// The decoder's first input: transformers' ParakeetTDTDecoder keeps decoder.embedding as
// nn.Embedding(vocab_size, decoder_hidden_size) with no padding_idx, and its generation
// (generation_parakeet.py) opens every sequence with the decoder start token, the blank, which the
// decoder embeds: row 8192 of [8193, 640]. NeMo (nemo/collections/asr/modules/rnnt.py: the embedding
// has padding_idx = blank, and predict with y = None feeds zeros) and parakeet-mlx (rnnt.py,
// PredictNetwork: y None gives zeros) open with zeros. Whether Ultra's stored row is zero is not
// visible here; with a zero row both openings agree.
QJsonObject parakeetTransformersConfig() {
    return QJsonObject{
        {"architectures", QJsonArray{"ParakeetForTDT"}},
        {"model_type", "parakeet_tdt"},
        {"encoder_config", QJsonObject{{"hidden_size", 1024},
                                       {"num_hidden_layers", 24},
                                       {"num_attention_heads", 8},
                                       {"intermediate_size", 4096},
                                       {"conv_kernel_size", 9},
                                       {"subsampling_conv_channels", 256},
                                       {"subsampling_factor", 8},
                                       {"max_position_embeddings", 5000},
                                       {"scale_input", false},
                                       {"attention_bias", true}}},
        {"decoder_hidden_size", 640},
        {"num_decoder_layers", 2},
        {"durations", QJsonArray{0, 1, 2, 3, 4}},
        {"vocab_size", 8193},
        {"blank_token_id", 8192},
        {"hidden_act", "relu"},
        {"max_symbols_per_step", 10},
    };
}

// The tensors of both layouts: the same modules, NeMo's names and channels-last axes (MLX) or
// transformers' names and PyTorch's axes. Types: all F32 in the MLX conversion; in Ultra's
// checkpoint the encoder's matrices F16 here (see above).
std::vector<Entry> parakeetTensors(bool transformers) {
    std::vector<Entry> t;
    const auto add = [&](std::string name, std::vector<int64_t> shape, bool matrix = false) {
        t.push_back({std::move(name), transformers && matrix ? "F16" : "F32", std::move(shape)});
    };
    // Channels last [O, kh, kw, I] / [O, k, I] in MLX, first [O, I, kh, kw] / [O, I, k] in PyTorch.
    const auto conv2d = [&](std::vector<int64_t> s) {
        return transformers ? std::vector<int64_t>{s[0], s[3], s[1], s[2]} : s;
    };
    const auto conv1d = [&](std::vector<int64_t> s) {
        return transformers ? std::vector<int64_t>{s[0], s[2], s[1]} : s;
    };
    const std::string p = transformers ? "encoder.subsampling.layers." : "encoder.pre_encode.conv.";
    for (const char* c : {"0", "2", "5"}) {
        add(p + c + ".weight", conv2d({256, 3, 3, 1}));
        add(p + c + ".bias", {256});
    }
    for (const char* c : {"3", "6"}) {
        add(p + c + ".weight", conv2d({256, 1, 1, 256}));
        add(p + c + ".bias", {256});
    }
    const std::string out = transformers ? "encoder.subsampling.linear." : "encoder.pre_encode.out.";
    add(out + "weight", {1024, 256 * 16}, true);
    add(out + "bias", {1024});
    for (int l = 0; l < 24; ++l) {
        const std::string n = "encoder.layers." + std::to_string(l) + ".";
        for (const char* norm :
             {"norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"}) {
            add(n + norm + ".weight", {1024});
            add(n + norm + ".bias", {1024});
        }
        for (const char* ff : {"feed_forward1", "feed_forward2"}) {
            add(n + ff + ".linear1.weight", {4096, 1024}, true);
            add(n + ff + ".linear1.bias", {4096});
            add(n + ff + ".linear2.weight", {1024, 4096}, true);
            add(n + ff + ".linear2.bias", {1024});
        }
        for (const char* proj :
             transformers ? std::vector<const char*>{"q_proj", "k_proj", "v_proj", "o_proj"}
                          : std::vector<const char*>{"linear_q", "linear_k", "linear_v", "linear_out"}) {
            add(n + "self_attn." + proj + ".weight", {1024, 1024}, true);
            add(n + "self_attn." + proj + ".bias", {1024});
        }
        add(n + (transformers ? "self_attn.relative_k_proj.weight" : "self_attn.linear_pos.weight"),
            {1024, 1024}, true);
        add(n + (transformers ? "self_attn.bias_u" : "self_attn.pos_bias_u"), {8, 128});
        add(n + (transformers ? "self_attn.bias_v" : "self_attn.pos_bias_v"), {8, 128});
        add(n + "conv.pointwise_conv1.weight", conv1d({2048, 1, 1024}), true);
        add(n + "conv.pointwise_conv1.bias", {2048});
        add(n + "conv.depthwise_conv.weight", conv1d({1024, 9, 1}));
        add(n + "conv.depthwise_conv.bias", {1024});
        const std::string bn = n + (transformers ? "conv.norm." : "conv.batch_norm.");
        for (const char* part : {"weight", "bias", "running_mean", "running_var"})
            add(bn + part, {1024});
        if (transformers)
            t.push_back({bn + "num_batches_tracked", "I64", {}});
        add(n + "conv.pointwise_conv2.weight", conv1d({1024, 1, 1024}), true);
        add(n + "conv.pointwise_conv2.bias", {1024});
    }
    add(transformers ? "decoder.embedding.weight" : "decoder.prediction.embed.weight", {8193, 640});
    for (int l = 0; l < 2; ++l) {
        const std::string i = std::to_string(l);
        if (transformers) {
            // torch.nn.LSTM keeps two biases; the MLX conversion sums them into one.
            for (const char* kind : {"weight_ih_l", "weight_hh_l"})
                add("decoder.lstm." + std::string(kind) + i, {2560, 640});
            for (const char* kind : {"bias_ih_l", "bias_hh_l"})
                add("decoder.lstm." + std::string(kind) + i, {2560});
        } else {
            const std::string n = "decoder.prediction.dec_rnn.lstm." + i + ".";
            add(n + "Wx", {2560, 640});
            add(n + "Wh", {2560, 640});
            add(n + "bias", {2560});
        }
    }
    for (const auto& [nemo, hf, rows, columns] :
         {std::tuple{"joint.enc", "encoder_projector", 640, 1024},
          std::tuple{"joint.pred", "decoder.decoder_projector", 640, 640},
          std::tuple{"joint.joint_net.2", "joint.head", 8198, 640}}) {
        const std::string name = transformers ? hf : nemo;
        add(name + ".weight", {rows, columns});
        add(name + ".bias", {rows});
    }
    if (transformers)
        for (const char* layer : {"0", "2", "4"}) {
            add(std::string("vad_head.") + layer + ".weight", {256, 1024});
            add(std::string("vad_head.") + layer + ".bias", {256});
        }
    return t;
}

QJsonObject tokenizerWithPieces(int count) {
    QJsonObject vocab;
    for (int i = 0; i < count; ++i)
        vocab.insert(QStringLiteral("\u2581p%1").arg(i), i);
    return QJsonObject{{"version", "1.0"},
                       {"model", QJsonObject{{"type", "BPE"}, {"vocab", vocab}, {"merges", QJsonArray{}}}}};
}

} // namespace

TEST(PublishedLayouts, parakeetFoldersOfBothRepositoriesCheckOutOnTheirHeaders) {
    struct Case {
        const char* repository;
        std::function<void(const QString&)> write;
        std::string tensorToBreak;
    };
    const Case cases[] = {
        {"mlx-community/parakeet-tdt-0.6b-v3",
         [](const QString& folder) {
             writeJson(folder + "/config.json", parakeetNemoConfig());
             writeSparse(folder + "/model.safetensors", parakeetTensors(false));
         },
         "encoder.layers.23.conv.depthwise_conv.weight"},
        {"moondream/parakeet-ultra",
         [](const QString& folder) {
             writeJson(folder + "/config.json", parakeetTransformersConfig());
             writeJson(folder + "/tokenizer.json", tokenizerWithPieces(8192));
             writeSparse(folder + "/model.safetensors", parakeetTensors(true));
         },
         "encoder.layers.23.conv.depthwise_conv.weight"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.repository);
        QTemporaryDir dir;
        c.write(dir.path());
        const ParakeetModel::Config config = ParakeetModel::inspect(dir.path());
        EXPECT_EQ(config.layers, 24);
        EXPECT_EQ(config.modelWidth, 1024);
        EXPECT_EQ(config.heads, 8);
        EXPECT_EQ(config.melBands, 128);
        EXPECT_EQ(config.fftSize, 512);
        EXPECT_EQ(config.hop, 160);
        EXPECT_EQ(config.windowLength, 400);
        EXPECT_FLOAT_EQ(config.preemphasis, 0.97f);
        EXPECT_FALSE(config.xscaling);
        EXPECT_EQ(config.predictionWidth, 640);
        EXPECT_EQ(config.jointWidth, 640);
        EXPECT_EQ(config.vocabularySize, 8192);
        EXPECT_EQ(config.durations, (std::vector<int>{0, 1, 2, 3, 4}));
        EXPECT_EQ(config.maxSymbols, 10);

        // A copy whose one convolution has its axes the other way round.
        QTemporaryDir broken;
        c.write(broken.path());
        std::vector<Entry> tensors = parakeetTensors(!std::string(c.repository).starts_with("mlx"));
        for (Entry& e : tensors)
            if (e.name == c.tensorToBreak)
                std::swap(e.shape[1], e.shape[2]);
        writeSparse(broken.path() + "/model.safetensors", tensors);
        EXPECT_EQ(errorOf([&] { ParakeetModel::inspect(broken.path()); }).toStdString(),
                  "Das Parakeet-Modell ist beschädigt: der Tensor "
                  "„encoder.layers.23.conv.depthwise_conv.weight“ hat "
                  "die falsche Form");
    }
}

namespace {

// ---- The four language models, mlx-lm's 4-bit conversions ----
// config.json: the publisher's config.json (Qwen/Qwen3-4B-Instruct-2507,
// Qwen/Qwen3-30B-A3B-Instruct-2507, mistralai/Ministral-3-8B-Instruct-2512,
// utter-project/EuroLLM-22B-Instruct-2512) plus mlx-lm's "quantization" and
// "quantization_config" blocks (group size 64, 4 bits; mlx-lm's predicate gives mixture-of-experts
// routers, "mlp.gate", 8 bits with a module entry of their own). The Qwen3 values are those of the
// model cards and config.json files; of Ministral 3 8B and EuroLLM 22B only the architecture type,
// the vocabulary size and (EuroLLM) the 54 layers could be seen in public sources; their other
// widths here are plausible stand-ins of the same architecture. Attention: full in every layer.
// The Qwen3 configurations say so with "sliding_window": null, "use_sliding_window": false and
// "max_window_layers" equal to the layer count (as Qwen3's config.json files have them; not seen
// here for these two checkpoints); Ministral 3's text_config has "sliding_window": null (seen in
// the published config of Ministral-3-3B-Instruct-2512; transformers' Ministral3Config: "If None,
// full attention is used"), and Llama has no window at all.
// Tensors: mlx-lm's names for these architectures (model.layers.N.self_attn.{q,k,v,o}_proj,
// q_norm / k_norm for Qwen3, mlp.{gate,up,down}_proj, mlp.switch_mlp.* stacked over the experts
// for Qwen3-MoE; mistral3 under "language_model." beside the vision tower and projector), each
// quantised linear as a U32 "weight" of 32/bits values per word with BF16 "scales" and "biases" per
// group of 64, norms in BF16; sharded with model.safetensors.index.json as mlx-lm saves them.
struct LanguageModelLayout {
    const char* repository;
    QJsonObject text; // the text model's settings
    bool moe = false, mistral3 = false;
    int shards = 1;
};

QJsonObject quantization(const LanguageModelLayout& m) {
    QJsonObject q{{"group_size", 64}, {"bits", 4}};
    if (m.moe)
        for (int l = 0; l < m.text.value("num_hidden_layers").toInt(); ++l)
            q.insert(QStringLiteral("model.layers.%1.mlp.gate").arg(l),
                     QJsonObject{{"group_size", 64}, {"bits", 8}});
    return q;
}

std::vector<Entry> languageModelTensors(const LanguageModelLayout& m) {
    const QJsonObject& c = m.text;
    const int64_t h = c.value("hidden_size").toInteger(), layers = c.value("num_hidden_layers").toInteger();
    const int64_t heads = c.value("num_attention_heads").toInteger(),
                  kv = c.value("num_key_value_heads").toInteger();
    const int64_t hd = c.value("head_dim").toInteger(), vocab = c.value("vocab_size").toInteger();
    const int64_t inter = c.value("intermediate_size").toInteger();
    const std::string p = m.mistral3 ? "language_model." : "";
    std::vector<Entry> t;
    const auto linear = [&](const std::string& name, int64_t out, int64_t in, int bits = 4,
                            std::vector<int64_t> lead = {}) {
        auto shape = [&](int64_t last) {
            std::vector<int64_t> s = lead;
            s.push_back(out);
            s.push_back(last);
            return s;
        };
        t.push_back({name + ".weight", "U32", shape(in * bits / 32)});
        t.push_back({name + ".scales", "BF16", shape(in / 64)});
        t.push_back({name + ".biases", "BF16", shape(in / 64)});
    };
    const auto norm = [&](const std::string& name, int64_t size) { t.push_back({name, "BF16", {size}}); };
    linear(p + "model.embed_tokens", vocab, h);
    for (int64_t l = 0; l < layers; ++l) {
        const std::string n = p + "model.layers." + std::to_string(l) + ".";
        norm(n + "input_layernorm.weight", h);
        norm(n + "post_attention_layernorm.weight", h);
        linear(n + "self_attn.q_proj", heads * hd, h);
        linear(n + "self_attn.k_proj", kv * hd, h);
        linear(n + "self_attn.v_proj", kv * hd, h);
        linear(n + "self_attn.o_proj", h, heads * hd);
        if (c.value("model_type").toString().startsWith("qwen3")) {
            norm(n + "self_attn.q_norm.weight", hd);
            norm(n + "self_attn.k_norm.weight", hd);
        }
        if (m.moe) {
            const int64_t e = c.value("num_experts").toInteger(),
                          mi = c.value("moe_intermediate_size").toInteger();
            linear(n + "mlp.gate", e, h, 8);
            linear(n + "mlp.switch_mlp.gate_proj", mi, h, 4, {e});
            linear(n + "mlp.switch_mlp.up_proj", mi, h, 4, {e});
            linear(n + "mlp.switch_mlp.down_proj", h, mi, 4, {e});
        } else {
            linear(n + "mlp.gate_proj", inter, h);
            linear(n + "mlp.up_proj", inter, h);
            linear(n + "mlp.down_proj", h, inter);
        }
    }
    norm(p + "model.norm.weight", h);
    if (!c.value("tie_word_embeddings").toBool())
        linear(p + "lm_head", vocab, h);
    if (m.mistral3) {
        t.push_back({"vision_tower.transformer.layers.0.attention.q_proj.weight", "BF16", {1024, 1024}});
        t.push_back({"multi_modal_projector.linear_1.weight", "BF16", {h, 4096}});
    }
    return t;
}

void writeLanguageModel(const QString& folder, const LanguageModelLayout& m,
                        const std::function<void(std::vector<Entry>&)>& edit = {}) {
    QJsonObject config =
        m.mistral3
            ? QJsonObject{{"architectures", QJsonArray{"Mistral3ForConditionalGeneration"}},
                          {"model_type", "mistral3"},
                          {"text_config", m.text},
                          {"vision_config", QJsonObject{{"model_type", "pixtral"}, {"hidden_size", 1024}}},
                          {"image_token_index", 10}}
            : m.text;
    config.insert("quantization", quantization(m));
    config.insert("quantization_config", quantization(m));
    writeJson(folder + "/config.json", config);
    std::vector<Entry> tensors = languageModelTensors(m);
    if (edit)
        edit(tensors);
    if (m.shards == 1) {
        writeSparse(folder + "/model.safetensors", tensors);
        return;
    }
    QJsonObject map;
    const size_t per = (tensors.size() + size_t(m.shards) - 1) / size_t(m.shards);
    for (int s = 0; s < m.shards; ++s) {
        const QString name = QStringLiteral("model-%1-of-%2.safetensors")
                                 .arg(s + 1, 5, 10, QChar('0'))
                                 .arg(m.shards, 5, 10, QChar('0'));
        const std::vector<Entry> part(tensors.begin() + long(std::min(tensors.size(), size_t(s) * per)),
                                      tensors.begin() + long(std::min(tensors.size(), size_t(s + 1) * per)));
        for (const Entry& e : part)
            map.insert(QString::fromStdString(e.name), name);
        writeSparse(folder + "/" + name, part);
    }
    writeJson(folder + "/model.safetensors.index.json",
              QJsonObject{{"metadata", QJsonObject{{"total_size", 0}}}, {"weight_map", map}});
}

std::vector<LanguageModelLayout> languageModels() {
    return {
        {"mlx-community/Qwen3-4B-Instruct-2507-4bit",
         QJsonObject{{"architectures", QJsonArray{"Qwen3ForCausalLM"}},
                     {"model_type", "qwen3"},
                     {"hidden_size", 2560},
                     {"num_hidden_layers", 36},
                     {"num_attention_heads", 32},
                     {"num_key_value_heads", 8},
                     {"head_dim", 128},
                     {"intermediate_size", 9728},
                     {"vocab_size", 151936},
                     {"max_position_embeddings", 262144},
                     {"rms_norm_eps", 1e-06},
                     {"rope_theta", 5000000},
                     {"rope_scaling", QJsonValue()},
                     {"tie_word_embeddings", true},
                     {"bos_token_id", 151643},
                     {"eos_token_id", 151645},
                     {"hidden_act", "silu"},
                     {"attention_bias", false},
                     {"torch_dtype", "bfloat16"},
                     {"sliding_window", QJsonValue()},
                     {"use_sliding_window", false},
                     {"max_window_layers", 36}},
         false, false, 1},
        {"mlx-community/Ministral-3-8B-Instruct-2512-4bit",
         QJsonObject{{"model_type", "ministral3"},
                     {"hidden_size", 4096},
                     {"num_hidden_layers", 34},
                     {"num_attention_heads", 32},
                     {"num_key_value_heads", 8},
                     {"head_dim", 128},
                     {"intermediate_size", 14336},
                     {"vocab_size", 131072},
                     {"rms_norm_eps", 1e-05},
                     {"max_position_embeddings", 262144},
                     {"tie_word_embeddings", false},
                     {"rope_parameters", QJsonObject{{"rope_type", "yarn"},
                                                     {"factor", 16.0},
                                                     {"original_max_position_embeddings", 16384},
                                                     {"beta_fast", 32.0},
                                                     {"beta_slow", 1.0},
                                                     {"mscale", 1.0},
                                                     {"mscale_all_dim", 1.0},
                                                     {"llama_4_scaling_beta", 0.1},
                                                     {"rope_theta", 1000000.0}}},
                     {"sliding_window", QJsonValue()},
                     {"eos_token_id", 2}},
         false, true, 2},
        {"mlx-community/EuroLLM-22B-Instruct-2512-mlx-4bit",
         QJsonObject{{"architectures", QJsonArray{"LlamaForCausalLM"}},
                     {"model_type", "llama"},
                     {"hidden_size", 6144},
                     {"num_hidden_layers", 54},
                     {"num_attention_heads", 48},
                     {"num_key_value_heads", 8},
                     {"head_dim", 128},
                     {"intermediate_size", 16384},
                     {"vocab_size", 128000},
                     {"rms_norm_eps", 1e-05},
                     {"rope_theta", 1000000.0},
                     {"tie_word_embeddings", false},
                     {"eos_token_id", QJsonArray{4}}},
         false, false, 3},
        {"mlx-community/Qwen3-30B-A3B-Instruct-2507-4bit",
         QJsonObject{{"architectures", QJsonArray{"Qwen3MoeForCausalLM"}},
                     {"model_type", "qwen3_moe"},
                     {"hidden_size", 2048},
                     {"num_hidden_layers", 48},
                     {"num_attention_heads", 32},
                     {"num_key_value_heads", 4},
                     {"head_dim", 128},
                     {"intermediate_size", 6144},
                     {"moe_intermediate_size", 768},
                     {"num_experts", 128},
                     {"num_experts_per_tok", 8},
                     {"norm_topk_prob", true},
                     {"decoder_sparse_step", 1},
                     {"mlp_only_layers", QJsonArray{}},
                     {"vocab_size", 151936},
                     {"max_position_embeddings", 262144},
                     {"rms_norm_eps", 1e-06},
                     {"rope_theta", 10000000},
                     {"tie_word_embeddings", false},
                     {"bos_token_id", 151643},
                     {"eos_token_id", 151645},
                     {"sliding_window", QJsonValue()},
                     {"use_sliding_window", false},
                     {"max_window_layers", 48}},
         true, false, 4},
    };
}

} // namespace

TEST(PublishedLayouts, theFourLanguageModelsLoadFromTheirPublishedLayout) {
    // One at a time: each is mapped whole (sparse, so nothing of the data is read but the norms).
    for (const LanguageModelLayout& m : languageModels()) {
        SCOPED_TRACE(m.repository);
        {
            QTemporaryDir dir;
            writeLanguageModel(dir.path(), m);
            const auto model = LanguageModel::load(dir.path());
            EXPECT_EQ(model->config().layers, m.text.value("num_hidden_layers").toInteger());
            EXPECT_EQ(model->config().vocabSize, m.text.value("vocab_size").toInteger());
            EXPECT_EQ(model->config().experts, m.moe ? 128 : 0);
        }
        // A copy with one projection of the last layer quantised to the wrong width.
        QTemporaryDir broken;
        const std::string last = std::string(m.mistral3 ? "language_model." : "") + "model.layers." +
                                 std::to_string(m.text.value("num_hidden_layers").toInt() - 1) +
                                 ".self_attn.k_proj.weight";
        writeLanguageModel(broken.path(), m, [&](std::vector<Entry>& tensors) {
            for (Entry& e : tensors)
                if (e.name == last)
                    e.shape.back() /= 2;
        });
        EXPECT_TRUE(
            errorOf([&] { LanguageModel::load(broken.path()); })
                .startsWith(QStringLiteral("Die Modelldateien sind beschädigt: der Tensor „%1“ hat die Form")
                                .arg(QString::fromStdString(last))));
    }
}

namespace {

// Mistral's own tokenizer file as mistral-common's Tekkenizer reads it (tokens/tokenizers/tekken.py):
// "config" {pattern, num_vocab_tokens, default_vocab_size, default_num_special_tokens 1000,
// version}, "vocab" [{rank, token_bytes (base64), token_str}] counted after the special tokens,
// "special_tokens" [{rank, token_str, is_control}] with <unk>, <s>, </s>, [INST], [/INST] first
// (base.py SpecialTokens; bos_id is the rank of "<s>"). Here the 256 single bytes stand in for
// the 130,072 tokens of Ministral 3's file.
void writeTekken(const QString& path) {
    QJsonArray vocab;
    for (int b = 0; b < 256; ++b) {
        const QByteArray byte(1, char(b));
        vocab.append(QJsonObject{{"rank", b},
                                 {"token_bytes", QString::fromLatin1(byte.toBase64())},
                                 {"token_str", QString::fromLatin1(byte)}});
    }
    QJsonArray specials;
    int rank = 0;
    for (const char* token : {"<unk>", "<s>", "</s>", "[INST]", "[/INST]"})
        specials.append(QJsonObject{{"rank", rank++}, {"token_str", token}, {"is_control", true}});
    writeJson(path,
              QJsonObject{
                  {"config",
                   QJsonObject{{"pattern", "[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+|\\s+"},
                               {"num_vocab_tokens", 256},
                               {"default_vocab_size", 1256},
                               {"default_num_special_tokens", 1000},
                               {"version", "v13"}}},
                  {"vocab", vocab},
                  {"special_tokens", specials}});
}

} // namespace

TEST(PublishedLayouts, ministral3FoldersOfEachShapeLoadOrSayWhyNot) {
    // mlx-lm's mistral3.py reads the tie key from text_config only (false when missing) and its
    // ministral3.py keeps an lm_head unless tied; transformers' Mistral3Config writes a key of its
    // own at the top of config.json. The folder's files say whether there is a head.
    const LanguageModelLayout ministral = languageModels()[1];
    {
        SCOPED_TRACE("a tie key at the top, none in text_config, no lm_head in the files");
        LanguageModelLayout tied = ministral;
        tied.text.remove("tie_word_embeddings");
        QTemporaryDir dir;
        writeLanguageModel(dir.path(), tied, [](std::vector<Entry>& tensors) {
            std::erase_if(tensors,
                          [](const Entry& e) { return e.name.find("lm_head") != std::string::npos; });
        });
        QJsonObject config = QJsonDocument::fromJson([&] {
                                 QFile f(dir.filePath("config.json"));
                                 f.open(QIODevice::ReadOnly);
                                 return f.readAll();
                             }())
                                 .object();
        config.insert("tie_word_embeddings", false);
        writeJson(dir.filePath("config.json"), config);
        EXPECT_EQ(errorOf([&] { LanguageModel::load(dir.path()); }).toStdString(), "(geladen)");
    }
    {
        SCOPED_TRACE("tekken.json alone and no chat template");
        QTemporaryDir dir;
        writeLanguageModel(dir.path(), ministral);
        writeTekken(dir.filePath("tekken.json"));
        EXPECT_EQ(errorOf([&] { LocalModelRuntime().checkRunnable(dir.path()); }).toStdString(),
                  "Das Sprachmodell bringt keine Chat-Vorlage mit.");
    }
    {
        // mistral-common's prompts begin with <s> (instruct.py); no file here names bos_token.
        SCOPED_TRACE("tokenizer.json beside tekken.json, no file names bos_token");
        QTemporaryDir dir;
        writeTekken(dir.filePath("tekken.json"));
        writeJson(dir.filePath("tokenizer.json"),
                  TekkenVocabulary::readAsTokenizerJson(dir.filePath("tekken.json")));
        writeJson(dir.filePath("tokenizer_config.json"),
                  QJsonObject{{"tokenizer_class", "MistralCommonBackend"}});
        QFile jinja(dir.filePath("chat_template.jinja"));
        ASSERT_TRUE(jinja.open(QIODevice::WriteOnly));
        jinja.write("{{ bos_token }}{% for m in messages %}[INST]{{ m.content }}[/INST]{% endfor %}");
        jinja.close();
        const Tokenizer tokenizer = Tokenizer::load(dir.path());
        EXPECT_EQ(tokenizer.bosToken(), "<s>");
        EXPECT_EQ(tokenizer
                      .applyChatTemplate(QJsonArray{QJsonObject{{"role", "user"}, {"content", "a"}}},
                                         std::nullopt, {})
                      .front(),
                  1);
    }
}

namespace {

// ---- Whisper large-v3 and large-v3-turbo, "ggerganov/whisper.cpp" (ggml-large-v3.bin,
// ggml-large-v3-turbo.bin) ----
// The ggml layout of whisper.cpp's convert-pt-to-ggml.py: the magic, eleven int32 settings
// (n_vocab 51866, n_audio_ctx 1500, n_audio_state 1280, n_audio_head 20, n_audio_layer 32,
// n_text_ctx 448, n_text_state 1280, n_text_head 20, n_text_layer 32 — 4 for turbo —, n_mels 128,
// ftype 1), the mel filters (128 × 201 float32), the tokens (count, then length and bytes each;
// 50257 of them, stand-ins here), then each tensor as n_dims, name length, type, the dimensions
// innermost first, the name and the data: OpenAI's state-dict names, matrices in F16, the
// convolution biases reshaped to [n, 1], biases, norms and positional embeddings in F32. The data
// is left as holes and only the headers are read.
struct GgmlTensor {
    std::string name;
    std::vector<int64_t> shape; // outermost first
    bool half;
};

std::vector<GgmlTensor> whisperTensors(int textLayers) {
    const int64_t s = 1280;
    std::vector<GgmlTensor> t{{"encoder.conv1.weight", {s, 128, 3}, true},
                              {"encoder.conv1.bias", {s, 1}, false},
                              {"encoder.conv2.weight", {s, s, 3}, true},
                              {"encoder.conv2.bias", {s, 1}, false},
                              {"encoder.positional_embedding", {1500, s}, false}};
    const auto norm = [&](const std::string& n) {
        t.push_back({n + ".weight", {s}, false});
        t.push_back({n + ".bias", {s}, false});
    };
    const auto attention = [&](const std::string& n) {
        for (const char* part : {"query", "key", "value", "out"}) {
            t.push_back({n + "." + part + ".weight", {s, s}, true});
            if (std::string(part) != "key")
                t.push_back({n + "." + part + ".bias", {s}, false});
        }
    };
    const auto mlp = [&](const std::string& n) {
        t.push_back({n + ".mlp.0.weight", {4 * s, s}, true});
        t.push_back({n + ".mlp.0.bias", {4 * s}, false});
        t.push_back({n + ".mlp.2.weight", {s, 4 * s}, true});
        t.push_back({n + ".mlp.2.bias", {s}, false});
    };
    for (int i = 0; i < 32; ++i) {
        const std::string n = "encoder.blocks." + std::to_string(i);
        attention(n + ".attn");
        norm(n + ".attn_ln");
        mlp(n);
        norm(n + ".mlp_ln");
    }
    norm("encoder.ln_post");
    t.push_back({"decoder.token_embedding.weight", {51866, s}, true});
    t.push_back({"decoder.positional_embedding", {448, s}, false});
    for (int i = 0; i < textLayers; ++i) {
        const std::string n = "decoder.blocks." + std::to_string(i);
        attention(n + ".attn");
        norm(n + ".attn_ln");
        attention(n + ".cross_attn");
        norm(n + ".cross_attn_ln");
        mlp(n);
        norm(n + ".mlp_ln");
    }
    norm("decoder.ln");
    return t;
}

void writeGgml(const QString& path, int textLayers) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    const auto int32 = [&](int32_t v) { file.write(reinterpret_cast<const char*>(&v), 4); };
    int32(0x67676d6c);
    for (int32_t v : {51866, 1500, 1280, 20, 32, 448, 1280, 20, textLayers, 128, 1})
        int32(v);
    int32(128);
    int32(201);
    file.write(QByteArray(128 * 201 * 4, '\0'));
    int32(50257);
    for (int i = 0; i < 50257; ++i) {
        const QByteArray token = QByteArray::number(i);
        int32(int32_t(token.size()));
        file.write(token);
    }
    for (const GgmlTensor& t : whisperTensors(textLayers)) {
        int32(int32_t(t.shape.size()));
        int32(int32_t(t.name.size()));
        int32(t.half ? 1 : 0);
        int64_t elements = 1;
        for (auto d = t.shape.rbegin(); d != t.shape.rend(); ++d) {
            int32(int32_t(*d));
            elements *= *d;
        }
        file.write(t.name.data(), qint64(t.name.size()));
        ASSERT_TRUE(file.seek(file.pos() + elements * (t.half ? 2 : 4)));
    }
    ASSERT_TRUE(file.resize(file.pos()));
}

} // namespace

TEST(PublishedLayouts, bothWhisperFilesPassTheReaderWithTheTensorsTheRuntimeTakes) {
    for (const auto& [variant, textLayers] : {std::pair{"openai_whisper-large-v3", 32},
                                              std::pair{"openai_whisper-large-v3-v20240930_turbo", 4}}) {
        SCOPED_TRACE(variant);
        QTemporaryDir dir;
        const QString path = dir.filePath(*WhisperModelFile::fileName(variant));
        writeGgml(path, textLayers);
        EXPECT_EQ(WhisperModelFile::locate(dir.path(), variant), path);
        WhisperModelFile file = WhisperModelFile::read(path, false);
        EXPECT_EQ(file.hparams.nVocab, 51866);
        EXPECT_EQ(file.hparams.nTextLayer, textLayers);
        EXPECT_EQ(file.melBands, 128);
        EXPECT_EQ(file.melBins, 201);
        EXPECT_EQ(file.vocabulary.size(), 50257u);
        for (const GgmlTensor& t : whisperTensors(textLayers)) {
            std::vector<int64_t> wanted = t.shape;
            if (wanted.size() == 2 && wanted[1] == 1)
                wanted.pop_back(); // the runtime asks for the biases as vectors
            EXPECT_NO_THROW(file.takeHalf(t.name, wanted)) << t.name;
        }
        EXPECT_TRUE(file.tensors.empty());

        // A copy cut inside the tensors.
        QFile::resize(path, QFileInfo(path).size() / 2);
        EXPECT_TRUE(errorOf([&] { WhisperModelFile::read(path, false); })
                        .startsWith(QStringLiteral("Die Whisper-Modelldatei „%1“ ist beschädigt: ")
                                        .arg(QFileInfo(path).fileName())));
    }
}

// ---- The arithmetic of the publishers' runtimes that ours follows ----
// Each case names where the fact is read; the NumPy references under tests/inference follow the
// same sources in full.
TEST(PublishedArithmetic, theVoiceFrontEndWorksOnSixteenBitSamples) {
    // pyannote/pyannote-audio, pyannote/audio/models/embedding/wespeaker/__init__.py,
    // BaseWeSpeakerResNet.compute_fbank: waveforms * (1 << 15), then torchaudio's
    // compliance/kaldi.py fbank (80 bins, 25 ms / 10 ms, dither 0, Hamming, no energy), whose mel
    // energies are floored at torch.finfo(torch.float).eps before the log, then the mean over the
    // frames subtracted (as wenet-e2e/wespeaker's wespeaker/bin/infer_onnx.py). So one
    // least-significant bit of noise lies far above the floor where digital silence sits.
    std::vector<float> samples(8000, 0.0f);
    std::mt19937 random(3);
    for (size_t i = 4000; i < samples.size(); ++i)
        samples[i] = float(int(random() % 3) - 1) / 32768.0f;
    const std::vector<float> features = Diarization::Fbank::compute(samples.data(), samples.size());
    const size_t bands = Diarization::Fbank::bands, silent = 5,
                 noisy = 30; // frames [0, 400) and [4800, 5200)
    for (size_t b = 0; b < bands; ++b)
        EXPECT_GT(features[noisy * bands + b] - features[silent * bands + b], 10.0f) << "band " << b;
}

TEST(PublishedArithmetic, theSpeakerMaskIsResizedByNearestIndex) {
    // pyannote/pyannote-audio, pyannote/audio/models/blocks/pooling.py, StatsPool.forward: weights
    // of another frame count are resized with F.interpolate(weights, size=num_frames,
    // mode="nearest") since pyannote 3.1 (pull request #1546; "linear" before), whose CPU kernel
    // (ATen's UpSample.h nearest_idx) reads source frame floor(j · (float) in / out). 589
    // segmentation frames onto the embedding's 125.
    std::vector<bool> mask(589, false);
    for (size_t f : {4, 9, 14})
        mask[f] = true;
    const std::vector<bool> pooled = Diarization::EmbeddingNetwork::pooledFrames(mask, 125);
    EXPECT_EQ(std::count(pooled.begin(), pooled.end(), true), 3);
    EXPECT_TRUE(pooled[1] && pooled[2] && pooled[3]);
}

TEST(PublishedArithmetic, aWhisperWindowMayEndAfterText) {
    // openai/whisper, whisper/decoding.py, ApplyTimestampRules: "timestamps have to appear in
    // pairs, except directly before EOT"; nothing forbids the end after text. ggml-org/whisper.cpp,
    // src/whisper.cpp, whisper_process_logits, the same. transcribe.py then leaves a segment
    // without its closing time token to the next window. large-v3's 51,866 tokens.
    const WhisperVocabulary vocab({}, 51866);
    std::vector<float> logits(size_t(vocab.size()), 0.0f);
    for (int32_t t = vocab.timestampBegin; t < vocab.size(); ++t)
        logits[size_t(t)] = -20.0f;
    WhisperTimestampRules::apply(logits, {vocab.timestampBegin + 10, 1000, 2000}, vocab, std::nullopt);
    EXPECT_TRUE(std::isfinite(logits[size_t(vocab.endOfText)]));
}

TEST(PublishedArithmetic, whisperWindowsAreClampedBelowTheWholeFilesPeak) {
    // openai/whisper, whisper/transcribe.py: mel = log_mel_spectrogram(audio, n_mels,
    // padding=N_SAMPLES) once for the file, each window mel[:, seek : seek + segment_size];
    // whisper/audio.py: torch.maximum(log_spec, log_spec.max() - 8.0) over the whole. whisper.cpp's
    // log_mel_spectrogram likewise: 30 s of zeros after the audio, mmax over every frame, and
    // whisper_encode takes frames [offset, offset + 2 · n_ctx). A second of loud tone, then a quiet
    // one: the quiet window's floor is the loud second's peak − 8.
    std::vector<float> filters(size_t(80) * WhisperMel::bins, 0.0f);
    for (size_t b = 0; b < 80; ++b)
        filters[b * WhisperMel::bins + 2 + b] = 1.0f;
    std::vector<float> samples(32000);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = float((i < 16000 ? 0.5 : 0.0005) * std::sin(double(i) * 0.3) +
                           (i < 16000 ? 0.1 : 0.0001) * std::sin(double(i) * 1.7));
    const float peak = WhisperMel::peak(samples.data(), samples.size(), filters, 80);
    const std::vector<float> quiet =
        WhisperMel::window(samples.data(), samples.size(), 16000, 3000, filters, 80, peak);
    EXPECT_FLOAT_EQ(*std::min_element(quiet.begin(), quiet.end()), (peak - 8.0f + 4.0f) / 4.0f);
    const std::vector<float> alone = WhisperMel::compute(samples.data() + 16000, 16000, filters, 80, 3000);
    EXPECT_LT(*std::min_element(alone.begin(), alone.end()), (peak - 8.0f + 4.0f) / 4.0f - 0.25f);
}
