#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace SesviraKit {

// A linear layer y = x·Wᵀ whose weights stay where the model file maps them: MLX group
// quantisation (`weight` packs 32/bits values per uint32, the first in the lowest bits; `scales`
// and `biases` hold one 16-bit float per group, w = scale·q + bias), or plain float weights.
struct QuantizedLinear {
    int64_t out = 0, in = 0;
    int bits = 4, groupSize = 64;
    const uint32_t* weight = nullptr;
    const uint16_t* scales = nullptr;
    const uint16_t* biases = nullptr;
    bool bfloat16 = true;     // scales and biases as bfloat16, else IEEE half
    std::vector<float> dense; // [out × in] when not quantised
    // Interleaved (see interleave()): per block of 16 rows and group, word c of the 16 rows side by
    // side ([blocks × groups × 8 × 16] words), and the scales and biases as [blocks × groups × 16].
    bool interleaved = false;
    std::shared_ptr<const void> storage; // owns the interleaved copy

    bool quantized() const { return weight != nullptr; }
    // Rows [first, first + count) of a stacked expert tensor.
    QuantizedLinear rows(int64_t first, int64_t count) const;

    void dequantizeRow(int64_t row, float* out) const;

    // Rewrites a 4-bit layer of groups of 64 into the interleaved layout the kernels stream (one
    // sequential read per block of 16 rows instead of 16 short ones), in memory of its own. Only
    // where a byte dot-product kernel runs and rows come in blocks of 16 (viewRows: the rows of
    // each expert view taken later). With mappedFile the original's pages are given back (read
    // again, they would come from the file), so the memory in use stays the same. Returns whether
    // it did; results stay those of the original layout, bit for bit.
    bool interleave(int64_t viewRows, bool mappedFile);

    // y[tokens × out] = x[tokens × in] · Wᵀ. The fast path quantises x to int8 per group and uses
    // byte dot products (AVX-512 VNNI, else AVX2), Σ w·x = s·Σ q·x + b·Σ x; the reference path
    // computes in float32. Runs on the shared pool.
    void apply(const float* x, size_t tokens, float* y, bool fast) const;
    // Several layers over the same input (queries, keys and values; gate and up): the input is
    // quantised once and all rows go to the pool as one job.
    struct Job {
        const QuantizedLinear* layer;
        const float* x;
        size_t tokens;
        float* y;
    };
    // Several products in one job for the pool (the experts of a mixture-of-experts layer).
    static void applyAll(const std::vector<Job>& jobs, bool fast);
    static void applyTogether(const std::vector<std::pair<const QuantizedLinear*, float*>>& layers,
                              const float* x, size_t tokens, bool fast);
};

// Which integer dot-product kernel the fast path uses on this processor (Neural::processor(), so
// also under a kernel limit).
const char* quantizedKernelName();

} // namespace SesviraKit
