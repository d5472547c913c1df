#pragma once

// The vector math of the kernels, one template over the lanes of Intrinsics.h: eight with AVX2 and
// FMA, sixteen with AVX-512F, the same operations per lane, so that both widths give the same values.
#include "SesviraKit/inference/neural/Intrinsics.h"

#include <initializer_list>

#if defined(__x86_64__)
namespace SesviraKit::Neural {

// The sum of the lanes, in a fixed tree.
__attribute__((target("avx"))) inline float horizontalSum(__m128 h) {
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
    return _mm_cvtss_f32(h);
}

__attribute__((target("avx"))) inline float horizontalSum(__m256 s) {
    return horizontalSum(_mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1)));
}

// e^x = 2ⁿ · e^r with n = round(x · log₂ e) and r = x − n · ln 2, ln 2 in two parts so that r is
// exact; e^r ≈ 1 + r + r² · P(r) with the degree-five fit P of Cephes's expf, about one ulp. Below
// −87.3 the value at −87.3 (no subnormals).
namespace ExpFit {
constexpr float floor = -87.3f, ceiling = 88.3f, log2e = 1.44269504088896341f;
constexpr float ln2High = 0.693359375f, ln2Low = -2.12194440e-4f;
constexpr float p[6] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                        4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};
} // namespace ExpFit

template <typename L> struct ExpReduced { typename L::Floats r, n; };

template <typename L>
__attribute__((target(L::target))) inline ExpReduced<L> expReduce(typename L::Floats x) {
    const typename L::Floats n = L::roundNearest(L::mul(x, L::set1(ExpFit::log2e)));
    typename L::Floats r = L::fnmadd(n, L::set1(ExpFit::ln2High), x);
    r = L::fnmadd(n, L::set1(ExpFit::ln2Low), r);
    return {r, n};
}

template <typename L>
__attribute__((target(L::target))) inline typename L::Floats expFit(typename L::Floats r) {
    typename L::Floats p = L::fmadd(L::set1(ExpFit::p[0]), r, L::set1(ExpFit::p[1]));
    for (int i = 2; i < 6; ++i)
        p = L::fmadd(p, r, L::set1(ExpFit::p[i]));
    return p;
}

// e^x for x ≤ 88.3 (the softmax's and GELU's arguments): (r² · P(r) + r) + 1, times 2ⁿ.
template <typename L>
__attribute__((target(L::target))) inline typename L::Floats expLanes(typename L::Floats x) {
    const ExpReduced<L> e = expReduce<L>(L::max(x, L::set1(ExpFit::floor)));
    const typename L::Floats p = L::fmadd(expFit<L>(e.r), L::mul(e.r, e.r), e.r);
    return L::mul(L::add(p, L::set1(1.0f)), L::powerOfTwo(e.n));
}

__attribute__((target("avx2,fma"))) inline __m256 exp8(__m256 x) {
    return expLanes<Lanes8>(x);
}

// e^x for any x, clamped to [−87.3, 88.3], with the last sum taken as r² · P(r) + (1 + r): the
// segmentation network's LSTM gates take this form. Its last rounding differs from exp8's, and
// the network's values are kept bit for bit.
__attribute__((target("avx2,fma"))) inline __m256 exp8Clamped(__m256 x) {
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(ExpFit::floor)), _mm256_set1_ps(ExpFit::ceiling));
    const ExpReduced<Lanes8> e = expReduce<Lanes8>(x);
    const __m256 p = _mm256_fmadd_ps(expFit<Lanes8>(e.r), _mm256_mul_ps(e.r, e.r),
                                     _mm256_add_ps(e.r, _mm256_set1_ps(1.0f)));
    return _mm256_mul_ps(p, Lanes8::powerOfTwo(e.n));
}

// σ(x) = 1 / (1 + e^−x) and tanh(x) = 2·σ(2x) − 1, from exp8Clamped.
__attribute__((target("avx2,fma"))) inline __m256 sigmoid8(__m256 x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    return _mm256_div_ps(one, _mm256_add_ps(one, exp8Clamped(_mm256_sub_ps(_mm256_setzero_ps(), x))));
}

__attribute__((target("avx2,fma"))) inline __m256 tanh8(__m256 x) {
    const __m256 s = sigmoid8(_mm256_add_ps(x, x));
    return _mm256_sub_ps(_mm256_add_ps(s, s), _mm256_set1_ps(1.0f));
}

// GCC 12's AVX-512 headers fill the unused operand of unmasked intrinsics with a deliberately
// undefined value, which its uninitialised-use check then reports once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

__attribute__((target("avx512f"))) inline __m512 exp16(__m512 x) {
    return expLanes<Lanes16>(x);
}

// A second form, for x ≤ 0 (below −87 the value at −87): 2ⁿ · p(r) with r = x − n · ln 2 (ln 2 in
// other parts) and p the Taylor polynomial of degree six, under two ulp. The language model's
// attention and SwiGLU take this one; its values differ from exp16's in the last bits, and the
// model's results are kept bit for bit.
__attribute__((target("avx512f"))) inline __m512 expNonPositive16(__m512 x) {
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
