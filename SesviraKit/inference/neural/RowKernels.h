#pragma once

// The row-level pieces that the kernel units share among themselves; the runtimes include the
// headers of the kinds instead.
#include "SesviraKit/inference/neural/Conversions.h"
#include "SesviraKit/inference/neural/HalfProducts.h"
#include "SesviraKit/inference/neural/SimdMath.h"

#include <cstddef>
#include <cstdint>

namespace SesviraKit::Neural {

// x · y in eight interleaved sums, added in a fixed tree, then the tail (Products.cpp).
float dotPlain(const float* x, const float* y, size_t n);

#if defined(__x86_64__)
// Eight weights at a time as floats, from float32, IEEE half or signed bytes.
struct FloatWeights {
    using Type = float;
    __attribute__((target("avx"))) static __m256 load(const float* w) { return _mm256_loadu_ps(w); }
    static float at(const float* w) { return *w; }
};
struct HalfWeights {
    using Type = uint16_t;
    __attribute__((target("avx,f16c"))) static __m256 load(const uint16_t* w) {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
    }
    static float at(const uint16_t* w) { return halfToFloat(*w); }
};
struct ByteWeights {
    using Type = int8_t;
    __attribute__((target("avx2"))) static __m256 load(const int8_t* w) {
        return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w))));
    }
    static float at(const int8_t* w) { return float(*w); }
};

// R rows of x against one weight row w: the weights are loaded (and widened) once for all rows.
// Each row's sum is formed in the same order whatever R is, so batched and single decoder steps
// agree exactly, and half weights give the float32 kernel's sums bit for bit.
template <int R, typename Weights>
__attribute__((target("avx2,fma,f16c"))) void
dotRowsAvx2(const float* const* x, const typename Weights::Type* w, size_t n, float* out) {
    // Unrolled over the rows, so that GCC keeps the sums in registers: a loop over R leaves them on
    // the stack, and every multiply-add then waits for the one before.
    __m256 a0[R], a1[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
        a0[r] = a1[r] = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 w0 = Weights::load(w + i), w1 = Weights::load(w + i + 8);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            a0[r] = _mm256_fmadd_ps(_mm256_loadu_ps(x[r] + i), w0, a0[r]);
            a1[r] = _mm256_fmadd_ps(_mm256_loadu_ps(x[r] + i + 8), w1, a1[r]);
        }
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 w0 = Weights::load(w + i);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r)
            a0[r] = _mm256_fmadd_ps(_mm256_loadu_ps(x[r] + i), w0, a0[r]);
    }
    float tail[8];
    const size_t left = n - i;
    for (size_t t = 0; t < left; ++t)
        tail[t] = Weights::at(w + i + t);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
        float sum = horizontalSum(_mm256_add_ps(a0[r], a1[r]));
        for (size_t t = 0; t < left; ++t)
            sum += x[r][i + t] * tail[t];
        out[r] = sum;
    }
}

#endif

// Calls kernel.operator()<C>() with C = count as a constant for counts 1 … Max − 1, and with C = Max
// for any other: the kernels of a few rows or vectors, unrolled for each count.
template <int Max, int C = 1, typename Kernel> void withCount(size_t count, Kernel&& kernel) {
    if constexpr (C < Max) {
        if (count != size_t(C))
            return withCount<Max, C + 1>(count, kernel);
    }
    kernel.template operator()<C>();
}

// Half rows to floats on the given path; the products then run on float32 exactly as for float
// weights (HalfProducts.cpp).
void widen(const uint16_t* w, float* out, size_t n, HalfKernelPath path);

// The softmax's steps on one row (Activations.cpp): its largest value; v[i] = exp(v[i] − shift),
// returning their sum; v[i] *= factor.
float rowMax(const float* v, size_t n);
float expShifted(float* v, size_t n, float shift);
void scaleRow(float* v, size_t n, float factor);
// GELU on count values, with the values gelu() gives them (Activations.cpp).
void geluRange(float* x, size_t count);

} // namespace SesviraKit::Neural
