#pragma once

#include "SesviraKit/inference/neural/ReducedProducts.h"

#include <cstddef>
#include <vector>

// Convolutions over time-major signals and channel-innermost maps.
namespace SesviraKit::Neural {

// One-dimensional convolution over a time-major signal with kernel 3 and padding 1.
// input [inFrames × inChannels], weight [outChannels × 3 × inChannels] (tap-major), bias [outChannels],
// output [outFrames × outChannels] with outFrames = (inFrames + 2 - 3) / stride + 1.
void conv1dK3(const float* input, size_t inFrames, size_t inChannels, const float* weight, const float* bias,
              size_t outChannels, size_t stride, float* output);

// Two-dimensional convolution over a [height × width × channels] map (channels innermost), with a
// square odd kernel, padding kernel / 2 and one stride for both axes. weight [outChannels × kernel ×
// kernel × inChannels], bias [outChannels]; output [outHeight × outWidth × outChannels] with
// outHeight = (height + 2·(kernel / 2) − kernel) / stride + 1 (the same for the width). A residual of
// the output's shape is added before the optional ReLU. Tiles of output positions are unfolded and
// multiplied on the shared pool.
void conv2d(const float* input, size_t height, size_t width, size_t inChannels, const float* weight,
            const float* bias, size_t outChannels, size_t kernel, size_t stride, float* output,
            const float* residual = nullptr, bool relu = false);
inline size_t conv2dOutput(size_t size, size_t kernel, size_t stride) {
    return (size + 2 * (kernel / 2) - kernel) / stride + 1;
}

// conv2d with its products in a reduced precision: weight is the [outChannels × kernel × kernel ×
// inChannels] matrix as reduced weights (ReducedWeights::fromFloats of outChannels rows of
// kernel² · inChannels), against tiles of unfolded positions quantised as activations.
void conv2dReduced(const float* input, size_t height, size_t width, size_t inChannels,
                   const ReducedWeights& weight, const float* bias, size_t outChannels, size_t kernel,
                   size_t stride, float* output, const float* residual = nullptr, bool relu = false);

// A 3×3 convolution of stride one and padding one by Winograd's F(2×2, 3×3): each 2×2 block of
// outputs takes 16 products of transformed tiles instead of 36, so 2.25 times fewer
// multiplications; otherwise as conv2d. The weights ([outChannels × 3 × 3 × inChannels]) are
// transformed once by winogradWeights into 16 matrices of outChannels × inChannels, in the layout
// conv2dWinograd's product streams on this processor.
std::vector<float> winogradWeights(const float* weight, size_t outChannels, size_t inChannels);
void conv2dWinograd(const float* input, size_t height, size_t width, size_t inChannels,
                    const float* transformed, const float* bias, size_t outChannels, float* output,
                    const float* residual = nullptr, bool relu = false);
// The same with the 16 products in a reduced precision: winogradReducedWeights gives the 16
// transformed matrices [outChannels × inChannels] as reduced weights, in that order.
std::vector<ReducedWeights> winogradReducedWeights(const float* weight, size_t outChannels, size_t inChannels,
                                                   Precision precision);
void conv2dWinogradReduced(const float* input, size_t height, size_t width, size_t inChannels,
                           const ReducedWeights* transformed, const float* bias, size_t outChannels,
                           float* output, const float* residual = nullptr, bool relu = false);
} // namespace SesviraKit::Neural
