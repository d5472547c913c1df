/*
 * Applies one linear layer to a batch of rows, preferring the packed matrix while it is filled; an
 * absent bias is passed on as null.
 */
#include "SesviraKit/inference/parakeet/ParakeetWeights.h"

#include "SesviraKit/inference/neural/Kernels.h"
#include "SesviraKit/inference/neural/ReducedProducts.h"

namespace SesviraKit::Parakeet {

void applyLinear(const ParakeetWeights::Linear& l, const float* x, float* y, size_t rows) {
    const float* bias = l.bias ? l.bias.data : nullptr;
    if (!l.packed.empty())
        return Neural::matmulEncoder(x, l.packed, y, rows, bias);
    // The weight lies as [out, in], so its first dimension is y's width.
    Neural::matmulTransposed(x, l.weight.data, y, rows, size_t(l.weight.shape[0]),
                             size_t(l.weight.shape.back()), bias);
}

} // namespace SesviraKit::Parakeet
