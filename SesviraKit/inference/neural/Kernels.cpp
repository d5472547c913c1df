#include "Kernels.h"

#include <cblas.h>

#include "SesviraKit/inference/neural/Intrinsics.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace SesviraKit::Neural {

namespace {

float dotPlain(const float* x, const float* y, size_t n) {
    float s[8] = {};
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (size_t l = 0; l < 8; ++l)
            s[l] += x[i + l] * y[i + l];
    float sum = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    for (; i < n; ++i)
        sum += x[i] * y[i];
    return sum;
}

#if defined(__x86_64__)
__attribute__((target("avx"))) inline float horizontalSum(__m128 h) {
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
    return _mm_cvtss_f32(h);
}

__attribute__((target("avx"))) inline float horizontalSum(__m256 s) {
    return horizontalSum(_mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1)));
}

// Eight weights at a time as floats, from float32 or from IEEE half.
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

// R rows of x against one weight row w: the weights are loaded (and widened) once for all rows.
// Each row's sum is formed in the same order whatever R is, so batched and single decoder steps
// agree exactly, and half weights give the float32 kernel's sums bit for bit.
template <int R, typename Weights>
__attribute__((target("avx2,fma,f16c"))) void
dotRowsAvx2(const float* const* x, const typename Weights::Type* w, size_t n, float* out) {
    __m256 a0[R], a1[R];
    for (int r = 0; r < R; ++r)
        a0[r] = a1[r] = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 w0 = Weights::load(w + i), w1 = Weights::load(w + i + 8);
        for (int r = 0; r < R; ++r) {
            a0[r] = _mm256_fmadd_ps(_mm256_loadu_ps(x[r] + i), w0, a0[r]);
            a1[r] = _mm256_fmadd_ps(_mm256_loadu_ps(x[r] + i + 8), w1, a1[r]);
        }
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 w0 = Weights::load(w + i);
        for (int r = 0; r < R; ++r)
            a0[r] = _mm256_fmadd_ps(_mm256_loadu_ps(x[r] + i), w0, a0[r]);
    }
    float tail[8];
    const size_t left = n - i;
    for (size_t t = 0; t < left; ++t)
        tail[t] = Weights::at(w + i + t);
    for (int r = 0; r < R; ++r) {
        float sum = horizontalSum(_mm256_add_ps(a0[r], a1[r]));
        for (size_t t = 0; t < left; ++t)
            sum += x[r][i + t] * tail[t];
        out[r] = sum;
    }
}

// Calls kernel.operator()<R>() with the row count 1…4 as a constant.
template <typename Kernel> void withRowCount(size_t rows, Kernel&& kernel) {
    switch (rows) {
    case 1:
        return kernel.template operator()<1>();
    case 2:
        return kernel.template operator()<2>();
    case 3:
        return kernel.template operator()<3>();
    default:
        return kernel.template operator()<4>();
    }
}

bool avx2Available() {
    static const bool available =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    return available;
}
#endif

// out[r] = x[r] · w for up to four rows.
void dotRows(const float* const* x, size_t rows, const float* w, size_t n, float* out) {
#if defined(__x86_64__)
    if (avx2Available())
        return withRowCount(rows, [&]<int R>() { dotRowsAvx2<R, FloatWeights>(x, w, n, out); });
#endif
    for (size_t r = 0; r < rows; ++r)
        out[r] = dotPlain(x[r], w, n);
}

#if defined(__x86_64__)
// out[n] = Σ_t w[t] · b[t][·] with the columns held in registers 64 at a time, so each row of b is
// streamed once; the attention's weights × values product of a decoder step lives here.
__attribute__((target("avx2,fma"))) void rowTimesMatrixAvx2(const float* w, const float* b, size_t ldb,
                                                            float* out, size_t n, size_t k) {
    size_t j = 0;
    for (; j + 64 <= n; j += 64) {
        __m256 acc[8];
        for (int r = 0; r < 8; ++r)
            acc[r] = _mm256_setzero_ps();
        for (size_t t = 0; t < k; ++t) {
            const __m256 f = _mm256_set1_ps(w[t]);
            const float* row = b + t * ldb + j;
            for (int r = 0; r < 8; ++r)
                acc[r] = _mm256_fmadd_ps(f, _mm256_loadu_ps(row + 8 * r), acc[r]);
        }
        for (int r = 0; r < 8; ++r)
            _mm256_storeu_ps(out + j + 8 * r, acc[r]);
    }
    for (; j + 8 <= n; j += 8) {
        __m256 acc = _mm256_setzero_ps();
        for (size_t t = 0; t < k; ++t)
            acc = _mm256_fmadd_ps(_mm256_set1_ps(w[t]), _mm256_loadu_ps(b + t * ldb + j), acc);
        _mm256_storeu_ps(out + j, acc);
    }
    for (; j < n; ++j) {
        float sum = 0;
        for (size_t t = 0; t < k; ++t)
            sum += w[t] * b[t * ldb + j];
        out[j] = sum;
    }
}
#endif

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
__attribute__((target("avx512f"))) void gemmKernel(const float* pa, const typename Panel::Type* pb, size_t depth,
                                                   float* c, size_t ldc, bool load) {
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
__attribute__((target("avx512f"))) inline void copyRowScaling(float* out, const float* in, size_t n, float factor,
                                                              const float* ahead) {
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
void multiplyPanel(const float* packedA, size_t rows, size_t rowPanels, const typename Panel::Type* pb, size_t depth,
                   float* c, size_t ldc, size_t width, bool load, float* edge) {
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
    const size_t rowPanels = (rows + gemmRows - 1) / gemmRows, columnPanels = (columns + gemmColumns - 1) / gemmColumns;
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
                    multiplyPanel<FloatPanel>(packedA.data(), rows, rowPanels, wide, depth, c + j0, ldc, width, load,
                                              edge);
                    continue;
                }
            }
            multiplyPanel<Panel>(packedA.data(), rows, rowPanels, pb, depth, c + j0, ldc, width, load, edge);
        }
    }
}

bool wideGemmAvailable() {
    static const bool available = __builtin_cpu_supports("avx512f");
    return available;
}

// How a product of m rows and n columns is cut into tasks of row blocks × column blocks.
struct Tiling {
    size_t rowBlock, columnBlock, rowBlocks, columnBlocks;
    size_t tasks() const { return rowBlocks * columnBlocks; }
};

// Short inputs take narrower column blocks to keep every worker busy; share: how many products
// share one job, each keeping its part of the workers busy.
Tiling tiling(size_t m, size_t n, bool parallel, size_t share = 1) {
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
void gemmTask(const Tiling& tiles, size_t t, const float* a, size_t lda, size_t m, const typename Panel::Type* packed,
              size_t n, size_t k, float* c, size_t ldc, const Onto& onto, const After& after) {
    const size_t i0 = (t / tiles.columnBlocks) * tiles.rowBlock, j0 = (t % tiles.columnBlocks) * tiles.columnBlock;
    const size_t rows = std::min(tiles.rowBlock, m - i0), columns = std::min(tiles.columnBlock, n - j0);
    const bool accumulate = onto(i0, j0, rows, columns);
    gemmBlock<Panel>(a + i0 * lda, lda, rows, packed + j0 * k, columns, k, c + i0 * ldc + j0, ldc, accumulate);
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

// The product in groups of columns whose packed b stays small, spread over the pool unless the
// caller already runs inside it.
void gemmWide(const float* a, const float* b, float* c, size_t m, size_t n, size_t k, size_t lda, size_t ldb,
              size_t ldc, bool accumulate) {
    const bool parallel = !insideParallelFor();
    static thread_local std::vector<float> packed;
    for (size_t g0 = 0; g0 < n; g0 += gemmColumnGroup) {
        const size_t columns = std::min(gemmColumnGroup, n - g0);
        const size_t panels = (columns + gemmColumns - 1) / gemmColumns;
        packed.resize(panels * gemmColumns * k);
        float* target = packed.data();
        const auto pack = [&](size_t begin, size_t end) {
            for (size_t p = begin; p < end; ++p)
                packColumns(b + (g0 + p * gemmColumns) * ldb, ldb, std::min(gemmColumns, columns - p * gemmColumns), k,
                            target + p * gemmColumns * k);
        };
        if (parallel)
            parallelFor(panels, pack);
        else
            pack(0, panels);
        gemmTiles<FloatPanel>(a, lda, m, target, columns, k, c + g0, ldc, parallel,
                              [&](size_t, size_t, size_t, size_t) { return accumulate; });
    }
}
#else
bool wideGemmAvailable() {
    return false;
}
void gemmWide(const float*, const float*, float*, size_t, size_t, size_t, size_t, size_t, size_t, bool) {}
#endif

std::mutex& blasMutex() {
    static std::mutex m;
    return m;
}
int blasUsers = 0;
int blasSavedThreads = 1;
} // namespace

// OpenBLAS's thread count is global: only the last user to leave restores it, so two runtimes
// working at once cannot leave it stuck at one thread.
SingleThreadedBlas::SingleThreadedBlas() {
    std::lock_guard lock(blasMutex());
    if (blasUsers++ == 0) {
        blasSavedThreads = openblas_get_num_threads();
        openblas_set_num_threads(1);
    }
}

SingleThreadedBlas::~SingleThreadedBlas() {
    std::lock_guard lock(blasMutex());
    if (--blasUsers == 0)
        openblas_set_num_threads(blasSavedThreads);
}

void matmulTransposed(const float* a, const float* b, float* c, size_t m, size_t n, size_t k,
                      const float* bias, size_t lda, size_t ldb, size_t ldc, bool accumulate) {
    lda = lda ? lda : k;
    ldb = ldb ? ldb : k;
    ldc = ldc ? ldc : n;
    float beta = accumulate ? 1.0f : 0.0f;
    if (bias) {
        for (size_t i = 0; i < m; ++i) {
            float* row = c + i * ldc;
            if (accumulate)
                add(row, bias, n);
            else
                std::memcpy(row, bias, n * sizeof(float));
        }
        beta = 1.0f;
    }
    if (m <= fewRows) {
        // A few rows against a large matrix (decoder steps) are bound by memory bandwidth: each
        // weight row is read once for all of them. Our own pool shares the rows out and, unlike
        // OpenBLAS's fixed split, does not stall when one thread is scheduled late.
        const bool add = beta != 0.0f;
        parallelFor(
            n,
            [&](size_t begin, size_t end) {
                const float* rows[8];
                for (size_t i = 0; i < m; ++i)
                    rows[i] = a + i * lda;
                float d[4];
                for (size_t j = begin; j < end; ++j) {
                    const float* w = b + j * ldb;
                    for (size_t i0 = 0; i0 < m; i0 += 4) {
                        const size_t count = std::min<size_t>(4, m - i0);
                        dotRows(rows + i0, count, w, k, d);
                        for (size_t r = 0; r < count; ++r) {
                            float& out = c[(i0 + r) * ldc + j];
                            out = add ? out + d[r] : d[r];
                        }
                    }
                }
            },
            std::max<size_t>(64, (size_t(1) << 17) / std::max<size_t>(1, k * m)));
        return;
    }
    if (wideGemmAvailable() && k > 0 &&
        (insideParallelFor() || m * n * k < (size_t(1) << 20) || m * n * k >= (size_t(1) << 24))) {
        gemmWide(a, b, c, m, n, k, lda, ldb, ldc, beta != 0.0f);
        return;
    }
    if (m * n * k >= (size_t(1) << 27) && !insideParallelFor()) {
        // Large products in tiles that our pool hands out one by one, each a single-threaded
        // OpenBLAS call: a thread that the system schedules late delays one tile, not a fixed
        // share of the whole product as in OpenBLAS's own split.
        constexpr size_t tile = 256;
        const size_t rowTiles = (m + tile - 1) / tile, columnTiles = (n + tile - 1) / tile;
        const SingleThreadedBlas singleThreaded;
        parallelFor(rowTiles * columnTiles, [&](size_t begin, size_t end) {
            for (size_t t = begin; t < end; ++t) {
                const size_t i0 = (t / columnTiles) * tile, j0 = (t % columnTiles) * tile;
                const size_t rows = std::min(tile, m - i0), columns = std::min(tile, n - j0);
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(rows), int(columns), int(k), 1.0f,
                            a + i0 * lda, int(lda), b + j0 * ldb, int(ldb), beta, c + i0 * ldc + j0,
                            int(ldc));
            }
        });
        return;
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(m), int(n), int(k), 1.0f, a, int(lda), b,
                int(ldb), beta, c, int(ldc));
}

namespace {

#if defined(__x86_64__)
// As dotRowsAvx2 on half weights, sixteen at a time; the tail of fewer than sixteen goes through the
// same registers under a mask.
template <int R>
__attribute__((target("avx512f"))) void dotRowsHalfAvx512(const float* const* x, const uint16_t* w, size_t n,
                                                          float* out) {
    __m512 a0[R], a1[R];
    for (int r = 0; r < R; ++r)
        a0[r] = a1[r] = _mm512_setzero_ps();
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m512 w0 = widenSixteen(w + i);
        const __m512 w1 = widenSixteen(w + i + 16);
        for (int r = 0; r < R; ++r) {
            a0[r] = _mm512_fmadd_ps(_mm512_loadu_ps(x[r] + i), w0, a0[r]);
            a1[r] = _mm512_fmadd_ps(_mm512_loadu_ps(x[r] + i + 16), w1, a1[r]);
        }
    }
    for (; i + 16 <= n; i += 16) {
        const __m512 w0 = widenSixteen(w + i);
        for (int r = 0; r < R; ++r)
            a0[r] = _mm512_fmadd_ps(_mm512_loadu_ps(x[r] + i), w0, a0[r]);
    }
    if (const size_t left = n - i) {
        uint16_t halves[16] = {};
        std::memcpy(halves, w + i, left * sizeof(uint16_t));
        const __m512 w0 = widenSixteen(halves);
        const __mmask16 mask = __mmask16((1u << left) - 1);
        for (int r = 0; r < R; ++r)
            a1[r] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, x[r] + i), w0, a1[r]);
    }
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
    static const HalfKernelPath widest = [] {
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("f16c"))
            return HalfKernelPath::Avx512;
        if (avx2Available())
            return HalfKernelPath::Avx2;
        return HalfKernelPath::Plain;
    }();
    return widest;
}
#else
HalfKernelPath widestHalfPath() {
    return HalfKernelPath::Plain;
}
#endif

std::atomic<HalfKernelPath> halfPathLimit{HalfKernelPath::Avx512};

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

void dotRowsHalf(const float* const* x, size_t rows, const uint16_t* w, size_t n, float* out,
                 HalfKernelPath path, std::vector<float>& widened) {
#if defined(__x86_64__)
    if (path == HalfKernelPath::Avx512)
        return withRowCount(rows, [&]<int R>() { dotRowsHalfAvx512<R>(x, w, n, out); });
    if (path == HalfKernelPath::Avx2)
        return withRowCount(rows, [&]<int R>() { dotRowsAvx2<R, HalfWeights>(x, w, n, out); });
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
                   size_t ldc, const float* bias, bool accumulate, HalfKernelPath path, std::vector<float>& widened) {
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

} // namespace

void matmulHalfTransposedTogether(const float* a, size_t m, size_t k, const HalfProduct* products, size_t count) {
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
    productByWidenedPanels(a, lda, m, n, k, c, ldc, bias, accumulate, [&](size_t j0, size_t columns, float* out) {
        widen(w + j0 * k, out, columns * k, path);
    });
}

namespace {

// packColumns writes every element, the tail panel's missing columns as zeros.
template <typename T> UninitialisedVector<T> packedPanels(const T* w, size_t n, size_t k, size_t ldw) {
    const size_t panels = (n + gemmColumns - 1) / gemmColumns;
    UninitialisedVector<T> out(panels * gemmColumns * k);
    parallelFor(panels, [&](size_t begin, size_t end) {
        for (size_t p = begin; p < end; ++p)
            packColumns(w + p * gemmColumns * ldw, ldw, std::min(gemmColumns, n - p * gemmColumns), k,
                        out.data() + p * gemmColumns * k);
    });
    return out;
}

float widened(float v) {
    return v;
}
float widened(uint16_t v) {
    return halfToFloat(v);
}

// The packed weights of columns [j0, j0 + columns) back into rows of floats, [columns × k].
template <typename T> void unpackColumns(const T* packed, size_t j0, size_t columns, size_t k, float* out) {
    for (size_t j = 0; j < columns; ++j) {
        const T* panel = packed + ((j0 + j) / gemmColumns) * gemmColumns * k + (j0 + j) % gemmColumns;
        for (size_t t = 0; t < k; ++t)
            out[j * k + t] = widened(panel[t * gemmColumns]);
    }
}

// The bias goes onto each task's tile just before its products, as matmulTransposed adds it.
inline auto biasOnto(float* c, size_t ldc, const float* bias, bool accumulate) {
    return [=](size_t i0, size_t j0, size_t rows, size_t columns) {
        if (!bias)
            return accumulate;
        for (size_t i = 0; i < rows; ++i) {
            float* row = c + (i0 + i) * ldc + j0;
            if (accumulate)
                add(row, bias + j0, columns);
            else
                std::memcpy(row, bias + j0, columns * sizeof(float));
        }
        return true;
    };
}

template <typename T, typename After = NoEpilogue>
void matmulPackedRows(const float* a, const T* packed, float* c, size_t m, size_t n, size_t k, const float* bias,
                      size_t lda, size_t ldc, bool accumulate, const After& after = {}) {
#if defined(__x86_64__)
    if (k > 0 && activeHalfKernelPath() == HalfKernelPath::Avx512) {
        const auto onto = biasOnto(c, ldc, bias, accumulate);
        using Panel = std::conditional_t<std::is_same_v<T, float>, FloatPanel, HalfPanel>;
        gemmTiles<Panel>(a, lda, m, packed, n, k, c, ldc, !insideParallelFor(), onto, after);
        return;
    }
#endif
    // Elsewhere the packed panels go back into rows of floats for matmulTransposed.
    productByWidenedPanels(a, lda, m, n, k, c, ldc, bias, accumulate, [&](size_t j0, size_t columns, float* out) {
        unpackColumns(packed, j0, columns, k, out);
    });
    after(0, 0, m, n);
}

} // namespace

static_assert(PackedWeights::panelWidth == gemmColumns);

PackedWeights PackedWeights::fromHalves(const uint16_t* w, size_t n, size_t k) {
    return PackedWeights(n, k, packedPanels(w, n, k, k), {});
}

PackedWeights PackedWeights::fromFloats(const float* w, size_t n, size_t k, size_t ldw) {
    return PackedWeights(n, k, {}, packedPanels(w, n, k, ldw ? ldw : k));
}

void matmulPacked(const float* a, const PackedWeights& w, float* c, size_t m, const float* bias, size_t lda,
                  size_t ldc, bool accumulate, size_t firstColumn, size_t columns) {
    const size_t k = w.depth();
    if (firstColumn % gemmColumns != 0 || firstColumn > w.rows())
        throw std::invalid_argument("matmulPacked: the columns do not start at a panel");
    const size_t n = columns ? std::min(columns, w.rows() - firstColumn) : w.rows() - firstColumn;
    lda = lda ? lda : k;
    ldc = ldc ? ldc : n;
    if (m == 0 || n == 0)
        return;
    // A panel's weights start firstColumn · k values in, as the packing laid them out.
    if (w.halves())
        matmulPackedRows(a, w.halves() + firstColumn * k, c, m, n, k, bias, lda, ldc, accumulate);
    else
        matmulPackedRows(a, w.floats() + firstColumn * k, c, m, n, k, bias, lda, ldc, accumulate);
}

namespace {
float rowMax(const float* v, size_t n);
float expShifted(float* v, size_t n, float shift);
void scaleRow(float* v, size_t n, float factor);
} // namespace

void matmulPackedTogether(const float* a, size_t m, const PackedProduct* products, size_t count) {
    if (m == 0 || count == 0)
        return;
    const size_t k = products[0].w->depth();
    bool halves = true;
    for (size_t p = 0; p < count; ++p) {
        if (products[p].w->depth() != k)
            throw std::invalid_argument("matmulPackedTogether: the products differ in depth");
        halves = halves && products[p].w->halves();
    }
#if defined(__x86_64__)
    if (k > 0 && halves && activeHalfKernelPath() == HalfKernelPath::Avx512 && !insideParallelFor()) {
        // One job for all: the pool's workers wait once, and the last tasks of one product
        // overlap the next one's instead of idling before it.
        std::vector<Tiling> tiles;
        std::vector<size_t> first{0};
        for (size_t p = 0; p < count; ++p) {
            tiles.push_back(tiling(m, products[p].w->rows(), true, count));
            first.push_back(first.back() + tiles.back().tasks());
        }
        parallelFor(first.back(), [&](size_t begin, size_t end) {
            for (size_t t = begin; t < end; ++t) {
                const size_t p = size_t(std::upper_bound(first.begin(), first.end(), t) - first.begin()) - 1;
                const PackedProduct& product = products[p];
                const size_t n = product.w->rows();
                const auto scaled = [&](size_t i0, size_t j0, size_t rows, size_t columns) {
                    if (product.scale != 1.0f)
                        for (size_t i = i0; i < i0 + rows; ++i)
                            scaleRow(product.c + i * n + j0, columns, product.scale);
                };
                gemmTask<HalfPanel>(tiles[p], t - first[p], a, k, m, product.w->halves(), n, k, product.c, n,
                                    biasOnto(product.c, n, product.bias, false), scaled);
            }
        });
        return;
    }
#endif
    for (size_t p = 0; p < count; ++p) {
        const PackedProduct& product = products[p];
        matmulPacked(a, *product.w, product.c, m, product.bias);
        if (product.scale != 1.0f)
            scaleRow(product.c, m * product.w->rows(), product.scale);
    }
}

void attendAll(const float* q, const float* k, const float* v, size_t n, size_t m, size_t s, size_t heads,
               float* out) {
    const size_t d = s / heads;
    // Ten panels of the kernel's twelve rows: an encoder's 1500 rows then fill every panel.
    constexpr size_t rowsPerTask = 120;
    const size_t blockRows = std::max<size_t>(1, std::min(n, rowsPerTask));
    const size_t blocks = (n + blockRows - 1) / blockRows;
    if (n == 0 || m == 0 || d == 0)
        return;
#if defined(__x86_64__)
    static_assert(rowsPerTask <= gemmRowBlock, "one block of the product kernel per task");
    if (activeHalfKernelPath() == HalfKernelPath::Avx512) {
        // Packed per head once for all blocks of rows, not once per block: the keys as the columns
        // of the scores, the values as the columns of the output, both over the whole depth.
        const size_t keyPanels = (m + gemmColumns - 1) / gemmColumns,
                     valuePanels = (d + gemmColumns - 1) / gemmColumns;
        const size_t keyFloats = keyPanels * gemmColumns * d, valueFloats = valuePanels * gemmColumns * m;
        const std::unique_ptr<float[]> keys(new float[heads * keyFloats]),
            values(new float[heads * valueFloats]);
        parallelFor(2 * heads, [&](size_t begin, size_t end) {
            for (size_t task = begin; task < end; ++task) {
                const size_t h = task / 2;
                if (task % 2 == 0) {
                    packColumns(k + h * d, s, m, d, keys.get() + h * keyFloats);
                    continue;
                }
                float* panels = values.get() + h * valueFloats;
                for (size_t p = 0; p < valuePanels; ++p) {
                    const size_t j0 = p * gemmColumns, width = std::min(gemmColumns, d - j0);
                    for (size_t t = 0; t < m; ++t) {
                        float* o = panels + (p * m + t) * gemmColumns;
                        std::memcpy(o, v + t * s + h * d + j0, width * sizeof(float));
                        std::fill(o + width, o + gemmColumns, 0.0f);
                    }
                }
            }
        });
        parallelFor(heads * blocks, [&](size_t begin, size_t end) {
            std::vector<float> scores(blockRows * m);
            float inverseSums[rowsPerTask];
            for (size_t task = begin; task < end; ++task) {
                const size_t h = task / blocks, r0 = (task % blocks) * blockRows,
                             rows = std::min(blockRows, n - r0);
                gemmBlock<FloatPanel>(q + r0 * s + h * d, s, rows, keys.get() + h * keyFloats, m, d,
                                      scores.data(), m, false);
                // The softmax's division by the sum is left to the copy of the rows for the
                // product with the values, saving a pass over the block; the same products.
                for (size_t i = 0; i < rows; ++i) {
                    float* row = scores.data() + i * m;
                    inverseSums[i] = 1.0f / expShifted(row, m, rowMax(row, m));
                }
                gemmBlock<FloatPanel>(scores.data(), m, rows, values.get() + h * valueFloats, d, m,
                                      out + r0 * s + h * d, s, false, inverseSums);
            }
        });
        return;
    }
#endif
    const SingleThreadedBlas singleThreaded;
    parallelFor(heads * blocks, [&](size_t begin, size_t end) {
        std::vector<float> scores(blockRows * m);
        for (size_t task = begin; task < end; ++task) {
            const size_t h = task / blocks, r0 = (task % blocks) * blockRows,
                         rows = std::min(blockRows, n - r0);
            matmulTransposed(q + r0 * s + h * d, k + h * d, scores.data(), rows, m, d, nullptr, s, s, m);
            softmaxRows(scores.data(), rows, m, m);
            matmul(scores.data(), v + h * d, out + r0 * s + h * d, rows, d, m, m, s, s);
        }
    });
}

void matmul(const float* a, const float* b, float* c, size_t m, size_t n, size_t k, size_t lda, size_t ldb,
            size_t ldc) {
    lda = lda ? lda : k;
    ldb = ldb ? ldb : n;
    ldc = ldc ? ldc : n;
    if (m <= 8 && n * k < (1u << 22)) {
        // A few small rows (decoder steps): OpenBLAS would wake its threads for them.
#if defined(__x86_64__)
        static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        if (avx2) {
            for (size_t i = 0; i < m; ++i)
                rowTimesMatrixAvx2(a + i * lda, b, ldb, c + i * ldc, n, k);
            return;
        }
#endif
        for (size_t i = 0; i < m; ++i) {
            float* out = c + i * ldc;
            std::fill(out, out + n, 0.0f);
            for (size_t t = 0; t < k; ++t) {
                const float w = a[i * lda + t];
                const float* row = b + t * ldb;
                for (size_t j = 0; j < n; ++j)
                    out[j] += w * row[j];
            }
        }
        return;
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(m), int(n), int(k), 1.0f, a, int(lda), b,
                int(ldb), 0.0f, c, int(ldc));
}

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
__attribute__((target("avx2,fma"))) void geluAvx2(float* x, size_t n) {
    const __m256 invSqrt2 = _mm256_set1_ps(0.70710678118654752f), half = _mm256_set1_ps(0.5f);
    const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f);
    const float* c = geluErfcFit;
    const __m256 signMask = _mm256_set1_ps(-0.0f), floor = _mm256_set1_ps(-87.3f);
    const __m256 log2e = _mm256_set1_ps(1.44269504088896341f);
    const __m256 ln2High = _mm256_set1_ps(0.693359375f), ln2Low = _mm256_set1_ps(-2.12194440e-4f);
    const __m256 e0 = _mm256_set1_ps(1.9875691500e-4f), e1 = _mm256_set1_ps(1.3981999507e-3f),
                 e2 = _mm256_set1_ps(8.3334519073e-3f), e3 = _mm256_set1_ps(4.1665795894e-2f),
                 e4 = _mm256_set1_ps(1.6666665459e-1f), e5 = _mm256_set1_ps(5.0000001201e-1f);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 z = _mm256_mul_ps(v, invSqrt2);
        const __m256 a = _mm256_andnot_ps(signMask, z);
        const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(half, a, one));
        __m256 poly = _mm256_set1_ps(c[9]);
        for (int j = 8; j >= 0; --j)
            poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(c[j]));
        // exp(-a² + P(t))
        __m256 e = _mm256_max_ps(_mm256_fnmadd_ps(a, a, poly), floor);
        const __m256 k =
            _mm256_round_ps(_mm256_mul_ps(e, log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        e = _mm256_fnmadd_ps(k, ln2High, e);
        e = _mm256_fnmadd_ps(k, ln2Low, e);
        const __m256 e2x = _mm256_mul_ps(e, e);
        __m256 y = _mm256_fmadd_ps(e0, e, e1);
        y = _mm256_fmadd_ps(y, e, e2);
        y = _mm256_fmadd_ps(y, e, e3);
        y = _mm256_fmadd_ps(y, e, e4);
        y = _mm256_fmadd_ps(y, e, e5);
        y = _mm256_add_ps(_mm256_fmadd_ps(y, e2x, e), one);
        const __m256i exponent =
            _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(k), _mm256_set1_epi32(127)), 23);
        const __m256 tail = _mm256_mul_ps(t, _mm256_mul_ps(y, _mm256_castsi256_ps(exponent)));
        // 1 + erf(z): tail for z < 0, 2 - tail otherwise.
        const __m256 negative = _mm256_cmp_ps(z, _mm256_setzero_ps(), _CMP_LT_OQ);
        const __m256 onePlusErf = _mm256_blendv_ps(_mm256_sub_ps(two, tail), tail, negative);
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_mul_ps(half, v), onePlusErf));
    }
    for (; i < n; ++i)
        x[i] = 0.5f * x[i] * std::erfc(-x[i] * 0.70710678118654752f);
}

// The same operations on sixteen values at a time: each value waits on a long chain of dependent
// steps (a division, two polynomials), and twice the values per instruction keep twice as many
// chains in flight.
__attribute__((target("avx512f"))) void geluAvx512(float* x, size_t n) {
    const __m512 invSqrt2 = _mm512_set1_ps(0.70710678118654752f), half = _mm512_set1_ps(0.5f);
    const __m512 one = _mm512_set1_ps(1.0f), two = _mm512_set1_ps(2.0f);
    const __m512 floor = _mm512_set1_ps(-87.3f), log2e = _mm512_set1_ps(1.44269504088896341f);
    const __m512 ln2High = _mm512_set1_ps(0.693359375f), ln2Low = _mm512_set1_ps(-2.12194440e-4f);
    const __m512 e0 = _mm512_set1_ps(1.9875691500e-4f), e1 = _mm512_set1_ps(1.3981999507e-3f),
                 e2 = _mm512_set1_ps(8.3334519073e-3f), e3 = _mm512_set1_ps(4.1665795894e-2f),
                 e4 = _mm512_set1_ps(1.6666665459e-1f), e5 = _mm512_set1_ps(5.0000001201e-1f);
    const __m512i magnitude = _mm512_set1_epi32(0x7fffffff);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 v = _mm512_loadu_ps(x + i);
        const __m512 z = _mm512_mul_ps(v, invSqrt2);
        const __m512 a = _mm512_castsi512_ps(_mm512_and_epi32(_mm512_castps_si512(z), magnitude));
        const __m512 t = _mm512_div_ps(one, _mm512_fmadd_ps(half, a, one));
        __m512 poly = _mm512_set1_ps(geluErfcFit[9]);
        for (int j = 8; j >= 0; --j)
            poly = _mm512_fmadd_ps(poly, t, _mm512_set1_ps(geluErfcFit[j]));
        // exp(-a² + P(t))
        __m512 e = _mm512_max_ps(_mm512_fnmadd_ps(a, a, poly), floor);
        const __m512 k = _mm512_roundscale_ps(_mm512_mul_ps(e, log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        e = _mm512_fnmadd_ps(k, ln2High, e);
        e = _mm512_fnmadd_ps(k, ln2Low, e);
        const __m512 e2x = _mm512_mul_ps(e, e);
        __m512 y = _mm512_fmadd_ps(e0, e, e1);
        y = _mm512_fmadd_ps(y, e, e2);
        y = _mm512_fmadd_ps(y, e, e3);
        y = _mm512_fmadd_ps(y, e, e4);
        y = _mm512_fmadd_ps(y, e, e5);
        y = _mm512_add_ps(_mm512_fmadd_ps(y, e2x, e), one);
        const __m512i exponent =
            _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(k), _mm512_set1_epi32(127)), 23);
        const __m512 tail = _mm512_mul_ps(t, _mm512_mul_ps(y, _mm512_castsi512_ps(exponent)));
        // 1 + erf(z): tail for z < 0, 2 - tail otherwise.
        const __mmask16 negative = _mm512_cmp_ps_mask(z, _mm512_setzero_ps(), _CMP_LT_OQ);
        const __m512 onePlusErf = _mm512_mask_blend_ps(negative, _mm512_sub_ps(two, tail), tail);
        _mm512_storeu_ps(x + i, _mm512_mul_ps(_mm512_mul_ps(half, v), onePlusErf));
    }
    geluAvx2(x + i, n - i);
}
#endif

void geluRange(float* x, size_t count) {
#if defined(__x86_64__)
    if (activeHalfKernelPath() == HalfKernelPath::Avx512) {
        geluAvx512(x, count);
        return;
    }
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (avx2) {
        geluAvx2(x, count);
        return;
    }
#endif
    constexpr float invSqrt2 = 0.70710678118654752f;
    for (size_t i = 0; i < count; ++i)
        x[i] = 0.5f * x[i] * std::erfc(-x[i] * invSqrt2);
}

} // namespace

// In whole groups of eight, so that only the last few values take the scalar form, whatever the
// pieces of the pool: a value's GELU does not depend on the thread count or on a fused product.
void gelu(float* x, size_t count) {
    constexpr size_t group = 8;
    parallelFor(
        count / group, [&](size_t begin, size_t end) { geluRange(x + begin * group, (end - begin) * group); },
        16384 / group);
    geluRange(x + count / group * group, count % group);
}

void matmulPackedGelu(const float* a, const PackedWeights& w, float* c, size_t m, const float* bias) {
    const size_t n = w.rows(), k = w.depth();
    // Rows whose width is not whole groups would take the scalar form at their ends, gelu() not.
    if (n % 8 != 0 || m == 0 || n == 0) {
        matmulPacked(a, w, c, m, bias);
        gelu(c, m * n);
        return;
    }
    const auto after = [&](size_t i0, size_t j0, size_t rows, size_t columns) {
        for (size_t i = i0; i < i0 + rows; ++i)
            geluRange(c + i * n + j0, columns);
    };
    if (w.halves())
        matmulPackedRows(a, w.halves(), c, m, n, k, bias, k, n, false, after);
    else
        matmulPackedRows(a, w.floats(), c, m, n, k, bias, k, n, false, after);
}

namespace {

#if defined(__x86_64__)
// v[i] = exp(v[i] - shift) eight at a time (range reduction by ln 2 and a degree-5 polynomial,
// about one ulp) from i on, the values' sum added to total; returns the sum. The attention
// softmax spends most of its time here.
__attribute__((target("avx2,fma"))) float expShiftedFrom(float* v, size_t n, float shift, size_t i, __m256 total) {
    const __m256 offset = _mm256_set1_ps(shift), floor = _mm256_set1_ps(-87.3f);
    const __m256 log2e = _mm256_set1_ps(1.44269504088896341f);
    const __m256 ln2High = _mm256_set1_ps(0.693359375f), ln2Low = _mm256_set1_ps(-2.12194440e-4f);
    const __m256 p0 = _mm256_set1_ps(1.9875691500e-4f), p1 = _mm256_set1_ps(1.3981999507e-3f),
                 p2 = _mm256_set1_ps(8.3334519073e-3f), p3 = _mm256_set1_ps(4.1665795894e-2f),
                 p4 = _mm256_set1_ps(1.6666665459e-1f), p5 = _mm256_set1_ps(5.0000001201e-1f),
                 one = _mm256_set1_ps(1.0f);
    for (; i + 8 <= n; i += 8) {
        __m256 x = _mm256_max_ps(_mm256_sub_ps(_mm256_loadu_ps(v + i), offset), floor);
        const __m256 k =
            _mm256_round_ps(_mm256_mul_ps(x, log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        x = _mm256_fnmadd_ps(k, ln2High, x);
        x = _mm256_fnmadd_ps(k, ln2Low, x);
        const __m256 z = _mm256_mul_ps(x, x);
        __m256 y = _mm256_fmadd_ps(p0, x, p1);
        y = _mm256_fmadd_ps(y, x, p2);
        y = _mm256_fmadd_ps(y, x, p3);
        y = _mm256_fmadd_ps(y, x, p4);
        y = _mm256_fmadd_ps(y, x, p5);
        y = _mm256_add_ps(_mm256_fmadd_ps(y, z, x), one);
        const __m256i exponent =
            _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(k), _mm256_set1_epi32(127)), 23);
        y = _mm256_mul_ps(y, _mm256_castsi256_ps(exponent));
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
    const __m512 offset = _mm512_set1_ps(shift), floor = _mm512_set1_ps(-87.3f);
    const __m512 log2e = _mm512_set1_ps(1.44269504088896341f);
    const __m512 ln2High = _mm512_set1_ps(0.693359375f), ln2Low = _mm512_set1_ps(-2.12194440e-4f);
    const __m512 p0 = _mm512_set1_ps(1.9875691500e-4f), p1 = _mm512_set1_ps(1.3981999507e-3f),
                 p2 = _mm512_set1_ps(8.3334519073e-3f), p3 = _mm512_set1_ps(4.1665795894e-2f),
                 p4 = _mm512_set1_ps(1.6666665459e-1f), p5 = _mm512_set1_ps(5.0000001201e-1f),
                 one = _mm512_set1_ps(1.0f);
    __m256 total = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m512 x = _mm512_max_ps(_mm512_sub_ps(_mm512_loadu_ps(v + i), offset), floor);
        const __m512 k =
            _mm512_roundscale_ps(_mm512_mul_ps(x, log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        x = _mm512_fnmadd_ps(k, ln2High, x);
        x = _mm512_fnmadd_ps(k, ln2Low, x);
        const __m512 z = _mm512_mul_ps(x, x);
        __m512 y = _mm512_fmadd_ps(p0, x, p1);
        y = _mm512_fmadd_ps(y, x, p2);
        y = _mm512_fmadd_ps(y, x, p3);
        y = _mm512_fmadd_ps(y, x, p4);
        y = _mm512_fmadd_ps(y, x, p5);
        y = _mm512_add_ps(_mm512_fmadd_ps(y, z, x), one);
        const __m512i exponent =
            _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(k), _mm512_set1_epi32(127)), 23);
        y = _mm512_mul_ps(y, _mm512_castsi512_ps(exponent));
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

float rowMax(const float* v, size_t n) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (avx2)
        return maxAvx2(v, n);
#endif
    float result = -std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < n; ++i)
        result = std::max(result, v[i]);
    return result;
}

void scaleRow(float* v, size_t n, float factor) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (avx2)
        return scaleAvx2(v, n, factor);
#endif
    for (size_t i = 0; i < n; ++i)
        v[i] *= factor;
}

float expShifted(float* v, size_t n, float shift) {
#if defined(__x86_64__)
    if (activeHalfKernelPath() == HalfKernelPath::Avx512)
        return expShiftedAvx512(v, n, shift);
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (avx2)
        return expShiftedAvx2(v, n, shift);
#endif
    float sum = 0;
    for (size_t i = 0; i < n; ++i) {
        v[i] = std::exp(v[i] - shift);
        sum += v[i];
    }
    return sum;
}

} // namespace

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

namespace {

#if defined(__x86_64__)
// Lane u of the result is the sum of the lanes of a[u].
__attribute__((target("avx2,fma"))) inline __m256 sumEach(const __m256* a) {
    const __m256 t0 = _mm256_hadd_ps(a[0], a[1]), t1 = _mm256_hadd_ps(a[2], a[3]);
    const __m256 t2 = _mm256_hadd_ps(a[4], a[5]), t3 = _mm256_hadd_ps(a[6], a[7]);
    const __m256 u0 = _mm256_hadd_ps(t0, t1), u1 = _mm256_hadd_ps(t2, t3);
    return _mm256_add_ps(_mm256_permute2f128_ps(u0, u1, 0x20), _mm256_permute2f128_ps(u0, u1, 0x31));
}

__attribute__((target("avx512f"))) inline __m512 sumEach(const __m512* a) {
    __m512 c[8], e[4];
    for (int p = 0; p < 8; ++p) // 256-bit halves of two keys folded: key 2p, key 2p + 1
        c[p] = _mm512_add_ps(_mm512_shuffle_f32x4(a[2 * p], a[2 * p + 1], 0x44),
                             _mm512_shuffle_f32x4(a[2 * p], a[2 * p + 1], 0xee));
    for (int q = 0; q < 4; ++q) // 128-bit blocks: keys 4q … 4q + 3
        e[q] = _mm512_add_ps(_mm512_shuffle_f32x4(c[2 * q], c[2 * q + 1], 0x88),
                             _mm512_shuffle_f32x4(c[2 * q], c[2 * q + 1], 0xdd));
    const __m512 t01 = _mm512_add_ps(_mm512_unpacklo_ps(e[0], e[1]), _mm512_unpackhi_ps(e[0], e[1]));
    const __m512 t23 = _mm512_add_ps(_mm512_unpacklo_ps(e[2], e[3]), _mm512_unpackhi_ps(e[2], e[3]));
    const __m512 f = _mm512_add_ps(_mm512_shuffle_ps(t01, t23, _MM_SHUFFLE(1, 0, 1, 0)),
                                   _mm512_shuffle_ps(t01, t23, _MM_SHUFFLE(3, 2, 3, 2)));
    // Lane 4b + i now holds key 4i + b.
    const __m512i order = _mm512_set_epi32(15, 11, 7, 3, 14, 10, 6, 2, 13, 9, 5, 1, 12, 8, 4, 0);
    return _mm512_permutexvar_ps(order, f);
}

inline __mmask16 firstLanes(size_t n) {
    return __mmask16(n >= 16 ? 0xffff : (1u << n) - 1);
}

// Sixteen lanes of keys or values from p under `lanes`; halves are read whole (their callers keep to
// rows of whole multiples of sixteen), widened exactly, so either form gives the same sums.
__attribute__((target("avx512f"))) inline __m512 loadLanes(__mmask16 lanes, const float* p) {
    return _mm512_maskz_loadu_ps(lanes, p);
}
__attribute__((target("avx512f"))) inline __m512 loadLanes(__mmask16, const uint16_t* p) {
    return load16(p);
}

// scores[r × m + j] = q_r · k_j over d columns; sixteen keys per pass, read once for all rows.
template <typename T>
__attribute__((target("avx512f"))) void scoresAvx512(const float* q, size_t rows, size_t ldq, const T* k,
                                                     size_t ldk, size_t m, size_t d, float* scores) {
    const size_t full = d & ~size_t(15);
    const __mmask16 tail = firstLanes(d - full);
    size_t j = 0;
    for (; j + 16 <= m; j += 16) {
        const T* kb = k + j * ldk;
        if (j + 48 <= m) // the rows two passes ahead; the keys of one head are 64 floats of a long row
            for (int u = 0; u < 16; ++u)
                for (size_t t = 0; t < d; t += 64 / sizeof(T))
                    _mm_prefetch(reinterpret_cast<const char*>(kb + (32 + u) * ldk + t), _MM_HINT_T0);
        for (size_t r = 0; r < rows; ++r) {
            const float* qr = q + r * ldq;
            __m512 acc[16];
            for (int u = 0; u < 16; ++u)
                acc[u] = _mm512_setzero_ps();
            size_t t = 0;
            for (; t < full; t += 16) {
                const __m512 x = _mm512_loadu_ps(qr + t);
                for (int u = 0; u < 16; ++u)
                    acc[u] = _mm512_fmadd_ps(x, loadLanes(0xffff, kb + u * ldk + t), acc[u]);
            }
            if (tail) {
                const __m512 x = _mm512_maskz_loadu_ps(tail, qr + t);
                for (int u = 0; u < 16; ++u)
                    acc[u] = _mm512_fmadd_ps(x, loadLanes(tail, kb + u * ldk + t), acc[u]);
            }
            _mm512_storeu_ps(scores + r * m + j, sumEach(acc));
        }
    }
    for (; j < m; ++j)
        for (size_t r = 0; r < rows; ++r) {
            const float* qr = q + r * ldq;
            __m512 acc = _mm512_setzero_ps();
            for (size_t t = 0; t < d; t += 16) {
                const __mmask16 lanes = firstLanes(d - t);
                acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(lanes, qr + t), loadLanes(lanes, k + j * ldk + t),
                                      acc);
            }
            scores[r * m + j] = _mm512_reduce_add_ps(acc);
        }
}

// out[r] = Σ_j p[r × m + j] · v_j over up to 16·V columns, keys in blocks that stay in the first
// cache level while all rows take them.
template <int V, typename T>
__attribute__((target("avx512f"))) void weightedSumAvx512(const float* p, size_t rows, size_t m, const T* v,
                                                          size_t ldv, size_t columns, float* out,
                                                          size_t ldo) {
    constexpr size_t block = 64;
    __mmask16 lanes[V];
    for (int i = 0; i < V; ++i)
        lanes[i] = firstLanes(columns > size_t(16 * i) ? columns - 16 * i : 0);
    for (size_t j0 = 0; j0 < m; j0 += block) {
        const size_t j1 = std::min(m, j0 + block);
        for (size_t r = 0; r < rows; ++r) {
            float* o = out + r * ldo;
            const float* pr = p + r * m;
            // Even and odd keys in two sets of sums, so that the adds do not wait on each other.
            __m512 acc[V], odd[V];
            for (int i = 0; i < V; ++i) {
                acc[i] = j0 == 0 ? _mm512_setzero_ps() : _mm512_maskz_loadu_ps(lanes[i], o + 16 * i);
                odd[i] = _mm512_setzero_ps();
            }
            size_t j = j0;
            for (; j + 2 <= j1; j += 2) {
                const __m512 f0 = _mm512_set1_ps(pr[j]), f1 = _mm512_set1_ps(pr[j + 1]);
                const T* row = v + j * ldv;
                if (r == 0 && j + 16 < m)
                    for (int i = 0; i < V; ++i) {
                        _mm_prefetch(reinterpret_cast<const char*>(row + 16 * ldv + 16 * i), _MM_HINT_T0);
                        _mm_prefetch(reinterpret_cast<const char*>(row + 17 * ldv + 16 * i), _MM_HINT_T0);
                    }
                for (int i = 0; i < V; ++i) {
                    acc[i] = _mm512_fmadd_ps(f0, loadLanes(lanes[i], row + 16 * i), acc[i]);
                    odd[i] = _mm512_fmadd_ps(f1, loadLanes(lanes[i], row + ldv + 16 * i), odd[i]);
                }
            }
            if (j < j1) {
                const __m512 f = _mm512_set1_ps(pr[j]);
                for (int i = 0; i < V; ++i)
                    acc[i] = _mm512_fmadd_ps(f, loadLanes(lanes[i], v + j * ldv + 16 * i), acc[i]);
            }
            for (int i = 0; i < V; ++i)
                _mm512_mask_storeu_ps(o + 16 * i, lanes[i], _mm512_add_ps(acc[i], odd[i]));
        }
    }
}

__attribute__((target("avx2"))) inline __m256i firstLanesAvx2(size_t n) {
    alignas(32) int32_t mask[8];
    for (size_t i = 0; i < 8; ++i)
        mask[i] = i < n ? -1 : 0;
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(mask));
}

__attribute__((target("avx2,fma"))) void scoresAvx2(const float* q, size_t rows, size_t ldq, const float* k,
                                                    size_t ldk, size_t m, size_t d, float* scores) {
    const size_t full = d & ~size_t(7);
    const __m256i tail = firstLanesAvx2(d - full);
    size_t j = 0;
    for (; j + 8 <= m; j += 8) {
        const float* kb = k + j * ldk;
        for (size_t r = 0; r < rows; ++r) {
            const float* qr = q + r * ldq;
            __m256 acc[8];
            for (int u = 0; u < 8; ++u)
                acc[u] = _mm256_setzero_ps();
            size_t t = 0;
            for (; t < full; t += 8) {
                const __m256 x = _mm256_loadu_ps(qr + t);
                for (int u = 0; u < 8; ++u)
                    acc[u] = _mm256_fmadd_ps(x, _mm256_loadu_ps(kb + u * ldk + t), acc[u]);
            }
            if (t < d) {
                const __m256 x = _mm256_maskload_ps(qr + t, tail);
                for (int u = 0; u < 8; ++u)
                    acc[u] = _mm256_fmadd_ps(x, _mm256_maskload_ps(kb + u * ldk + t, tail), acc[u]);
            }
            _mm256_storeu_ps(scores + r * m + j, sumEach(acc));
        }
    }
    for (; j < m; ++j)
        for (size_t r = 0; r < rows; ++r)
            scores[r * m + j] = dotPlain(q + r * ldq, k + j * ldk, d);
}

template <int V>
__attribute__((target("avx2,fma"))) void weightedSumAvx2(const float* p, size_t rows, size_t m, const float* v,
                                                         size_t ldv, size_t columns, float* out, size_t ldo) {
    constexpr size_t block = 64;
    __m256i lanes[V];
    for (int i = 0; i < V; ++i)
        lanes[i] = firstLanesAvx2(columns > size_t(8 * i) ? columns - 8 * i : 0);
    for (size_t j0 = 0; j0 < m; j0 += block) {
        const size_t j1 = std::min(m, j0 + block);
        for (size_t r = 0; r < rows; ++r) {
            float* o = out + r * ldo;
            const float* pr = p + r * m;
            __m256 acc[V];
            for (int i = 0; i < V; ++i)
                acc[i] = j0 == 0 ? _mm256_setzero_ps() : _mm256_maskload_ps(o + 8 * i, lanes[i]);
            for (size_t j = j0; j < j1; ++j) {
                const __m256 f = _mm256_set1_ps(pr[j]);
                const float* row = v + j * ldv;
                for (int i = 0; i < V; ++i)
                    acc[i] = _mm256_fmadd_ps(f, _mm256_maskload_ps(row + 8 * i, lanes[i]), acc[i]);
            }
            for (int i = 0; i < V; ++i)
                _mm256_maskstore_ps(o + 8 * i, lanes[i], acc[i]);
        }
    }
}

// Calls kernel.operator()<V>() with V = 1…8 as a constant.
template <typename Kernel> void withVectorCount(size_t count, Kernel&& kernel) {
    switch (count) {
    case 1: return kernel.template operator()<1>();
    case 2: return kernel.template operator()<2>();
    case 3: return kernel.template operator()<3>();
    case 4: return kernel.template operator()<4>();
    case 5: return kernel.template operator()<5>();
    case 6: return kernel.template operator()<6>();
    case 7: return kernel.template operator()<7>();
    default: return kernel.template operator()<8>();
    }
}
#endif

void scoresPlain(const float* q, size_t rows, size_t ldq, const float* k, size_t ldk, size_t m, size_t d,
                 float* scores) {
    for (size_t j = 0; j < m; ++j)
        for (size_t r = 0; r < rows; ++r)
            scores[r * m + j] = dotPlain(q + r * ldq, k + j * ldk, d);
}

void weightedSumPlain(const float* p, size_t rows, size_t m, const float* v, size_t ldv, size_t columns,
                      float* out, size_t ldo) {
    for (size_t r = 0; r < rows; ++r)
        std::fill(out + r * ldo, out + r * ldo + columns, 0.0f);
    for (size_t j = 0; j < m; ++j) {
        const float* row = v + j * ldv;
        for (size_t r = 0; r < rows; ++r) {
            const float f = p[r * m + j];
            float* o = out + r * ldo;
            for (size_t c = 0; c < columns; ++c)
                o[c] += f * row[c];
        }
    }
}

void softmaxEach(float* p, size_t rows, size_t m) {
    for (size_t r = 0; r < rows; ++r) {
        float* row = p + r * m;
        const float sum = expShifted(row, m, rowMax(row, m));
        scaleRow(row, m, 1.0f / sum);
    }
}

#if defined(__x86_64__)
// A head whose keys and values are halves, read as halves and widened in registers: half the bytes
// of widening them into a buffer first and reading that, the same sums.
void attendHeadHalves(const CachedAttention& g, size_t h, float* p, const uint16_t* k, const uint16_t* v,
                      size_t m, size_t s, size_t d, float* out) {
    scoresAvx512(g.query + h * d, g.rows, s, k, d, m, d, p);
    if (g.scores)
        std::memcpy(g.scores + h * g.rows * m, p, g.rows * m * sizeof(float));
    softmaxEach(p, g.rows, m);
    for (size_t c0 = 0; c0 < d; c0 += 64) {
        const size_t columns = std::min<size_t>(64, d - c0);
        withRowCount(columns / 16,
                     [&]<int V>() { weightedSumAvx512<V>(p, g.rows, m, v + c0, d, columns, out + c0, s); });
    }
}
#endif

// One head of one group: scores, softmax, weighted sum of the values.
void attendHead(const CachedAttention& g, size_t h, size_t m, size_t s, size_t d, HalfKernelPath path,
                std::vector<float>& buffer, std::vector<float>& widened) {
    m = g.keys ? g.keys : m;
    buffer.resize(g.rows * m);
    float* p = buffer.data();
    const float* q = g.query + h * d;
    const bool headMajor = g.headMajor || g.keyHalves;
    const size_t ld = headMajor ? d : s, first = headMajor ? h * m * d : h * d;
    float* out = g.out + h * d;
#if defined(__x86_64__)
    if (g.keyHalves && g.valueHalves && path == HalfKernelPath::Avx512 && d % 16 == 0)
        return attendHeadHalves(g, h, p, g.keyHalves + first, g.valueHalves + first, m, s, d, out);
#endif
    const float* k = g.keyHalves ? nullptr : g.key + first;
    if (g.keyHalves) {
        widened.resize(m * d);
        widen(g.keyHalves + first, widened.data(), m * d, path);
        k = widened.data();
    }
#if defined(__x86_64__)
    if (path == HalfKernelPath::Avx512)
        scoresAvx512(q, g.rows, s, k, ld, m, d, p);
    else if (path == HalfKernelPath::Avx2)
        scoresAvx2(q, g.rows, s, k, ld, m, d, p);
    else
#endif
        scoresPlain(q, g.rows, s, k, ld, m, d, p);
    if (g.scores)
        std::memcpy(g.scores + h * g.rows * m, p, g.rows * m * sizeof(float));
    softmaxEach(p, g.rows, m);
    const float* v = g.valueHalves ? nullptr : g.value + first;
    if (g.valueHalves) {
        widen(g.valueHalves + first, widened.data(), m * d, path);
        v = widened.data();
    }
#if defined(__x86_64__)
    if (path == HalfKernelPath::Avx512) {
        for (size_t c0 = 0; c0 < d; c0 += 64) {
            const size_t columns = std::min<size_t>(64, d - c0);
            withRowCount((columns + 15) / 16, [&]<int V>() {
                weightedSumAvx512<V>(p, g.rows, m, v + c0, ld, columns, out + c0, s);
            });
        }
        return;
    }
    if (path == HalfKernelPath::Avx2) {
        for (size_t c0 = 0; c0 < d; c0 += 64) {
            const size_t columns = std::min<size_t>(64, d - c0);
            withVectorCount((columns + 7) / 8, [&]<int V>() {
                weightedSumAvx2<V>(p, g.rows, m, v + c0, ld, columns, out + c0, s);
            });
        }
        return;
    }
#endif
    weightedSumPlain(p, g.rows, m, v, ld, d, out, s);
}

} // namespace

void attendCached(const CachedAttention* groups, size_t count, size_t keys, size_t s, size_t heads) {
    if (count == 0 || heads == 0)
        return;
    const size_t d = s / heads;
    const HalfKernelPath path = activeHalfKernelPath();
    size_t work = 0;
    for (size_t i = 0; i < count; ++i)
        work += groups[i].rows * (groups[i].keys ? groups[i].keys : keys) * s;
    const auto body = [&](size_t begin, size_t end) {
        static thread_local std::vector<float> buffer, widened;
        for (size_t task = begin; task < end; ++task)
            attendHead(groups[task / heads], task % heads, keys, s, d, path, buffer, widened);
    };
    // A decoder step's self-attention over a few hundred keys is worth sharing already: run on
    // the caller alone it would also leave the workers idle long enough to fall asleep.
    if (work < (size_t(1) << 16) || insideParallelFor()) {
        body(0, count * heads); // too little to share, or already on the pool
        return;
    }
    parallelFor(count * heads, body);
}

void add(float* x, const float* y, size_t count) {
    for (size_t i = 0; i < count; ++i)
        x[i] += y[i];
}

float halfToFloat(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000) << 16;
    uint32_t exponent = (h >> 10) & 0x1f;
    uint32_t mantissa = h & 0x3ff;
    uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {
            // Subnormal: normalise the mantissa.
            exponent = 127 - 15 + 1;
            while ((mantissa & 0x400) == 0) {
                mantissa <<= 1;
                --exponent;
            }
            mantissa &= 0x3ff;
            bits = sign | (exponent << 23) | (mantissa << 13);
        }
    } else if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else {
        bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

void halfToFloat(const uint16_t* in, float* out, size_t count) {
    parallelFor(
        count,
        [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i)
                out[i] = halfToFloat(in[i]);
        },
        65536);
}

uint16_t floatToHalf(float f) {
    uint32_t x;
    std::memcpy(&x, &f, sizeof x);
    const uint32_t sign = (x >> 16) & 0x8000, magnitude = x & 0x7fffffffu;
    if (magnitude > 0x7f800000u) // not a number: stays one, quiet
        return uint16_t(sign | 0x7e00 | ((magnitude >> 13) & 0x3ff));
    if (magnitude >= 0x477ff000u) // 65520 and above round past the largest half
        return uint16_t(sign | 0x7c00);
    if (magnitude < 0x38800000u) {
        // Below the smallest normal half: a multiple of 2⁻²⁴, found exactly in float arithmetic.
        float a;
        std::memcpy(&a, &magnitude, sizeof a);
        return uint16_t(sign | uint32_t(std::nearbyint(a * 16777216.0f)));
    }
    uint32_t h = (magnitude - 0x38000000u) >> 13;
    const uint32_t rest = magnitude & 0x1fff;
    if (rest > 0x1000 || (rest == 0x1000 && (h & 1)))
        ++h; // a carry into the exponent is the next binade, as it should be
    return uint16_t(sign | h);
}

namespace {

#if defined(__x86_64__)
__attribute__((target("avx,f16c"))) void floatToHalfF16c(const float* in, uint16_t* out, size_t count) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT));
    for (; i < count; ++i)
        out[i] = floatToHalf(in[i]);
}
#endif

} // namespace

void floatToHalf(const float* in, uint16_t* out, size_t count) {
#if defined(__x86_64__)
    if (activeHalfKernelPath() != HalfKernelPath::Plain)
        return floatToHalfF16c(in, out, count);
#endif
    for (size_t i = 0; i < count; ++i)
        out[i] = floatToHalf(in[i]);
}

void bfloat16ToFloat(const uint16_t* in, float* out, size_t count) {
    parallelFor(
        count,
        [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i)
                out[i] = bfloat16ToFloat(in[i]);
        },
        65536);
}

void conv1dK3(const float* input, size_t inFrames, size_t inChannels, const float* weight, const float* bias,
              size_t outChannels, size_t stride, float* output) {
    const size_t outFrames = (inFrames + 2 - 3) / stride + 1;
    const size_t width = 3 * inChannels;
    // im2col with the taps laid out like the weight: column block k holds frame t*stride + k - 1.
    std::vector<float> columns(outFrames * width);
    parallelFor(
        outFrames,
        [&](size_t begin, size_t end) {
            for (size_t t = begin; t < end; ++t) {
                float* col = columns.data() + t * width;
                for (size_t k = 0; k < 3; ++k) {
                    const long source = long(t * stride + k) - 1;
                    if (source < 0 || source >= long(inFrames))
                        std::memset(col + k * inChannels, 0, inChannels * sizeof(float));
                    else
                        std::memcpy(col + k * inChannels, input + size_t(source) * inChannels,
                                    inChannels * sizeof(float));
                }
            }
        },
        32);
    matmulTransposed(columns.data(), weight, output, outFrames, outChannels, width, bias);
}

namespace {

struct StemShape {
    const float* input;
    size_t height, width;
    const float* taps; // [kernel² × outChannels]
    size_t kernel, stride, outChannels, outWidth;
    const float* bias;
    const float* residual;
    float* output;
    bool relu;
};

typedef float StemLanes __attribute__((vector_size(32)));

// Positions [begin, end) of a one-channel convolution: the taps inside the map gathered once per
// position, then summed for eight output channels at a time in tap order, a product and a sum
// apiece (never fused), so that every width of register gives the same values.
[[gnu::always_inline]] inline void stemPositions(const StemShape& s, size_t begin, size_t end) {
    const size_t pad = s.kernel / 2, n = s.outChannels;
    float values[49];
    size_t offsets[49];
    const StemLanes zero = {};
    for (size_t p = begin; p < end; ++p) {
        const size_t y = p / s.outWidth, x = p % s.outWidth;
        size_t count = 0;
        for (size_t ky = 0; ky < s.kernel; ++ky) {
            const long sy = long(y * s.stride + ky) - long(pad);
            if (sy < 0 || sy >= long(s.height))
                continue;
            for (size_t kx = 0; kx < s.kernel; ++kx) {
                const long sx = long(x * s.stride + kx) - long(pad);
                if (sx < 0 || sx >= long(s.width))
                    continue;
                values[count] = s.input[size_t(sy) * s.width + size_t(sx)];
                offsets[count++] = (ky * s.kernel + kx) * n;
            }
        }
        float* row = s.output + p * n;
        for (size_t o0 = 0; o0 < n; o0 += 8) {
            StemLanes b = zero, r = zero;
            if (s.bias)
                __builtin_memcpy(&b, s.bias + o0, sizeof b);
            if (s.residual)
                __builtin_memcpy(&r, s.residual + p * n + o0, sizeof r);
            StemLanes acc = b + r;
            for (size_t i = 0; i < count; ++i) {
                StemLanes t;
                __builtin_memcpy(&t, s.taps + offsets[i] + o0, sizeof t);
                const StemLanes product = values[i] * t;
                acc = acc + product;
            }
            if (s.relu)
                acc = acc < zero ? zero : acc;
            __builtin_memcpy(row + o0, &acc, sizeof acc);
        }
    }
}

void stemPositionsGeneric(const StemShape& s, size_t begin, size_t end) {
    stemPositions(s, begin, end);
}

#if defined(__x86_64__)
// AVX2 without FMA: the compiler may not fuse the product into the sum.
__attribute__((target("avx2,no-fma"))) void stemPositionsAvx2(const StemShape& s, size_t begin, size_t end) {
    stemPositions(s, begin, end);
}

bool stemSimdAvailable() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}
#endif

} // namespace

namespace {

// With 512-bit registers and output channels in whole panels of 64 (else of 32), the transformed
// weights are stored panel by panel, [16 × outChannels/width × inChannels × width], so the
// product's kernel streams each panel in order and the tiles need no packing; otherwise
// [16 × outChannels × inChannels] for the general product. The wider panel feeds four products
// from each broadcast value instead of two.
size_t winogradPanelWidth(size_t outChannels) {
#if defined(__x86_64__)
    static const bool available = __builtin_cpu_supports("avx512f");
    if (!available)
        return 0;
    return outChannels % 64 == 0 ? 64 : outChannels % 32 == 0 ? 32 : 0;
#else
    (void)outChannels;
    return 0;
#endif
}

// Tiles the blocks come in: whole groups of the panel product's rows at either width.
constexpr size_t winogradRowGroups = 12;

size_t winogradIndex(size_t k, size_t o, size_t c, size_t outChannels, size_t inChannels) {
    if (const size_t w = winogradPanelWidth(outChannels))
        return ((k * (outChannels / w) + o / w) * inChannels + c) * w + o % w;
    return (k * outChannels + o) * inChannels + c;
}

} // namespace

std::vector<float> winogradWeights(const float* weight, size_t outChannels, size_t inChannels) {
    std::vector<float> u(16 * outChannels * inChannels);
    for (size_t o = 0; o < outChannels; ++o) {
        for (size_t c = 0; c < inChannels; ++c) {
            float g[3][3], t[4][3];
            for (size_t y = 0; y < 3; ++y)
                for (size_t x = 0; x < 3; ++x)
                    g[y][x] = weight[((o * 3 + y) * 3 + x) * inChannels + c];
            // G g, then (G g) Gᵀ with G = [1 0 0; ½ ½ ½; ½ −½ ½; 0 0 1].
            for (size_t x = 0; x < 3; ++x) {
                t[0][x] = g[0][x];
                t[1][x] = 0.5f * (g[0][x] + g[1][x] + g[2][x]);
                t[2][x] = 0.5f * (g[0][x] - g[1][x] + g[2][x]);
                t[3][x] = g[2][x];
            }
            for (size_t r = 0; r < 4; ++r) {
                const float row[4] = {t[r][0], 0.5f * (t[r][0] + t[r][1] + t[r][2]),
                                      0.5f * (t[r][0] - t[r][1] + t[r][2]), t[r][2]};
                for (size_t k = 0; k < 4; ++k)
                    u[winogradIndex(r * 4 + k, o, c, outChannels, inChannels)] = row[k];
            }
        }
    }
    return u;
}

namespace {

// Bᵀ d B of one 4×4 tile for channel c, with Bᵀ = [1 0 −1 0; 0 1 1 0; 0 −1 1 0; 0 1 0 −1]:
// d[k] points at tile position k's channels, v[k] at the transformed tile's.
inline void winogradInput(const float* const* d, float* const* v, size_t c) {
    float s[16];
    for (int b = 0; b < 4; ++b) {
        const float d0 = d[b][c], d1 = d[4 + b][c], d2 = d[8 + b][c], d3 = d[12 + b][c];
        s[b] = d0 - d2;
        s[4 + b] = d1 + d2;
        s[8 + b] = d2 - d1;
        s[12 + b] = d1 - d3;
    }
    for (int a = 0; a < 4; ++a) {
        const float* r = s + 4 * a;
        v[4 * a][c] = r[0] - r[2];
        v[4 * a + 1][c] = r[1] + r[2];
        v[4 * a + 2][c] = r[2] - r[1];
        v[4 * a + 3][c] = r[1] - r[3];
    }
}

// Aᵀ m A of one tile's 16 products for channel o, with Aᵀ = [1 1 1 0; 0 1 −1 −1]: y holds the
// outputs (0, 0), (0, 1), (1, 0), (1, 1).
inline void winogradOutput(const float* const* m, size_t o, float* y) {
    float r[8];
    for (int b = 0; b < 4; ++b) {
        const float m0 = m[b][o], m1 = m[4 + b][o], m2 = m[8 + b][o], m3 = m[12 + b][o];
        r[b] = m0 + m1 + m2;
        r[4 + b] = m1 - m2 - m3;
    }
    for (int a = 0; a < 2; ++a) {
        y[2 * a] = r[4 * a] + r[4 * a + 1] + r[4 * a + 2];
        y[2 * a + 1] = r[4 * a + 1] - r[4 * a + 2] - r[4 * a + 3];
    }
}

#if defined(__x86_64__)
// The transforms below are written once over GCC's vector types and compiled for each register
// width by the functions that inline them.
typedef float Floats8 __attribute__((vector_size(32)));
typedef float Floats16 __attribute__((vector_size(64)));

// The input transform for channels [c, n) in whole vectors; returns the first channel left.
template <typename V>
[[gnu::always_inline]] inline size_t winogradInputLanes(const float* const* d, float* const* v, size_t c, size_t n) {
    constexpr size_t lanes = sizeof(V) / sizeof(float);
    for (; c + lanes <= n; c += lanes) {
        V s[16];
#pragma GCC unroll 4
        for (int b = 0; b < 4; ++b) {
            V d0, d1, d2, d3;
            __builtin_memcpy(&d0, d[b] + c, sizeof(V));
            __builtin_memcpy(&d1, d[4 + b] + c, sizeof(V));
            __builtin_memcpy(&d2, d[8 + b] + c, sizeof(V));
            __builtin_memcpy(&d3, d[12 + b] + c, sizeof(V));
            s[b] = d0 - d2;
            s[4 + b] = d1 + d2;
            s[8 + b] = d2 - d1;
            s[12 + b] = d1 - d3;
        }
#pragma GCC unroll 4
        for (int a = 0; a < 4; ++a) {
            const V* r = s + 4 * a;
            const V t[4] = {r[0] - r[2], r[1] + r[2], r[2] - r[1], r[1] - r[3]};
            __builtin_memcpy(v[4 * a] + c, &t[0], sizeof(V));
            __builtin_memcpy(v[4 * a + 1] + c, &t[1], sizeof(V));
            __builtin_memcpy(v[4 * a + 2] + c, &t[2], sizeof(V));
            __builtin_memcpy(v[4 * a + 3] + c, &t[3], sizeof(V));
        }
    }
    return c;
}

// The output transform with bias, residual and ReLU for channels [o, n) in whole vectors; returns
// the first channel left.
template <typename V>
[[gnu::always_inline]] inline size_t winogradOutputLanes(const float* const* m, size_t o, size_t n, const float* bias,
                                                         const float* const* residual, float* const* out, bool relu) {
    constexpr size_t lanes = sizeof(V) / sizeof(float);
    const V zero = {};
    for (; o + lanes <= n; o += lanes) {
        V r[8];
#pragma GCC unroll 4
        for (int b = 0; b < 4; ++b) {
            V m0, m1, m2, m3;
            __builtin_memcpy(&m0, m[b] + o, sizeof(V));
            __builtin_memcpy(&m1, m[4 + b] + o, sizeof(V));
            __builtin_memcpy(&m2, m[8 + b] + o, sizeof(V));
            __builtin_memcpy(&m3, m[12 + b] + o, sizeof(V));
            r[b] = m0 + m1 + m2;
            r[4 + b] = m1 - m2 - m3;
        }
        V y[4];
#pragma GCC unroll 2
        for (int a = 0; a < 2; ++a) {
            y[2 * a] = r[4 * a] + r[4 * a + 1] + r[4 * a + 2];
            y[2 * a + 1] = r[4 * a + 1] - r[4 * a + 2] - r[4 * a + 3];
        }
        V b = zero;
        if (bias)
            __builtin_memcpy(&b, bias + o, sizeof(V));
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            if (!out[k])
                continue;
            V x = y[k] + b;
            if (residual[k]) {
                V q;
                __builtin_memcpy(&q, residual[k] + o, sizeof(V));
                x = x + q;
            }
            if (relu)
                x = x > zero ? x : zero;
            __builtin_memcpy(out[k] + o, &x, sizeof(V));
        }
    }
    return o;
}

__attribute__((target("avx2"))) size_t winogradInputAvx2(const float* const* d, float* const* v, size_t c, size_t n) {
    return winogradInputLanes<Floats8>(d, v, c, n);
}
__attribute__((target("avx512f"))) size_t winogradInputAvx512(const float* const* d, float* const* v, size_t n) {
    return winogradInputLanes<Floats16>(d, v, 0, n);
}
__attribute__((target("avx2"))) size_t winogradOutputAvx2(const float* const* m, size_t o, size_t n,
                                                           const float* bias, const float* const* residual,
                                                           float* const* out, bool relu) {
    return winogradOutputLanes<Floats8>(m, o, n, bias, residual, out, relu);
}
__attribute__((target("avx512f"))) size_t winogradOutputAvx512(const float* const* m, size_t n, const float* bias,
                                                               const float* const* residual, float* const* out,
                                                               bool relu) {
    return winogradOutputLanes<Floats16>(m, 0, n, bias, residual, out, relu);
}
#endif

#if defined(__x86_64__)
// m[r][0..16·Z) = Σ_c v[r][c] · panel[c][0..16·Z) for R tiles.
template <int R, int Z>
__attribute__((target("avx512f"))) inline void winogradPanelRows(const float* v, size_t in, const float* panel,
                                                                 float* m, size_t ldm) {
    broadcastTile<R, Z>(v, in, panel, size_t(Z) * 16, in, m, ldm);
}

// The fewer than a group of rows left at a panel's end, by the kernel of their count.
template <int R, int Z>
__attribute__((target("avx512f"))) inline void winogradPanelTail(size_t rows, const float* v, size_t in,
                                                                 const float* panel, float* m, size_t ldm) {
    if constexpr (R > 0) {
        if (rows == size_t(R))
            winogradPanelRows<R, Z>(v, in, panel, m, ldm);
        else
            winogradPanelTail<R - 1, Z>(rows, v, in, panel, m, ldm);
    }
}

// m [rows × out] (rows ldm apart) = v [rows × in] · panels of 16·Z channels, 24/Z rows at a time
// (24 sums in registers).
template <int Z>
__attribute__((target("avx512f"))) void panelProduct(const float* v, size_t rows, size_t in, const float* panels,
                                                     size_t out, float* m, size_t ldm) {
    constexpr size_t width = 16 * Z, group = 24 / Z;
    for (size_t p = 0; p < out / width; ++p) {
        const float* panel = panels + p * in * width;
        float* target = m + p * width;
        size_t r = 0;
        for (; r + group <= rows; r += group)
            winogradPanelRows<int(group), Z>(v + r * in, in, panel, target + r * ldm, ldm);
        winogradPanelTail<int(group) - 1, Z>(rows - r, v + r * in, in, panel, target + r * ldm, ldm);
    }
}
#endif

bool winogradSimdAvailable() {
#if defined(__x86_64__)
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
#else
    return false;
#endif
}

bool winogradWideAvailable() {
#if defined(__x86_64__)
    static const bool available = __builtin_cpu_supports("avx512f");
    return available;
#else
    return false;
#endif
}

} // namespace

void conv2d(const float* input, size_t height, size_t width, size_t inChannels, const float* weight,
            const float* bias, size_t outChannels, size_t kernel, size_t stride, float* output,
            const float* residual, bool relu) {
    const size_t pad = kernel / 2;
    const size_t outHeight = conv2dOutput(height, kernel, stride);
    const size_t outWidth = conv2dOutput(width, kernel, stride);
    const size_t positions = outHeight * outWidth;
    const size_t depth = kernel * kernel * inChannels;
    // A tile's unfolded rows stay within the second-level cache; narrow maps of many channels split
    // their output channels too, so that every worker gets tiles.
    const size_t rows = std::clamp<size_t>((size_t(1) << 16) / depth, 32, 256);
    const size_t rowTiles = (positions + rows - 1) / rows;
    size_t blocks = 1;
    while (rowTiles * blocks < 4 * workerCount() && outChannels % (blocks * 2) == 0 &&
           outChannels / (blocks * 2) >= 32)
        blocks *= 2;
    const size_t blockWidth = outChannels / blocks;
    if (inChannels == 1 && outChannels % 8 == 0) {
        // One input channel (the stem): a product would be all overhead; the taps are summed
        // directly, eight output channels at a time.
        std::vector<float> taps(depth * outChannels);
        for (size_t o = 0; o < outChannels; ++o)
            for (size_t k = 0; k < depth; ++k)
                taps[k * outChannels + o] = weight[o * depth + k];
        const StemShape shape{input, height, width, taps.data(), kernel, stride, outChannels, outWidth, bias, residual,
                              output, relu};
        parallelFor(
            positions,
            [&](size_t begin, size_t end) {
#if defined(__x86_64__)
                if (stemSimdAvailable()) {
                    stemPositionsAvx2(shape, begin, end);
                    return;
                }
#endif
                stemPositionsGeneric(shape, begin, end);
            },
            256);
        return;
    }
    const bool direct = kernel == 1 && stride == 1;
    // With 512-bit registers the 3×3 kernels' weights are laid out once per call in the panels of
    // the Winograd product, which streams them without packing a copy for every tile as the library
    // does (for the 1×1 kernels' short sums the library stays faster).
    const size_t panel = kernel == 3 ? winogradPanelWidth(blockWidth) : 0;
    thread_local std::vector<float> panels;
    if (panel) {
        panels.resize(depth * outChannels);
        for (size_t o = 0; o < outChannels; ++o)
            for (size_t k = 0; k < depth; ++k)
                panels[((o / panel) * depth + k) * panel + o % panel] = weight[o * depth + k];
    }
    const float* packed = panels.data();
    const SingleThreadedBlas singleThreaded;
    parallelFor(rowTiles * blocks, [&](size_t begin, size_t end) {
        thread_local std::vector<float> columns;
        for (size_t task = begin; task < end; ++task) {
            const size_t p0 = (task / blocks) * rows, j0 = (task % blocks) * blockWidth;
            const size_t count = std::min(rows, positions - p0);
            const float* a = input + p0 * inChannels;
            if (!direct) {
                columns.resize(rows * depth);
                for (size_t r = 0; r < count; ++r) {
                    const size_t y = (p0 + r) / outWidth, x = (p0 + r) % outWidth;
                    float* col = columns.data() + r * depth;
                    for (size_t ky = 0; ky < kernel; ++ky) {
                        const long sy = long(y * stride + ky) - long(pad);
                        const long first = long(x * stride) - long(pad);
                        if (sy >= 0 && sy < long(height) && first >= 0 && first + long(kernel) <= long(width)) {
                            // The taps of one row lie side by side in the map.
                            std::memcpy(col, input + (size_t(sy) * width + size_t(first)) * inChannels,
                                        kernel * inChannels * sizeof(float));
                            col += kernel * inChannels;
                            continue;
                        }
                        for (size_t kx = 0; kx < kernel; ++kx, col += inChannels) {
                            const long sx = long(x * stride + kx) - long(pad);
                            if (sy < 0 || sy >= long(height) || sx < 0 || sx >= long(width))
                                std::memset(col, 0, inChannels * sizeof(float));
                            else
                                std::memcpy(col, input + (size_t(sy) * width + size_t(sx)) * inChannels,
                                            inChannels * sizeof(float));
                        }
                    }
                }
                a = columns.data();
            }
            float* c = output + p0 * outChannels + j0;
#if defined(__x86_64__)
            if (panel) {
                (panel == 64 ? panelProduct<4> : panelProduct<2>)(a, count, depth, packed + j0 * depth, blockWidth, c,
                                                                  outChannels);
                for (size_t r = 0; r < count; ++r) {
                    float* row = c + r * outChannels;
                    if (bias)
                        add(row, bias + j0, blockWidth);
                    if (residual)
                        add(row, residual + (p0 + r) * outChannels + j0, blockWidth);
                    if (relu)
                        for (size_t j = 0; j < blockWidth; ++j)
                            row[j] = std::max(row[j], 0.0f);
                }
                continue;
            }
#endif
            for (size_t r = 0; r < count; ++r) {
                float* row = c + r * outChannels;
                if (bias)
                    std::memcpy(row, bias + j0, blockWidth * sizeof(float));
                else
                    std::memset(row, 0, blockWidth * sizeof(float));
                if (residual)
                    add(row, residual + (p0 + r) * outChannels + j0, blockWidth);
            }
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(count), int(blockWidth), int(depth), 1.0f, a,
                        int(depth), weight + j0 * depth, int(depth), 1.0f, c, int(outChannels));
            if (relu) {
                for (size_t r = 0; r < count; ++r) {
                    float* row = c + r * outChannels;
                    for (size_t j = 0; j < blockWidth; ++j)
                        row[j] = std::max(row[j], 0.0f);
                }
            }
        }
    });
}

void conv2dWinograd(const float* input, size_t height, size_t width, size_t inChannels, const float* transformed,
                    const float* bias, size_t outChannels, float* output, const float* residual, bool relu) {
    const size_t tilesX = (width + 1) / 2, tiles = ((height + 1) / 2) * tilesX;
    [[maybe_unused]] const bool simd = winogradSimdAvailable(), wide = winogradWideAvailable();
    [[maybe_unused]] const size_t panels = winogradPanelWidth(outChannels);
    // A block's transformed tiles and products stay within half the second-level cache, the rest
    // left to the weights' panels; the panel product takes whole groups of its rows.
    size_t block = std::clamp<size_t>(4096 / std::max(inChannels, outChannels), 16, 256);
    if (panels)
        block = std::max(winogradRowGroups, (block + winogradRowGroups / 2) / winogradRowGroups * winogradRowGroups);
    const size_t tasks = (tiles + block - 1) / block;
    const SingleThreadedBlas singleThreaded;
    parallelFor(tasks, [&](size_t begin, size_t end) {
        thread_local std::vector<float> v, m, zeros;
        v.resize(16 * block * inChannels);
        m.resize(16 * block * outChannels);
        zeros.assign(std::max(inChannels, outChannels), 0.0f);
        for (size_t task = begin; task < end; ++task) {
            const size_t t0 = task * block, count = std::min(block, tiles - t0);
            for (size_t r = 0; r < count; ++r) {
                const long y0 = long(((t0 + r) / tilesX) * 2) - 1, x0 = long(((t0 + r) % tilesX) * 2) - 1;
                const float* d[16];
                float* dst[16];
                for (long a = 0; a < 4; ++a) {
                    for (long b = 0; b < 4; ++b) {
                        const long y = y0 + a, x = x0 + b;
                        d[a * 4 + b] = y < 0 || x < 0 || y >= long(height) || x >= long(width)
                                           ? zeros.data()
                                           : input + (size_t(y) * width + size_t(x)) * inChannels;
                        dst[a * 4 + b] = v.data() + (size_t(a * 4 + b) * block + r) * inChannels;
                    }
                }
                size_t c = 0;
#if defined(__x86_64__)
                if (wide)
                    c = winogradInputAvx512(d, dst, inChannels);
                if (simd)
                    c = winogradInputAvx2(d, dst, c, inChannels);
#endif
                for (; c < inChannels; ++c)
                    winogradInput(d, dst, c);
            }
            for (size_t k = 0; k < 16; ++k) {
                const float* vk = v.data() + k * block * inChannels;
                const float* uk = transformed + k * outChannels * inChannels;
                float* mk = m.data() + k * block * outChannels;
#if defined(__x86_64__)
                if (panels) {
                    (panels == 64 ? panelProduct<4> : panelProduct<2>)(vk, count, inChannels, uk, outChannels, mk,
                                                                       outChannels);
                    continue;
                }
#endif
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(count), int(outChannels), int(inChannels),
                            1.0f, vk, int(inChannels), uk, int(inChannels), 0.0f, mk, int(outChannels));
            }
            for (size_t r = 0; r < count; ++r) {
                const size_t y0 = ((t0 + r) / tilesX) * 2, x0 = ((t0 + r) % tilesX) * 2;
                const float* products[16];
                for (size_t k = 0; k < 16; ++k)
                    products[k] = m.data() + (k * block + r) * outChannels;
                float* out[4];
                const float* res[4];
                for (size_t k = 0; k < 4; ++k) {
                    const size_t y = y0 + k / 2, x = x0 + k % 2;
                    const bool inside = y < height && x < width;
                    const size_t at = (y * width + x) * outChannels;
                    out[k] = inside ? output + at : nullptr;
                    res[k] = inside && residual ? residual + at : nullptr;
                }
                size_t o = 0;
#if defined(__x86_64__)
                if (wide)
                    o = winogradOutputAvx512(products, outChannels, bias, res, out, relu);
                if (simd)
                    o = winogradOutputAvx2(products, o, outChannels, bias, res, out, relu);
#endif
                for (; o < outChannels; ++o) {
                    float y[4];
                    winogradOutput(products, o, y);
                    for (size_t k = 0; k < 4; ++k) {
                        if (!out[k])
                            continue;
                        float x = y[k] + (bias ? bias[o] : 0.0f) + (res[k] ? res[k][o] : 0.0f);
                        out[k][o] = relu ? std::max(x, 0.0f) : x;
                    }
                }
            }
        }
    });
}

} // namespace SesviraKit::Neural
