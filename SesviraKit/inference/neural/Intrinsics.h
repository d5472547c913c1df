#pragma once

// The x86 vector intrinsics and the processor's features, for every runtime file that uses them. GCC 12's
// AVX-512 header makes its "undefined" vectors by initialising them from themselves, which -Wuninitialized
// and -Wmaybe-uninitialized then report wherever such an intrinsic is inlined into our code. The header is
// read with those two warnings off, so the build shows only warnings about our own code.
#if defined(__x86_64__)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif

#include "SesviraKit/inference/neural/Processor.h"

#include <cstddef>
#include <cstdint>

namespace SesviraKit::Neural {

// What the kernels may use, as processor() answers (AVX2 there comes with FMA and F16C).
inline bool hasAvx2() {
    return processor().avx2;
}
inline bool hasAvx512f() {
    return processor().avx512f;
}

// The first n of sixteen lanes (all from sixteen on).
inline __mmask16 firstLanes(size_t n) {
    return __mmask16(n >= 16 ? 0xffff : (1u << n) - 1);
}

// Sixteen floats, from floats or from halves.
__attribute__((target("avx512f"))) inline __m512 load16(const float* p) {
    return _mm512_loadu_ps(p);
}
__attribute__((target("avx512f"))) inline __m512 load16(const uint16_t* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// out[r][0..16·W) = Σ_k a[r][k] · b[k][0..16·W) for R rows (a's rows lda apart, b's ldb apart, b as
// floats or halves): R·W sums in registers, each a value broadcast straight from its row, every sum
// over k in order.
template <int R, int W, typename B>
__attribute__((target("avx512f"))) inline void broadcastTile(const float* a, size_t lda, const B* b,
                                                             size_t ldb, size_t k, float* out, size_t ldo) {
    __m512 acc[R][W];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
        for (int c = 0; c < W; ++c)
            acc[r][c] = _mm512_setzero_ps();
    for (size_t s = 0; s < k; ++s) {
        __m512 row[W];
#pragma GCC unroll 16
        for (int c = 0; c < W; ++c)
            row[c] = load16(b + s * ldb + size_t(c) * 16);
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const __m512 x = _mm512_set1_ps(a[size_t(r) * lda + s]);
#pragma GCC unroll 16
            for (int c = 0; c < W; ++c)
                acc[r][c] = _mm512_fmadd_ps(x, row[c], acc[r][c]);
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
        for (int c = 0; c < W; ++c)
            _mm512_storeu_ps(out + size_t(r) * ldo + size_t(c) * 16, acc[r][c]);
}

} // namespace SesviraKit::Neural
#endif
