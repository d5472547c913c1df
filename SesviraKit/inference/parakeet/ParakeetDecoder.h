#pragma once

#include "SesviraKit/inference/parakeet/ParakeetConfig.h"

#include <cstddef>
#include <vector>

namespace SesviraKit {

struct ParakeetWeights;

// The prediction network's memory between calls: the LSTM states and the output for the last
// emitted token (or for the start), with the output's joint.pred projection, which every frame
// until the next token shares.
struct ParakeetDecoderState {
    std::vector<std::vector<float>> hidden, cell;
    std::vector<float> output, projected;
    bool started = false;
};

struct ParakeetToken {
    int id = 0;
    int frame = 0;
    int duration = 0;
    float confidence = 0;
};

// The token-and-duration transducer: an LSTM prediction network over the emitted tokens and a
// joint network that gives token and duration logits per encoder frame, decoded greedily. Reads
// the weights only.
class ParakeetDecoder {
public:
    ParakeetDecoder(const ParakeetConfig& config, const ParakeetWeights& weights)
        : config_(config)
        , weights_(weights) {}

    ParakeetDecoderState makeDecoderState() const;
    // Token and duration logits [vocabulary + 1 + durations] for one encoder frame (already projected
    // by joint.enc) and the state's prediction output.
    std::vector<float> joint(const float* projectedFrame, const ParakeetDecoderState& state) const;
    // joint.enc applied to every frame: [frames × joint width]. Holds the weights' packing for the call.
    std::vector<float> projectEncoder(const std::vector<float>& encoded, size_t frames) const;
    // Advances the prediction network by one token (a blank id starts it from zero input).
    void predict(ParakeetDecoderState& state, int token) const;
    // Greedy decoding of an encoder output; the state carries on across calls.
    std::vector<ParakeetToken> decode(const std::vector<float>& encoded, size_t frames,
                                      ParakeetDecoderState& state) const;

private:
    int blank() const { return config_.vocabularySize; }

    const ParakeetConfig& config_;
    const ParakeetWeights& weights_;
};

} // namespace SesviraKit
