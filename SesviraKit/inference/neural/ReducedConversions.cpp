#include "SesviraKit/inference/neural/Conversions.h"
#include "SesviraKit/inference/neural/Intrinsics.h"
#include "SesviraKit/inference/neural/Processor.h"
#include "SesviraKit/inference/neural/ReducedLayout.h"
#include "SesviraKit/inference/neural/ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

// The reduced products' conversions: weights packed at load, activations converted per product.
namespace SesviraKit::Neural {

using namespace Reduced;

namespace {

// Rows four at a time in 512-bit registers ---------------------------------------------------

#if defined(__x86_64__)
// Four rows' words of sixteen steps each (a, b, c, d) into the panel, the four side by side in
// every step: a 4 × 4 transpose inside each 128-bit lane leaves step 4·lane + j of all four rows
// in lane `lane` of u[j], sixteen bytes to store.
// `stride`: the bytes of one step (48 in the activations' panels, 128 in the weights').
template <int Lane>
__attribute__((target("avx512f"))) inline void storeLane(uint8_t* at, size_t stride, const __m512i* u,
                                                         size_t count) {
    for (size_t j = 0; j < 4 && 4 * Lane + j < count; ++j)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + (4 * Lane + j) * stride),
                         _mm512_extracti32x4_epi32(u[j], Lane));
}

__attribute__((target("avx512f"))) inline void storeFour(uint8_t* at, size_t stride, size_t count, __m512i a,
                                                         __m512i b, __m512i c, __m512i d) {
    const __m512i t0 = _mm512_unpacklo_epi32(a, b), t1 = _mm512_unpackhi_epi32(a, b);
    const __m512i t2 = _mm512_unpacklo_epi32(c, d), t3 = _mm512_unpackhi_epi32(c, d);
    const __m512i u[4] = {_mm512_unpacklo_epi64(t0, t2), _mm512_unpackhi_epi64(t0, t2),
                          _mm512_unpacklo_epi64(t1, t3), _mm512_unpackhi_epi64(t1, t3)};
    storeLane<0>(at, stride, u, count);
    storeLane<1>(at, stride, u, count);
    storeLane<2>(at, stride, u, count);
    storeLane<3>(at, stride, u, count);
}

// The lanes of the values from `from` on, of k.
inline __mmask16 firstLanes(size_t from, size_t k) {
    return Neural::firstLanes(k - std::min(k, from));
}

// Sixteen steps (32 values) of a row from t as bfloat16 pairs; zeros past k and for no row.
__attribute__((target("avx512f,avx512bf16"))) inline __m512i bf16Steps(const float* x, size_t t, size_t k) {
    if (!x)
        return _mm512_setzero_si512();
    const __m512 a = _mm512_maskz_loadu_ps(firstLanes(t, k), x + t);
    const __m512 b = _mm512_maskz_loadu_ps(firstLanes(t + 16, k), x + t + 16);
    return (__m512i)_mm512_cvtne2ps_pbh(b, a);
}

__attribute__((target("avx512f,avx512bw,avx512bf16"))) void prepareFourBf16(const float* const* x, size_t k,
                                                                            size_t steps, uint8_t* at) {
    for (size_t s0 = 0; s0 < steps; s0 += 16, at += 16 * rowStep)
        storeFour(at, rowStep, std::min<size_t>(16, steps - s0), bf16Steps(x[0], 2 * s0, k),
                  bf16Steps(x[1], 2 * s0, k), bf16Steps(x[2], 2 * s0, k), bf16Steps(x[3], 2 * s0, k));
}

// The lanes holding a NaN or an infinity (v − v is 0 for every other value).
__attribute__((target("avx512f"))) inline __mmask16 notFinite(__m512 v) {
    return _mm512_cmp_ps_mask(_mm512_sub_ps(v, v), _mm512_setzero_ps(), _CMP_NEQ_UQ);
}

// A row's int8 form: q = round(x / scale) + zero in 0…255. A row holding a NaN or an infinity has
// none: its scale and shift are NaN, so each of its products is NaN, and its integers (all 0 here:
// the maximum with 0 takes 0 for NaN) never matter.
struct RowQuantiser {
    __m512 inverse, zero;
};

__attribute__((target("avx512f"))) RowQuantiser quantiser(const float* x, size_t k, float* scale,
                                                          float* shift) {
    if (!x) {
        *scale = *shift = 0.0f;
        return {_mm512_setzero_ps(), _mm512_setzero_ps()};
    }
    __m512 lo = _mm512_setzero_ps(), hi = _mm512_setzero_ps();
    __mmask16 unfinished = 0;
    for (size_t t = 0; t < k; t += 16) {
        const __m512 v = _mm512_maskz_loadu_ps(firstLanes(t, k), x + t);
        lo = _mm512_min_ps(lo, v);
        hi = _mm512_max_ps(hi, v);
        unfinished |= notFinite(v);
    }
    if (unfinished) {
        *scale = *shift = std::numeric_limits<float>::quiet_NaN();
        return {_mm512_setzero_ps(), _mm512_setzero_ps()};
    }
    const float least = _mm512_reduce_min_ps(lo), most = _mm512_reduce_max_ps(hi);
    const float inverse = most > least ? 255.0f / (most - least) : 0.0f;
    const float zero = std::nearbyint(-least * inverse);
    *scale = (most - least) / 255.0f;
    *shift = *scale * zero;
    return {_mm512_set1_ps(inverse), _mm512_set1_ps(zero)};
}

// Sixteen steps (64 values) of a row from t; past k the zero point, which stands for 0.
__attribute__((target("avx512f"))) inline __m512i int8Steps(const float* x, size_t t, size_t k,
                                                            const RowQuantiser& q) {
    if (!x)
        return _mm512_setzero_si512();
    __m128i bytes[4];
    for (size_t part = 0; part < 4; ++part) {
        const size_t at = t + 16 * part;
        const __m512 v = _mm512_maskz_loadu_ps(firstLanes(at, k), x + at);
        __m512 y = _mm512_add_ps(_mm512_roundscale_ps(_mm512_mul_ps(v, q.inverse), _MM_FROUND_TO_NEAREST_INT),
                                 q.zero);
        y = _mm512_min_ps(_mm512_max_ps(y, _mm512_setzero_ps()), _mm512_set1_ps(255.0f));
        bytes[part] = _mm512_cvtepi32_epi8(_mm512_cvtps_epi32(y));
    }
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set_m128i(bytes[1], bytes[0])),
                              _mm256_set_m128i(bytes[3], bytes[2]), 1);
}

__attribute__((target("avx512f,avx512bw"))) void
prepareFourInt8(const float* const* x, size_t k, size_t steps, uint8_t* at, float* scale, float* shift) {
    RowQuantiser q[4];
    for (size_t i = 0; i < 4; ++i)
        q[i] = quantiser(x[i], k, scale + i, shift + i);
    for (size_t s0 = 0; s0 < steps; s0 += 16, at += 16 * rowStep)
        storeFour(at, rowStep, std::min<size_t>(16, steps - s0), int8Steps(x[0], 4 * s0, k, q[0]),
                  int8Steps(x[1], 4 * s0, k, q[1]), int8Steps(x[2], 4 * s0, k, q[2]),
                  int8Steps(x[3], 4 * s0, k, q[3]));
}

// Four weight rows into their panel at `at` (the first one's column), 16 steps at a time.
__attribute__((target("avx512f,avx512bw,avx512bf16"))) void packFourBf16(const float* const* x, size_t k,
                                                                         size_t steps, uint8_t* at) {
    for (size_t s0 = 0; s0 < steps; s0 += 16, at += 16 * weightStep)
        storeFour(at, weightStep, std::min<size_t>(16, steps - s0), bf16Steps(x[0], 2 * s0, k),
                  bf16Steps(x[1], 2 * s0, k), bf16Steps(x[2], 2 * s0, k), bf16Steps(x[3], 2 * s0, k));
}

// Each row's integers round(w · 127 / its largest magnitude); scale and sum as ReducedWeights keeps them.
__attribute__((target("avx512f,avx512bw"))) void packFourInt8(const float* const* x, size_t k, size_t steps,
                                                              uint8_t* at, float* scale, float* sum) {
    __m512 inverse[4];
    __m512i sums[4];
    bool damaged[4];
    for (size_t i = 0; i < 4; ++i) {
        __m512 largest = _mm512_setzero_ps();
        __mmask16 unfinished = 0;
        for (size_t t = 0; x[i] && t < k; t += 16) {
            const __m512 v = _mm512_maskz_loadu_ps(firstLanes(t, k), x[i] + t);
            largest = _mm512_max_ps(largest, _mm512_abs_ps(v));
            unfinished |= notFinite(v);
        }
        const float most = _mm512_reduce_max_ps(largest);
        // As packRowPlain: a damaged row gets NaN factors and integers 0.
        damaged[i] = unfinished != 0;
        scale[i] = damaged[i] ? std::numeric_limits<float>::quiet_NaN() : most / 127.0f;
        inverse[i] = _mm512_set1_ps(!damaged[i] && most > 0 ? 127.0f / most : 0.0f);
        sums[i] = _mm512_setzero_si512();
    }
    const __m512i top = _mm512_set1_epi32(127), bottom = _mm512_set1_epi32(-127);
    for (size_t s0 = 0; s0 < steps; s0 += 16, at += 16 * weightStep) {
        __m512i words[4];
        for (size_t i = 0; i < 4; ++i) {
            __m128i bytes[4] = {};
            for (size_t part = 0; x[i] && !damaged[i] && part < 4; ++part) {
                const size_t t = 4 * s0 + 16 * part;
                const __m512 v = _mm512_maskz_loadu_ps(firstLanes(t, k), x[i] + t);
                __m512i q = _mm512_cvtps_epi32(
                    _mm512_roundscale_ps(_mm512_mul_ps(v, inverse[i]), _MM_FROUND_TO_NEAREST_INT));
                q = _mm512_min_epi32(_mm512_max_epi32(q, bottom), top);
                sums[i] = _mm512_add_epi32(sums[i], q);
                bytes[part] = _mm512_cvtepi32_epi8(q);
            }
            words[i] = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set_m128i(bytes[1], bytes[0])),
                                          _mm256_set_m128i(bytes[3], bytes[2]), 1);
        }
        storeFour(at, weightStep, std::min<size_t>(16, steps - s0), words[0], words[1], words[2], words[3]);
    }
    for (size_t i = 0; i < 4; ++i)
        sum[i] = scale[i] * float(_mm512_reduce_add_epi32(sums[i]));
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) void widenRow(const uint16_t* w, size_t k, float* out) {
    for (size_t t = 0; t < k; t += 16) {
        const __mmask16 lanes = firstLanes(t, k);
        _mm512_mask_storeu_ps(out + t, lanes, _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(lanes, w + t)));
    }
}
#endif

} // namespace

// Weights ------------------------------------------------------------------------------------

namespace {

inline float widenValue(float v) {
    return v;
}
inline float widenValue(uint16_t v) {
    return halfToFloat(v);
}

// One weight row (zeros past k up to whole steps) into its panel column, the plain way.
void packRowPlain(const float* row, size_t steps, Precision precision, uint8_t* column, float* scale,
                  float* sum) {
    if (precision == Precision::BFloat16) {
        for (size_t s = 0; s < steps; ++s) {
            const uint16_t pair[2] = {toBFloat16(row[2 * s]), toBFloat16(row[2 * s + 1])};
            std::memcpy(column + s * weightStep, pair, sizeof pair);
        }
        return;
    }
    float largest = 0;
    for (size_t t = 0; t < 4 * steps; ++t)
        largest = std::isfinite(row[t]) ? std::max(largest, std::fabs(row[t])) : INFINITY;
    if (std::isinf(largest)) {
        // A damaged weight row: NaN factors make every product it enters NaN; its integers are 0.
        for (size_t s = 0; s < steps; ++s)
            std::memset(column + s * weightStep, 0, 4);
        *scale = *sum = std::numeric_limits<float>::quiet_NaN();
        return;
    }
    const float inverse = largest > 0 ? 127.0f / largest : 0.0f;
    int32_t total = 0;
    for (size_t s = 0; s < steps; ++s)
        for (size_t v = 0; v < 4; ++v) {
            const int q = int(std::nearbyint(std::clamp(row[4 * s + v] * inverse, -127.0f, 127.0f)));
            total += q;
            column[s * weightStep + v] = uint8_t(int8_t(q));
        }
    *scale = largest / 127.0f;
    *sum = *scale * float(total);
}

} // namespace

template <typename T>
ReducedWeights ReducedWeights::pack(const T* w, size_t n, size_t k, size_t ldw, Precision precision) {
    if (precision == Precision::Float32 || precision == Precision::Int16)
        throw std::invalid_argument("ReducedWeights: not a precision of the reduced products");
    ldw = ldw ? ldw : k;
    ReducedWeights out;
    out.precision_ = precision;
    out.rows_ = n;
    out.depth_ = k;
    const size_t per = valuesPerStep(precision);
    out.steps_ = (k + per - 1) / per;
    const size_t panels = (n + panelColumns - 1) / panelColumns, panelBytes = out.steps_ * weightStep;
    out.values_ = UninitialisedVector<uint8_t>(panels * panelBytes);
    if (precision == Precision::Int8) {
        out.scales_.assign(panels * panelColumns, 0.0f);
        out.sums_.assign(panels * panelColumns, 0.0f);
    }
    const bool wide = processor().avx512 && (precision == Precision::Int8 || processor().avx512Bf16);
    parallelFor(panels, [&](size_t begin, size_t end) {
        std::vector<float> rows(4 * out.steps_ * per);
        for (size_t p = begin; p < end; ++p) {
            uint8_t* panel = out.values_.data() + p * panelBytes;
            for (size_t j0 = 0; j0 < panelColumns; j0 += 4) {
                // Four rows as floats (null past the matrix), zeros past k for the plain path.
                const float* x[4];
                for (size_t i = 0; i < 4; ++i) {
                    const size_t r = p * panelColumns + j0 + i;
                    float* row = rows.data() + i * out.steps_ * per;
                    x[i] = nullptr;
                    if (r >= n)
                        continue;
                    if constexpr (std::is_same_v<T, float>) {
                        if (wide) {
                            x[i] = w + r * ldw;
                            continue;
                        }
                    }
#if defined(__x86_64__)
                    if constexpr (std::is_same_v<T, uint16_t>) {
                        if (wide) {
                            widenRow(w + r * ldw, k, row);
                            x[i] = row;
                            continue;
                        }
                    }
#endif
                    for (size_t t = 0; t < k; ++t)
                        row[t] = widenValue(w[r * ldw + t]);
                    x[i] = row;
                }
                uint8_t* at = panel + j0 * stepBytes;
                float* scales = precision == Precision::Int8 ? &out.scales_[p * panelColumns + j0] : nullptr;
                float* sums = precision == Precision::Int8 ? &out.sums_[p * panelColumns + j0] : nullptr;
#if defined(__x86_64__)
                if (wide && precision == Precision::BFloat16) {
                    packFourBf16(x, k, out.steps_, at);
                    continue;
                }
                if (wide) {
                    packFourInt8(x, k, out.steps_, at, scales, sums);
                    continue;
                }
#endif
                for (size_t i = 0; i < 4; ++i) {
                    float* row = rows.data() + i * out.steps_ * per;
                    if (!x[i])
                        std::fill(row, row + out.steps_ * per, 0.0f);
                    else
                        std::fill(row + k, row + out.steps_ * per, 0.0f);
                    packRowPlain(row, out.steps_, precision, at + i * stepBytes,
                                 scales ? scales + i : nullptr, sums ? sums + i : nullptr);
                }
            }
        }
    });
    return out;
}

ReducedWeights ReducedWeights::fromFloats(const float* w, size_t n, size_t k, Precision precision,
                                          size_t ldw) {
    return pack(w, n, k, ldw, precision);
}

ReducedWeights ReducedWeights::fromHalves(const uint16_t* w, size_t n, size_t k, Precision precision) {
    return pack(w, n, k, k, precision);
}

std::vector<float> ReducedWeights::dequantized() const {
    std::vector<float> out(rows_ * depth_);
    const size_t per = valuesPerStep(precision_);
    for (size_t r = 0; r < rows_; ++r) {
        const uint8_t* column =
            values_.data() + (r / panelColumns) * steps_ * weightStep + (r % panelColumns) * stepBytes;
        for (size_t t = 0; t < depth_; ++t) {
            const uint8_t* step = column + (t / per) * weightStep;
            if (precision_ == Precision::BFloat16) {
                uint16_t b;
                std::memcpy(&b, step + 2 * (t % 2), sizeof b);
                out[r * depth_ + t] = bfloat16ToFloat(b);
            } else {
                out[r * depth_ + t] = float(int8_t(step[t % 4])) * scales_[r];
            }
        }
    }
    return out;
}

namespace {

// Activations --------------------------------------------------------------------------------

// Row r's steps [s0, s0 + count) as count words, into the panel layout.
inline void storeSteps(uint8_t* panel, size_t r, size_t s0, const uint32_t* words, size_t count) {
    uint8_t* at = panel + s0 * rowStep + (r % panelRows) * stepBytes;
    for (size_t s = 0; s < count; ++s)
        std::memcpy(at + s * rowStep, words + s, stepBytes);
}

void prepareRowPlain(const float* x, size_t k, size_t steps, Precision p, uint8_t* panel, size_t r,
                     float* scale, float* shift) {
    uint32_t words[64];
    if (p == Precision::BFloat16) {
        for (size_t s0 = 0; s0 < steps; s0 += 64) {
            const size_t count = std::min<size_t>(64, steps - s0);
            for (size_t s = 0; s < count; ++s) {
                const size_t t = 2 * (s0 + s);
                const uint16_t lo = t < k ? toBFloat16(x[t]) : 0, hi = t + 1 < k ? toBFloat16(x[t + 1]) : 0;
                words[s] = uint32_t(lo) | uint32_t(hi) << 16;
            }
            storeSteps(panel, r, s0, words, count);
        }
        return;
    }
    float lo = 0, hi = 0;
    bool finite = true;
    for (size_t t = 0; t < k; ++t) {
        lo = std::min(lo, x[t]);
        hi = std::max(hi, x[t]);
        finite = finite && std::isfinite(x[t]);
    }
    if (!finite) {
        // As the wide quantiser: NaN factors, integers 0 (converting a NaN is undefined).
        *scale = *shift = std::numeric_limits<float>::quiet_NaN();
        std::memset(words, 0, sizeof words);
        for (size_t s0 = 0; s0 < steps; s0 += 64)
            storeSteps(panel, r, s0, words, std::min<size_t>(64, steps - s0));
        return;
    }
    const float step = (hi - lo) / 255.0f, inverse = hi > lo ? 255.0f / (hi - lo) : 0.0f;
    const float zero = std::nearbyint(-lo * inverse);
    *scale = step;
    *shift = step * zero;
    for (size_t s0 = 0; s0 < steps; s0 += 64) {
        const size_t count = std::min<size_t>(64, steps - s0);
        for (size_t s = 0; s < count; ++s) {
            uint32_t word = 0;
            for (size_t v = 0; v < 4; ++v) {
                const size_t t = 4 * (s0 + s) + v;
                const float q = t < k ? std::nearbyint(x[t] * inverse) + zero : zero;
                word |= uint32_t(std::clamp(q, 0.0f, 255.0f)) << (8 * v);
            }
            words[s] = word;
        }
        storeSteps(panel, r, s0, words, count);
    }
}

#if defined(__x86_64__)
// x[t, t + 8), zeros past k.
__attribute__((target("avx2"))) inline __m256 loadEight(const float* x, size_t t, size_t k) {
    if (t + 8 <= k)
        return _mm256_loadu_ps(x + t);
    if (t >= k)
        return _mm256_setzero_ps();
    const __m256i lanes =
        _mm256_cmpgt_epi32(_mm256_set1_epi32(int(k - t)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    return _mm256_maskload_ps(x + t, lanes);
}

// Eight steps (32 values) of a row from t as eight words, round(x · inverse) + zero in 0…254 less 127
// as signed bytes (Centred) or in 0…255; past k the zero point.
template <bool Centred>
__attribute__((target("avx2,fma"))) inline __m256i int8Words(const float* x, size_t t, size_t k,
                                                             __m256 inverse, __m256 zero) {
    const __m256 top = _mm256_set1_ps(Centred ? 254.0f : 255.0f),
                 offset = _mm256_set1_ps(Centred ? 127.0f : 0.0f);
    __m256i q[4];
#pragma GCC unroll 4
    for (size_t part = 0; part < 4; ++part) {
        const __m256 v = loadEight(x, t + 8 * part, k);
        __m256 y = _mm256_add_ps(
            _mm256_round_ps(_mm256_mul_ps(v, inverse), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC), zero);
        y = _mm256_min_ps(_mm256_max_ps(y, _mm256_setzero_ps()), top);
        q[part] = _mm256_cvtps_epi32(_mm256_sub_ps(y, offset));
    }
    // The packs interleave the 128-bit lanes; the permutation puts the steps back in order.
    const __m256i low = _mm256_packs_epi32(q[0], q[1]), high = _mm256_packs_epi32(q[2], q[3]);
    return _mm256_permutevar8x32_epi32(Centred ? _mm256_packs_epi16(low, high)
                                               : _mm256_packus_epi16(low, high),
                                       _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

struct Least {
    __attribute__((target("avx2"))) static __m256 of(__m256 a, __m256 b) { return _mm256_min_ps(a, b); }
    __attribute__((target("avx2"))) static __m128 of(__m128 a, __m128 b) { return _mm_min_ps(a, b); }
};
struct Most {
    __attribute__((target("avx2"))) static __m256 of(__m256 a, __m256 b) { return _mm256_max_ps(a, b); }
    __attribute__((target("avx2"))) static __m128 of(__m128 a, __m128 b) { return _mm_max_ps(a, b); }
};
struct Total {
    __attribute__((target("avx2"))) static __m256 of(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
    __attribute__((target("avx2"))) static __m128 of(__m128 a, __m128 b) { return _mm_add_ps(a, b); }
};

// The eight lanes of each of four vectors folded into one lane each (lane i: all of v[i]).
template <typename Op> __attribute__((target("avx2"))) inline __m128 acrossFour(const __m256* v) {
    const __m256 a = Op::of(_mm256_unpacklo_ps(v[0], v[1]), _mm256_unpackhi_ps(v[0], v[1]));
    const __m256 b = Op::of(_mm256_unpacklo_ps(v[2], v[3]), _mm256_unpackhi_ps(v[2], v[3]));
    const __m256d pa = _mm256_castps_pd(a), pb = _mm256_castps_pd(b);
    const __m256 c =
        Op::of(_mm256_castpd_ps(_mm256_unpacklo_pd(pa, pb)), _mm256_castpd_ps(_mm256_unpackhi_pd(pa, pb)));
    return Op::of(_mm256_castps256_ps128(c), _mm256_extractf128_ps(c, 1));
}

// prepareRowPlain's int8 form, four rows at once (null: past the matrix, zeros with factors 0): 254
// levels as signed bytes less 127, the shift with them (Centred), or 255. The rows' passes run
// interleaved, their ranges fold side by side and each step's four words are one store, which for
// short rows (a Winograd product's 32…256 channels) is most of the work. A row with a value that is
// not finite gets a scale and shift of NaN, so that its products are NaN and the other rows keep theirs.
template <bool Centred>
__attribute__((target("avx2,fma"))) void prepareFourRowsInt8(const float* const* x, size_t k, size_t steps,
                                                             uint8_t* at, float* scale, float* shift) {
    if (!x[0]) {
        for (size_t s = 0; s < steps; ++s)
            std::memset(at + s * rowStep, 0, 4 * stepBytes);
        return;
    }
    // The rows past the matrix repeat the first, their results masked off.
    const float* row[4];
    __m256 lo[4], hi[4], nonFinite[4];
#pragma GCC unroll 4
    for (size_t i = 0; i < 4; ++i) {
        row[i] = x[i] ? x[i] : x[0];
        lo[i] = hi[i] = nonFinite[i] = _mm256_setzero_ps();
    }
    for (size_t t = 0; t < k; t += 8)
#pragma GCC unroll 4
        for (size_t i = 0; i < 4; ++i) {
            const __m256 v = loadEight(row[i], t, k);
            lo[i] = _mm256_min_ps(lo[i], v);
            hi[i] = _mm256_max_ps(hi[i], v);
            nonFinite[i] = _mm256_add_ps(nonFinite[i], _mm256_mul_ps(v, _mm256_setzero_ps()));
        }
    // prepareRowPlain's factors in four lanes; as its fold from 0, a range end of zero is +0.
    const __m128 none = _mm_setzero_ps();
    const __m128 least = _mm_min_ps(acrossFour<Least>(lo), none),
                 most = _mm_max_ps(acrossFour<Most>(hi), none);
    const __m128 check = acrossFour<Total>(nonFinite), finite = _mm_cmp_ps(check, check, _CMP_ORD_Q);
    const __m128 levels = _mm_set1_ps(Centred ? 254.0f : 255.0f), range = _mm_sub_ps(most, least);
    const __m128 inverse =
        _mm_and_ps(_mm_and_ps(finite, _mm_cmp_ps(most, least, _CMP_GT_OQ)), _mm_div_ps(levels, range));
    const __m128 zero =
        _mm_and_ps(finite, _mm_round_ps(_mm_mul_ps(_mm_xor_ps(least, _mm_set1_ps(-0.0f)), inverse),
                                        _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC));
    const __m128 scales = _mm_blendv_ps(_mm_set1_ps(NAN), _mm_div_ps(range, levels), finite);
    const __m128 shifts = _mm_blendv_ps(
        _mm_set1_ps(NAN), _mm_mul_ps(scales, _mm_sub_ps(zero, _mm_set1_ps(Centred ? 127.0f : 0.0f))), finite);
    const __m128i present = _mm_setr_epi32(x[0] ? -1 : 0, x[1] ? -1 : 0, x[2] ? -1 : 0, x[3] ? -1 : 0);
    _mm_storeu_ps(scale, _mm_and_ps(_mm_castsi128_ps(present), scales));
    _mm_storeu_ps(shift, _mm_and_ps(_mm_castsi128_ps(present), shifts));
    alignas(16) float inverses[4], zeros[4];
    alignas(16) int32_t keep[4];
    _mm_store_ps(inverses, inverse);
    _mm_store_ps(zeros, zero);
    _mm_store_si128(reinterpret_cast<__m128i*>(keep), present);
    for (size_t s0 = 0; s0 < steps; s0 += 8, at += 8 * rowStep) {
        __m256i w[4];
#pragma GCC unroll 4
        for (size_t i = 0; i < 4; ++i)
            w[i] = _mm256_and_si256(
                _mm256_set1_epi32(keep[i]),
                int8Words<Centred>(row[i], 4 * s0, k, _mm256_set1_ps(inverses[i]), _mm256_set1_ps(zeros[i])));
        // u[j]: step j of the four rows in its lower half, step 4 + j in its upper one.
        const __m256i t0 = _mm256_unpacklo_epi32(w[0], w[1]), t1 = _mm256_unpackhi_epi32(w[0], w[1]);
        const __m256i t2 = _mm256_unpacklo_epi32(w[2], w[3]), t3 = _mm256_unpackhi_epi32(w[2], w[3]);
        const __m256i u[4] = {_mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2),
                              _mm256_unpacklo_epi64(t1, t3), _mm256_unpackhi_epi64(t1, t3)};
        const size_t count = std::min<size_t>(8, steps - s0);
        for (size_t j = 0; j < 4 && j < count; ++j)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(at + j * rowStep), _mm256_castsi256_si128(u[j]));
        for (size_t j = 0; j < 4 && 4 + j < count; ++j)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(at + (4 + j) * rowStep),
                             _mm256_extracti128_si256(u[j], 1));
    }
}
#endif

} // namespace

// Converts a's m rows (lda apart) for the kernel; the rows past m (to a whole panel) are zeros.
Prepared Reduced::prepare(const float* a, size_t lda, size_t m, size_t k, Precision p, Kernel kernel,
                          PreparedBuffers& buffers) {
    const size_t per = valuesPerStep(p), steps = (k + per - 1) / per;
    const size_t panels = (m + panelRows - 1) / panelRows, rows = panels * panelRows;
    buffers.data.resize(panels * steps * rowStep);
    if (p == Precision::Int8) {
        buffers.scale.assign(rows, 0.0f);
        buffers.shift.assign(rows, 0.0f);
    }
    uint8_t* data = buffers.data.data();
    // By panels: the rows of one share its lines; four rows at a time.
    const auto body = [&](size_t begin, size_t end) {
        for (size_t r0 = begin * panelRows; r0 < end * panelRows; r0 += 4) {
            uint8_t* panel = data + (r0 / panelRows) * steps * rowStep;
            uint8_t* at = panel + (r0 % panelRows) * stepBytes;
            const float* x[4];
            for (size_t i = 0; i < 4; ++i)
                x[i] = r0 + i < m ? a + (r0 + i) * lda : nullptr;
            float* scale = p == Precision::Int8 ? &buffers.scale[r0] : nullptr;
            float* shift = p == Precision::Int8 ? &buffers.shift[r0] : nullptr;
#if defined(__x86_64__)
            if (kernel == Kernel::bf16Wide) {
                prepareFourBf16(x, k, steps, at);
                continue;
            }
            if (p == Precision::Int8 && processor().avx512 &&
                (kernel == Kernel::int8Wide || kernel == Kernel::int8Narrow)) {
                prepareFourInt8(x, k, steps, at, scale, shift);
                continue;
            }
            if (p == Precision::Int8 && kernel != Kernel::plain) {
                (activationLevels(kernel) == 254.0f
                     ? prepareFourRowsInt8<true>
                     : prepareFourRowsInt8<false>)(x, k, steps, at, scale, shift);
                continue;
            }
#endif
            for (size_t i = 0; i < 4; ++i) {
                if (!x[i]) {
                    for (size_t s = 0; s < steps; ++s)
                        std::memset(panel + s * rowStep + ((r0 + i) % panelRows) * stepBytes, 0, stepBytes);
                    continue;
                }
                prepareRowPlain(x[i], k, steps, p, panel, r0 + i, scale ? scale + i : nullptr,
                                shift ? shift + i : nullptr);
            }
        }
    };
    parallelFor(panels, body);
    return {data, steps, p == Precision::Int8 ? buffers.scale.data() : nullptr,
            p == Precision::Int8 ? buffers.shift.data() : nullptr};
}

} // namespace SesviraKit::Neural
