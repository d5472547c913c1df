#pragma once

#include <cstddef>
#include <cstdint>

// Products against weights held as IEEE half or as bytes with their rows' scales, and the choice of
// instructions that the kernels of halves (and those that follow them) make.
namespace SesviraKit::Neural {

// c[m×n] = a[m×k] · w[n×k]ᵀ (+ bias[n]) with the weights held as IEEE half, as model files store
// them. A few rows (decoder steps, a batch of windows) read each weight once for all of them;
// each row's sum is formed in the same order whatever the number of rows. More rows widen the
// weights panel by panel into a float buffer just before use.
void matmulHalfTransposed(const float* a, const uint16_t* w, float* c, size_t m, size_t n, size_t k,
                          const float* bias = nullptr, size_t lda = 0, size_t ldc = 0,
                          bool accumulate = false);
// Several products of the same rows a[m × k] (a layer's queries, keys and values), each c[m × n]
// = a · wᵀ (+ bias) packed: for a few rows all their weight rows go to the pool as one job; the
// results are those of matmulHalfTransposed.
struct HalfProduct {
    const uint16_t* w;
    float* c;
    size_t n;
    const float* bias = nullptr;
};
void matmulHalfTransposedTogether(const float* a, size_t m, size_t k, const HalfProduct* products,
                                  size_t count);
// Weights as signed bytes, each row's values times its scale: a decoder step, which reads every
// weight once, reads half the bytes of halves. The kernels widen the bytes to floats, so the
// activations stay float32; otherwise as the products of halves above (a few rows each get the
// sum they get alone, more widen the weights panel by panel).
struct ByteRows {
    const int8_t* q = nullptr;    // [n × k]
    const float* scale = nullptr; // [n]
};
// w[n × k] as bytes: each row's largest magnitude to ±127. A row that holds a value that is not
// finite gets the scale NaN, so that its products are NaN and the other rows keep theirs.
void quantizeRows(const float* w, size_t n, size_t k, int8_t* q, float* scale);
void quantizeRows(const uint16_t* w, size_t n, size_t k, int8_t* q, float* scale); // halves
void matmulBytesTransposed(const float* a, ByteRows w, float* c, size_t m, size_t n, size_t k,
                           const float* bias = nullptr, size_t lda = 0, size_t ldc = 0,
                           bool accumulate = false);
struct ByteProduct {
    ByteRows w;
    float* c;
    size_t n;
    const float* bias = nullptr;
};
void matmulBytesTransposedTogether(const float* a, size_t m, size_t k, const ByteProduct* products,
                                   size_t count);

// The half kernels pick the widest instructions processor() leaves (AVX-512F, else AVX2 with
// FMA, each with F16C, else plain C++). Tests narrow the choice among them (the half kernels
// alone) to check every path the machine has.
enum class HalfKernelPath { Plain, Avx2, Avx512 };
void setHalfKernelPath(HalfKernelPath widest);
HalfKernelPath activeHalfKernelPath();

} // namespace SesviraKit::Neural
