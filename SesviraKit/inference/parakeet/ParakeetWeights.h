#pragma once

#include "SesviraKit/inference/neural/Memory.h"
#include "SesviraKit/inference/neural/ReducedProducts.h"
#include "SesviraKit/inference/neural/SafetensorsFile.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace SesviraKit {

namespace Parakeet {

// A tensor as float32, copied out of the mapping: the file's pages are given back whole, and a
// small tensor read from between the packed matrices would bring theirs back with it.
struct Param {
    const float* data = nullptr;
    std::vector<int64_t> shape;
    std::vector<float> own;
    explicit operator bool() const { return data != nullptr; }
};

} // namespace Parakeet

// The tensors of a loaded model (ParakeetModelFile), as the encoder's and the decoder's kernels
// read them.
struct ParakeetWeights {
    SafetensorsFile file;
    explicit ParakeetWeights(SafetensorsFile f)
        : file(std::move(f)) {}

    struct Linear {
        Parakeet::Param weight, bias;
        // The encoder's products of many frames read this instead of weight.
        Neural::EncoderWeights packed;
    };
    struct Layer {
        Parakeet::Param ff1Norm[2], ff2Norm[2], attNorm[2], convNorm[2], outNorm[2];
        Linear ff1a, ff1b, ff2a, ff2b, q, k, v, out, pos;
        Parakeet::Param biasU, biasV;
        Linear pw1, dw, pw2;
        Parakeet::Param bnWeight, bnBias, bnMean, bnVar;
    };
    Linear conv[5]; // 0, 2 (depthwise), 3 (pointwise), 5, 6
    Linear preOut;
    std::vector<Layer> layers;
    Parakeet::Param embed;
    // Decoding opens with the blank's stored row (transformers' ParakeetForTDT: the blank is the
    // decoder start token of an embedding without padding index), else with zeros (NeMo and
    // parakeet-mlx: no input at the start; their blank row is the padding index's zeros).
    bool blankRowOpens = false;
    std::vector<Linear> lstmX, lstmH;
    Linear jointEnc, jointPred, jointOut;
    // What the packed products and the attention run in, chosen at load for this processor.
    Neural::PrecisionPlan plan;

    // The `packed` of the linears whose products read it, made from the file while a Packing is
    // held (their weight itself not kept); then the file's pages go back whole.
    // Mutable: packing on use changes nothing a reader of the weights sees.
    mutable Neural::PackedWhileUsed packing{[this] { file.releasePages(); }};
};

namespace Parakeet {

// y [rows × out] = x [rows × in] · weightᵀ + bias, from the packed matrix where a Packing holds one.
// The packed product cuts short inputs (the windows between long pauses) into narrower tiles by
// itself, so every worker has some.
void applyLinear(const ParakeetWeights::Linear& l, const float* x, float* y, size_t rows);

// The activations of the encoder (its feed-forward blocks and convolution module) and of the
// prediction network's LSTM.
inline float silu(float x) {
    return x / (1.0f + std::exp(-x));
}
inline float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

} // namespace Parakeet

} // namespace SesviraKit
