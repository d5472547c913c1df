#include "SesviraKit/inference/neural/Products.h"

#include "SesviraKit/inference/neural/Activations.h"
#include "SesviraKit/inference/neural/ProductTiles.h"
#include "SesviraKit/inference/neural/RowKernels.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace SesviraKit::Neural {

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

namespace {

// out[r] = x[r] · w for up to four rows.
void dotRows(const float* const* x, size_t rows, const float* w, size_t n, float* out) {
#if defined(__x86_64__)
    if (hasAvx2())
        return withCount<4>(rows, [&]<int R>() { dotRowsAvx2<R, FloatWeights>(x, w, n, out); });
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

#if defined(__x86_64__)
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
                packColumns(b + (g0 + p * gemmColumns) * ldb, ldb,
                            std::min(gemmColumns, columns - p * gemmColumns), k,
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
void gemmWide(const float*, const float*, float*, size_t, size_t, size_t, size_t, size_t, size_t, bool) {}
#endif

std::mutex& blasMutex() {
    static std::mutex m;
    return m;
}
std::atomic<int> blasUsers{0};
int blasSavedThreads = 1;

// Tiles of the products that OpenBLAS computes for our pool: their shape follows the product's
// alone, never the thread count, since OpenBLAS's kernels sum an element differently by where a
// call's edges fall. At most 256 × 256, narrowed (columns first) until there are 24 tiles (three
// for each of eight threads) or a tile holds about 2^18 multiply-adds.
struct BlasTiles {
    size_t rows, columns, rowTiles, columnTiles;
};
BlasTiles blasTiles(size_t m, size_t n, size_t k) {
    size_t rows = std::min<size_t>(256, m), columns = std::min<size_t>(256, n);
    const auto count = [&] { return ((m + rows - 1) / rows) * ((n + columns - 1) / columns); };
    const size_t wanted = std::clamp<size_t>((m * n * k) >> 18, 1, 24);
    while (count() < wanted) {
        if (columns >= 128 && columns >= rows)
            columns /= 2;
        else if (rows >= 64)
            rows = (rows + 1) / 2;
        else
            break;
    }
    return {rows, columns, (m + rows - 1) / rows, (n + columns - 1) / columns};
}
} // namespace

// OpenBLAS's thread count is global: only the last user to leave restores it, so two runtimes
// working at once cannot leave it stuck at one thread. An instance inside another (every product
// inside a task of a convolution or an attention) only counts itself in.
SingleThreadedBlas::SingleThreadedBlas() {
    for (int users = blasUsers.load(); users > 0;)
        if (blasUsers.compare_exchange_weak(users, users + 1))
            return;
    std::lock_guard lock(blasMutex());
    // Single-threaded before any other user can count itself in.
    if (blasUsers.load() == 0) {
        blasSavedThreads = openblas_get_num_threads();
        openblas_set_num_threads(1);
    }
    blasUsers.fetch_add(1);
}

SingleThreadedBlas::~SingleThreadedBlas() {
    for (int users = blasUsers.load(); users > 1;)
        if (blasUsers.compare_exchange_weak(users, users - 1))
            return;
    std::lock_guard lock(blasMutex());
    // Counted out first, so that nobody joins through the fast path while the count goes back.
    if (blasUsers.fetch_sub(1) == 1)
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
    // OpenBLAS splits a product by its own thread count, which is the core count, and sums an
    // element differently by where the split falls: it runs single-threaded, and our pool hands out
    // the larger products in tiles (a thread the system schedules late then delays one tile, not a
    // fixed share of the whole product).
    const SingleThreadedBlas singleThreaded;
    if (m * n * k >= (size_t(1) << 20) && !insideParallelFor()) {
        const BlasTiles tiles = blasTiles(m, n, k);
        parallelFor(tiles.rowTiles * tiles.columnTiles, [&](size_t begin, size_t end) {
            for (size_t t = begin; t < end; ++t) {
                const size_t i0 = (t / tiles.columnTiles) * tiles.rows,
                             j0 = (t % tiles.columnTiles) * tiles.columns;
                const size_t rows = std::min(tiles.rows, m - i0), columns = std::min(tiles.columns, n - j0);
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
void matmul(const float* a, const float* b, float* c, size_t m, size_t n, size_t k, size_t lda, size_t ldb,
            size_t ldc) {
    lda = lda ? lda : k;
    ldb = ldb ? ldb : n;
    ldc = ldc ? ldc : n;
    if (m <= 8 && n * k < (1u << 22)) {
        // A few small rows (decoder steps): OpenBLAS would wake its threads for them.
#if defined(__x86_64__)
        if (hasAvx2()) {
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
    const SingleThreadedBlas singleThreaded;
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(m), int(n), int(k), 1.0f, a, int(lda), b,
                int(ldb), 0.0f, c, int(ldc));
}
} // namespace SesviraKit::Neural
