#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace SesviraKit {

// How one linear module is stored: MLX group quantisation (w = scale·q + bias per group of
// inputs) or plain floats.
struct LinearQuantization {
    bool quantized = false;
    int bits = 4;
    int groupSize = 64;
};

// The parts of a model folder's config.json (and generation_config.json) the runtime uses, checked
// against sane limits. Architectures by "model_type": "qwen3", "llama", "mistral3" with a
// "ministral3" text_config, and "qwen3_moe".
struct LanguageModelConfig {
    enum class Architecture { qwen3, llama, ministral3, qwen3Moe };
    Architecture architecture = Architecture::qwen3;
    QString modelType;
    std::string prefix; // tensor names start with this ("language_model." for mistral3)

    int64_t hiddenSize = 0;
    int64_t layers = 0;
    int64_t intermediateSize = 0;
    int64_t heads = 0;
    int64_t kvHeads = 0;
    int64_t headDim = 0;
    int64_t vocabSize = 0;
    int64_t maxPositions = 0; // "max_position_embeddings", 0 when not stated
    double rmsNormEps = 1e-6;
    double ropeTheta = 10000;
    bool tieWordEmbeddings = false; // stated so; a folder without "lm_head" is tied all the same
    bool qkNorm = false;

    // YaRN scaling of the rotary embedding.
    bool yarn = false;
    double yarnFactor = 1, yarnBetaFast = 32, yarnBetaSlow = 1, yarnMscale = 1, yarnMscaleAllDim = 0;
    int64_t originalMaxPositions = 0;
    // Queries scaled by 1 + β·ln(1 + ⌊pos / originalMaxPositions⌋) when set.
    std::optional<double> llama4ScalingBeta;

    // Mixture of experts.
    int64_t experts = 0;
    int64_t expertsPerToken = 0;
    int64_t moeIntermediateSize = 0;
    bool normTopKProb = false;
    std::set<int64_t> denseLayers; // layers with a plain MLP in a mixture-of-experts model

    std::set<int32_t> eosTokenIds;

    LinearQuantization defaultQuantization;
    std::map<std::string, LinearQuantization> moduleQuantization; // by module path (no ".weight")
    LinearQuantization quantizationOf(const std::string& module) const;
    bool isMoeLayer(int64_t layer) const { return experts > 0 && !denseLayers.count(layer); }

    // Reads config.json and, when present, generation_config.json of `folder`. Throws a German
    // SesviraError on damage, "Modellarchitektur „…“ wird nicht unterstützt" on an unknown type.
    static LanguageModelConfig read(const QString& folder);
    static LanguageModelConfig parse(const QJsonObject& config, const QJsonObject& generationConfig);
};

} // namespace SesviraKit
