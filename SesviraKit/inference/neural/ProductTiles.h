#pragma once

// How the products of many rows are cut and run (for the kernel units): the 512-bit panel kernel
// and its tiles, and OpenBLAS products over panels of widened weights.
#include "SesviraKit/inference/neural/Intrinsics.h"
#include "SesviraKit/inference/neural/Products.h"
#include "SesviraKit/inference/neural/ThreadPool.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

namespace SesviraKit::Neural {

// Products with 512-bit vectors: OpenBLAS may be held to its 256-bit kernels on processors it does
// not know. A 12 × 32 block of c stays in registers while the inner loop broadcasts twelve values of
// a and multiplies them with thirty-two of b. b is packed in panels of thirty-two columns, k-major
// inside a panel (out[panel][t][32], zero-padded), as float32 or as halves that the kernel widens
// in registers; a is copied per block twelve rows at a time, [t][12], so each step reads one line.
constexpr size_t gemmRows = 12, gemmColumns = 32, gemmDepth = 256;
constexpr size_t gemmRowBlock = 192, gemmColumnBlock = 256, gemmColumnGroup = 2048;

// Rows [0, columns) of b (one per column of c) into panels over the whole depth k.
template <typename T> void packColumns(const T* b, size_t ldb, size_t columns, size_t k, T* out) {
    for (size_t p = 0; p < columns; p += gemmColumns) {
        const size_t count = std::min(gemmColumns, columns - p);
        for (size_t t0 = 0; t0 < k; t0 += 16) {
            const size_t steps = std::min<size_t>(16, k - t0);
            for (size_t j = 0; j < gemmColumns; ++j) {
                T* o = out + t0 * gemmColumns + j;
                if (j < count) {
                    const T* row = b + (p + j) * ldb + t0;
                    for (size_t t = 0; t < steps; ++t)
                        o[t * gemmColumns] = row[t];
                } else {
                    for (size_t t = 0; t < steps; ++t)
                        o[t * gemmColumns] = T(0);
                }
            }
        }
        out += gemmColumns * k;
    }
}

#if defined(__x86_64__)
// The maskz forms here and below: GCC 12's unmasked ones start from an "undefined" register that
// it warns about.
__attribute__((target("avx512f"))) inline __m512 widenSixteen(const uint16_t* w) {
    return _mm512_maskz_cvtph_ps(0xffff, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)));
}

// Sixteen values of a packed panel as floats.
struct FloatPanel {
    using Type = float;
    __attribute__((target("avx512f"))) static __m512 load(const float* p) { return _mm512_loadu_ps(p); }
};
struct HalfPanel {
    using Type = uint16_t;
    __attribute__((target("avx512f"))) static __m512 load(const uint16_t* p) { return widenSixteen(p); }
};

// c[12 × 32] (+)= a panel ([t][12]) · b panel over `depth` steps. Each element's products are
// added one after another in the order of t onto the value it starts from.
template <typename Panel>
__attribute__((target("avx512f"))) void gemmKernel(const float* pa, const typename Panel::Type* pb,
                                                   size_t depth, float* c, size_t ldc, bool load) {
    __m512 acc[gemmRows][2];
#pragma GCC unroll 12
    for (size_t i = 0; i < gemmRows; ++i) {
        acc[i][0] = load ? _mm512_loadu_ps(c + i * ldc) : _mm512_setzero_ps();
        acc[i][1] = load ? _mm512_loadu_ps(c + i * ldc + 16) : _mm512_setzero_ps();
    }
    for (size_t t = 0; t < depth; ++t) {
        const __m512 b0 = Panel::load(pb), b1 = Panel::load(pb + 16);
#pragma GCC unroll 12
        for (size_t i = 0; i < gemmRows; ++i) {
            const __m512 x = _mm512_set1_ps(pa[i * gemmDepth]);
            acc[i][0] = _mm512_fmadd_ps(x, b0, acc[i][0]);
            acc[i][1] = _mm512_fmadd_ps(x, b1, acc[i][1]);
        }
        ++pa;
        pb += gemmColumns;
    }
#pragma GCC unroll 12
    for (size_t i = 0; i < gemmRows; ++i) {
        _mm512_storeu_ps(c + i * ldc, acc[i][0]);
        _mm512_storeu_ps(c + i * ldc + 16, acc[i][1]);
    }
}

// One row of a into the packed block, fetching the same stretch of a row a few rows down
// meanwhile, so that the copy does not wait on every row's first lines (a plain memcpy of the
// rows took a tenth of a product's time on one thread).
__attribute__((target("avx512f"))) inline void copyRowFetching(float* out, const float* in, size_t n,
                                                               const float* ahead) {
    size_t j = 0;
    for (; j + 16 <= n; j += 16) {
        if (ahead)
            _mm_prefetch(reinterpret_cast<const char*>(ahead + j), _MM_HINT_T0);
        _mm512_storeu_ps(out + j, _mm512_loadu_ps(in + j));
    }
    for (; j < n; ++j)
        out[j] = in[j];
}

// As copyRowFetching, each value multiplied by factor on the way (the softmax's 1 / sum).
__attribute__((target("avx512f"))) inline void copyRowScaling(float* out, const float* in, size_t n,
                                                              float factor, const float* ahead) {
    const __m512 f = _mm512_set1_ps(factor);
    size_t j = 0;
    for (; j + 16 <= n; j += 16) {
        if (ahead)
            _mm_prefetch(reinterpret_cast<const char*>(ahead + j), _MM_HINT_T0);
        _mm512_storeu_ps(out + j, _mm512_mul_ps(_mm512_loadu_ps(in + j), f));
    }
    for (; j < n; ++j)
        out[j] = in[j] * factor;
}

// One column panel of c (+)= the packed rows of a · a panel of b over `depth` steps; tiles short of
// 12 rows or 32 columns go through a full tile in `edge`.
template <typename Panel>
void multiplyPanel(const float* packedA, size_t rows, size_t rowPanels, const typename Panel::Type* pb,
                   size_t depth, float* c, size_t ldc, size_t width, bool load, float* edge) {
    for (size_t ip = 0; ip < rowPanels; ++ip) {
        const size_t i0 = ip * gemmRows, height = std::min(gemmRows, rows - i0);
        const float* pa = packedA + ip * gemmRows * gemmDepth;
        float* out = c + i0 * ldc;
        if (height == gemmRows && width == gemmColumns) {
            gemmKernel<Panel>(pa, pb, depth, out, ldc, load);
            continue;
        }
        for (size_t i = 0; i < gemmRows; ++i)
            for (size_t j = 0; j < gemmColumns; ++j)
                edge[i * gemmColumns + j] = load && i < height && j < width ? out[i * ldc + j] : 0.0f;
        gemmKernel<Panel>(pa, pb, depth, edge, gemmColumns, true);
        for (size_t i = 0; i < height; ++i)
            std::memcpy(out + i * ldc, edge + i * gemmColumns, width * sizeof(float));
    }
}

__attribute__((target("avx512f"))) inline void widenPanel(const uint16_t* in, size_t count, float* out) {
    for (size_t i = 0; i < count; i += 16)
        _mm512_store_ps(out + i, widenSixteen(in + i));
}

// c[rows × columns] = a · bᵀ (+ c when accumulate) on the calling thread for rows ≤ gemmRowBlock,
// with b packed by packColumns over depth k. With rowScale, row i of a is taken times rowScale[i],
// each value multiplied once as it is copied.
template <typename Panel>
void gemmBlock(const float* a, size_t lda, size_t rows, const typename Panel::Type* packedB, size_t columns,
               size_t k, float* c, size_t ldc, bool accumulate, const float* rowScale = nullptr) {
    static thread_local std::vector<float> packedA;
    const size_t rowPanels = (rows + gemmRows - 1) / gemmRows,
                 columnPanels = (columns + gemmColumns - 1) / gemmColumns;
    packedA.resize(rowPanels * gemmRows * gemmDepth);
    float edge[gemmRows * gemmColumns];
    constexpr size_t rowsAhead = 4;
    for (size_t k0 = 0; k0 < k; k0 += gemmDepth) {
        const size_t depth = std::min(gemmDepth, k - k0);
        const bool load = accumulate || k0 > 0;
        for (size_t i = 0; i < rowPanels * gemmRows; ++i) {
            float* row = packedA.data() + i * gemmDepth;
            const float* ahead = i + rowsAhead < rows ? a + (i + rowsAhead) * lda + k0 : nullptr;
            if (i < rows && rowScale)
                copyRowScaling(row, a + i * lda + k0, depth, rowScale[i], ahead);
            else if (i < rows)
                copyRowFetching(row, a + i * lda + k0, depth, ahead);
            else
                std::fill(row, row + depth, 0.0f);
        }
        for (size_t jp = 0; jp < columnPanels; ++jp) {
            const size_t j0 = jp * gemmColumns, width = std::min(gemmColumns, columns - j0);
            const typename Panel::Type* pb = packedB + jp * gemmColumns * k + k0 * gemmColumns;
            if constexpr (std::is_same_v<Panel, HalfPanel>) {
                if (rowPanels > 1) {
                    // Widened once for all row panels: in the kernel, the two conversions of
                    // every step competed with its FMAs (products of 1500 rows 4–9 % faster).
                    alignas(64) static thread_local float wide[gemmDepth * gemmColumns];
                    widenPanel(pb, depth * gemmColumns, wide);
                    multiplyPanel<FloatPanel>(packedA.data(), rows, rowPanels, wide, depth, c + j0, ldc,
                                              width, load, edge);
                    continue;
                }
            }
            multiplyPanel<Panel>(packedA.data(), rows, rowPanels, pb, depth, c + j0, ldc, width, load, edge);
        }
    }
}

inline bool wideGemmAvailable() {
    return hasAvx512f();
}

// How a product of m rows and n columns is cut into tasks of row blocks × column blocks.
struct Tiling {
    size_t rowBlock, columnBlock, rowBlocks, columnBlocks;
    size_t tasks() const { return rowBlocks * columnBlocks; }
};

// Short inputs take narrower column blocks to keep every worker busy; share: how many products
// share one job, each keeping its part of the workers busy.
inline Tiling tiling(size_t m, size_t n, bool parallel, size_t share = 1) {
    const size_t rowBlocks = (m + gemmRowBlock - 1) / gemmRowBlock;
    const size_t wanted = parallel ? (2 * workerCount() + share - 1) / share : 1;
    size_t columnBlock = gemmColumnBlock;
    while (columnBlock > gemmColumns && rowBlocks * ((n + columnBlock - 1) / columnBlock) < wanted)
        columnBlock /= 2;
    return {gemmRowBlock, columnBlock, rowBlocks, (n + columnBlock - 1) / columnBlock};
}

// Task t of the tiling of c[m × n] (+)= a · bᵀ, b packed whole by packColumns (n columns, depth
// k). onto(i0, j0, rows, columns) prepares the task's tile of c first (the bias) and says whether
// the products add onto it; after(i0, j0, rows, columns) sees the finished tile while it is still
// in the core's cache. The tiles do not change how an element is summed.
struct NoEpilogue {
    void operator()(size_t, size_t, size_t, size_t) const {}
};
template <typename Panel, typename Onto, typename After>
void gemmTask(const Tiling& tiles, size_t t, const float* a, size_t lda, size_t m,
              const typename Panel::Type* packed, size_t n, size_t k, float* c, size_t ldc, const Onto& onto,
              const After& after) {
    const size_t i0 = (t / tiles.columnBlocks) * tiles.rowBlock,
                 j0 = (t % tiles.columnBlocks) * tiles.columnBlock;
    const size_t rows = std::min(tiles.rowBlock, m - i0), columns = std::min(tiles.columnBlock, n - j0);
    const bool accumulate = onto(i0, j0, rows, columns);
    gemmBlock<Panel>(a + i0 * lda, lda, rows, packed + j0 * k, columns, k, c + i0 * ldc + j0, ldc,
                     accumulate);
    after(i0, j0, rows, columns);
}

// The whole product as tasks over the pool when parallel.
template <typename Panel, typename Onto, typename After = NoEpilogue>
void gemmTiles(const float* a, size_t lda, size_t m, const typename Panel::Type* packed, size_t n, size_t k,
               float* c, size_t ldc, bool parallel, const Onto& onto, const After& after = {}) {
    const Tiling tiles = tiling(m, n, parallel);
    const auto multiply = [&](size_t begin, size_t end) {
        for (size_t t = begin; t < end; ++t)
            gemmTask<Panel>(tiles, t, a, lda, m, packed, n, k, c, ldc, onto, after);
    };
    if (parallel)
        parallelFor(tiles.tasks(), multiply);
    else
        multiply(0, tiles.tasks());
}

#else
inline bool wideGemmAvailable() {
    return false;
}
#endif

// Products of many rows on weights held in another form: tiles of rows × a panel of weight rows,
// each a single-threaded float product handed out by our pool. widenPanel(j0, columns, out) writes
// the panel's weight rows as floats, [columns × k], into the task's own buffer right before its
// product; they are kept while the task's next tile uses them (the tiles of one panel follow each
// other). Smaller panels measured no faster: OpenBLAS then packs the rows more often.
template <typename Widen>
void productByWidenedPanels(const float* a, size_t lda, size_t m, size_t n, size_t k, float* c, size_t ldc,
                            const float* bias, bool accumulate, const Widen& widenPanel) {
    constexpr size_t panel = 256, blockRows = 256; // the float32 product's tiles
    const size_t panels = (n + panel - 1) / panel;
    const size_t rowBlocks = (m + blockRows - 1) / blockRows, rowsPerBlock = (m + rowBlocks - 1) / rowBlocks;
    std::optional<SingleThreadedBlas> singleThreaded;
    if (!insideParallelFor())
        singleThreaded.emplace();
    parallelFor(panels * rowBlocks, [&](size_t begin, size_t end) {
        std::vector<float> widened(std::min(panel, n) * k);
        size_t widenedPanel = panels;
        for (size_t t = begin; t < end; ++t) {
            const size_t p = t / rowBlocks, i0 = (t % rowBlocks) * rowsPerBlock;
            const size_t j0 = p * panel, columns = std::min(panel, n - j0),
                         rows = std::min(rowsPerBlock, m - i0);
            if (p != widenedPanel) {
                widenPanel(j0, columns, widened.data());
                widenedPanel = p;
            }
            matmulTransposed(a + i0 * lda, widened.data(), c + i0 * ldc + j0, rows, columns, k,
                             bias ? bias + j0 : nullptr, lda, k, ldc, accumulate);
        }
    });
}

} // namespace SesviraKit::Neural
