#include "SesviraKit/inference/neural/Activations.h"

#include "SesviraKit/inference/neural/HalfProducts.h"
#include "SesviraKit/inference/neural/RowKernels.h"
#include "SesviraKit/inference/neural/SimdMath.h"
#include "SesviraKit/inference/neural/ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace SesviraKit::Neural {

namespace {

// The mean and variance sums of `count` rows side by side: each row's sum is one chain of
// additions in column order, and one chain alone waits on every addition before the next.
template <size_t count> void rowMoments(const float* x, size_t cols, float* mean, float* inv) {
    double sum[count] = {};
    for (size_t j = 0; j < cols; ++j)
        for (size_t r = 0; r < count; ++r)
            sum[r] += x[r * cols + j];
    for (size_t r = 0; r < count; ++r)
        mean[r] = float(sum[r] / double(cols));
    double var[count] = {};
    for (size_t j = 0; j < cols; ++j)
        for (size_t r = 0; r < count; ++r) {
            const double d = x[r * cols + j] - mean[r];
            var[r] += d * d;
        }
    for (size_t r = 0; r < count; ++r)
        inv[r] = float(1.0 / std::sqrt(var[r] / double(cols) + 1e-5));
}

} // namespace

void layerNorm(const float* x, float* out, size_t rows, size_t cols, const float* gain, const float* shift) {
    parallelFor(
        rows,
        [&](size_t begin, size_t end) {
            constexpr size_t together = 4;
            for (size_t r0 = begin; r0 < end; r0 += together) {
                const size_t count = std::min(together, end - r0);
                float mean[together], inv[together];
                if (count == together)
                    rowMoments<together>(x + r0 * cols, cols, mean, inv);
                else
                    for (size_t r = 0; r < count; ++r)
                        rowMoments<1>(x + (r0 + r) * cols, cols, mean + r, inv + r);
                for (size_t r = 0; r < count; ++r) {
                    const float* in = x + (r0 + r) * cols;
                    float* o = out + (r0 + r) * cols;
                    for (size_t j = 0; j < cols; ++j)
                        o[j] = (in[j] - mean[r]) * inv[r] * gain[j] + shift[j];
                }
            }
        },
        16);
}

namespace {

#if defined(__x86_64__)
// GELU eight at a time: 1 + erf(z) from erfc(|z|) = t·exp(-z² + P(t)), t = 1/(1 + |z|/2) (the
// Chebyshev fit of Numerical Recipes, relative error below 1.2e-7), so the negative side keeps its
// relative accuracy. The scalar erf was a sizeable part of the encoder's time outside the products.
constexpr float geluErfcFit[10] = {-1.26551223f, 1.00002368f,  0.37409196f, 0.09678418f,  -0.18628806f,
                                   0.27886807f,  -1.13520398f, 1.48851587f, -0.82215223f, 0.17087277f};
// The whole vectors of x from the front; returns how many values it took. Sixteen lanes keep twice
// the eight lanes' chains of dependent steps (a division, two polynomials) in flight.
template <typename L> __attribute__((target(L::target))) size_t geluLanes(float* x, size_t n) {
    using Floats = typename L::Floats;
    const Floats invSqrt2 = L::set1(0.70710678118654752f), half = L::set1(0.5f);
    const Floats one = L::set1(1.0f), two = L::set1(2.0f);
    size_t i = 0;
    for (; i + L::count <= n; i += L::count) {
        const Floats v = L::load(x + i);
        const Floats z = L::mul(v, invSqrt2);
        const Floats a = L::abs(z);
        const Floats t = L::div(one, L::fmadd(half, a, one));
        Floats poly = L::set1(geluErfcFit[9]);
        for (int j = 8; j >= 0; --j)
            poly = L::fmadd(poly, t, L::set1(geluErfcFit[j]));
        const Floats tail = L::mul(t, expLanes<L>(L::fnmadd(a, a, poly)));
        // 1 + erf(z): tail for z < 0, 2 - tail otherwise.
        const Floats onePlusErf = L::select(L::lessThan(z, L::zero()), tail, L::sub(two, tail));
        L::store(x + i, L::mul(L::mul(half, v), onePlusErf));
    }
    return i;
}

__attribute__((target("avx2,fma"))) void geluAvx2(float* x, size_t n) {
    for (size_t i = geluLanes<Lanes8>(x, n); i < n; ++i)
        x[i] = 0.5f * x[i] * std::erfc(-x[i] * 0.70710678118654752f);
}

__attribute__((target("avx512f"))) void geluAvx512(float* x, size_t n) {
    const size_t i = geluLanes<Lanes16>(x, n);
    geluAvx2(x + i, n - i);
}
#endif

} // namespace

void geluRange(float* x, size_t count) {
#if defined(__x86_64__)
    if (activeHalfKernelPath() == HalfKernelPath::Avx512) {
        geluAvx512(x, count);
        return;
    }
    if (hasAvx2()) {
        geluAvx2(x, count);
        return;
    }
#endif
    constexpr float invSqrt2 = 0.70710678118654752f;
    for (size_t i = 0; i < count; ++i)
        x[i] = 0.5f * x[i] * std::erfc(-x[i] * invSqrt2);
}

// In whole groups of eight, so that only the last few values take the scalar form, whatever the
// pieces of the pool: a value's GELU does not depend on the thread count or on a fused product.
void gelu(float* x, size_t count) {
    constexpr size_t group = 8;
    parallelFor(
        count / group, [&](size_t begin, size_t end) { geluRange(x + begin * group, (end - begin) * group); },
        16384 / group);
    geluRange(x + count / group * group, count % group);
}

namespace {

#if defined(__x86_64__)
// v[i] = exp(v[i] - shift) eight at a time (range reduction by ln 2 and a degree-5 polynomial,
// about one ulp) from i on, the values' sum added to total; returns the sum. The attention
// softmax spends most of its time here.
__attribute__((target("avx2,fma"))) float expShiftedFrom(float* v, size_t n, float shift, size_t i,
                                                         __m256 total) {
    const __m256 offset = _mm256_set1_ps(shift);
    for (; i + 8 <= n; i += 8) {
        const __m256 y = exp8(_mm256_sub_ps(_mm256_loadu_ps(v + i), offset));
        _mm256_storeu_ps(v + i, y);
        total = _mm256_add_ps(total, y);
    }
    float sum = horizontalSum(total);
    for (; i < n; ++i) {
        v[i] = std::exp(v[i] - shift);
        sum += v[i];
    }
    return sum;
}

__attribute__((target("avx2,fma"))) float expShiftedAvx2(float* v, size_t n, float shift) {
    return expShiftedFrom(v, n, shift, 0, _mm256_setzero_ps());
}

// The same operations on sixteen values at a time: each of them waits on a long chain of
// dependent steps, and twice the values per instruction keep twice as many chains in flight. The
// two halves go onto the eight sums one after the other, as two steps of eight would.
__attribute__((target("avx512f,avx2,fma"))) float expShiftedAvx512(float* v, size_t n, float shift) {
    const __m512 offset = _mm512_set1_ps(shift);
    __m256 total = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 y = exp16(_mm512_sub_ps(_mm512_loadu_ps(v + i), offset));
        _mm512_storeu_ps(v + i, y);
        total = _mm256_add_ps(total, _mm512_castps512_ps256(y));
        total = _mm256_add_ps(total, _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(y), 1)));
    }
    return expShiftedFrom(v, n, shift, i, total);
}

__attribute__((target("avx2,fma"))) float maxAvx2(const float* v, size_t n) {
    __m256 m = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        m = _mm256_max_ps(m, _mm256_loadu_ps(v + i));
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ss(h, _mm_shuffle_ps(h, h, 1));
    float result = _mm_cvtss_f32(h);
    for (; i < n; ++i)
        result = std::max(result, v[i]);
    return result;
}

__attribute__((target("avx2,fma"))) void scaleAvx2(float* v, size_t n, float factor) {
    const __m256 f = _mm256_set1_ps(factor);
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(v + i, _mm256_mul_ps(_mm256_loadu_ps(v + i), f));
    for (; i < n; ++i)
        v[i] *= factor;
}
#endif

} // namespace

float rowMax(const float* v, size_t n) {
#if defined(__x86_64__)
    if (hasAvx2())
        return maxAvx2(v, n);
#endif
    float result = -std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < n; ++i)
        result = std::max(result, v[i]);
    return result;
}

void scaleRow(float* v, size_t n, float factor) {
#if defined(__x86_64__)
    if (hasAvx2())
        return scaleAvx2(v, n, factor);
#endif
    for (size_t i = 0; i < n; ++i)
        v[i] *= factor;
}

float expShifted(float* v, size_t n, float shift) {
#if defined(__x86_64__)
    if (activeHalfKernelPath() == HalfKernelPath::Avx512)
        return expShiftedAvx512(v, n, shift);
    if (hasAvx2())
        return expShiftedAvx2(v, n, shift);
#endif
    float sum = 0;
    for (size_t i = 0; i < n; ++i) {
        v[i] = std::exp(v[i] - shift);
        sum += v[i];
    }
    return sum;
}

void softmaxRows(float* x, size_t rows, size_t cols, size_t ld, long causalOffset) {
    ld = ld ? ld : cols;
    parallelFor(
        rows,
        [&](size_t begin, size_t end) {
            for (size_t r = begin; r < end; ++r) {
                float* row = x + r * ld;
                size_t keep = cols;
                if (causalOffset >= 0)
                    keep = std::min(cols, size_t(long(r) + causalOffset + 1));
                const float sum = expShifted(row, keep, rowMax(row, keep));
                scaleRow(row, keep, 1.0f / sum);
                std::fill(row + keep, row + cols, 0.0f);
            }
        },
        8);
}

void add(float* x, const float* y, size_t count) {
    for (size_t i = 0; i < count; ++i)
        x[i] += y[i];
}

namespace {

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// σ(v) in sixteen lanes, from the exponential of −|v|, which never overflows.
__attribute__((target("avx512f"))) inline __m512 sigmoid16(__m512 v) {
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 e = expNonPositive16(_mm512_sub_ps(_mm512_setzero_ps(), _mm512_abs_ps(v)));
    const __mmask16 negative = _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_LT_OQ);
    return _mm512_div_ps(_mm512_mask_mov_ps(one, negative, e), _mm512_add_ps(one, e));
}

// x·σ(x)·up (x·σ(x) without up) in sixteen lanes.
__attribute__((target("avx512f"))) void siluAvx512(float* x, const float* up, size_t begin, size_t end) {
    for (size_t i = begin; i < end; i += 16) {
        const __mmask16 m = firstLanes(end - i);
        const __m512 v = _mm512_maskz_loadu_ps(m, x + i);
        const __m512 silu = _mm512_mul_ps(v, sigmoid16(v));
        _mm512_mask_storeu_ps(x + i, m, up ? _mm512_mul_ps(silu, _mm512_maskz_loadu_ps(m, up + i)) : silu);
    }
}

__attribute__((target("avx512f"))) void gateAvx512(const float* a, const float* b, float* out, size_t n) {
    for (size_t i = 0; i < n; i += 16) {
        const __mmask16 m = firstLanes(n - i);
        _mm512_mask_storeu_ps(
            out + i, m,
            _mm512_mul_ps(_mm512_maskz_loadu_ps(m, a + i), sigmoid16(_mm512_maskz_loadu_ps(m, b + i))));
    }
}
#pragma GCC diagnostic pop

// The same on eight lanes (laptops without AVX-512), σ from exp8Clamped.
__attribute__((target("avx2,fma"))) void gateAvx2(const float* a, const float* b, float* out, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(a + i), sigmoid8(_mm256_loadu_ps(b + i))));
    for (; i < n; ++i)
        out[i] = a[i] / (1.0f + std::exp(-b[i]));
}
#endif

} // namespace

// Vectorised, as a decode step's 9,728 values would otherwise take the caller longer than the
// pool's job around them; the reference path keeps the library's exponential.
void swiGlu(float* x, const float* up, size_t count, bool vectorised) {
    parallelFor(
        count,
        [&](size_t begin, size_t end) {
#if defined(__x86_64__)
            if (vectorised && hasAvx512f()) {
                siluAvx512(x, up, begin, end);
                return;
            }
#endif
            for (size_t i = begin; i < end; ++i)
                x[i] = x[i] / (1.0f + std::exp(-x[i])) * up[i];
        },
        16384);
}

void silu(float* x, size_t count) {
#if defined(__x86_64__)
    if (hasAvx512f())
        return siluAvx512(x, nullptr, 0, count);
    if (hasAvx2())
        return gateAvx2(x, x, x, count);
#endif
    for (size_t i = 0; i < count; ++i)
        x[i] = x[i] / (1.0f + std::exp(-x[i]));
}

void gate(const float* a, const float* b, float* out, size_t count) {
#if defined(__x86_64__)
    if (hasAvx512f())
        return gateAvx512(a, b, out, count);
    if (hasAvx2())
        return gateAvx2(a, b, out, count);
#endif
    for (size_t i = 0; i < count; ++i)
        out[i] = a[i] / (1.0f + std::exp(-b[i]));
}

} // namespace SesviraKit::Neural
