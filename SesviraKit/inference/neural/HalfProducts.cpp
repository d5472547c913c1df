/*
 * Multiplies float rows by weight rows stored as halves, or as bytes with one scale per row,
 * widening the weights only as a product reaches them; it also makes the byte form from floats or
 * halves. A small source type per format supplies dot products and widened rows, so one product
 * template serves both. Up to eight input rows go column by column through direct dot products
 * split over workers, while more rows go through widened panels. The kernel path is the narrower
 * of what the processor offers and a process-wide limit, read once as a product starts and handed
 * down from there.
 */
#include "SesviraKit/inference/neural/HalfProducts.h"

#include "SesviraKit/inference/neural/ProductTiles.h"
#include "SesviraKit/inference/neural/RowKernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

namespace SesviraKit::Neural {

namespace {

#if defined(__x86_64__)
// Sixteen weights as floats, from halves or from bytes.
struct HalfSixteen {
    using Type = uint16_t;
    __attribute__((target("avx512f"))) static __m512 load(const uint16_t* w) { return widenSixteen(w); }
};
struct ByteSixteen {
    using Type = int8_t;
    // Reads sixteen bytes whatever the caller needs, so a shorter tail must first be copied into a
    // full-size buffer.
    __attribute__((target("avx512f"))) static __m512 load(const int8_t* w) {
        return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w))));
    }
};

// As dotRowsAvx2, sixteen weights at a time (unrolled over the rows as it is); the tail of fewer
// than sixteen goes through the same registers under a mask.
template <int R, typename W>
__attribute__((target("avx512f"))) void dotRowsAvx512(const float* const* x, const typename W::Type* w,
                                                      size_t n, float* out) {
    // Two sums per row let the two fused multiply-adds of a 32-weight step run without waiting for
    // each other; they are joined only at the end.
    __m512 a0[R], a1[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
        a0[r] = a1[r] = _mm512_setzero_ps();
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m512 w0 = W::load(w + i);
        const __m512 w1 = W::load(w + i + 16);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            a0[r] = _mm512_fmadd_ps(_mm512_loadu_ps(x[r] + i), w0, a0[r]);
            a1[r] = _mm512_fmadd_ps(_mm512_loadu_ps(x[r] + i + 16), w1, a1[r]);
        }
    }
    // Runs at most once, since fewer than 32 weights remain here.
    for (; i + 16 <= n; i += 16) {
        const __m512 w0 = W::load(w + i);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r)
            a0[r] = _mm512_fmadd_ps(_mm512_loadu_ps(x[r] + i), w0, a0[r]);
    }
    // One to fifteen weights are left. They are copied into a zeroed buffer and the inputs are
    // loaded under a mask, so neither load reads past its row. With left = 5 the mask is 31, the
    // low five lanes, and the other lanes add zero.
    if (const size_t left = n - i) {
        typename W::Type tail[16] = {};
        std::memcpy(tail, w + i, left * sizeof(*w));
        const __m512 w0 = W::load(tail);
        const __mmask16 mask = __mmask16((1u << left) - 1);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r)
            a1[r] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, x[r] + i), w0, a1[r]);
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
        // Folds sixteen lanes to four: 0x4e swaps the two 256-bit halves and 0xb1 swaps
        // neighbouring 128-bit lanes, so after both additions the lowest four floats hold the sums
        // of all four quarters.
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

// The AVX-512 path also asks for AVX2, because widen runs widenAvx2 for every path other than
// Plain.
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

// Starts at the widest path, which means no limit. Taking the minimum relies on the enumerators
// being ordered from narrowest to widest.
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

// Takes at most four input rows, the largest count the kernels are instantiated for. The vector
// paths widen weights in registers and leave the scratch vector untouched; only the plain path
// fills it, once for all the rows.
void dotRowsHalf(const float* const* x, size_t rows, const uint16_t* w, size_t n, float* out,
                 HalfKernelPath path, std::vector<float>& widened) {
#if defined(__x86_64__)
    if (path == HalfKernelPath::Avx512)
        return withCount<4>(rows, [&]<int R>() { dotRowsAvx512<R, HalfSixteen>(x, w, n, out); });
    if (path == HalfKernelPath::Avx2)
        return withCount<4>(rows, [&]<int R>() { dotRowsAvx2<R, HalfWeights>(x, w, n, out); });
#endif
    widened.resize(n);
    widen(w, widened.data(), n, HalfKernelPath::Plain);
    for (size_t r = 0; r < rows; ++r)
        out[r] = dotPlain(x[r], widened.data(), n);
}

} // namespace

// Affects products that start afterwards; one already running keeps the path it read. Relaxed
// order is enough because no other data is published with the value.
void setHalfKernelPath(HalfKernelPath widest) {
    halfPathLimit.store(widest, std::memory_order_relaxed);
}

// A limit wider than the processor supports has no effect, so setting one cannot select
// instructions it lacks.
HalfKernelPath activeHalfKernelPath() {
    return std::min(widestHalfPath(), halfPathLimit.load(std::memory_order_relaxed));
}

namespace {

// The weight rows of a product: halves, or bytes with their rows' scales.
struct HalfSource {
    const uint16_t* w;
    void dot(const float* const* x, size_t rows, size_t j, size_t k, float* out, HalfKernelPath path,
             std::vector<float>& widened) const {
        dotRowsHalf(x, rows, w + j * k, k, out, path, widened);
    }
    void widenRows(size_t j0, size_t columns, size_t k, float* out, HalfKernelPath path) const {
        widen(w + j0 * k, out, columns * k, path);
    }
};
// A weight is its byte times its row's scale. The direct dot products apply the scale once to the
// finished sum, while widenRows applies it to each weight, so the two routes can round differently
// in the last bits.
struct ByteSource {
    ByteRows w;
    void dot(const float* const* x, size_t rows, size_t j, size_t k, float* out, HalfKernelPath path,
             std::vector<float>& widened) const {
        const int8_t* row = w.q + j * k;
#if defined(__x86_64__)
        if (path == HalfKernelPath::Avx512)
            withCount<4>(rows, [&]<int R>() { dotRowsAvx512<R, ByteSixteen>(x, row, k, out); });
        else if (path == HalfKernelPath::Avx2)
            withCount<4>(rows, [&]<int R>() { dotRowsAvx2<R, ByteWeights>(x, row, k, out); });
        else
#endif
        {
            // On x86-64 this block is the else of the chain above; elsewhere it is the only route.
            widened.resize(k);
            for (size_t i = 0; i < k; ++i)
                widened[i] = float(row[i]);
            for (size_t r = 0; r < rows; ++r)
                out[r] = dotPlain(x[r], widened.data(), k);
        }
        // Row j's scale belongs to output column j. A NaN scale, which quantizeRowsOf gives to
        // rows with non-finite weights, turns the whole column into NaN here.
        for (size_t r = 0; r < rows; ++r)
            out[r] *= w.scale[j];
    }
    void widenRows(size_t j0, size_t columns, size_t k, float* out, HalfKernelPath) const {
        for (size_t c = 0; c < columns; ++c) {
            const int8_t* row = w.q + (j0 + c) * k;
            const float s = w.scale[j0 + c];
            for (size_t i = 0; i < k; ++i)
                out[c * k + i] = float(row[i]) * s;
        }
    }
};
HalfSource sourceOf(const HalfProduct& p) {
    return {p.w};
}
ByteSource sourceOf(const ByteProduct& p) {
    return {p.w};
}

// Output column j of a product of a few rows (m ≤ 8): each weight row read once for all of them.
template <typename Source>
void fewRowsColumn(const float* a, size_t lda, size_t m, const Source& w, size_t k, size_t j, float* c,
                   size_t ldc, const float* bias, bool accumulate, HalfKernelPath path,
                   std::vector<float>& widened) {
    // The array bounds m at eight, so the thresholds in product and productsTogether must not be
    // raised without enlarging it.
    const float* rows[8];
    for (size_t i = 0; i < m; ++i)
        rows[i] = a + i * lda;
    float d[4];
    // Rows go in groups of four to match the kernels and d: m = 6 takes a group of four, then one
    // of two.
    for (size_t i0 = 0; i0 < m; i0 += 4) {
        const size_t count = std::min<size_t>(4, m - i0);
        w.dot(rows + i0, count, j, k, d, path, widened);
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

// Pieces of about 32 K weights (64 KiB of halves): a 1280-row product still gives every worker several, so
// that one late worker does not leave the others idle for a whole piece.
size_t fewRowsGrain(size_t m, size_t k) {
    // With k = 1280 and m = 1 this gives 32768 / 1280 = 25 columns a piece; with m = 8 the
    // quotient is 3 and the floor of 16 applies. The inner maximum avoids dividing by zero when k
    // is 0.
    return std::max<size_t>(16, (size_t(1) << 15) / std::max<size_t>(1, k * m));
}

// Strides count floats, and zero means tightly packed: k for the input, n for the output. With no
// rows or no columns c is left untouched, even if a bias is given.
template <typename Source>
void product(const float* a, const Source& w, float* c, size_t m, size_t n, size_t k, const float* bias,
             size_t lda, size_t ldc, bool accumulate) {
    lda = lda ? lda : k;
    ldc = ldc ? ldc : n;
    if (m == 0 || n == 0)
        return;
    // Read once, so that every piece of this product uses the same kernels even if the limit
    // changes meanwhile.
    const HalfKernelPath path = activeHalfKernelPath();
    if (m <= 8) {
        parallelFor(
            n,
            [&](size_t begin, size_t end) {
                // Scratch belongs to one piece, and pieces write disjoint output columns, so the
                // workers need no locking.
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
        [&](size_t j0, size_t columns, float* out) { w.widenRows(j0, columns, k, out, path); });
}

template <typename Product>
void productsTogether(const float* a, size_t m, size_t k, const Product* products, size_t count) {
    // Above eight rows the products run one after another, each parallel within itself. Below,
    // their columns form a single range, so that several small products share one parallel loop.
    if (m == 0 || m > 8) {
        for (size_t p = 0; p < count; ++p)
            product(a, sourceOf(products[p]), products[p].c, m, products[p].n, k, products[p].bias, 0, 0,
                    false);
        return;
    }
    // Running column offsets: products of 100, 50 and 200 columns give 0, 100, 150, 350.
    std::vector<size_t> first(count + 1, 0);
    for (size_t p = 0; p < count; ++p)
        first[p + 1] = first[p] + products[p].n;
    const HalfKernelPath path = activeHalfKernelPath();
    parallelFor(
        first[count],
        [&](size_t begin, size_t end) {
            std::vector<float> widened;
            // Finds the product holding the piece's first column. With the offsets above, begin =
            // 120 has 150 as its first greater offset, at index 2, so p = 1.
            size_t p = size_t(std::upper_bound(first.begin(), first.end(), begin) - first.begin()) - 1;
            for (size_t j = begin; j < end; ++j) {
                // A loop and not a single step, because products without columns have equal
                // neighbouring offsets and must be skipped. It stops in range since j stays below
                // first[count].
                while (j >= first[p + 1])
                    ++p;
                const Product& h = products[p];
                fewRowsColumn(a, k, m, sourceOf(h), k, j - first[p], h.c, h.n, h.bias, false, path, widened);
            }
        },
        fewRowsGrain(m, k));
}

// Quantises each row symmetrically by its own largest magnitude, so a large weight in one row
// costs the others no precision.
template <typename T> void quantizeRowsOf(const T* w, size_t n, size_t k, int8_t* q, float* scale) {
    parallelFor(
        n,
        [&](size_t begin, size_t end) {
            std::vector<float> row(k);
            for (size_t j = begin; j < end; ++j) {
                if constexpr (std::is_same_v<T, uint16_t>)
                    halfToFloat(w + j * k, row.data(), k);
                else
                    std::copy_n(w + j * k, k, row.data());
                float most = 0;
                bool finite = true;
                for (const float v : row) {
                    // Needs its own flag: std::max keeps the old value when compared with a NaN,
                    // so most alone would not reveal one.
                    finite = finite && std::isfinite(v);
                    most = std::max(most, std::fabs(v));
                }
                int8_t* out = q + j * k;
                // An all-zero row gets scale 0, which avoids dividing by zero below. A row with a
                // NaN or infinity gets a NaN scale, so the bad weights still show in the product.
                if (!finite || most == 0) {
                    std::fill(out, out + k, int8_t(0));
                    scale[j] = finite ? 0.0f : NAN;
                    continue;
                }
                // In double: for rows of subnormals 127 / most overflows a float.
                const double inverse = 127.0 / double(most);
                // With most = 0.5 the inverse is 254, so 0.1 becomes 25.4 and is stored as 25;
                // times the scale 0.5 / 127 it reads back as about 0.0984. The clamp keeps the
                // range symmetric, so -128 is never stored.
                for (size_t i = 0; i < k; ++i)
                    out[i] = int8_t(std::clamp(std::nearbyint(double(row[i]) * inverse), -127.0, 127.0));
                scale[j] = most / 127.0f;
            }
        },
        64);
}

} // namespace

// All products read the same packed input, and their outputs may be written at the same time by
// different workers, so the output arrays must not overlap.
void matmulHalfTransposedTogether(const float* a, size_t m, size_t k, const HalfProduct* products,
                                  size_t count) {
    productsTogether(a, m, k, products, count);
}

void matmulHalfTransposed(const float* a, const uint16_t* w, float* c, size_t m, size_t n, size_t k,
                          const float* bias, size_t lda, size_t ldc, bool accumulate) {
    product(a, HalfSource{w}, c, m, n, k, bias, lda, ldc, accumulate);
}

void quantizeRows(const float* w, size_t n, size_t k, int8_t* q, float* scale) {
    quantizeRowsOf(w, n, k, q, scale);
}

void quantizeRows(const uint16_t* w, size_t n, size_t k, int8_t* q, float* scale) {
    quantizeRowsOf(w, n, k, q, scale);
}

void matmulBytesTransposed(const float* a, ByteRows w, float* c, size_t m, size_t n, size_t k,
                           const float* bias, size_t lda, size_t ldc, bool accumulate) {
    product(a, ByteSource{w}, c, m, n, k, bias, lda, ldc, accumulate);
}

void matmulBytesTransposedTogether(const float* a, size_t m, size_t k, const ByteProduct* products,
                                   size_t count) {
    productsTogether(a, m, k, products, count);
}
} // namespace SesviraKit::Neural
