#include "SesviraKit/inference/neural/Attention.h"

#include "SesviraKit/inference/neural/Activations.h"
#include "SesviraKit/inference/neural/HalfProducts.h"
#include "SesviraKit/inference/neural/ProductTiles.h"
#include "SesviraKit/inference/neural/RowKernels.h"
#include "SesviraKit/inference/neural/SimdMath.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace SesviraKit::Neural {

namespace {

// Rows per task: ten panels of the product kernel's rows (120 at 512 bits, 60 at 256, the OpenBLAS
// path as the wider), so that an encoder's 1500 rows fill every panel.
constexpr size_t rowsPerTask = 120;

#if defined(__x86_64__)
static_assert(rowsPerTask <= gemmRowBlock, "one block of the product kernel per task");

inline float* alignedLine(float* p) {
    return reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(p) + 63) & ~uintptr_t(63));
}

// The keys and values packed per head once for all blocks of rows, not once per block: the keys as
// the columns of the scores, the values as the columns of the output, both over the whole depth.
template <typename L>
void attendAllPacked(const float* q, const float* k, const float* v, size_t n, size_t m, size_t s,
                     size_t heads, float* out) {
    constexpr size_t panel = GemmTile<L>::columns, taskRows = 10 * GemmTile<L>::rows;
    static_assert(taskRows <= rowsPerTask);
    const size_t d = s / heads, blockRows = std::min(n, taskRows), blocks = (n + blockRows - 1) / blockRows;
    const size_t keyPanels = (m + panel - 1) / panel, valuePanels = (d + panel - 1) / panel;
    const size_t keyFloats = keyPanels * panel * d, valueFloats = valuePanels * panel * m;
    // Panels on cache lines: at the heap's 16 bytes, a load of every kernel step would span two.
    const std::unique_ptr<float[]> buffer(new float[heads * (keyFloats + valueFloats) + 16]);
    float* const keyStart = alignedLine(buffer.get());
    float* const valueStart = keyStart + heads * keyFloats;
    parallelFor(2 * heads, [&](size_t begin, size_t end) {
        for (size_t task = begin; task < end; ++task) {
            const size_t h = task / 2;
            if (task % 2 == 0) {
                packColumns<panel>(k + h * d, s, m, d, keyStart + h * keyFloats);
                continue;
            }
            float* panels = valueStart + h * valueFloats;
            for (size_t p = 0; p < valuePanels; ++p) {
                const size_t j0 = p * panel, width = std::min(panel, d - j0);
                for (size_t t = 0; t < m; ++t) {
                    float* o = panels + (p * m + t) * panel;
                    std::memcpy(o, v + t * s + h * d + j0, width * sizeof(float));
                    std::fill(o + width, o + panel, 0.0f);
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
            gemmBlock<FloatPanel, L>(q + r0 * s + h * d, s, rows, keyStart + h * keyFloats, m, d,
                                     scores.data(), m, false);
            // The softmax's division by the sum is left to the copy of the rows for the product
            // with the values, saving a pass over the block; the same products.
            for (size_t i = 0; i < rows; ++i) {
                float* row = scores.data() + i * m;
                inverseSums[i] = 1.0f / expShifted(row, m, rowMax(row, m));
            }
            gemmBlock<FloatPanel, L>(scores.data(), m, rows, valueStart + h * valueFloats, d, m,
                                     out + r0 * s + h * d, s, false, inverseSums);
        }
    });
}
#endif

} // namespace

void attendAll(const float* q, const float* k, const float* v, size_t n, size_t m, size_t s, size_t heads,
               float* out) {
    const size_t d = s / heads;
    if (n == 0 || m == 0 || d == 0)
        return;
#if defined(__x86_64__)
    const HalfKernelPath path = activeHalfKernelPath();
    if (path == HalfKernelPath::Avx512)
        return attendAllPacked<Lanes16>(q, k, v, n, m, s, heads, out);
    if (path == HalfKernelPath::Avx2)
        return attendAllPacked<Lanes8>(q, k, v, n, m, s, heads, out);
#endif
    const size_t blockRows = std::min(n, rowsPerTask), blocks = (n + blockRows - 1) / blockRows;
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

// Sixteen lanes of keys or values from p under `lanes`; halves are read whole (their callers keep to
// rows of whole multiples of sixteen), widened exactly, so either form gives the same sums.
__attribute__((target("avx512f"))) inline __m512 loadLanes(__mmask16 lanes, const float* p) {
    return _mm512_maskz_loadu_ps(lanes, p);
}
__attribute__((target("avx512f"))) inline __m512 loadLanes(__mmask16, const uint16_t* p) {
    return load16(p);
}

// scores[r × m + j] = q_r · k_j over d columns; sixteen keys per pass, read once for all rows. The
// loops over registers are unrolled so that GCC keeps the sums in registers, here and below.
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
#pragma GCC unroll 16
            for (int u = 0; u < 16; ++u)
                acc[u] = _mm512_setzero_ps();
            size_t t = 0;
            for (; t < full; t += 16) {
                const __m512 x = _mm512_loadu_ps(qr + t);
#pragma GCC unroll 16
                for (int u = 0; u < 16; ++u)
                    acc[u] = _mm512_fmadd_ps(x, loadLanes(0xffff, kb + u * ldk + t), acc[u]);
            }
            if (tail) {
                const __m512 x = _mm512_maskz_loadu_ps(tail, qr + t);
#pragma GCC unroll 16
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
#pragma GCC unroll 16
    for (int i = 0; i < V; ++i)
        lanes[i] = firstLanes(columns > size_t(16 * i) ? columns - 16 * i : 0);
    for (size_t j0 = 0; j0 < m; j0 += block) {
        const size_t j1 = std::min(m, j0 + block);
        for (size_t r = 0; r < rows; ++r) {
            float* o = out + r * ldo;
            const float* pr = p + r * m;
            // Even and odd keys in two sets of sums, so that the adds do not wait on each other.
            __m512 acc[V], odd[V];
#pragma GCC unroll 16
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
#pragma GCC unroll 16
                for (int i = 0; i < V; ++i) {
                    acc[i] = _mm512_fmadd_ps(f0, loadLanes(lanes[i], row + 16 * i), acc[i]);
                    odd[i] = _mm512_fmadd_ps(f1, loadLanes(lanes[i], row + ldv + 16 * i), odd[i]);
                }
            }
            if (j < j1) {
                const __m512 f = _mm512_set1_ps(pr[j]);
#pragma GCC unroll 16
                for (int i = 0; i < V; ++i)
                    acc[i] = _mm512_fmadd_ps(f, loadLanes(lanes[i], v + j * ldv + 16 * i), acc[i]);
            }
#pragma GCC unroll 16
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

// Eight lanes of keys or values from p under `lanes`; halves are read whole, as loadLanes reads
// sixteen, widened exactly, so either form gives the same sums.
__attribute__((target("avx2,fma,f16c"))) inline __m256 loadLanes(__m256i lanes, const float* p) {
    return _mm256_maskload_ps(p, lanes);
}
__attribute__((target("avx2,fma,f16c"))) inline __m256 loadLanes(__m256i, const uint16_t* p) {
    return HalfWeights::load(p);
}
__attribute__((target("avx2,fma,f16c"))) inline __m256 loadEight(const float* p) {
    return _mm256_loadu_ps(p);
}
__attribute__((target("avx2,fma,f16c"))) inline __m256 loadEight(const uint16_t* p) {
    return HalfWeights::load(p);
}

template <typename T>
__attribute__((target("avx2,fma,f16c"))) void scoresAvx2(const float* q, size_t rows, size_t ldq, const T* k,
                                                         size_t ldk, size_t m, size_t d, float* scores) {
    const size_t full = d & ~size_t(7);
    const __m256i tail = firstLanesAvx2(d - full);
    size_t j = 0;
    for (; j + 8 <= m; j += 8) {
        const T* kb = k + j * ldk;
        for (size_t r = 0; r < rows; ++r) {
            const float* qr = q + r * ldq;
            __m256 acc[8];
#pragma GCC unroll 16
            for (int u = 0; u < 8; ++u)
                acc[u] = _mm256_setzero_ps();
            size_t t = 0;
            for (; t < full; t += 8) {
                const __m256 x = _mm256_loadu_ps(qr + t);
#pragma GCC unroll 16
                for (int u = 0; u < 8; ++u)
                    acc[u] = _mm256_fmadd_ps(x, loadEight(kb + u * ldk + t), acc[u]);
            }
            if (t < d) {
                const __m256 x = _mm256_maskload_ps(qr + t, tail);
#pragma GCC unroll 16
                for (int u = 0; u < 8; ++u)
                    acc[u] = _mm256_fmadd_ps(x, loadLanes(tail, kb + u * ldk + t), acc[u]);
            }
            _mm256_storeu_ps(scores + r * m + j, sumEach(acc));
        }
    }
    for (; j < m; ++j)
        for (size_t r = 0; r < rows; ++r) {
            const float* qr = q + r * ldq;
            __m256 acc = _mm256_setzero_ps();
            for (size_t t = 0; t < d; t += 8) {
                const __m256i lanes = firstLanesAvx2(d - t);
                acc = _mm256_fmadd_ps(_mm256_maskload_ps(qr + t, lanes), loadLanes(lanes, k + j * ldk + t),
                                      acc);
            }
            scores[r * m + j] = horizontalSum(acc);
        }
}

template <int V, typename T>
__attribute__((target("avx2,fma,f16c"))) void weightedSumAvx2(const float* p, size_t rows, size_t m,
                                                              const T* v, size_t ldv, size_t columns,
                                                              float* out, size_t ldo) {
    constexpr size_t block = 64;
    __m256i lanes[V];
#pragma GCC unroll 16
    for (int i = 0; i < V; ++i)
        lanes[i] = firstLanesAvx2(columns > size_t(8 * i) ? columns - 8 * i : 0);
    for (size_t j0 = 0; j0 < m; j0 += block) {
        const size_t j1 = std::min(m, j0 + block);
        for (size_t r = 0; r < rows; ++r) {
            float* o = out + r * ldo;
            const float* pr = p + r * m;
            __m256 acc[V];
#pragma GCC unroll 16
            for (int i = 0; i < V; ++i)
                acc[i] = j0 == 0 ? _mm256_setzero_ps() : _mm256_maskload_ps(o + 8 * i, lanes[i]);
            for (size_t j = j0; j < j1; ++j) {
                const __m256 f = _mm256_set1_ps(pr[j]);
                const T* row = v + j * ldv;
#pragma GCC unroll 16
                for (int i = 0; i < V; ++i)
                    acc[i] = _mm256_fmadd_ps(f, loadLanes(lanes[i], row + 8 * i), acc[i]);
            }
#pragma GCC unroll 16
            for (int i = 0; i < V; ++i)
                _mm256_maskstore_ps(o + 8 * i, lanes[i], acc[i]);
        }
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
                      size_t m, size_t s, size_t d, float* out, HalfKernelPath path) {
    const bool wide = path == HalfKernelPath::Avx512;
    if (wide)
        scoresAvx512(g.query + h * d, g.rows, s, k, d, m, d, p);
    else
        scoresAvx2(g.query + h * d, g.rows, s, k, d, m, d, p);
    if (g.scores)
        std::memcpy(g.scores + h * g.rows * m, p, g.rows * m * sizeof(float));
    softmaxEach(p, g.rows, m);
    for (size_t c0 = 0; c0 < d; c0 += 64) {
        const size_t columns = std::min<size_t>(64, d - c0);
        if (wide)
            withCount<4>(columns / 16, [&]<int V>() {
                weightedSumAvx512<V>(p, g.rows, m, v + c0, d, columns, out + c0, s);
            });
        else
            withCount<8>(columns / 8,
                         [&]<int V>() { weightedSumAvx2<V>(p, g.rows, m, v + c0, d, columns, out + c0, s); });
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
    if (g.keyHalves && g.valueHalves &&
        ((path == HalfKernelPath::Avx512 && d % 16 == 0) || (path == HalfKernelPath::Avx2 && d % 8 == 0)))
        return attendHeadHalves(g, h, p, g.keyHalves + first, g.valueHalves + first, m, s, d, out, path);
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
            withCount<4>((columns + 15) / 16, [&]<int V>() {
                weightedSumAvx512<V>(p, g.rows, m, v + c0, ld, columns, out + c0, s);
            });
        }
        return;
    }
    if (path == HalfKernelPath::Avx2) {
        for (size_t c0 = 0; c0 < d; c0 += 64) {
            const size_t columns = std::min<size_t>(64, d - c0);
            withCount<8>((columns + 7) / 8, [&]<int V>() {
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

} // namespace SesviraKit::Neural
