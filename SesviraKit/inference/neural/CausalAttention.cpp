#include "SesviraKit/inference/neural/Attention.h"

#include "SesviraKit/inference/neural/CausalInt16.h"
#include "SesviraKit/inference/neural/Conversions.h"
#include "SesviraKit/inference/neural/ReducedLayout.h"
#include "SesviraKit/inference/neural/RowKernels.h"
#include "SesviraKit/inference/neural/SimdMath.h"
#include "SesviraKit/inference/neural/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

namespace SesviraKit::Neural {

namespace {

#if defined(__x86_64__)
__attribute__((target("avx2,fma,f16c"))) float dotHalfAvx(const float* q, const uint16_t* k, size_t n) {
    __m256 acc = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(q + i),
                              _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k + i))), acc);
    float sum = horizontalSum(acc);
    for (; i < n; ++i)
        sum += q[i] * halfToFloat(k[i]);
    return sum;
}

__attribute__((target("avx2,fma,f16c"))) void addScaledHalfAvx(float* out, const uint16_t* v, float w,
                                                               size_t n) {
    const __m256 f = _mm256_set1_ps(w);
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(
            out + i,
            _mm256_fmadd_ps(f, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i))),
                            _mm256_loadu_ps(out + i)));
    for (; i < n; ++i)
        out[i] += w * halfToFloat(v[i]);
}
#endif

float dotHalf(const float* q, const uint16_t* k, size_t n) {
#if defined(__x86_64__)
    if (hasAvx2())
        return dotHalfAvx(q, k, n);
#endif
    float sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += q[i] * halfToFloat(k[i]);
    return sum;
}

void addScaledHalf(float* out, const uint16_t* v, float w, size_t n) {
#if defined(__x86_64__)
    if (hasAvx2())
        return addScaledHalfAvx(out, v, w, n);
#endif
    for (size_t i = 0; i < n; ++i)
        out[i] += w * halfToFloat(v[i]);
}

// Attention over the cache. Every query row, whichever way it comes (a prompt tile or a single
// step), is computed the same way, so that a prompt read in one block gives the same bits as one
// read token by token (the int8 activations of the next product would amplify any difference):
// the row's visible positions are cut into fixed blocks of kAttentionBlock; per block the scores
// (each sum formed as dotHalf forms it), their maximum, the exponentials, their sum and the
// weighted values; then the blocks are merged in order.
constexpr size_t kAttentionBlock = 256;

// GCC 12's AVX-512 headers fill the unused operand of unmasked intrinsics with a deliberately
// undefined value, which its uninitialised-use check then reports once they are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#if defined(__x86_64__)
// The kernels' accumulator arrays are unrolled in full (GCC at -O2 would otherwise keep them in
// memory, a load and a store around every product).
// Scores of R query rows against the sixteen keys of one panel (the keys as floats, [dimension][16]),
// so each dimension is one load shared by all R rows; each key's sum as dotHalf's (eight strided
// partial sums, then their pairwise tree).
template <int R>
__attribute__((target("avx512f"))) void scorePanel(const float* q, size_t hd, const float* panel, float scale,
                                                   float* s, size_t lds) {
    __m512 acc[R][8];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
        for (int c = 0; c < 8; ++c)
            acc[r][c] = _mm512_setzero_ps();
    for (size_t d = 0; d < hd; d += 8) {
#pragma GCC unroll 16
        for (int c = 0; c < 8; ++c) {
            __m512 k = _mm512_loadu_ps(panel + (d + size_t(c)) * 16);
            // Held in a register: the compiler would otherwise load the key again for every row and
            // broadcast the queries apart, two loads per product where one suffices.
            __asm__("" : "+v"(k));
#pragma GCC unroll 16
            for (int r = 0; r < R; ++r)
                acc[r][c] = _mm512_fmadd_ps(_mm512_set1_ps(q[size_t(r) * hd + d + size_t(c)]), k, acc[r][c]);
        }
    }
    const __m512 f = _mm512_set1_ps(scale);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        const __m512 a04 = _mm512_add_ps(acc[r][0], acc[r][4]), a15 = _mm512_add_ps(acc[r][1], acc[r][5]),
                     a26 = _mm512_add_ps(acc[r][2], acc[r][6]), a37 = _mm512_add_ps(acc[r][3], acc[r][7]);
        const __m512 sum = _mm512_add_ps(_mm512_add_ps(a04, a26), _mm512_add_ps(a15, a37));
        _mm512_storeu_ps(s + size_t(r) * lds, _mm512_mul_ps(sum, f));
    }
}

// Scores of `rows` query rows against `count` consecutive panels, panel after panel: a panel
// (8 KB at 128 dimensions) stays in the first-level cache while every row is scored against it.
void scoreTile(const float* q, size_t rows, size_t hd, const float* panels, size_t count, float scale,
               float* s, size_t lds) {
    for (size_t p = 0; p < count; ++p) {
        const float* panel = panels + p * hd * 16;
        float* out = s + p * 16;
        size_t r = 0;
        for (; r + 3 <= rows; r += 3)
            scorePanel<3>(q + r * hd, hd, panel, scale, out + r * lds, lds);
        // The rows left after the blocks of three: none, one or two.
        if (rows - r == 2)
            scorePanel<2>(q + r * hd, hd, panel, scale, out + r * lds, lds);
        else if (rows - r == 1)
            scorePanel<1>(q + r * hd, hd, panel, scale, out + r * lds, lds);
    }
}

// [Σ a, Σ b, Σ c, Σ d], each register's lanes summed in horizontalSum's tree (the halves, then lanes
// 0 + 2 and 1 + 3, then those two), four registers at once: one step of the tree for all four
// instead of one each.
__attribute__((target("avx2,fma"))) inline __m128 horizontalSums(__m256 a, __m256 b, __m256 c, __m256 d) {
    // [a₀+a₄ … a₃+a₇ | b₀+b₄ … b₃+b₇], the same for c and d.
    const __m256 ab = _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
    const __m256 cd = _mm256_add_ps(_mm256_permute2f128_ps(c, d, 0x20), _mm256_permute2f128_ps(c, d, 0x31));
    // [a′₀+a′₂, a′₁+a′₃, c′₀+c′₂, c′₁+c′₃ | the same of b and d].
    const __m256 pairs = _mm256_add_ps(_mm256_shuffle_ps(ab, cd, 0x44), _mm256_shuffle_ps(ab, cd, 0xee));
    // [Σa, Σc, Σa, Σc | Σb, Σd, Σb, Σd].
    const __m256 sums =
        _mm256_add_ps(_mm256_shuffle_ps(pairs, pairs, 0x88), _mm256_shuffle_ps(pairs, pairs, 0xdd));
    return _mm_unpacklo_ps(_mm256_castps256_ps128(sums), _mm256_extractf128_ps(sums, 1));
}

// Scores of R query rows against K consecutive keys of the half cache ([position][dimension]), each
// key widened once for all R rows and each sum formed as dotHalfAvx forms it (eight strided partial
// sums over the dimensions in order, then horizontalSum's tree). `room` floats from s on in each
// row may be written: past the K scores, what later keys' scores overwrite.
template <int R, int K>
__attribute__((target("avx2,fma,f16c"))) inline void scoreHalfTile(const float* q, size_t hd,
                                                                   const uint16_t* key, float scale, float* s,
                                                                   size_t lds, size_t room) {
    __m256 acc[K][R];
#pragma GCC unroll 16
    for (int c = 0; c < K; ++c)
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r)
            acc[c][r] = _mm256_setzero_ps();
    for (size_t i = 0; i < hd; i += 8) {
        __m256 kk[K];
#pragma GCC unroll 16
        for (int c = 0; c < K; ++c)
            kk[c] =
                _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key + size_t(c) * hd + i)));
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const __m256 qq = _mm256_loadu_ps(q + size_t(r) * hd + i);
#pragma GCC unroll 16
            for (int c = 0; c < K; ++c)
                acc[c][r] = _mm256_fmadd_ps(qq, kk[c], acc[c][r]);
        }
    }
    static_assert(K <= 4);
    const __m128 f = _mm_set1_ps(scale);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        // Fewer than four keys: the last one's sum again in the lanes past them.
        const __m128 v = _mm_mul_ps(
            horizontalSums(acc[0][r], acc[std::min(1, K - 1)][r], acc[std::min(2, K - 1)][r], acc[K - 1][r]),
            f);
        float* out = s + size_t(r) * lds;
        if (K == 4 || room >= 4)
            _mm_storeu_ps(out, v);
        else if (K == 1)
            _mm_store_ss(out, v);
        else {
            _mm_storel_pi(reinterpret_cast<__m64*>(out), v);
            if (K == 3)
                _mm_store_ss(out + 2, _mm_movehl_ps(v, v));
        }
    }
}

// How far ahead of the keys being scored their stream is fetched (2 KB at 128 dimensions).
constexpr size_t kKeysAhead = 8;

// Asks for the keys kKeysAhead positions on from j, and for the values of the `count` keys from j,
// so that the stream from memory keeps going while the sums are formed: a decode step's attention
// reads its cache once. On a quiet machine the processor's own prefetching keeps up; with other
// programs streaming memory beside it, the 256-bit kernel measured 1.05–1.9× faster with these.
inline void fetchAhead(const uint16_t* k, const uint16_t* values, size_t j, size_t count, size_t hd) {
    const char* ahead = reinterpret_cast<const char*>(k + (j + kKeysAhead) * hd);
    const char* value = reinterpret_cast<const char*>(values + j * hd);
    for (size_t b = 0; b < count * hd * sizeof(uint16_t); b += 64) {
        _mm_prefetch(ahead + b, _MM_HINT_T0);
        _mm_prefetch(value + b, _MM_HINT_T1);
    }
}

// The same scores for `keys` keys and R rows (four at most), the keys in tiles of K: four rows
// take three keys (12 sums of the 16 registers, each query load serving three keys and each key
// widened for four rows), three rows three, one or two rows four. The bits are dotHalfAvx's
// whatever the tile. (Two rows against four keys measure a few per cent faster on Zen 5, but widen
// twice the keys per multiply-add, and on Intel's cores a widening takes a multiply-add port.)
// With `values`, each tile asks for the keys ahead and for its values (fetchAhead).
template <int R>
__attribute__((target("avx2,fma,f16c"))) void scoreHalfRows(const float* q, size_t hd, const uint16_t* k,
                                                            size_t keys, float scale, float* s, size_t lds,
                                                            const uint16_t* values = nullptr) {
    constexpr int K = R >= 3 ? 3 : 4;
    size_t j = 0;
    for (; j + K <= keys; j += K) {
        if (values)
            fetchAhead(k, values, j, K, hd);
        scoreHalfTile<R, K>(q, hd, k + j * hd, scale, s + j, lds, keys - j);
    }
    if (j < keys)
        withCount<K - 1>(
            keys - j, [&]<int C>() { scoreHalfTile<R, C>(q, hd, k + j * hd, scale, s + j, lds, keys - j); });
}

// out[R rows][16 dimensions] = Σ_j p[r][j] · v_j over `keys` positions of the half cache, every
// sum over j in order from zero as addScaledHalfAvx forms it row by row: each value widened once
// for all R rows.
template <int R>
__attribute__((target("avx2,fma,f16c"))) void weighHalfRows(const float* p, size_t lds, const uint16_t* v,
                                                            size_t hd, size_t keys, float* out, size_t ldo) {
    __m256 acc[R][2];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
        acc[r][0] = acc[r][1] = _mm256_setzero_ps();
    for (size_t j = 0; j < keys; ++j) {
        const __m256 v0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + j * hd)));
        const __m256 v1 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + j * hd + 8)));
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m256 w = _mm256_set1_ps(p[size_t(r) * lds + j]);
            acc[r][0] = _mm256_fmadd_ps(w, v0, acc[r][0]);
            acc[r][1] = _mm256_fmadd_ps(w, v1, acc[r][1]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        _mm256_storeu_ps(out + size_t(r) * ldo, acc[r][0]);
        _mm256_storeu_ps(out + size_t(r) * ldo + 8, acc[r][1]);
    }
}

// The same scores with two keys to a 512-bit register, eight lanes each as dotHalfAvx's: half the
// multiply-adds, and four keys' sums in flight hide their latency. Each key's reduction adds the
// same pairs in the same tree (a₀+a₄, then with a₂+a₆, then the odd side). Rows up to four.
template <int R>
__attribute__((target("avx512f"))) inline void scoreFourKeys(const float* q, size_t hd,
                                                             const uint16_t* const* key, size_t count,
                                                             float scale, float* s, size_t lds) {
    __m512 acc[2][R];
#pragma GCC unroll 16
    for (int p = 0; p < 2; ++p)
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r)
            acc[p][r] = _mm512_setzero_ps();
    for (size_t i = 0; i < hd; i += 8) {
        __m512 kk[2];
#pragma GCC unroll 16
        for (int p = 0; p < 2; ++p)
            kk[p] = _mm512_cvtph_ps(_mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key[2 * p] + i))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(key[2 * p + 1] + i)), 1));
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const __m512 qq = _mm512_castpd_ps(
                _mm512_broadcast_f64x4(_mm256_castps_pd(_mm256_loadu_ps(q + size_t(r) * hd + i))));
#pragma GCC unroll 16
            for (int p = 0; p < 2; ++p)
                acc[p][r] = _mm512_fmadd_ps(qq, kk[p], acc[p][r]);
        }
    }
    const __m512 f = _mm512_set1_ps(scale);
#pragma GCC unroll 16
    for (int p = 0; p < 2; ++p)
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            __m512 a = acc[p][r];
            a = _mm512_add_ps(a, _mm512_shuffle_f32x4(a, a, _MM_SHUFFLE(2, 3, 0, 1)));
            a = _mm512_add_ps(a, _mm512_permute_ps(a, _MM_SHUFFLE(1, 0, 3, 2)));
            a = _mm512_add_ps(a, _mm512_permute_ps(a, _MM_SHUFFLE(2, 3, 0, 1)));
            a = _mm512_mul_ps(a, f);
            float* out = s + size_t(r) * lds + 2 * size_t(p);
            if (2 * size_t(p) < count)
                out[0] = _mm512_cvtss_f32(a);
            if (2 * size_t(p) + 1 < count)
                out[1] = _mm_cvtss_f32(_mm512_extractf32x4_ps(a, 2));
        }
}

// R rows (four at most) against `keys` keys of the half cache, four at a time; with `values`, the
// keys a few positions on and the values of these ones are fetched meanwhile, so that the stream
// from memory keeps going while the sums are formed.
template <int R>
__attribute__((target("avx512f"))) void scoreHalfKeys(const float* q, size_t hd, const uint16_t* k,
                                                      size_t keys, float scale, float* s, size_t lds,
                                                      const uint16_t* values) {
    for (size_t j = 0; j < keys; j += 4) {
        if (values)
            fetchAhead(k, values, j, 4, hd);
        // Past the last key the last one again, its sums never stored.
        const size_t count = std::min<size_t>(4, keys - j);
        const uint16_t* key[4];
        for (size_t i = 0; i < 4; ++i)
            key[i] = k + (j + std::min(i, count - 1)) * hd;
        scoreFourKeys<R>(q, hd, key, count, scale, s + j, lds);
    }
}

// out[R rows][W×16 dimensions] = Σ_j p[r][j] · v_j over `keys` positions (values as floats or
// halves, [position][dimension]); each element's sum runs over j in order.
template <int R, int W, typename Value>
__attribute__((target("avx512f"))) void weighValues(const float* p, size_t lds, const Value* v, size_t hd,
                                                    size_t keys, float* out, size_t ldo) {
    broadcastTile<R, W>(p, lds, v, hd, keys, out, ldo);
}

template <int R, typename Value>
void weighValuesColumns(const float* p, size_t lds, const Value* v, size_t hd, size_t keys, float* out,
                        size_t ldo) {
    for (size_t d = 0; d < hd; d += 64) {
        withCount<4>((hd - d) / 16,
                     [&]<int W>() { weighValues<R, W>(p, lds, v + d, hd, keys, out + d, ldo); });
    }
}

template <typename Value>
void weighTile(const float* p, size_t lds, size_t rows, const Value* v, size_t hd, size_t keys, float* out,
               size_t ldo) {
    // Six rows share every load of the values (24 accumulators of the 32 registers); the last
    // block of rows takes the kernel of its size.
    for (size_t r = 0; r < rows; r += 6)
        withCount<6>(rows - r, [&]<int R>() {
            weighValuesColumns<R, Value>(p + r * lds, lds, v, hd, keys, out + r * ldo, ldo);
        });
}

__attribute__((target("avx512f"))) void widen16(const uint16_t* in, float* out) {
    _mm512_storeu_ps(out, load16(in));
}

__attribute__((target("avx512f"))) float expShiftedAvx512(float* s, size_t count, float top) {
    const __m512 t = _mm512_set1_ps(top);
    __m512 total = _mm512_setzero_ps();
    for (size_t j = 0; j < count; j += 16) {
        const __mmask16 m = firstLanes(count - j);
        const __m512 e = expNonPositive16(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, s + j), t));
        _mm512_mask_storeu_ps(s + j, m, e);
        total = _mm512_add_ps(total, _mm512_maskz_mov_ps(m, e));
    }
    return _mm512_reduce_add_ps(total);
}

// The largest of count scores (exact, whatever the order).
__attribute__((target("avx512f"))) float maximumAvx512(const float* s, size_t count) {
    __m512 top = _mm512_set1_ps(-INFINITY);
    for (size_t j = 0; j < count; j += 16) {
        const __mmask16 m = firstLanes(count - j);
        top = _mm512_max_ps(top, _mm512_mask_loadu_ps(top, m, s + j));
    }
    return _mm512_reduce_max_ps(top);
}

// out[i] += w · part[i] for n a multiple of the lanes, product and sum rounded apart as the plain
// loop's (the empty asm keeps the compiler from fusing them into one multiply-add).
template <typename L>
__attribute__((target(L::target))) void addWeightedLanes(float* out, const float* part, float w, size_t n) {
    const typename L::Floats f = L::set1(w);
    for (size_t i = 0; i < n; i += L::count) {
        typename L::Floats product = L::mul(f, L::load(part + i));
        __asm__("" : "+v"(product));
        L::store(out + i, L::add(L::load(out + i), product));
    }
}

// out[i] *= f for n a multiple of 8.
__attribute__((target("avx"))) void scaleAvx(float* out, float f, size_t n) {
    const __m256 g = _mm256_set1_ps(f);
    for (size_t i = 0; i < n; i += 8)
        _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(out + i), g));
}

#endif
#pragma GCC diagnostic pop

// One row's scores of one block, `seen` of its `count` positions visible: the exponentials after
// the maximum in place (zero past the visible ones), written as the block's maximum and sum.
void softmaxBlock(float* s, size_t count, size_t seen, float* maximum, float* sum) {
    std::fill(s + seen, s + count, 0.0f);
    if (seen == 0) {
        *maximum = -INFINITY;
        *sum = 0;
        return;
    }
#if defined(__x86_64__)
    if (hasAvx512f()) {
        *maximum = maximumAvx512(s, seen);
        *sum = expShiftedAvx512(s, seen, *maximum);
        return;
    }
#endif
    *maximum = rowMax(s, seen);
    *sum = expShifted(s, seen, *maximum);
}

// A row's partial results of `blocks` blocks (weighted values, then maximum and sum; one block
// every `step` floats) merged into out[hd]; the vector forms round as the plain loops do.
void mergeBlocks(const float* partial, size_t blocks, size_t step, size_t hd, float* out) {
#if defined(__x86_64__)
    const bool wide = hasAvx512f() && hd % 16 == 0, vectors = hasAvx2() && hd % 8 == 0;
#endif
    float top = -INFINITY;
    for (size_t b = 0; b < blocks; ++b)
        top = std::max(top, partial[b * step + hd]);
    std::fill(out, out + hd, 0.0f);
    float total = 0;
    for (size_t b = 0; b < blocks; ++b) {
        const float* part = partial + b * step;
        if (part[hd] == -INFINITY)
            continue;
        const float w = std::exp(part[hd] - top);
        total += w * part[hd + 1];
#if defined(__x86_64__)
        if (wide) {
            addWeightedLanes<Lanes16>(out, part, w, hd);
            continue;
        }
        if (vectors) {
            addWeightedLanes<Lanes8>(out, part, w, hd);
            continue;
        }
#endif
        for (size_t d = 0; d < hd; ++d)
            out[d] += w * part[d];
    }
    const float norm = 1.0f / total;
#if defined(__x86_64__)
    if (vectors)
        return scaleAvx(out, norm, hd);
#endif
    for (size_t d = 0; d < hd; ++d)
        out[d] *= norm;
}

// How a prompt's block is cut into jobs: one key/value head and a run of four tiles of sixteen
// positions each (a tile's rows: its positions × the head's query group). Runs of four: each block
// of a head's cache is widened once for 64 positions (256 rows of Qwen3's query groups), and a
// batch of 512 still makes eight jobs per key/value head.
struct PromptTiles {
    static constexpr size_t tile = 16, run = 4;
    size_t T, position, heads, kvHeads, hd;
    size_t group = heads / kvHeads, stride = hd + 2, tiles = (T + tile - 1) / tile;
    size_t runs = (tiles + run - 1) / run;

    // One job's run: head h, tiles [b0, b1), positions [t0, t1), their rows, the keys they see and
    // those keys' blocks.
    struct Run {
        size_t h, b0, b1, t0, t1, rows, keys, blocks;
    };
    size_t jobs() const { return kvHeads * runs; }
    // The last runs see the most keys: they go first. Neighbouring jobs take the heads in turn.
    Run at(size_t job) const {
        const size_t g = runs - 1 - job / kvHeads, b0 = g * run, b1 = std::min(tiles, b0 + run);
        const size_t t0 = b0 * tile, t1 = std::min(T, b1 * tile), keys = position + t1;
        const size_t rows = (t1 - t0) * group, blocks = (keys + kAttentionBlock - 1) / kAttentionBlock;
        return {job % kvHeads, b0, b1, t0, t1, rows, keys, blocks};
    }
    // f(first row in the run, rows, first position, keys of the block it sees) for every tile of the
    // run that sees the block from j0.
    template <typename F> void eachTileSeeing(const Run& r, size_t j0, F&& f) const {
        for (size_t b = r.b0; b < r.b1; ++b) {
            const size_t u0 = b * tile, u1 = std::min(T, u0 + tile), tileKeys = position + u1;
            if (tileKeys > j0)
                f((u0 - r.t0) * group, (u1 - u0) * group, u0, std::min(kAttentionBlock, tileKeys - j0));
        }
    }
    // The softmax of each row of a tile (its scores lds apart, from `first` in the run, at positions
    // from u0) over the block from j0 of m keys, its maximum and sum into the row's part of block
    // blk; then after(i, the row's exponentials).
    template <typename F>
    void softmaxTile(const Run& r, size_t blk, size_t j0, size_t first, size_t tileRows, size_t u0, size_t m,
                     float* scores, size_t lds, float* parts, F&& after) const {
        for (size_t i = 0; i < tileRows; ++i) {
            const size_t visible = position + u0 + i / group + 1;
            float* part = parts + ((first + i) * r.blocks + blk) * stride;
            float* s = scores + i * lds;
            softmaxBlock(s, m, visible > j0 ? std::min(m, visible - j0) : 0, part + hd, part + hd + 1);
            after(i, s);
        }
    }
    // Every row of the run: its blocks' parts (weighted values, maximum, sum) merged into attn.
    void merge(const Run& r, const float* parts, float* attn) const {
        for (size_t b = r.b0; b < r.b1; ++b) {
            const size_t u0 = b * tile, u1 = std::min(T, u0 + tile);
            const size_t tileBlocks = (position + u1 + kAttentionBlock - 1) / kAttentionBlock;
            for (size_t i = (u0 - r.t0) * group; i < (u1 - r.t0) * group; ++i) {
                const size_t t = r.t0 + i / group;
                mergeBlocks(parts + i * r.blocks * stride, tileBlocks, stride, hd,
                            attn + (t * heads + r.h * group + i % group) * hd);
            }
        }
    }
};

// Attention of a block of new positions (prefill). One job takes one key/value head and a run of
// tiles (up to sixteen positions × the head's query group each) and reads the head's cache block by
// block of kAttentionBlock positions: each block's keys widened to floats once into panels of
// sixteen positions ([dimension][16], so that a tile's rows read each panel whole and in order) and
// its values into rows of floats, then every tile of the run that sees the block scored, softmaxed
// and weighed against them while they lie in the core's own cache. Returns false where the kernels
// do not apply.
bool blockAttention(const float* q, float* attn, const uint16_t* keyCache, const uint16_t* valueCache,
                    size_t capacity, size_t position, size_t T, size_t heads, size_t kvHeads, size_t hd,
                    float scale) {
#if defined(__x86_64__)
    if (!hasAvx512f() || hd % 16 != 0 || T < 8)
        return false;
    const PromptTiles cut{T, position, heads, kvHeads, hd};
    const size_t group = cut.group, tile = cut.tile, stride = cut.stride;
    parallelFor(
        cut.jobs(),
        [&](size_t begin, size_t end) {
            thread_local std::vector<float> qb, sc, parts, kp, vf;
            float row[16];
            for (size_t job = begin; job < end; ++job) {
                const PromptTiles::Run run = cut.at(job);
                const auto [h, b0, b1, t0, t1, rows, keys, blocks] = run;
                qb.resize(rows * hd);
                sc.resize(tile * group * kAttentionBlock);
                parts.resize(rows * blocks * stride);
                kp.resize(kAttentionBlock * hd);
                vf.resize(kAttentionBlock * hd);
                for (size_t t = t0; t < t1; ++t)
                    std::memcpy(qb.data() + (t - t0) * group * hd, q + (t * heads + h * group) * hd,
                                group * hd * sizeof(float));
                for (size_t blk = 0; blk < blocks; ++blk) {
                    const size_t j0 = blk * kAttentionBlock, n = std::min(kAttentionBlock, keys - j0);
                    for (size_t i = 0; i < (n + 15) / 16 * 16; ++i) {
                        float* panel = kp.data() + i / 16 * 16 * hd + i % 16;
                        if (i >= n) {
                            // Past the last position: scored as zero, never visible.
                            for (size_t d = 0; d < hd; ++d)
                                panel[d * 16] = 0.0f;
                            continue;
                        }
                        const size_t at = (h * capacity + j0 + i) * hd;
                        for (size_t d0 = 0; d0 < hd; d0 += 16) {
                            widen16(keyCache + at + d0, row);
                            for (size_t d = 0; d < 16; ++d)
                                panel[(d0 + d) * 16] = row[d];
                            widen16(valueCache + at + d0, vf.data() + i * hd + d0);
                        }
                    }
                    cut.eachTileSeeing(run, j0, [&](size_t first, size_t tileRows, size_t u0, size_t m) {
                        scoreTile(qb.data() + first * hd, tileRows, hd, kp.data(), (m + 15) / 16, scale,
                                  sc.data(), kAttentionBlock);
                        cut.softmaxTile(run, blk, j0, first, tileRows, u0, m, sc.data(), kAttentionBlock,
                                        parts.data(), [](size_t, float*) {});
                        weighTile(sc.data(), kAttentionBlock, tileRows, vf.data(), hd, m,
                                  parts.data() + (first * blocks + blk) * stride, blocks * stride);
                    });
                }
                cut.merge(run, parts.data(), attn);
            }
        },
        1);
    return true;
#else
    (void)q, (void)attn, (void)keyCache, (void)valueCache, (void)capacity, (void)position, (void)T,
        (void)heads, (void)kvHeads, (void)hd, (void)scale;
    return false;
#endif
}

// Attention of a few new positions (decode steps, short chunks) over the half cache. One job
// takes one key/value head and one block of positions and reads that part of the cache once for
// every query head of its group and every new row; the last job of a head merges its blocks.
void cachedAttention(const float* q, float* attn, const uint16_t* keys, const uint16_t* values,
                     size_t capacity, size_t position, size_t T, size_t heads, size_t kvHeads, size_t hd,
                     float scale) {
    const size_t group = heads / kvHeads, rows = T * group, P = position + T;
    const size_t blocks = (P + kAttentionBlock - 1) / kAttentionBlock, stride = hd + 2;
    // [head][block][row][stride], every part written by its job. Kept by the calling thread from
    // call to call: fresh, such arrays (megabytes at depth, for every chunk of a prompt) came as
    // new pages each time, faulted in and zeroed on this one thread while the pool waited.
    thread_local std::vector<float> kept;
    if (kept.size() < kvHeads * blocks * rows * stride)
        kept.resize(kvHeads * blocks * rows * stride);
    float* const partial = kept.data();
    std::vector<std::atomic<size_t>> finished(kvHeads);
#if defined(__x86_64__)
    const bool rowsKernel = hasAvx2() && hd % 8 == 0, wide = hasAvx512f() && hd % 16 == 0;
#endif
    parallelFor(
        kvHeads * blocks,
        [&](size_t begin, size_t end) {
            thread_local std::vector<float> qb, sc;
            for (size_t job = begin; job < end; ++job) {
                // A head's blocks in order: a run of jobs reads one stream of its cache, and what
                // a block fetches ahead is the next block's start.
                const size_t h = job / blocks, b = job % blocks;
                const size_t j0 = b * kAttentionBlock, n = std::min(P, j0 + kAttentionBlock) - j0;
                qb.resize(rows * hd);
                sc.resize(rows * kAttentionBlock);
                for (size_t t = 0; t < T; ++t)
                    std::memcpy(qb.data() + t * group * hd, q + (t * heads + h * group) * hd,
                                group * hd * sizeof(float));
                const uint16_t* k = keys + (h * capacity + j0) * hd;
                const uint16_t* v = values + (h * capacity + j0) * hd;
                float* part = partial + (h * blocks + b) * rows * stride;
                size_t r = 0;
#if defined(__x86_64__)
                if (wide) {
                    // Four rows at a time (a decode step's query group); the first pass over the
                    // block fetches what follows.
                    for (; r < rows; r += 4) {
                        const uint16_t* fetch = r == 0 ? v : nullptr;
                        float* out = sc.data() + r * kAttentionBlock;
                        const float* rowsAt = qb.data() + r * hd;
                        withCount<4>(rows - r, [&]<int R>() {
                            scoreHalfKeys<R>(rowsAt, hd, k, n, scale, out, kAttentionBlock, fetch);
                        });
                    }
                } else if (rowsKernel) {
                    for (; r < rows; r += 4)
                        withCount<4>(rows - r, [&]<int R>() {
                            scoreHalfRows<R>(qb.data() + r * hd, hd, k, n, scale,
                                             sc.data() + r * kAttentionBlock, kAttentionBlock,
                                             r == 0 ? v : nullptr);
                        });
                }
#endif
                for (; r < rows; ++r)
                    for (size_t j = 0; j < n; ++j)
                        sc[r * kAttentionBlock + j] = dotHalf(qb.data() + r * hd, k + j * hd, hd) * scale;
                for (r = 0; r < rows; ++r) {
                    const size_t visible = position + r / group + 1;
                    softmaxBlock(sc.data() + r * kAttentionBlock, n,
                                 visible > j0 ? std::min(n, visible - j0) : 0, part + r * stride + hd,
                                 part + r * stride + hd + 1);
                }
#if defined(__x86_64__)
                if (wide) {
                    weighTile(sc.data(), kAttentionBlock, rows, v, hd, n, part, stride);
                } else if (rowsKernel && hd % 16 == 0) {
                    // Six rows share every value widened (12 sums of the 16 registers).
                    for (r = 0; r < rows; r += 6)
                        withCount<6>(rows - r, [&]<int R>() {
                            for (size_t d = 0; d < hd; d += 16)
                                weighHalfRows<R>(sc.data() + r * kAttentionBlock, kAttentionBlock, v + d, hd,
                                                 n, part + r * stride + d, stride);
                        });
                } else
#endif
                    for (r = 0; r < rows; ++r) {
                        float* out = part + r * stride;
                        std::fill(out, out + hd, 0.0f);
                        for (size_t j = 0; j < n; ++j)
                            addScaledHalf(out, v + j * hd, sc[r * kAttentionBlock + j], hd);
                    }
                if (finished[h].fetch_add(1, std::memory_order_acq_rel) + 1 == blocks)
                    for (r = 0; r < rows; ++r)
                        mergeBlocks(partial + (h * blocks * rows + r) * stride, blocks, rows * stride, hd,
                                    attn + ((r / group) * heads + h * group + r % group) * hd);
            }
        },
        1);
}

// A prompt's block in bfloat16 ------------------------------------------------------------------
// blockAttention's jobs, tiles and blocks with its two products on pairs of bfloat16 summed in
// float32 (vdpbf16ps, or plain C++ on the same layouts): per block of the cache its keys in panels
// of sixteen positions, per step (two dimensions) the sixteen side by side, and its values in pairs
// of positions, per dimension the pair side by side; the queries and each block's unnormalised
// probabilities rounded to pairs of bfloat16. Maximum, exponentials, their sums and the merge of
// the blocks stay float32.

inline uint32_t wordOf(const uint16_t* p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#if defined(__x86_64__)
// out[R rows][W×16 columns] = scale · Σ over `steps` pairs of the rows' pairs (bfloat16, ldx apart)
// times b's pairs: step st of column group c at b + st·stepStride + c·groupStride. Each step one
// load per group for all R rows, R·W sums in flight. The scores take the keys' panels (group-major),
// the weighted values the values' pairs (step-major).
template <int R, int W>
__attribute__((target("avx512f,avx512bf16"))) void
pairTileBf16(const uint16_t* x, size_t ldx, const uint16_t* b, size_t stepStride, size_t groupStride,
             size_t steps, float scale, float* out, size_t ldo) {
    __m512 acc[R][W];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
        for (int c = 0; c < W; ++c)
            acc[r][c] = _mm512_setzero_ps();
    for (size_t st = 0; st < steps; ++st) {
        __m512bh column[W];
#pragma GCC unroll 16
        for (int c = 0; c < W; ++c)
            column[c] = (__m512bh)_mm512_loadu_si512(b + st * stepStride + size_t(c) * groupStride);
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const __m512bh pair = (__m512bh)_mm512_set1_epi32(int(wordOf(x + size_t(r) * ldx + 2 * st)));
#pragma GCC unroll 16
            for (int c = 0; c < W; ++c)
                acc[r][c] = _mm512_dpbf16_ps(acc[r][c], pair, column[c]);
        }
    }
    const __m512 f = _mm512_set1_ps(scale);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
        for (int c = 0; c < W; ++c)
            _mm512_storeu_ps(out + size_t(r) * ldo + size_t(c) * 16, _mm512_mul_ps(acc[r][c], f));
}

// n halves (a multiple of sixteen) to bfloat16.
__attribute__((target("avx512f,avx512bf16"))) void halvesToBf16Wide(const uint16_t* in, uint16_t* out,
                                                                    size_t n) {
    for (size_t i = 0; i < n; i += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), (__m256i)_mm512_cvtneps_pbh(load16(in + i)));
}

// n floats to bfloat16, zeros from n to the next multiple of sixteen.
__attribute__((target("avx512f,avx512bf16"))) void floatsToBf16Wide(const float* in, uint16_t* out,
                                                                    size_t n) {
    for (size_t i = 0; i < n; i += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            (__m256i)_mm512_cvtneps_pbh(_mm512_maskz_loadu_ps(firstLanes(n - i), in + i)));
}

// Two rows of n bfloat16 (a multiple of sixteen) interleaved: a₀ b₀ a₁ b₁ …
__attribute__((target("avx512f,avx512bw"))) void interleaveWide(const uint16_t* a, const uint16_t* b,
                                                                uint16_t* out, size_t n) {
    alignas(64) static constexpr uint16_t order[32] = {0,  16, 1,  17, 2,  18, 3,  19, 4,  20, 5,
                                                       21, 6,  22, 7,  23, 8,  24, 9,  25, 10, 26,
                                                       11, 27, 12, 28, 13, 29, 14, 30, 15, 31};
    const __m512i index = _mm512_load_si512(order);
    for (size_t i = 0; i < n; i += 16) {
        const __m512i both = _mm512_inserti64x4(
            _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i))),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)), 1);
        _mm512_storeu_si512(out + 2 * i, _mm512_permutexvar_epi16(index, both));
    }
}
#endif
#pragma GCC diagnostic pop

void halvesToBf16(const uint16_t* in, uint16_t* out, size_t n, bool wide) {
#if defined(__x86_64__)
    if (wide)
        return halvesToBf16Wide(in, out, n);
#endif
    (void)wide;
    for (size_t i = 0; i < n; ++i)
        out[i] = Reduced::toBFloat16(halfToFloat(in[i]));
}

void floatsToBf16(const float* in, uint16_t* out, size_t n, bool wide) {
#if defined(__x86_64__)
    if (wide)
        return floatsToBf16Wide(in, out, n);
#endif
    (void)wide;
    for (size_t i = 0; i < n; ++i)
        out[i] = Reduced::toBFloat16(in[i]);
    if (n % 2)
        out[n] = 0;
}

void interleave(const uint16_t* a, const uint16_t* b, uint16_t* out, size_t n, bool wide) {
#if defined(__x86_64__)
    if (wide)
        return interleaveWide(a, b, out, n);
#endif
    (void)wide;
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = a[i];
        out[2 * i + 1] = b[i];
    }
}

// Scores of `rows` query rows against `count` panels of 16 positions.
void scoreTileBf16(const uint16_t* q, size_t rows, size_t hd, const uint16_t* panels, size_t count,
                   float scale, float* s, size_t lds, bool wide) {
    const size_t steps = hd / 2;
#if defined(__x86_64__)
    if (wide) {
        // Two panels (4 KB at 128 dimensions each) stay in the first-level cache while every row is
        // scored against them.
        for (size_t p = 0; p < count; p += 2) {
            const uint16_t* at = panels + p * steps * 32;
            for (size_t r = 0; r < rows; r += 6)
                withCount<6>(rows - r, [&]<int R>() {
                    if (count - p >= 2)
                        pairTileBf16<R, 2>(q + r * hd, hd, at, 32, steps * 32, steps, scale,
                                           s + r * lds + p * 16, lds);
                    else
                        pairTileBf16<R, 1>(q + r * hd, hd, at, 32, steps * 32, steps, scale,
                                           s + r * lds + p * 16, lds);
                });
        }
        return;
    }
#endif
    (void)wide;
    for (size_t r = 0; r < rows; ++r)
        for (size_t p = 0; p < count; ++p)
            for (size_t i = 0; i < 16; ++i) {
                const uint16_t* x = q + r * hd;
                const uint16_t* k = panels + p * steps * 32 + 2 * i;
                float sum = 0;
                for (size_t st = 0; st < steps; ++st)
                    sum += bfloat16ToFloat(x[2 * st]) * bfloat16ToFloat(k[st * 32]) +
                           bfloat16ToFloat(x[2 * st + 1]) * bfloat16ToFloat(k[st * 32 + 1]);
                s[r * lds + p * 16 + i] = sum * scale;
            }
}

// out[row] = the weighted values of `count` pairs of positions for `rows` rows of probabilities.
void weighTileBf16(const uint16_t* p, size_t ldp, size_t rows, const uint16_t* pairs, size_t hd, size_t count,
                   float* out, size_t ldo, bool wide) {
    const size_t ldv = 2 * hd;
#if defined(__x86_64__)
    if (wide) {
        for (size_t r = 0; r < rows; r += 6)
            withCount<6>(rows - r, [&]<int R>() {
                for (size_t d = 0; d < hd; d += 64)
                    withCount<4>((hd - d) / 16, [&]<int W>() {
                        pairTileBf16<R, W>(p + r * ldp, ldp, pairs + 2 * d, ldv, 32, count, 1.0f,
                                           out + r * ldo + d, ldo);
                    });
            });
        return;
    }
#endif
    (void)wide;
    for (size_t r = 0; r < rows; ++r)
        for (size_t d = 0; d < hd; ++d) {
            float sum = 0;
            for (size_t s = 0; s < count; ++s)
                sum += bfloat16ToFloat(p[r * ldp + 2 * s]) * bfloat16ToFloat(pairs[s * ldv + 2 * d]) +
                       bfloat16ToFloat(p[r * ldp + 2 * s + 1]) * bfloat16ToFloat(pairs[s * ldv + 2 * d + 1]);
            out[r * ldo + d] = sum;
        }
}

// blockAttention in bfloat16; false where it does not apply (a few rows, an odd head, or heads not a
// multiple of sixteen wide on the 512-bit kernel: those stay float32).
bool blockAttentionBf16(const float* q, float* attn, const uint16_t* keyCache, const uint16_t* valueCache,
                        size_t capacity, size_t position, size_t T, size_t heads, size_t kvHeads, size_t hd,
                        float scale) {
    const bool wide = activeReducedKernel(Precision::BFloat16) == ReducedKernel::Wide;
    if (T < 8 || hd % 2 != 0 || (wide && hd % 16 != 0))
        return false;
    const PromptTiles cut{T, position, heads, kvHeads, hd};
    const size_t group = cut.group, tile = cut.tile, stride = cut.stride;
    parallelFor(
        cut.jobs(),
        [&](size_t begin, size_t end) {
            thread_local std::vector<float> sc, parts;
            thread_local std::vector<uint16_t> qb, pb, kp, vp, row;
            for (size_t job = begin; job < end; ++job) {
                const PromptTiles::Run run = cut.at(job);
                const auto [h, b0, b1, t0, t1, rows, keys, blocks] = run;
                qb.resize(rows * hd);
                sc.resize(tile * group * kAttentionBlock);
                pb.resize(tile * group * kAttentionBlock);
                parts.resize(rows * blocks * stride);
                kp.resize(kAttentionBlock * hd);
                vp.resize(kAttentionBlock * hd);
                row.resize(2 * hd);
                for (size_t t = t0; t < t1; ++t)
                    floatsToBf16(q + (t * heads + h * group) * hd, qb.data() + (t - t0) * group * hd,
                                 group * hd, wide);
                for (size_t blk = 0; blk < blocks; ++blk) {
                    const size_t j0 = blk * kAttentionBlock, n = std::min(kAttentionBlock, keys - j0);
                    // Keys: each position's pairs into its column of its panel; past the last, zeros.
                    for (size_t i = 0; i < (n + 15) / 16 * 16; ++i) {
                        uint16_t* panel = kp.data() + i / 16 * 16 * hd + i % 16 * 2;
                        if (i < n)
                            halvesToBf16(keyCache + (h * capacity + j0 + i) * hd, row.data(), hd, wide);
                        for (size_t st = 0; st < hd / 2; ++st) {
                            const uint32_t word = i < n ? wordOf(row.data() + 2 * st) : 0;
                            std::memcpy(panel + st * 32, &word, sizeof word);
                        }
                    }
                    // Values: two positions at a time, the second of an odd count zeros.
                    for (size_t i = 0; i < n; i += 2) {
                        const uint16_t* at = valueCache + (h * capacity + j0 + i) * hd;
                        halvesToBf16(at, row.data(), hd, wide);
                        if (i + 1 < n)
                            halvesToBf16(at + hd, row.data() + hd, hd, wide);
                        else
                            std::fill(row.data() + hd, row.data() + 2 * hd, uint16_t(0));
                        interleave(row.data(), row.data() + hd, vp.data() + i * hd, hd, wide);
                    }
                    cut.eachTileSeeing(run, j0, [&](size_t first, size_t tileRows, size_t u0, size_t m) {
                        scoreTileBf16(qb.data() + first * hd, tileRows, hd, kp.data(), (m + 15) / 16, scale,
                                      sc.data(), kAttentionBlock, wide);
                        cut.softmaxTile(run, blk, j0, first, tileRows, u0, m, sc.data(), kAttentionBlock,
                                        parts.data(), [&](size_t i, float* s) {
                                            floatsToBf16(s, pb.data() + i * kAttentionBlock, m, wide);
                                        });
                        weighTileBf16(pb.data(), kAttentionBlock, tileRows, vp.data(), hd, (m + 1) / 2,
                                      parts.data() + (first * blocks + blk) * stride, blocks * stride, wide);
                    });
                }
                cut.merge(run, parts.data(), attn);
            }
        },
        1);
    return true;
}

// A prompt's block in int16 -----------------------------------------------------------------------
// blockAttention's jobs, tiles and blocks on the int16 pieces of CausalInt16.h: the run's queries
// quantised once per row, each block of the cache's keys per position into panels of eight and its
// values per position into pairs of positions; the scores' and each run of weighted values' sums in
// int32. Maximum, exponentials, their sums and the merge of the blocks stay float32. False where it
// does not apply (a few rows, an odd head, or on the vector kernels heads not a multiple of sixteen).
bool blockAttentionInt16(const float* q, float* attn, const uint16_t* keyCache, const uint16_t* valueCache,
                         size_t capacity, size_t position, size_t T, size_t heads, size_t kvHeads, size_t hd,
                         float scale) {
    namespace I = CausalInt16;
    const I::Kernel kernel = I::activeKernel();
    if (T < 8 || hd % 2 != 0 || (kernel != I::Kernel::Plain && hd % 16 != 0))
        return false;
    const PromptTiles cut{T, position, heads, kvHeads, hd};
    const size_t group = cut.group, tile = cut.tile, stride = cut.stride;
    static_assert(kAttentionBlock % I::probabilityRun == 0 && kAttentionBlock % I::panelKeys == 0);
    constexpr size_t runs = kAttentionBlock / I::probabilityRun;
    const int levels = I::scoreLevels(hd);
    parallelFor(
        cut.jobs(),
        [&](size_t begin, size_t end) {
            thread_local std::vector<float> sc, parts, qs, ks, vs, ps;
            thread_local std::vector<int16_t> qb, pb, kp, vp;
            thread_local I::Scratch scratch;
            for (size_t job = begin; job < end; ++job) {
                const PromptTiles::Run run = cut.at(job);
                const auto [h, b0, b1, t0, t1, rows, keys, blocks] = run;
                qb.resize(rows * hd);
                qs.resize(rows);
                sc.resize(tile * group * kAttentionBlock);
                pb.resize(tile * group * kAttentionBlock);
                ps.resize(tile * group * runs);
                parts.resize(rows * blocks * stride);
                kp.resize(kAttentionBlock * hd);
                vp.resize(kAttentionBlock * hd);
                ks.resize(kAttentionBlock);
                vs.resize(kAttentionBlock);
                for (size_t i = 0; i < rows; ++i) {
                    const size_t t = t0 + i / group;
                    qs[i] = I::quantise(q + (t * heads + h * group + i % group) * hd, hd, levels,
                                        qb.data() + i * hd, kernel);
                }
                for (size_t blk = 0; blk < blocks; ++blk) {
                    const size_t j0 = blk * kAttentionBlock, n = std::min(kAttentionBlock, keys - j0);
                    const size_t at = (h * capacity + j0) * hd;
                    I::packKeys(keyCache + at, n, hd, levels, kp.data(), ks.data(), scratch, kernel);
                    // The value scales past the last position zeros: they meet only zero probabilities.
                    std::fill(vs.begin() + long(n), vs.end(), 0.0f);
                    I::packValues(valueCache + at, n, hd, vp.data(), vs.data(), scratch, kernel);
                    cut.eachTileSeeing(run, j0, [&](size_t first, size_t tileRows, size_t u0, size_t m) {
                        I::scoreTile(qb.data() + first * hd, qs.data() + first, tileRows, hd, kp.data(),
                                     ks.data(), (m + I::panelKeys - 1) / I::panelKeys, scale, sc.data(),
                                     kAttentionBlock, kernel);
                        cut.softmaxTile(run, blk, j0, first, tileRows, u0, m, sc.data(), kAttentionBlock,
                                        parts.data(), [&](size_t i, float* s) {
                                            I::quantiseProbabilities(s, m, vs.data(),
                                                                     pb.data() + i * kAttentionBlock,
                                                                     ps.data() + i * runs, kernel);
                                        });
                        I::weighTile(pb.data(), kAttentionBlock, ps.data(), runs, tileRows, vp.data(), hd,
                                     (m + 1) / 2, parts.data() + (first * blocks + blk) * stride,
                                     blocks * stride, kernel);
                    });
                }
                cut.merge(run, parts.data(), attn);
            }
        },
        1);
    return true;
}

} // namespace

void attendCausal(const float* query, float* out, const uint16_t* keys, const uint16_t* values,
                  size_t capacity, size_t position, size_t rows, size_t heads, size_t kvHeads, size_t hd,
                  float scale) {
    // Blocks of prompt positions are attended in tiles; single steps and short chunks read the
    // half cache directly, split over the pool by blocks of positions.
    if (blockAttention(query, out, keys, values, capacity, position, rows, heads, kvHeads, hd, scale))
        return;
    // Without the tile kernels (no AVX-512) a prompt's block goes in chunks of positions, each row
    // computed as in any chunk: the chunk's scores stay in the second-level cache, and its partial
    // sums take a few megabytes at depth instead of hundreds.
    constexpr size_t chunk = 32;
    for (size_t t0 = 0; t0 < rows; t0 += chunk)
        cachedAttention(query + t0 * heads * hd, out + t0 * heads * hd, keys, values, capacity, position + t0,
                        std::min(chunk, rows - t0), heads, kvHeads, hd, scale);
}

void attendCausalReduced(const float* query, float* out, const uint16_t* keys, const uint16_t* values,
                         size_t capacity, size_t position, size_t rows, size_t heads, size_t kvHeads,
                         size_t hd, float scale, Precision precision) {
    if (precision == Precision::BFloat16 &&
        blockAttentionBf16(query, out, keys, values, capacity, position, rows, heads, kvHeads, hd, scale))
        return;
    if (precision == Precision::Int16 &&
        blockAttentionInt16(query, out, keys, values, capacity, position, rows, heads, kvHeads, hd, scale))
        return;
    attendCausal(query, out, keys, values, capacity, position, rows, heads, kvHeads, hd, scale);
}

} // namespace SesviraKit::Neural
