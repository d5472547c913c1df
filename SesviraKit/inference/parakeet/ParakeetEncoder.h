#pragma once

#include "SesviraKit/inference/parakeet/ParakeetConfig.h"

#include <cstddef>
#include <vector>

namespace SesviraKit {

struct ParakeetWeights;

// The FastConformer encoder: the 8× subsampling of three stride-2 convolutions, then per layer
// half a feed-forward block, self-attention with relative positions, the convolution module and
// the other half feed-forward block. Reads the weights only; the caller holds a Packing.
class ParakeetEncoder {
public:
    ParakeetEncoder(const ParakeetConfig& config, const ParakeetWeights& weights)
        : config_(config)
        , weights_(weights) {}

    // Encoder output [frames × width] of features [melFrames × bands].
    std::vector<float> encode(const std::vector<float>& features, size_t melFrames, size_t* frames) const;

private:
    const ParakeetConfig& config_;
    const ParakeetWeights& weights_;
};

} // namespace SesviraKit
