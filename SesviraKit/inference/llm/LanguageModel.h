#pragma once

#include "LanguageModelConfig.h"
#include "QuantizedLinear.h"
#include "SesviraKit/inference/neural/ReducedProducts.h"
#include "SesviraKit/inference/neural/SafetensorsFile.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace SesviraKit {

// The weights of a decoder-only language model read from a model folder: config.json, optional
// generation_config.json and model.safetensors or shards named by model.safetensors.index.json.
// Every file is outside input: the configuration, the shard names and every tensor's type and
// shape are checked before the data is mapped; the quantised weights then stay packed in the
// mapping. Immutable after loading; sessions share it.
class LanguageModel {
public:
    struct Options {
        bool reference = false; // float32 products instead of the int8 fast path
    };

    static std::shared_ptr<const LanguageModel> load(const QString& folder, Options options);
    static std::shared_ptr<const LanguageModel> load(const QString& folder) {
        return load(folder, Options{});
    }

    const LanguageModelConfig& config() const { return config_; }
    const Options& options() const { return options_; }
    // The precision of attention over a prompt's blocks, chosen at load as the encoders' plan
    // chooses theirs: bfloat16 where the processor has its kernel, int16 where its widest float
    // kernels are 256 bits, float32 under SESVIRA_PRECISION=float32 or where the precision it names
    // cannot run (whichever the products' path). chosenAttentionPrecision() is what a load now
    // chooses.
    Neural::Precision attentionPrecision() const { return attention_; }
    static Neural::Precision chosenAttentionPrecision();

    struct Layer {
        std::vector<float> inputNorm, postAttentionNorm, queryNorm, keyNorm;
        QuantizedLinear query, key, value, output;
        QuantizedLinear gate, up, down;                   // dense MLP
        QuantizedLinear router;                           // [experts × hidden]
        QuantizedLinear expertGate, expertUp, expertDown; // stacked: [experts·out × in]
        bool moe = false;
    };

    // Internal to the runtime.
    const std::vector<Layer>& layers() const { return layers_; }
    const QuantizedLinear& embedding() const { return embedding_; }
    const QuantizedLinear& head() const { return tied_ ? embedding_ : head_; }
    const std::vector<float>& finalNorm() const { return finalNorm_; }
    const std::vector<float>& inverseFrequencies() const { return inverseFrequencies_; }
    float ropeFactor() const { return ropeFactor_; }

private:
    LanguageModelConfig config_;
    Options options_;
    std::vector<SafetensorsFile> files_;
    std::vector<Layer> layers_;
    QuantizedLinear embedding_, head_;
    bool tied_ = false;
    std::vector<float> finalNorm_;
    std::vector<float> inverseFrequencies_;
    float ropeFactor_ = 1;
    Neural::Precision attention_ = Neural::Precision::Float32;
};

// One conversation's state on a model: the key-value cache and the position. Not shared between
// threads. The cache holds 16-bit keys and values per layer as [kvHeads × capacity × headDim], so
// that one head's positions lie one after another as attention reads them. Room reserved up front
// (a request's prompt plus its token limit) is taken once; a session fed past it grows.
class LanguageModelSession {
public:
    explicit LanguageModelSession(std::shared_ptr<const LanguageModel> model);

    // Room for `positions` in all (bounded by the model's stated maximum). Pages are only touched
    // as positions are written.
    void reserve(int64_t positions);
    int64_t capacity() const { return capacity_; }

    // Runs the tokens through the model after what the cache holds and appends them to it.
    // Returns the logits of the last token, or of every token ([tokens × vocabulary]) when asked.
    // Throws CancellationError between layers once `cancel` is set.
    std::vector<float> forward(const std::vector<int32_t>& tokens, bool everyPosition,
                               const std::atomic<bool>* cancel = nullptr);
    int64_t position() const { return position_; }
    const LanguageModel& model() const { return *model_; }

private:
    void resize(int64_t positions);

    struct LayerCache {
        std::unique_ptr<uint16_t[]> keys, values;
    };
    std::shared_ptr<const LanguageModel> model_;
    int64_t position_ = 0;
    int64_t capacity_ = 0;
    std::vector<LayerCache> cache_;
};

} // namespace SesviraKit
