#pragma once

#include <cstddef>

// Norms, activations and the softmax, row by row or value by value.
namespace SesviraKit::Neural {

// Row-wise layer normalisation (epsilon 1e-5) with gain and shift, from x into out (may alias).
void layerNorm(const float* x, float* out, size_t rows, size_t cols, const float* gain, const float* shift);
// Exact GELU (error-function form), in place.
void gelu(float* x, size_t count);
// Row-wise softmax in place; entries of column > limit(row) count as masked when causalOffset is
// given (column j of row i is kept only while j <= i + causalOffset).
void softmaxRows(float* x, size_t rows, size_t cols, size_t ld = 0, long causalOffset = -1);
// x[i] += y[i].
void add(float* x, const float* y, size_t count);
// x[i] = x[i] · σ(x[i]) · up[i], the gate of a SwiGLU block, in place. Vectorised on a processor
// with AVX-512 it takes sixteen values at a time and an exponential of its own; otherwise the
// library's exponential (a language model's reference path).
void swiGlu(float* x, const float* up, size_t count, bool vectorised);
// x[i] = x[i] · σ(x[i]) in place, and out[i] = a[i] · σ(b[i]) (a gated linear unit), on the calling
// thread: swiGlu's vectorised form where the processor has AVX-512, eight lanes on AVX2, else the
// library's exponential. The reduced encoder paths' activations (in a product's tiles or a pass of their
// own).
void silu(float* x, size_t count);
void gate(const float* a, const float* b, float* out, size_t count);

} // namespace SesviraKit::Neural
