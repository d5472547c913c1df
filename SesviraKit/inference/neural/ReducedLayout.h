#pragma once

// The reduced products' layouts and what their parts share: the conversions of weights and
// activations (ReducedConversions.cpp), the tile kernels (ReducedKernels.cpp) and the driver
// (ReducedProducts.cpp).
#include "SesviraKit/inference/neural/ProductTiles.h"
#include "SesviraKit/inference/neural/ReducedProducts.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace SesviraKit::Neural {

namespace Reduced {

// The packed layouts. Weights: panels of 32 rows, per step (four bytes of each row: two bfloat16 or
// four int8 values) the 32 rows side by side, 128 bytes. Activations: panels of 12 rows, per step
// the 12 rows side by side, 48 bytes. A 512-bit tile is 12 rows × 32 columns (24 sums in
// registers), a 256-bit one 6 rows × 16 columns (12 sums).
constexpr size_t panelColumns = 32, panelRows = 12, stepBytes = 4;
constexpr size_t weightStep = panelColumns * stepBytes, rowStep = panelRows * stepBytes;
constexpr size_t narrowRows = 6, narrowColumns = 16;
// The AVX2 pairs kernel: 4 rows × 16 columns, its 8 sums, the weights and their magnitudes in registers.
constexpr size_t pairsRows = 4;
// Steps per pass over the depth: 1 KB of each row, as the float32 product's 256 floats.
constexpr size_t chunkSteps = 256;
// A task's tile of c (the float32 products' tiling): its rows' converted block (192 × 1 KB) stays
// in the core's cache while the column panels pass.
constexpr size_t blockRows = gemmRowBlock;
static_assert(blockRows % panelRows == 0 && panelRows % narrowRows == 0 && panelRows % pairsRows == 0);
static_assert(PackedWeights::panelWidth == panelColumns && gemmColumns == panelColumns);

inline size_t valuesPerStep(Precision p) {
    return p == Precision::BFloat16 ? 2 : 4;
}
enum class Kernel { plain, bf16Wide, int8Wide, int8Narrow, int8Pairs };

// The widest kernel of the precision the processor (as processor() leaves it) runs.
Kernel kernelFor(Precision p);

// The levels of an activation row's int8 form: 0…255 as unsigned bytes, but for vpmaddubsw 0…254
// stored less 127 as signed bytes, which the kernel multiplies by the weights' magnitudes with
// their signs moved over (vpsignb), so that each pair of products (up to 2 · 127 · 127) fits 16 bits.
inline float activationLevels(Kernel kernel) {
    return kernel == Kernel::int8Pairs ? 254.0f : 255.0f;
}
// Round to nearest even, as the processor's conversion; NaN stays NaN.
inline uint16_t toBFloat16(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    if ((bits & 0x7fffffffu) > 0x7f800000u)
        return uint16_t((bits >> 16) | 0x40);
    bits += 0x7fffu + ((bits >> 16) & 1u);
    return uint16_t(bits >> 16);
}
// The rows of a in the kernels' form, converted once per product. int8: each row's values q in
// 0…255 stand for scale · (q − zero), its range from its smallest to its largest value (zero
// included); shift = scale · zero.
struct Prepared {
    const uint8_t* data = nullptr;
    size_t steps = 0;
    const float* scale = nullptr;
    const float* shift = nullptr;
};

struct PreparedBuffers {
    UninitialisedVector<uint8_t> data;
    std::vector<float> scale, shift;
};

// Converts a's m rows (lda apart) for the kernel; the rows past m (to a whole panel) are zeros.
Prepared prepare(const float* a, size_t lda, size_t m, size_t k, Precision p, Kernel kernel,
                 PreparedBuffers& buffers);

// The int8 tile's factors: per row of a its scale and (on the first pass over the depth) its
// shift; per column of c the weight row's scale and scaled sum.
struct Int8Terms {
    const float* rowScale;
    const float* rowShift; // null after the first pass
    const float* columnScale;
    const float* columnSum;
};

// One tile of the kernel's full size: c (+)= a's tile rows · the panel's tile columns over one pass.
void tile(Kernel kernel, Precision p, const uint8_t* pa, const uint8_t* pb, size_t steps, float* c,
          size_t ldc, bool load, const Int8Terms* terms);

} // namespace Reduced

// What the kernels and the driver read of the weights.
struct ReducedAccess {
    static const uint8_t* values(const ReducedWeights& w) { return w.values_.data(); }
    static size_t steps(const ReducedWeights& w) { return w.steps_; }
    static const float* scales(const ReducedWeights& w) { return w.scales_.data(); }
    static const float* sums(const ReducedWeights& w) { return w.sums_.data(); }
};

} // namespace SesviraKit::Neural
