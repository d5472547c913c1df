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

// Rows [0, columns) of b (one per column of c) into panels of `panel` columns over the whole depth k.
template <size_t panel = gemmColumns, typename T>
void packColumns(const T* b, size_t ldb, size_t columns, size_t k, T* out) {
    for (size_t p = 0; p < columns; p += panel) {
        const size_t count = std::min(panel, columns - p);
        for (size_t t0 = 0; t0 < k; t0 += 16) {
            const size_t steps = std::min<size_t>(16, k - t0);
            for (size_t j = 0; j < panel; ++j) {
                T* o = out + t0 * panel + j;
                if (j < count) {
                    const T* row = b + (p + j) * ldb + t0;
                    for (size_t t = 0; t < steps; ++t)
                        o[t * panel] = row[t];
                } else {
                    for (size_t t = 0; t < steps; ++t)
                        o[t * panel] = T(0);
                }
            }
        }
        out += panel * k;
    }
}

#if defined(__x86_64__)
// The maskz forms here and below: GCC 12's unmasked ones start from an "undefined" register that
// it warns about.
__attribute__((target("avx512f"))) inline __m512 widenSixteen(const uint16_t* w) {
    return _mm512_maskz_cvtph_ps(0xffff, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)));
}

// The tile of c in registers, two vectors wide: 12 rows take 24 of the 32 registers of 512 bits,
// 6 rows 12 of the 16 of 256 bits (the panels of b then 16 columns wide).
template <typename L> struct GemmTile {
    static constexpr size_t rows = L::count == 16 ? 12 : 6, columns = 2 * L::count;
};
static_assert(GemmTile<Lanes16>::rows == gemmRows && GemmTile<Lanes16>::columns == gemmColumns);

// A vector of a packed panel as floats.
struct FloatPanel {
    using Type = float;
    template <typename L> __attribute__((target(L::target))) static typename L::Floats load(const float* p) {
        return L::load(p);
    }
};
struct HalfPanel {
    using Type = uint16_t;
    template <typename L> __attribute__((target("avx512f"))) static __m512 load(const uint16_t* p) {
        static_assert(L::count == 16, "halves are widened at 512 bits only");
        return widenSixteen(p);
    }
};

// c[tile] (+)= a panel (rows gemmDepth apart) · b panel over `depth` steps. Each element's products
// are added one after another in the order of t onto the value it starts from.
template <typename Panel, typename L = Lanes16>
__attribute__((target(L::target))) void gemmKernel(const float* pa, const typename Panel::Type* pb,
                                                   size_t depth, float* c, size_t ldc, bool load) {
    constexpr size_t rows = GemmTile<L>::rows, width = L::count;
    typename L::Floats acc[rows][2];
#pragma GCC unroll 12
    for (size_t i = 0; i < rows; ++i) {
        acc[i][0] = load ? L::load(c + i * ldc) : L::zero();
        acc[i][1] = load ? L::load(c + i * ldc + width) : L::zero();
    }
    for (size_t t = 0; t < depth; ++t) {
        const typename L::Floats b0 = Panel::template load<L>(pb), b1 = Panel::template load<L>(pb + width);
#pragma GCC unroll 12
        for (size_t i = 0; i < rows; ++i) {
            const typename L::Floats x = L::set1(pa[i * gemmDepth]);
            acc[i][0] = L::fmadd(x, b0, acc[i][0]);
            acc[i][1] = L::fmadd(x, b1, acc[i][1]);
        }
        ++pa;
        pb += 2 * width;
    }
#pragma GCC unroll 12
    for (size_t i = 0; i < rows; ++i) {
        L::store(c + i * ldc, acc[i][0]);
        L::store(c + i * ldc + width, acc[i][1]);
    }
}

// One row of a into the packed block, fetching the same stretch of a row a few rows down
// meanwhile, so that the copy does not wait on every row's first lines (a plain memcpy of the
// rows took a tenth of a product's time on one thread).
template <typename L = Lanes16>
__attribute__((target(L::target))) inline void copyRowFetching(float* out, const float* in, size_t n,
                                                               const float* ahead) {
    size_t j = 0;
    for (; j + L::count <= n; j += L::count) {
        if (ahead)
            _mm_prefetch(reinterpret_cast<const char*>(ahead + j), _MM_HINT_T0);
        L::store(out + j, L::load(in + j));
    }
    for (; j < n; ++j)
        out[j] = in[j];
}

// As copyRowFetching, each value multiplied by factor on the way (the softmax's 1 / sum).
template <typename L = Lanes16>
__attribute__((target(L::target))) inline void copyRowScaling(float* out, const float* in, size_t n,
                                                              float factor, const float* ahead) {
    const typename L::Floats f = L::set1(factor);
    size_t j = 0;
    for (; j + L::count <= n; j += L::count) {
        if (ahead)
            _mm_prefetch(reinterpret_cast<const char*>(ahead + j), _MM_HINT_T0);
        L::store(out + j, L::mul(L::load(in + j), f));
    }
    for (; j < n; ++j)
        out[j] = in[j] * factor;
}

// One column panel of c (+)= the packed rows of a · a panel of b over `depth` steps; tiles short of
// the tile's rows or columns go through a full tile in `edge`.
template <typename Panel, typename L = Lanes16>
void multiplyPanel(const float* packedA, size_t rows, size_t rowPanels, const typename Panel::Type* pb,
                   size_t depth, float* c, size_t ldc, size_t width, bool load, float* edge) {
    constexpr size_t tileRows = GemmTile<L>::rows, tileColumns = GemmTile<L>::columns;
    for (size_t ip = 0; ip < rowPanels; ++ip) {
        const size_t i0 = ip * tileRows, height = std::min(tileRows, rows - i0);
        const float* pa = packedA + ip * tileRows * gemmDepth;
        float* out = c + i0 * ldc;
        if (height == tileRows && width == tileColumns) {
            gemmKernel<Panel, L>(pa, pb, depth, out, ldc, load);
            continue;
        }
        for (size_t i = 0; i < tileRows; ++i)
            for (size_t j = 0; j < tileColumns; ++j)
                edge[i * tileColumns + j] = load && i < height && j < width ? out[i * ldc + j] : 0.0f;
        gemmKernel<Panel, L>(pa, pb, depth, edge, tileColumns, true);
        for (size_t i = 0; i < height; ++i)
            std::memcpy(out + i * ldc, edge + i * tileColumns, width * sizeof(float));
    }
}

__attribute__((target("avx512f"))) inline void widenPanel(const uint16_t* in, size_t count, float* out) {
    for (size_t i = 0; i < count; i += 16)
        _mm512_store_ps(out + i, widenSixteen(in + i));
}

// c[rows × columns] = a · bᵀ (+ c when accumulate) on the calling thread for rows ≤ gemmRowBlock,
// with b packed by packColumns over depth k in panels of the tile's columns. With rowScale, row i
// of a is taken times rowScale[i], each value multiplied once as it is copied.
template <typename Panel, typename L = Lanes16>
void gemmBlock(const float* a, size_t lda, size_t rows, const typename Panel::Type* packedB, size_t columns,
               size_t k, float* c, size_t ldc, bool accumulate, const float* rowScale = nullptr) {
    constexpr size_t tileRows = GemmTile<L>::rows, tileColumns = GemmTile<L>::columns;
    static thread_local std::vector<float> packedA;
    const size_t rowPanels = (rows + tileRows - 1) / tileRows,
                 columnPanels = (columns + tileColumns - 1) / tileColumns;
    packedA.resize(rowPanels * tileRows * gemmDepth);
    float edge[tileRows * tileColumns];
    constexpr size_t rowsAhead = 4;
    for (size_t k0 = 0; k0 < k; k0 += gemmDepth) {
        const size_t depth = std::min(gemmDepth, k - k0);
        const bool load = accumulate || k0 > 0;
        for (size_t i = 0; i < rowPanels * tileRows; ++i) {
            float* row = packedA.data() + i * gemmDepth;
            const float* ahead = i + rowsAhead < rows ? a + (i + rowsAhead) * lda + k0 : nullptr;
            if (i < rows && rowScale)
                copyRowScaling<L>(row, a + i * lda + k0, depth, rowScale[i], ahead);
            else if (i < rows)
                copyRowFetching<L>(row, a + i * lda + k0, depth, ahead);
            else
                std::fill(row, row + depth, 0.0f);
        }
        for (size_t jp = 0; jp < columnPanels; ++jp) {
            const size_t j0 = jp * tileColumns, width = std::min(tileColumns, columns - j0);
            const typename Panel::Type* pb = packedB + jp * tileColumns * k + k0 * tileColumns;
            if constexpr (std::is_same_v<Panel, HalfPanel>) {
                if (rowPanels > 1) {
                    // Widened once for all row panels: in the kernel, the two conversions of
                    // every step competed with its FMAs (products of 1500 rows 4–9 % faster).
                    alignas(64) static thread_local float wide[gemmDepth * gemmColumns];
                    widenPanel(pb, depth * gemmColumns, wide);
                    multiplyPanel<FloatPanel, L>(packedA.data(), rows, rowPanels, wide, depth, c + j0, ldc,
                                                 width, load, edge);
                    continue;
                }
            }
            multiplyPanel<Panel, L>(packedA.data(), rows, rowPanels, pb, depth, c + j0, ldc, width, load,
                                    edge);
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
