#pragma once

// Vector math of the kernels, one form per instruction set.
#include "SesviraKit/inference/neural/Intrinsics.h"

#include <initializer_list>

#if defined(__x86_64__)
namespace SesviraKit::Neural {

__attribute__((target("avx"))) inline float horizontalSum(__m128 h) {
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
    return _mm_cvtss_f32(h);
}

__attribute__((target("avx"))) inline float horizontalSum(__m256 s) {
    return horizontalSum(_mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1)));
}

// GCC 12's AVX-512 headers fill the unused operand of unmasked intrinsics with a deliberately
// undefined value, which its uninitialised-use check then reports once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// e^x for x ≤ 0 as 2^n · p(r), r = x − n·ln 2 split in two parts, p of degree six (under two ulp).
__attribute__((target("avx512f"))) inline __m512 expNonPositive(__m512 x) {
    x = _mm512_max_ps(x, _mm512_set1_ps(-87.0f));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693145751953125f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(1.428606765330187e-06f), r);
    __m512 p = _mm512_set1_ps(1.0f / 720);
    for (const float c : {1.0f / 120, 1.0f / 24, 1.0f / 6, 0.5f, 1.0f, 1.0f})
        p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(c));
    return _mm512_scalef_ps(p, n);
}
#pragma GCC diagnostic pop

} // namespace SesviraKit::Neural
#endif
