#pragma once

#include "SesviraKit/inference/parakeet/ParakeetConfig.h"

#include <cstddef>
#include <vector>

namespace SesviraKit {

struct ParakeetWeights;

// Seconds spent in each stage of encode(), added up over calls (the benchmarks' profile). Each
// stage includes its waits for the pool.
struct ParakeetStageTimes {
    double subsampling = 0; // the convolutions, the projection to the model width and the positions
    double feedForward = 0; // both blocks' products, activation and residual
    double projections = 0; // queries, keys, values, positions and the output projection
    double attention = 0;   // scores, position scores, softmax and values
    double convolution = 0; // pointwise products, gate, depthwise convolution and batch norm
    double norms = 0;       // every layer norm
};

// The FastConformer encoder: the 8× subsampling of three stride-2 convolutions, then per layer
// half a feed-forward block, self-attention with relative positions, the convolution module and
// the other half feed-forward block. Reads the weights only; the caller holds a Packing.
class ParakeetEncoder {
public:
    ParakeetEncoder(const ParakeetConfig& config, const ParakeetWeights& weights)
        : config_(config)
        , weights_(weights) {}

    // Encoder output [frames × width] of features [melFrames × bands].
    std::vector<float> encode(const std::vector<float>& features, size_t melFrames, size_t* frames,
                              ParakeetStageTimes* stages = nullptr) const;

private:
    const ParakeetConfig& config_;
    const ParakeetWeights& weights_;
};

} // namespace SesviraKit
