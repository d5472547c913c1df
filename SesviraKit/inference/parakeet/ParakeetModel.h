#pragma once

#include "SesviraKit/inference/neural/Memory.h"
#include "SesviraKit/inference/neural/ReducedProducts.h"
#include "SesviraKit/inference/parakeet/ParakeetConfig.h"
#include "SesviraKit/inference/parakeet/ParakeetDecoder.h"

#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace SesviraKit {

struct ParakeetWeights;
struct ParakeetStageTimes;

// A FastConformer encoder with a token-and-duration transducer decoder, read from a model folder
// in either published layout (see ParakeetModelFile). Every shape and setting is checked against
// the other before anything is allocated; damage gives a German SesviraError. Read-only once
// loaded (but for the packed matrices, see Packing), so several threads may use one model at once,
// each with its own DecoderState.
class ParakeetModel {
public:
    using Config = ParakeetConfig;
    using DecoderState = ParakeetDecoderState;
    using Token = ParakeetToken;

    static constexpr int maxLayers = ParakeetConfig::maxLayers;
    static constexpr int maxWidth = ParakeetConfig::maxWidth;
    static constexpr int maxVocabulary = ParakeetConfig::maxVocabulary;

    static ParakeetModel load(const QString& folder);
    // Reads and checks the settings and every tensor's name, type and shape without reading the
    // weights (so a published layout can be checked on headers alone).
    static Config inspect(const QString& folder);

    const Config& config() const { return config_; }
    const QStringList& vocabulary() const { return vocabulary_; }
    int blank() const { return config_.vocabularySize; }
    // Seconds per encoder frame.
    double frameSeconds() const { return double(config_.hop * config_.subsampling) / config_.sampleRate; }
    const std::vector<float>& melFilters() const { return melFilters_; } // [bands × (fft/2 + 1)]

    // Log-mel features [frames × bands] of 16 kHz samples, normalised per band.
    std::vector<float> mel(const float* samples, size_t count) const;
    // Encoder output [frames × width] of features [melFrames × bands]; stages, when given, gets each
    // stage's seconds added.
    std::vector<float> encode(const std::vector<float>& features, size_t melFrames, size_t* frames,
                              ParakeetStageTimes* stages = nullptr) const;

    DecoderState makeDecoderState() const;
    // Token and duration logits [vocabulary + 1 + durations] for one encoder frame (already projected
    // by joint.enc) and the state's prediction output.
    std::vector<float> joint(const float* projectedFrame, const DecoderState& state) const;
    // joint.enc applied to every frame: [frames × joint width].
    std::vector<float> projectEncoder(const std::vector<float>& encoded, size_t frames) const;
    // Advances the prediction network by one token (a blank id starts it from zero input).
    void predict(DecoderState& state, int token) const;
    // Greedy decoding of an encoder output; the state carries on across calls.
    std::vector<Token> decode(const std::vector<float>& encoded, size_t frames, DecoderState& state) const;

    // The encoder's products read their matrices packed for the kernel, a copy as large as the
    // matrices. It exists only while a Packing is held: the first of several at once packs, the
    // last frees, so a model kept between transcriptions holds none. encode() holds one for its
    // call; a transcription of many windows holds one around them all.
    class Packing {
    public:
        explicit Packing(const ParakeetModel& model);

    private:
        Neural::PackedWhileUsed::Use use_;
    };
    // Bytes of packed matrices held now.
    size_t packedBytes() const;
    // What the encoder's products and attention run in, chosen at load for this processor;
    // chosenEncoderPlan() is what a load now chooses.
    Neural::Precision encoderPrecision() const;
    static Neural::PrecisionPlan chosenEncoderPlan();

    ParakeetModel(ParakeetModel&&) noexcept;
    ParakeetModel& operator=(ParakeetModel&&) noexcept;
    ~ParakeetModel();

private:
    ParakeetModel();
    static ParakeetModel open(const QString& folder, bool mapWeights);
    ParakeetDecoder decoder() const;

    Config config_;
    QStringList vocabulary_;
    std::vector<float> melFilters_;
    std::vector<float> window_;
    std::unique_ptr<ParakeetWeights> weights_;
};

} // namespace SesviraKit
