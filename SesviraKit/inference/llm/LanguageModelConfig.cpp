/*
 * Turns a model folder's config.json and optional generation_config.json into a checked
 * LanguageModelConfig. read loads the two JSON objects and hands them to parse, which settles the
 * architecture from "model_type" first and then takes sizes, rotary embedding, experts,
 * quantisation and end tokens from them. Numbers pass through helpers that throw when a stated
 * value is out of range, so a bad file ends the read instead of yielding a half-filled
 * configuration. The order inside parse matters, because later checks use the architecture, layer
 * count and head counts set before them.
 */
#include "LanguageModelConfig.h"

#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/JsonCoding.h"
#include "SesviraKit/core/SesviraError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace SesviraKit {

namespace {

// 4 · 2^20 = 4194304 bytes. The message in readObject states this limit as text, so change both
// together.
constexpr int64_t maxConfigBytes = 4 << 20;

// The reason lands between a colon and a full stop, so pass a fragment without closing
// punctuation. Because this never returns, integer and number can dereference their optional right
// after calling it.
[[noreturn]] void badConfig(const QString& reason) {
    throw SesviraError::message(
        QStringLiteral("Die Modellkonfiguration „config.json“ ist ungültig: %1.").arg(reason));
}

// An optional file that is absent comes back as an empty object, which parse sees as one without
// keys. An optional file that exists but is too large, unreadable or malformed still throws.
QJsonObject readObject(const QString& path, bool required) {
    const QFileInfo info(path);
    FileSystem::ReadFailure failure{};
    const auto bytes = FileSystem::readRegular(path, maxConfigBytes, &failure);
    // Has to come before the general failure check below, or a folder without
    // generation_config.json could not be loaded.
    if (!bytes &&
        (failure == FileSystem::ReadFailure::missing || failure == FileSystem::ReadFailure::notRegular)) {
        if (required)
            throw SesviraError::message(QStringLiteral("Im Modellordner fehlt „%1“.").arg(info.fileName()));
        return {};
    }
    if (!bytes && failure == FileSystem::ReadFailure::tooLarge)
        throw SesviraError::message(
            QStringLiteral("Die Datei „%1“ ist größer als 4 MB.").arg(info.fileName()));
    if (!bytes)
        throw SesviraError::message(
            QStringLiteral("Die Datei „%1“ lässt sich nicht lesen.").arg(info.fileName()));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
    // object() on a document holding an array returns an empty object, so without the isObject
    // test a top-level array would pass as a file with no keys.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw SesviraError::message(
            QStringLiteral("Die Datei „%1“ ist kein gültiges JSON-Objekt.").arg(info.fileName()));
    return document.object();
}

// Absent and null are treated alike: the fallback if there is one, otherwise an error. The
// fallback is not held against low and high, so a caller can pass a value outside the range to
// mark "not stated".
int64_t integer(const QJsonObject& o, const char* key, int64_t low, int64_t high,
                std::optional<int64_t> fallback = {}) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) {
        if (fallback)
            return *fallback;
        badConfig(QStringLiteral("„%1“ fehlt").arg(QLatin1String(key)));
    }
    const auto d = Json::wholeWithin(v, low, high);
    if (!d)
        badConfig(
            QStringLiteral("„%1“ liegt nicht zwischen %2 und %3").arg(QLatin1String(key)).arg(low).arg(high));
    return *d;
}

double number(const QJsonObject& o, const char* key, double low, double high, double fallback) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return fallback;
    const auto d = Json::numberWithin(v, low, high);
    if (!d)
        badConfig(
            QStringLiteral("„%1“ liegt nicht zwischen %2 und %3").arg(QLatin1String(key)).arg(low).arg(high));
    return *d;
}

// Keys missing from the object are taken from base, so a module entry needs to name only what
// differs: with a base of 4 bits in groups of 64, {"bits": 8} gives 8 bits in groups of 64.
LinearQuantization quantization(const QJsonObject& o, const LinearQuantization& base) {
    LinearQuantization q = base;
    q.quantized = true;
    q.bits = int(integer(o, "bits", 1, 8, base.bits));
    q.groupSize = int(integer(o, "group_size", 1, 1024, base.groupSize));
    // The range above still admits widths such as 3 or 6. Testing the result also covers values
    // inherited from base, which integer returns unchecked.
    if (q.bits != 2 && q.bits != 4 && q.bits != 8)
        badConfig(QStringLiteral("%1 Bit je Gewicht werden nicht unterstützt").arg(q.bits));
    if (q.groupSize != 32 && q.groupSize != 64 && q.groupSize != 128)
        badConfig(QStringLiteral("Gruppen von %1 Gewichten werden nicht unterstützt").arg(q.groupSize));
    return q;
}

// Takes a single number or an array of them and merges into the set, so repeated ids do no harm.
// Absent, null and other non-numeric values add nothing.
void addEos(std::set<int32_t>& ids, const QJsonValue& v) {
    if (v.isArray()) {
        for (const QJsonValue& item : v.toArray())
            addEos(ids, item);
    } else if (v.isDouble()) {
        const double d = v.toDouble();
        // The bounds are tested before the cast because converting a double outside int32_t's
        // range is undefined behaviour. The vocabulary limit is applied at the end of parse.
        if (d >= 0 && d < double(1 << 24) && std::floor(d) == d)
            ids.insert(int32_t(d));
        else
            badConfig(QStringLiteral("„eos_token_id“ ist keine gültige Nummer"));
    }
}

// Every layer here attends to the whole context. A model with layers that see only a window of
// the latest tokens is refused rather than computed as full attention: "layer_types" names them
// (mlx-lm windows its "sliding_attention" layers for llama and ministral3), transformers' Ministral
// 3 windows every layer when "sliding_window" is set, and its Qwen3 those from "max_window_layers"
// on when "use_sliding_window" is on.
void refuseSlidingWindows(const LanguageModelConfig& c, const QJsonObject& text) {
    const auto refuse = [&] {
        throw SesviraError::message(
            QStringLiteral(
                "Modellarchitektur „%1“ mit gleitendem Aufmerksamkeitsfenster wird nicht unterstützt")
                .arg(c.modelType));
    };
    const QJsonValue types = text.value(QLatin1String("layer_types"));
    if (!types.isUndefined() && !types.isNull()) {
        const QJsonArray list = types.toArray();
        // toArray() yields an empty list for a value that is not an array. The length is compared
        // with c.layers, which must therefore be set before this function runs.
        if (!types.isArray() || list.size() != c.layers)
            badConfig(QStringLiteral("„layer_types“ nennt nicht jede Schicht"));
        for (const QJsonValue& type : list) {
            if (type == QLatin1String("sliding_attention"))
                refuse();
            // Unknown kinds are refused too, so that a new kind of layer is not silently computed
            // as full attention.
            if (type != QLatin1String("full_attention"))
                throw SesviraError::message(
                    QStringLiteral("Modellarchitektur „%1“ mit Schichtart „%2“ wird nicht "
                                   "unterstützt")
                        .arg(c.modelType, type.toString()));
        }
    }
    // Configurations may carry "sliding_window": null, which counts as no window here.
    const bool window = text.value(QLatin1String("sliding_window")).isDouble();
    if (window && c.architecture == LanguageModelConfig::Architecture::ministral3)
        refuse();
    if (window && text.value(QLatin1String("use_sliding_window")).toBool(false))
        refuse();
}

} // namespace

// The name must match the configuration's key exactly. A module's entry replaces the default as a
// whole, which works because parse has already filled its gaps from that default.
LinearQuantization LanguageModelConfig::quantizationOf(const std::string& module) const {
    const auto it = moduleQuantization.find(module);
    return it == moduleQuantization.end() ? defaultQuantization : it->second;
}

LanguageModelConfig LanguageModelConfig::read(const QString& folder) {
    const QDir dir(folder);
    return parse(readObject(dir.filePath(QStringLiteral("config.json")), true),
                 readObject(dir.filePath(QStringLiteral("generation_config.json")), false));
}

LanguageModelConfig LanguageModelConfig::parse(const QJsonObject& root, const QJsonObject& generation) {
    LanguageModelConfig c;
    c.modelType = root.value(QLatin1String("model_type")).toString();
    // The object that the sizes and rotary settings are read from. It stays the root except for
    // mistral3; quantisation is looked up in the root in either case.
    QJsonObject text = root;
    if (c.modelType == QLatin1String("qwen3")) {
        c.architecture = Architecture::qwen3;
        c.qkNorm = true;
    } else if (c.modelType == QLatin1String("llama")) {
        c.architecture = Architecture::llama;
    } else if (c.modelType == QLatin1String("qwen3_moe")) {
        c.architecture = Architecture::qwen3Moe;
        c.qkNorm = true;
    } else if (c.modelType == QLatin1String("mistral3")) {
        text = root.value(QLatin1String("text_config")).toObject();
        const QString textType = text.value(QLatin1String("model_type")).toString();
        if (textType != QLatin1String("ministral3"))
            throw SesviraError::message(
                QStringLiteral("Modellarchitektur „mistral3/%1“ wird nicht unterstützt").arg(textType));
        c.architecture = Architecture::ministral3;
        c.prefix = "language_model.";
    } else {
        throw SesviraError::message(
            QStringLiteral("Modellarchitektur „%1“ wird nicht unterstützt").arg(c.modelType));
    }

    c.hiddenSize = integer(text, "hidden_size", 1, 65536);
    c.layers = integer(text, "num_hidden_layers", 1, 512);
    c.heads = integer(text, "num_attention_heads", 1, 1024);
    c.kvHeads = integer(text, "num_key_value_heads", 1, 1024, c.heads);
    // Without the key, the width is split evenly: 4096 over 32 heads gives 128. A stated value may
    // differ from that quotient.
    c.headDim = integer(text, "head_dim", 2, 1024, c.hiddenSize / c.heads);
    c.vocabSize = integer(text, "vocab_size", 1, 1 << 22);
    // 0 lies outside the accepted range and so means that the file states no maximum.
    c.maxPositions = integer(text, "max_position_embeddings", 1, int64_t(1) << 30, 0);
    // A mixture-of-experts model needs this width only for its dense layers, so 1 stands in until
    // those are known and the check further down can decide.
    c.intermediateSize =
        integer(text, "intermediate_size", 1, 1 << 20,
                c.architecture == Architecture::qwen3Moe ? std::optional<int64_t>(1) : std::nullopt);
    c.rmsNormEps = number(text, "rms_norm_eps", 1e-12, 0.1, 1e-6);
    // The text model's own key, as mlx-lm reads it (for mistral3 only text_config's; a key at the
    // top of that file belongs to the whole model); without it the files decide (LanguageModel).
    c.tieWordEmbeddings = text.value(QLatin1String("tie_word_embeddings")).toBool(false);
    refuseSlidingWindows(c, text);
    // Rotary embedding turns components in pairs, so a head needs an even number of them.
    if (c.headDim % 2 != 0)
        badConfig(QStringLiteral("„head_dim“ ist ungerade"));
    // Query heads share key-value heads in equal groups: 32 and 8 give groups of 4, while 32 and
    // 12 are refused. More key-value heads than query heads fail here as well.
    if (c.heads % c.kvHeads != 0)
        badConfig(QStringLiteral("„num_attention_heads“ ist kein Vielfaches von „num_key_value_heads“"));

    // Rotary embedding: rope_theta at the top or inside rope_parameters / rope_scaling.
    QJsonObject rope = text.value(QLatin1String("rope_parameters")).toObject();
    // The two objects are not merged: "rope_scaling" counts only when "rope_parameters" is absent
    // or empty.
    if (rope.isEmpty())
        rope = text.value(QLatin1String("rope_scaling")).toObject();
    // The top-level key wins over the nested one, and 10000 applies when neither is there. The
    // nested value is evaluated first, so it must be in range even when it is not used.
    c.ropeTheta = number(text, "rope_theta", 1, 1e12, number(rope, "rope_theta", 1, 1e12, 10000));
    const QString ropeType =
        rope.value(QLatin1String("rope_type")).toString(rope.value(QLatin1String("type")).toString());
    if (ropeType == QLatin1String("yarn")) {
        c.yarn = true;
        c.yarnFactor = number(rope, "factor", 1, 1024, 1);
        // No fallback: a yarn configuration without this length is rejected.
        c.originalMaxPositions = integer(rope, "original_max_position_embeddings", 1, int64_t(1) << 30);
        c.yarnBetaFast = number(rope, "beta_fast", 0, 1e4, 32);
        c.yarnBetaSlow = number(rope, "beta_slow", 0, 1e4, 1);
        c.yarnMscale = number(rope, "mscale", 0, 1e3, 1);
        c.yarnMscaleAllDim = number(rope, "mscale_all_dim", 0, 1e3, 0);
    } else if (!ropeType.isEmpty() && ropeType != QLatin1String("default")) {
        throw SesviraError::message(
            QStringLiteral("Modellarchitektur „%1“ mit RoPE-Art „%2“ wird nicht unterstützt")
                .arg(c.modelType, ropeType));
    }
    // The rope object comes first, so a nonzero value there takes precedence over one beside it in
    // the text model's object.
    for (const QJsonObject* source : {&rope, &text})
        if (source->contains(QLatin1String("llama_4_scaling_beta")) && !c.llama4ScalingBeta)
            c.llama4ScalingBeta = number(*source, "llama_4_scaling_beta", 0, 100, 0);
    // With yarn the length has already been read and is at least 1; this covers the scaling
    // without yarn.
    if (c.llama4ScalingBeta && c.originalMaxPositions <= 0)
        c.originalMaxPositions = integer(rope, "original_max_position_embeddings", 1, int64_t(1) << 30);

    if (c.architecture == Architecture::qwen3Moe) {
        c.experts = integer(text, "num_experts", 1, 1024);
        c.expertsPerToken = integer(text, "num_experts_per_tok", 1, c.experts);
        c.moeIntermediateSize = integer(text, "moe_intermediate_size", 1, 1 << 20);
        c.normTopKProb = text.value(QLatin1String("norm_topk_prob")).toBool(false);
        const int64_t step = integer(text, "decoder_sparse_step", 1, c.layers, 1);
        // With a step of 2 and 4 layers, layers 0 and 2 become dense and 1 and 3 keep their
        // experts. The default step of 1 makes none dense.
        for (int64_t layer = 0; layer < c.layers; ++layer)
            if ((layer + 1) % step != 0)
                c.denseLayers.insert(layer);
        for (const QJsonValue& v : text.value(QLatin1String("mlp_only_layers")).toArray()) {
            const std::optional<int64_t> layer = Json::wholeWithin(v, 0, c.layers - 1);
            if (!layer)
                badConfig(QStringLiteral("„mlp_only_layers“ nennt eine Schicht, die es nicht gibt"));
            c.denseLayers.insert(*layer);
        }
        if (!c.denseLayers.empty() && c.intermediateSize <= 1)
            badConfig(QStringLiteral("„intermediate_size“ fehlt"));
    }

    QJsonObject quant = root.value(QLatin1String("quantization")).toObject();
    if (quant.isEmpty())
        quant = root.value(QLatin1String("quantization_config")).toObject();
    if (!quant.isEmpty()) {
        const QString mode = quant.value(QLatin1String("mode")).toString(QStringLiteral("affine"));
        if (mode != QLatin1String("affine"))
            throw SesviraError::message(
                QStringLiteral("Modellarchitektur „%1“ mit Quantisierung „%2“ wird nicht unterstützt")
                    .arg(c.modelType, mode));
        // Must precede the loop, since module entries inherit from it.
        c.defaultQuantization = quantization(quant, LinearQuantization{});
        // General settings and module entries share one object. An object value describes a
        // module, and false keeps a module from inheriting the default; numbers, strings and true
        // are passed over.
        for (auto it = quant.begin(); it != quant.end(); ++it) {
            if (it.value().isObject())
                c.moduleQuantization[it.key().toStdString()] =
                    quantization(it.value().toObject(), c.defaultQuantization);
            else if (it.value().isBool() && !it.value().toBool())
                c.moduleQuantization[it.key().toStdString()] = LinearQuantization{};
        }
    }

    // The sources add up rather than override one another. Outside mistral3 the first two are the
    // same object, and the set absorbs the repeat.
    addEos(c.eosTokenIds, text.value(QLatin1String("eos_token_id")));
    addEos(c.eosTokenIds, root.value(QLatin1String("eos_token_id")));
    addEos(c.eosTokenIds, generation.value(QLatin1String("eos_token_id")));
    for (int32_t id : c.eosTokenIds)
        if (id >= c.vocabSize)
            badConfig(QStringLiteral("„eos_token_id“ %1 liegt außerhalb des Vokabulars").arg(id));
    return c;
}

} // namespace SesviraKit
