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

// The operations of the kernels that are one algorithm at two register widths: eight lanes with
// AVX2 and FMA, sixteen with AVX-512F. A template over these takes its width's instructions as
// __attribute__((target(L::target))) (GCC reads the string at instantiation), so that the
// operations inline into it.
struct Lanes8 {
    static constexpr const char target[] = "avx2,fma";
    static constexpr size_t count = 8;
    using Floats = __m256;
    using Ints = __m256i;
    using Mask = __m256;
    __attribute__((target("avx2,fma"), always_inline)) static Floats zero() { return _mm256_setzero_ps(); }
    __attribute__((target("avx2,fma"), always_inline)) static Floats set1(float x) {
        return _mm256_set1_ps(x);
    }
    __attribute__((target("avx2,fma"), always_inline)) static Floats load(const float* p) {
        return _mm256_loadu_ps(p);
    }
    __attribute__((target("avx2,fma"), always_inline)) static void store(float* p, Floats x) {
        _mm256_storeu_ps(p, x);
    }
    __attribute__((target("avx2,fma"), always_inline)) static Floats add(Floats a, Floats b) {
        return _mm256_add_ps(a, b);
    }
    __attribute__((target("avx2,fma"), always_inline)) static Floats sub(Floats a, Floats b) {
        return _mm256_sub_ps(a, b);
    }
    __attribute__((target("avx2,fma"), always_inline)) static Floats mul(Floats a, Floats b) {
        return _mm256_mul_ps(a, b);
    }
    __attribute__((target("avx2,fma"), always_inline)) static Floats div(Floats a, Floats b) {
        return _mm256_div_ps(a, b);
    }
    __attribute__((target("avx2,fma"), always_inline)) static Floats max(Floats a, Floats b) {
        return _mm256_max_ps(a, b);
    }
    // a · b + c and c − a · b, rounded once.
    __attribute__((target("avx2,fma"), always_inline)) static Floats fmadd(Floats a, Floats b, Floats c) {
        return _mm256_fmadd_ps(a, b, c);
    }
    __attribute__((target("avx2,fma"), always_inline)) static Floats fnmadd(Floats a, Floats b, Floats c) {
        return _mm256_fnmadd_ps(a, b, c);
    }
    __attribute__((target("avx2,fma"), always_inline)) static Floats roundNearest(Floats x) {
        return _mm256_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }
    // 2ⁿ for whole n in the range of normal floats.
    __attribute__((target("avx2,fma"), always_inline)) static Floats powerOfTwo(Floats n) {
        return _mm256_castsi256_ps(
            _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23));
    }
    __attribute__((target("avx2,fma"), always_inline)) static Floats abs(Floats x) {
        return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
    }
    __attribute__((target("avx2,fma"), always_inline)) static Mask lessThan(Floats a, Floats b) {
        return _mm256_cmp_ps(a, b, _CMP_LT_OQ);
    }
    __attribute__((target("avx2,fma"), always_inline)) static Floats select(Mask m, Floats yes, Floats no) {
        return _mm256_blendv_ps(no, yes, m);
    }
    __attribute__((target("avx2,fma"), always_inline)) static Ints zeroInts() {
        return _mm256_setzero_si256();
    }
    __attribute__((target("avx2,fma"), always_inline)) static Ints loadInts(const void* p) {
        return _mm256_loadu_si256(static_cast<const __m256i*>(p));
    }
    __attribute__((target("avx2,fma"), always_inline)) static Ints set1Ints(int32_t x) {
        return _mm256_set1_epi32(x);
    }
    __attribute__((target("avx2,fma"), always_inline)) static Floats toFloats(Ints x) {
        return _mm256_cvtepi32_ps(x);
    }
};

// GCC 12's AVX-512 headers fill the unused operand of unmasked intrinsics with a deliberately
// undefined value, which its uninitialised-use check then reports once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
struct Lanes16 {
    static constexpr const char target[] = "avx512f";
    static constexpr size_t count = 16;
    using Floats = __m512;
    using Ints = __m512i;
    using Mask = __mmask16;
    __attribute__((target("avx512f"), always_inline)) static Floats zero() { return _mm512_setzero_ps(); }
    __attribute__((target("avx512f"), always_inline)) static Floats set1(float x) {
        return _mm512_set1_ps(x);
    }
    __attribute__((target("avx512f"), always_inline)) static Floats load(const float* p) {
        return _mm512_loadu_ps(p);
    }
    __attribute__((target("avx512f"), always_inline)) static void store(float* p, Floats x) {
        _mm512_storeu_ps(p, x);
    }
    __attribute__((target("avx512f"), always_inline)) static Floats add(Floats a, Floats b) {
        return _mm512_add_ps(a, b);
    }
    __attribute__((target("avx512f"), always_inline)) static Floats sub(Floats a, Floats b) {
        return _mm512_sub_ps(a, b);
    }
    __attribute__((target("avx512f"), always_inline)) static Floats mul(Floats a, Floats b) {
        return _mm512_mul_ps(a, b);
    }
    __attribute__((target("avx512f"), always_inline)) static Floats div(Floats a, Floats b) {
        return _mm512_div_ps(a, b);
    }
    __attribute__((target("avx512f"), always_inline)) static Floats max(Floats a, Floats b) {
        return _mm512_max_ps(a, b);
    }
    __attribute__((target("avx512f"), always_inline)) static Floats fmadd(Floats a, Floats b, Floats c) {
        return _mm512_fmadd_ps(a, b, c);
    }
    __attribute__((target("avx512f"), always_inline)) static Floats fnmadd(Floats a, Floats b, Floats c) {
        return _mm512_fnmadd_ps(a, b, c);
    }
    __attribute__((target("avx512f"), always_inline)) static Floats roundNearest(Floats x) {
        return _mm512_roundscale_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }
    __attribute__((target("avx512f"), always_inline)) static Floats powerOfTwo(Floats n) {
        return _mm512_castsi512_ps(
            _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23));
    }
    __attribute__((target("avx512f"), always_inline)) static Floats abs(Floats x) {
        return _mm512_castsi512_ps(_mm512_and_epi32(_mm512_castps_si512(x), _mm512_set1_epi32(0x7fffffff)));
    }
    __attribute__((target("avx512f"), always_inline)) static Mask lessThan(Floats a, Floats b) {
        return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ);
    }
    __attribute__((target("avx512f"), always_inline)) static Floats select(Mask m, Floats yes, Floats no) {
        return _mm512_mask_blend_ps(m, no, yes);
    }
    __attribute__((target("avx512f"), always_inline)) static Ints zeroInts() {
        return _mm512_setzero_si512();
    }
    __attribute__((target("avx512f"), always_inline)) static Ints loadInts(const void* p) {
        return _mm512_loadu_si512(p);
    }
    __attribute__((target("avx512f"), always_inline)) static Ints set1Ints(int32_t x) {
        return _mm512_set1_epi32(x);
    }
    __attribute__((target("avx512f"), always_inline)) static Floats toFloats(Ints x) {
        return _mm512_cvtepi32_ps(x);
    }
};
#pragma GCC diagnostic pop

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
