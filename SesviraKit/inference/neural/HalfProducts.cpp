#include "SesviraKit/inference/neural/HalfProducts.h"

#include "SesviraKit/inference/neural/ProductTiles.h"
#include "SesviraKit/inference/neural/RowKernels.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace SesviraKit::Neural {

namespace {

#if defined(__x86_64__)
// As dotRowsAvx2 on half weights, sixteen at a time (unrolled over the rows as it is); the tail of
// fewer than sixteen goes through the same registers under a mask.
template <int R>
__attribute__((target("avx512f"))) void dotRowsHalfAvx512(const float* const* x, const uint16_t* w, size_t n,
                                                          float* out) {
    __m512 a0[R], a1[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
        a0[r] = a1[r] = _mm512_setzero_ps();
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m512 w0 = widenSixteen(w + i);
        const __m512 w1 = widenSixteen(w + i + 16);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            a0[r] = _mm512_fmadd_ps(_mm512_loadu_ps(x[r] + i), w0, a0[r]);
            a1[r] = _mm512_fmadd_ps(_mm512_loadu_ps(x[r] + i + 16), w1, a1[r]);
        }
    }
    for (; i + 16 <= n; i += 16) {
        const __m512 w0 = widenSixteen(w + i);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r)
            a0[r] = _mm512_fmadd_ps(_mm512_loadu_ps(x[r] + i), w0, a0[r]);
    }
    if (const size_t left = n - i) {
        uint16_t halves[16] = {};
        std::memcpy(halves, w + i, left * sizeof(uint16_t));
        const __m512 w0 = widenSixteen(halves);
        const __mmask16 mask = __mmask16((1u << left) - 1);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r)
            a1[r] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, x[r] + i), w0, a1[r]);
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
        __m512 v = _mm512_add_ps(a0[r], a1[r]);
        v = _mm512_add_ps(v, _mm512_maskz_shuffle_f32x4(0xffff, v, v, 0x4e));
        v = _mm512_add_ps(v, _mm512_maskz_shuffle_f32x4(0xffff, v, v, 0xb1));
        out[r] = horizontalSum(_mm512_maskz_extractf32x4_ps(0xf, v, 0));
    }
}

__attribute__((target("avx2,f16c"))) void widenAvx2(const uint16_t* w, float* out, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, HalfWeights::load(w + i));
    for (; i < n; ++i)
        out[i] = halfToFloat(w[i]);
}

HalfKernelPath widestHalfPath() {
    if (hasAvx512f() && hasAvx2())
        return HalfKernelPath::Avx512;
    if (hasAvx2())
        return HalfKernelPath::Avx2;
    return HalfKernelPath::Plain;
}
#else
HalfKernelPath widestHalfPath() {
    return HalfKernelPath::Plain;
}
#endif

std::atomic<HalfKernelPath> halfPathLimit{HalfKernelPath::Avx512};

} // namespace

// Widens weight rows; the products then run on float32 exactly as for float weights.
void widen(const uint16_t* w, float* out, size_t n, HalfKernelPath path) {
#if defined(__x86_64__)
    if (path != HalfKernelPath::Plain)
        return widenAvx2(w, out, n);
#endif
    (void)path;
    for (size_t i = 0; i < n; ++i)
        out[i] = halfToFloat(w[i]);
}

namespace {

void dotRowsHalf(const float* const* x, size_t rows, const uint16_t* w, size_t n, float* out,
                 HalfKernelPath path, std::vector<float>& widened) {
#if defined(__x86_64__)
    if (path == HalfKernelPath::Avx512)
        return withCount<4>(rows, [&]<int R>() { dotRowsHalfAvx512<R>(x, w, n, out); });
    if (path == HalfKernelPath::Avx2)
        return withCount<4>(rows, [&]<int R>() { dotRowsAvx2<R, HalfWeights>(x, w, n, out); });
#endif
    widened.resize(n);
    widen(w, widened.data(), n, HalfKernelPath::Plain);
    for (size_t r = 0; r < rows; ++r)
        out[r] = dotPlain(x[r], widened.data(), n);
}

} // namespace

void setHalfKernelPath(HalfKernelPath widest) {
    halfPathLimit.store(widest, std::memory_order_relaxed);
}

HalfKernelPath activeHalfKernelPath() {
    return std::min(widestHalfPath(), halfPathLimit.load(std::memory_order_relaxed));
}

namespace {

// Output column j of a product of a few rows (m ≤ 8): each weight row read once for all of them.
void fewRowsColumn(const float* a, size_t lda, size_t m, const uint16_t* w, size_t k, size_t j, float* c,
                   size_t ldc, const float* bias, bool accumulate, HalfKernelPath path,
                   std::vector<float>& widened) {
    const float* rows[8];
    for (size_t i = 0; i < m; ++i)
        rows[i] = a + i * lda;
    float d[4];
    const uint16_t* wr = w + j * k;
    for (size_t i0 = 0; i0 < m; i0 += 4) {
        const size_t count = std::min<size_t>(4, m - i0);
        dotRowsHalf(rows + i0, count, wr, k, d, path, widened);
        for (size_t r = 0; r < count; ++r) {
            float& out = c[(i0 + r) * ldc + j];
            // The same additions in the same order as the float32 product.
            if (bias)
                out = (accumulate ? out + bias[j] : bias[j]) + d[r];
            else
                out = accumulate ? out + d[r] : d[r];
        }
    }
}

// Pieces of about 64 KiB of weights: a 1280-row product still gives every worker several, so
// that one late worker does not leave the others idle for a whole piece.
size_t fewRowsGrain(size_t m, size_t k) {
    return std::max<size_t>(16, (size_t(1) << 15) / std::max<size_t>(1, k * m));
}

} // namespace

void matmulHalfTransposedTogether(const float* a, size_t m, size_t k, const HalfProduct* products,
                                  size_t count) {
    if (m == 0 || m > 8) {
        for (size_t p = 0; p < count; ++p)
            matmulHalfTransposed(a, products[p].w, products[p].c, m, products[p].n, k, products[p].bias);
        return;
    }
    std::vector<size_t> first(count + 1, 0);
    for (size_t p = 0; p < count; ++p)
        first[p + 1] = first[p] + products[p].n;
    const HalfKernelPath path = activeHalfKernelPath();
    parallelFor(
        first[count],
        [&](size_t begin, size_t end) {
            std::vector<float> widened;
            size_t p = size_t(std::upper_bound(first.begin(), first.end(), begin) - first.begin()) - 1;
            for (size_t j = begin; j < end; ++j) {
                while (j >= first[p + 1])
                    ++p;
                const HalfProduct& h = products[p];
                fewRowsColumn(a, k, m, h.w, k, j - first[p], h.c, h.n, h.bias, false, path, widened);
            }
        },
        fewRowsGrain(m, k));
}

void matmulHalfTransposed(const float* a, const uint16_t* w, float* c, size_t m, size_t n, size_t k,
                          const float* bias, size_t lda, size_t ldc, bool accumulate) {
    lda = lda ? lda : k;
    ldc = ldc ? ldc : n;
    if (m == 0 || n == 0)
        return;
    const HalfKernelPath path = activeHalfKernelPath();
    if (m <= 8) {
        parallelFor(
            n,
            [&](size_t begin, size_t end) {
                std::vector<float> widened;
                for (size_t j = begin; j < end; ++j)
                    fewRowsColumn(a, lda, m, w, k, j, c, ldc, bias, accumulate, path, widened);
            },
            fewRowsGrain(m, k));
        return;
    }
    // Many rows: the weight panels widened as the tiles need them.
    productByWidenedPanels(
        a, lda, m, n, k, c, ldc, bias, accumulate,
        [&](size_t j0, size_t columns, float* out) { widen(w + j0 * k, out, columns * k, path); });
}
} // namespace SesviraKit::Neural
