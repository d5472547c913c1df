#include "SesviraKit/inference/neural/ReducedProducts.h"

#include "SesviraKit/inference/neural/Activations.h"
#include "SesviraKit/inference/neural/Attention.h"
#include "SesviraKit/inference/neural/Conversions.h"
#include "SesviraKit/inference/neural/Intrinsics.h"
#include "SesviraKit/inference/neural/Processor.h"
#include "SesviraKit/inference/neural/ProductTiles.h"
#include "SesviraKit/inference/neural/RowKernels.h"
#include "SesviraKit/inference/neural/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace SesviraKit::Neural {

namespace {

// The packed layouts. Weights: panels of 32 rows, per step (four bytes of each row: two bfloat16 or
// four int8 values) the 32 rows side by side, 128 bytes. Activations: panels of 12 rows, per step
// the 12 rows side by side, 48 bytes. A 512-bit tile is 12 rows × 32 columns (24 sums in
// registers), a 256-bit one 6 rows × 16 columns (12 sums).
constexpr size_t panelColumns = 32, panelRows = 12, stepBytes = 4;
constexpr size_t weightStep = panelColumns * stepBytes, rowStep = panelRows * stepBytes;
constexpr size_t narrowRows = 6, narrowColumns = 16;
// Steps per pass over the depth: 1 KB of each row, as the float32 product's 256 floats.
constexpr size_t chunkSteps = 256;
// A task's tile of c (the float32 products' tiling): its rows' converted block (192 × 1 KB) stays
// in the core's cache while the column panels pass.
constexpr size_t blockRows = gemmRowBlock;
static_assert(blockRows % panelRows == 0 && panelRows % narrowRows == 0);
static_assert(PackedWeights::panelWidth == panelColumns && gemmColumns == panelColumns);

size_t valuesPerStep(Precision p) {
    return p == Precision::BFloat16 ? 2 : 4;
}

enum class Kernel { plain, bf16Wide, int8Wide, int8Narrow };

std::atomic<ReducedKernel> kernelLimit{ReducedKernel::Wide};

// The widest kernel of the precision on this processor, and the one the limit leaves.
Kernel widestKernel(Precision p) {
    const ProcessorFeatures& f = processor();
    if (p == Precision::BFloat16 && f.avx512Bf16)
        return Kernel::bf16Wide;
    if (p == Precision::Int8 && f.avx512Vnni)
        return Kernel::int8Wide;
    if (p == Precision::Int8 && f.avxVnni)
        return Kernel::int8Narrow;
    return Kernel::plain;
}

Kernel kernelFor(Precision p) {
    const ReducedKernel limit = kernelLimit.load(std::memory_order_relaxed);
    const Kernel widest = widestKernel(p);
    if (limit == ReducedKernel::Plain)
        return Kernel::plain;
    if (limit == ReducedKernel::Narrow && widest != Kernel::plain)
        return p == Precision::Int8 && processor().avxVnni ? Kernel::int8Narrow : Kernel::plain;
    return widest;
}

std::atomic<const Precision*> precisionOverride{nullptr};
Precision overridden = Precision::Float32;

// Round to nearest even, as the processor's conversion; NaN stays NaN.
inline uint16_t toBFloat16(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    if ((bits & 0x7fffffffu) > 0x7f800000u)
        return uint16_t((bits >> 16) | 0x40);
    bits += 0x7fffu + ((bits >> 16) & 1u);
    return uint16_t(bits >> 16);
}

inline float widenValue(float v) {
    return v;
}
inline float widenValue(uint16_t v) {
    return halfToFloat(v);
}

} // namespace

const char* precisionName(Precision precision) {
    switch (precision) {
    case Precision::BFloat16:
        return "bfloat16";
    case Precision::Int8:
        return "int8";
    case Precision::Float32:
        break;
    }
    return "float32";
}

bool precisionAvailable(Precision precision) {
    return precision == Precision::Float32 || widestKernel(precision) != Kernel::plain;
}

void setReducedKernelLimit(ReducedKernel widest) {
    kernelLimit.store(widest, std::memory_order_relaxed);
}

ReducedKernel activeReducedKernel(Precision precision) {
    switch (kernelFor(precision)) {
    case Kernel::bf16Wide:
    case Kernel::int8Wide:
        return ReducedKernel::Wide;
    case Kernel::int8Narrow:
        return ReducedKernel::Narrow;
    case Kernel::plain:
        break;
    }
    return ReducedKernel::Plain;
}

const char* precisionKernel(Precision precision) {
    switch (kernelFor(precision)) {
    case Kernel::bf16Wide:
        return "AVX-512 BF16";
    case Kernel::int8Wide:
        return "AVX-512 VNNI";
    case Kernel::int8Narrow:
        return "AVX-VNNI";
    case Kernel::plain:
        break;
    }
    if (precision != Precision::Float32)
        return "C++";
    const ProcessorFeatures& f = processor();
    return f.avx512 ? "AVX-512F" : f.avx2 ? "AVX2" : "C++";
}

Precision precisionFor(const char* setting, std::initializer_list<Precision> preferred) {
    if (setting)
        for (Precision p : {Precision::Float32, Precision::BFloat16, Precision::Int8})
            if (std::strcmp(setting, precisionName(p)) == 0)
                return precisionAvailable(p) ? p : Precision::Float32;
    for (Precision p : preferred)
        if (precisionAvailable(p))
            return p;
    return Precision::Float32;
}

Precision encoderPrecision(std::initializer_list<Precision> preferred) {
    if (const Precision* forced = precisionOverride.load(std::memory_order_acquire))
        return *forced;
    return precisionFor(std::getenv("SESVIRA_PRECISION"), preferred);
}

void setPrecisionOverride(const Precision* precision) {
    if (!precision) {
        precisionOverride.store(nullptr, std::memory_order_release);
        return;
    }
    overridden = *precision;
    precisionOverride.store(&overridden, std::memory_order_release);
}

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

// A row's int8 form: q = round(x / scale) + zero in 0…255.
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
    for (size_t t = 0; t < k; t += 16) {
        const __m512 v = _mm512_maskz_loadu_ps(firstLanes(t, k), x + t);
        lo = _mm512_min_ps(lo, v);
        hi = _mm512_max_ps(hi, v);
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
    for (size_t i = 0; i < 4; ++i) {
        __m512 largest = _mm512_setzero_ps();
        for (size_t t = 0; x[i] && t < k; t += 16)
            largest =
                _mm512_max_ps(largest, _mm512_abs_ps(_mm512_maskz_loadu_ps(firstLanes(t, k), x[i] + t)));
        const float most = _mm512_reduce_max_ps(largest);
        scale[i] = most / 127.0f;
        inverse[i] = _mm512_set1_ps(most > 0 ? 127.0f / most : 0.0f);
        sums[i] = _mm512_setzero_si512();
    }
    const __m512i top = _mm512_set1_epi32(127), bottom = _mm512_set1_epi32(-127);
    for (size_t s0 = 0; s0 < steps; s0 += 16, at += 16 * weightStep) {
        __m512i words[4];
        for (size_t i = 0; i < 4; ++i) {
            __m128i bytes[4] = {};
            for (size_t part = 0; x[i] && part < 4; ++part) {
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
        largest = std::max(largest, std::fabs(row[t]));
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
    if (precision == Precision::Float32)
        throw std::invalid_argument("ReducedWeights: float32 is not a reduced precision");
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
    // The plain kernels' limit takes the plain conversions too, so that tests compare both.
    const bool wide = processor().avx512 && (precision == Precision::Int8 || processor().avx512Bf16) &&
                      kernelLimit.load(std::memory_order_relaxed) != ReducedKernel::Plain;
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

// What the kernels and the driver read of the weights.
struct ReducedAccess {
    static const uint8_t* values(const ReducedWeights& w) { return w.values_.data(); }
    static size_t steps(const ReducedWeights& w) { return w.steps_; }
    static const float* scales(const ReducedWeights& w) { return w.scales_.data(); }
    static const float* sums(const ReducedWeights& w) { return w.sums_.data(); }
};

namespace {

// Activations --------------------------------------------------------------------------------

// The rows of a in the kernels' form, converted once per product. int8: each row's values q in
// 0…255 stand for scale · (q − zero), its range from its smallest to its largest value (zero
// included); shift = scale · zero.
struct Prepared {
    const uint8_t* data = nullptr;
    size_t steps = 0;
    const float* scale = nullptr;
    const float* shift = nullptr;
};

struct PreparedBuffers {
    UninitialisedVector<uint8_t> data;
    std::vector<float> scale, shift;
};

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
    for (size_t t = 0; t < k; ++t) {
        lo = std::min(lo, x[t]);
        hi = std::max(hi, x[t]);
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

// Converts a's m rows (lda apart) for the kernel; the rows past m (to a whole panel) are zeros.
Prepared prepare(const float* a, size_t lda, size_t m, size_t k, Precision p, Kernel kernel,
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
            if (p == Precision::Int8 && processor().avx512 && kernel != Kernel::plain) {
                prepareFourInt8(x, k, steps, at, scale, shift);
                continue;
            }
#endif
            (void)kernel;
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

// Kernels ------------------------------------------------------------------------------------

// The int8 tile's factors: per row of a its scale and (on the first pass over the depth) its
// shift; per column of c the weight row's scale and scaled sum.
struct Int8Terms {
    const float* rowScale;
    const float* rowShift; // null after the first pass
    const float* columnScale;
    const float* columnSum;
};

inline int32_t wordAt(const uint8_t* p) {
    int32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The plain form of every kernel, on the same layout, for processors without the instructions.
// c[rows × columns tile] (+)= one pass of `steps` steps.
void tilePlain(Precision p, const uint8_t* pa, size_t tileRows, const uint8_t* pb, size_t tileColumns,
               size_t steps, float* c, size_t ldc, bool load, const Int8Terms* terms) {
    for (size_t i = 0; i < tileRows; ++i)
        for (size_t j = 0; j < tileColumns; ++j) {
            const uint8_t* x = pa + i * stepBytes;
            const uint8_t* w = pb + j * stepBytes;
            float& out = c[i * ldc + j];
            if (p == Precision::BFloat16) {
                float sum = load ? out : 0.0f;
                for (size_t s = 0; s < steps; ++s)
                    for (size_t v = 0; v < 2; ++v) {
                        uint16_t xb, wb;
                        std::memcpy(&xb, x + s * rowStep + 2 * v, 2);
                        std::memcpy(&wb, w + s * weightStep + 2 * v, 2);
                        sum += bfloat16ToFloat(xb) * bfloat16ToFloat(wb);
                    }
                out = sum;
                continue;
            }
            int32_t sum = 0;
            for (size_t s = 0; s < steps; ++s)
                for (size_t v = 0; v < 4; ++v)
                    sum += int32_t(x[s * rowStep + v]) * int32_t(int8_t(w[s * weightStep + v]));
            float base = load ? out : 0.0f;
            if (terms->rowShift)
                base -= terms->rowShift[i] * terms->columnSum[j];
            out = base + float(sum) * (terms->rowScale[i] * terms->columnScale[j]);
        }
}

#if defined(__x86_64__)
__attribute__((target("avx512f,avx512bf16"))) void tileBf16(const uint8_t* pa, const uint8_t* pb,
                                                            size_t steps, float* c, size_t ldc, bool load) {
    __m512 acc[panelRows][2];
#pragma GCC unroll 12
    for (size_t i = 0; i < panelRows; ++i) {
        acc[i][0] = load ? _mm512_loadu_ps(c + i * ldc) : _mm512_setzero_ps();
        acc[i][1] = load ? _mm512_loadu_ps(c + i * ldc + 16) : _mm512_setzero_ps();
    }
    for (size_t s = 0; s < steps; ++s) {
        const __m512bh b0 = (__m512bh)_mm512_loadu_si512(pb), b1 = (__m512bh)_mm512_loadu_si512(pb + 64);
#pragma GCC unroll 12
        for (size_t i = 0; i < panelRows; ++i) {
            const __m512bh x = (__m512bh)_mm512_set1_epi32(wordAt(pa + i * stepBytes));
            acc[i][0] = _mm512_dpbf16_ps(acc[i][0], x, b0);
            acc[i][1] = _mm512_dpbf16_ps(acc[i][1], x, b1);
        }
        pa += rowStep;
        pb += weightStep;
    }
#pragma GCC unroll 12
    for (size_t i = 0; i < panelRows; ++i) {
        _mm512_storeu_ps(c + i * ldc, acc[i][0]);
        _mm512_storeu_ps(c + i * ldc + 16, acc[i][1]);
    }
}

// acc += the sums of four products of x's unsigned bytes with w's signed ones. In assembly: GCC 12
// copies the sums through other registers and the stack around every intrinsic of the instruction.
__attribute__((target("avx512f,avx512vnni"))) inline void dotBytes(__m512i& acc, __m512i x, __m512i w) {
    asm("vpdpbusd %[w], %[x], %[acc]" : [acc] "+v"(acc) : [x] "v"(x), [w] "v"(w));
}
__attribute__((target("avx2,avxvnni"))) inline void dotBytes(__m256i& acc, __m256i x, __m256i w) {
    asm("%{vex%} vpdpbusd %[w], %[x], %[acc]" : [acc] "+x"(acc) : [x] "x"(x), [w] "x"(w));
}

__attribute__((target("avx512f,avx512vnni"))) void tileInt8(const uint8_t* pa, const uint8_t* pb,
                                                            size_t steps, float* c, size_t ldc, bool load,
                                                            const Int8Terms& terms) {
    __m512i acc[panelRows][2];
#pragma GCC unroll 12
    for (size_t i = 0; i < panelRows; ++i)
        acc[i][0] = acc[i][1] = _mm512_setzero_si512();
    for (size_t s = 0; s < steps; ++s) {
        const __m512i b0 = _mm512_loadu_si512(pb), b1 = _mm512_loadu_si512(pb + 64);
#pragma GCC unroll 12
        for (size_t i = 0; i < panelRows; ++i) {
            const __m512i x = _mm512_set1_epi32(wordAt(pa + i * stepBytes));
            dotBytes(acc[i][0], x, b0);
            dotBytes(acc[i][1], x, b1);
        }
        pa += rowStep;
        pb += weightStep;
    }
    const __m512 scale0 = _mm512_loadu_ps(terms.columnScale),
                 scale1 = _mm512_loadu_ps(terms.columnScale + 16);
    const __m512 sum0 = _mm512_loadu_ps(terms.columnSum), sum1 = _mm512_loadu_ps(terms.columnSum + 16);
#pragma GCC unroll 12
    for (size_t i = 0; i < panelRows; ++i) {
        const __m512 row = _mm512_set1_ps(terms.rowScale[i]);
        __m512 base0 = load ? _mm512_loadu_ps(c + i * ldc) : _mm512_setzero_ps();
        __m512 base1 = load ? _mm512_loadu_ps(c + i * ldc + 16) : _mm512_setzero_ps();
        if (terms.rowShift) {
            const __m512 shift = _mm512_set1_ps(terms.rowShift[i]);
            base0 = _mm512_fnmadd_ps(shift, sum0, base0);
            base1 = _mm512_fnmadd_ps(shift, sum1, base1);
        }
        _mm512_storeu_ps(c + i * ldc,
                         _mm512_fmadd_ps(_mm512_cvtepi32_ps(acc[i][0]), _mm512_mul_ps(row, scale0), base0));
        _mm512_storeu_ps(c + i * ldc + 16,
                         _mm512_fmadd_ps(_mm512_cvtepi32_ps(acc[i][1]), _mm512_mul_ps(row, scale1), base1));
    }
}

// 6 rows × 16 columns: pa at the tile's first row of its panel, pb at its half of the panel.
__attribute__((target("avx2,fma,avxvnni"))) void tileInt8Narrow(const uint8_t* pa, const uint8_t* pb,
                                                                size_t steps, float* c, size_t ldc, bool load,
                                                                const Int8Terms& terms) {
    __m256i acc[narrowRows][2];
#pragma GCC unroll 6
    for (size_t i = 0; i < narrowRows; ++i)
        acc[i][0] = acc[i][1] = _mm256_setzero_si256();
    for (size_t s = 0; s < steps; ++s) {
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pb));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pb + 32));
#pragma GCC unroll 6
        for (size_t i = 0; i < narrowRows; ++i) {
            const __m256i x = _mm256_set1_epi32(wordAt(pa + i * stepBytes));
            dotBytes(acc[i][0], x, b0);
            dotBytes(acc[i][1], x, b1);
        }
        pa += rowStep;
        pb += weightStep;
    }
    const __m256 scale0 = _mm256_loadu_ps(terms.columnScale), scale1 = _mm256_loadu_ps(terms.columnScale + 8);
    const __m256 sum0 = _mm256_loadu_ps(terms.columnSum), sum1 = _mm256_loadu_ps(terms.columnSum + 8);
#pragma GCC unroll 6
    for (size_t i = 0; i < narrowRows; ++i) {
        const __m256 row = _mm256_set1_ps(terms.rowScale[i]);
        __m256 base0 = load ? _mm256_loadu_ps(c + i * ldc) : _mm256_setzero_ps();
        __m256 base1 = load ? _mm256_loadu_ps(c + i * ldc + 8) : _mm256_setzero_ps();
        if (terms.rowShift) {
            const __m256 shift = _mm256_set1_ps(terms.rowShift[i]);
            base0 = _mm256_fnmadd_ps(shift, sum0, base0);
            base1 = _mm256_fnmadd_ps(shift, sum1, base1);
        }
        _mm256_storeu_ps(c + i * ldc,
                         _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[i][0]), _mm256_mul_ps(row, scale0), base0));
        _mm256_storeu_ps(c + i * ldc + 8,
                         _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[i][1]), _mm256_mul_ps(row, scale1), base1));
    }
}
#endif

// One tile of the kernel's full size: c (+)= a's tile rows · the panel's tile columns over one pass.
void tile(Kernel kernel, Precision p, const uint8_t* pa, const uint8_t* pb, size_t steps, float* c,
          size_t ldc, bool load, const Int8Terms* terms) {
    switch (kernel) {
#if defined(__x86_64__)
    case Kernel::bf16Wide:
        return tileBf16(pa, pb, steps, c, ldc, load);
    case Kernel::int8Wide:
        return tileInt8(pa, pb, steps, c, ldc, load, *terms);
    case Kernel::int8Narrow:
        return tileInt8Narrow(pa, pb, steps, c, ldc, load, *terms);
#endif
    default:
        return tilePlain(p, pa, panelRows, pb, panelColumns, steps, c, ldc, load, terms);
    }
}

// The product ---------------------------------------------------------------------------------

// Rows [i0, i0 + rows) × columns [j0, j0 + columns) of the product (+)= a · wᵀ into c, which
// points at element (i0, j0), pass by pass over the depth, each column panel against every row
// tile while it is in the core's cache. Tiles short of the kernel's size go through a full one in
// `edge`.
void multiplyBlock(Kernel kernel, const Prepared& a, const ReducedWeights& w, size_t i0, size_t rows,
                   size_t j0, size_t columns, float* c, size_t ldc, bool load) {
    const Precision p = w.precision();
    const size_t steps = ReducedAccess::steps(w);
    const uint8_t* values = ReducedAccess::values(w);
    const bool narrow = kernel == Kernel::int8Narrow;
    const size_t tileRows = narrow ? narrowRows : panelRows,
                 tileColumns = narrow ? narrowColumns : panelColumns;
    float edge[panelRows * panelColumns];
    for (size_t k0 = 0; k0 < steps || k0 == 0; k0 += chunkSteps) {
        const size_t pass = std::min(chunkSteps, steps - k0);
        for (size_t j = j0; j < j0 + columns; j += tileColumns) {
            const size_t width = std::min(tileColumns, j0 + columns - j);
            const uint8_t* pb = values + (j / panelColumns) * steps * weightStep + k0 * weightStep +
                                (j % panelColumns) * stepBytes;
            for (size_t i = i0; i < i0 + rows; i += tileRows) {
                const size_t height = std::min(tileRows, i0 + rows - i);
                const uint8_t* pa =
                    a.data + (i / panelRows) * a.steps * rowStep + k0 * rowStep + (i % panelRows) * stepBytes;
                Int8Terms terms{};
                if (p == Precision::Int8)
                    terms = {a.scale + i, k0 == 0 ? a.shift + i : nullptr, ReducedAccess::scales(w) + j,
                             ReducedAccess::sums(w) + j};
                float* out = c + (i - i0) * ldc + (j - j0);
                if (height == tileRows && width == tileColumns) {
                    tile(kernel, p, pa, pb, pass, out, ldc, load, &terms);
                    continue;
                }
                for (size_t r = 0; r < tileRows; ++r)
                    for (size_t q = 0; q < tileColumns; ++q)
                        edge[r * tileColumns + q] = load && r < height && q < width ? out[r * ldc + q] : 0.0f;
                tile(kernel, p, pa, pb, pass, edge, tileColumns, true, &terms);
                for (size_t r = 0; r < height; ++r)
                    std::memcpy(out + r * ldc, edge + r * tileColumns, width * sizeof(float));
            }
        }
        load = true;
        if (steps == 0)
            break;
    }
}

// c's tile (c at its first element) gets the bias of columns [j0, …) (or keeps its values) before
// the products add onto it.
bool biasOnto(float* c, size_t ldc, const float* bias, bool accumulate, size_t rows, size_t j0,
              size_t columns) {
    if (!bias)
        return accumulate;
    for (size_t i = 0; i < rows; ++i) {
        float* row = c + i * ldc;
        if (accumulate)
            add(row, bias + j0, columns);
        else
            std::memcpy(row, bias + j0, columns * sizeof(float));
    }
    return true;
}

struct Job {
    const ReducedWeights* w;
    float* c;
    size_t ldc;
    const float* bias;
    bool accumulate;
    float scale;
    TileActivation activation;
    float residual;                      // 0: c = the tile, else c += residual · the tile
    size_t firstColumn = 0, columns = 0; // columns 0: all
};

// All jobs over the same prepared rows, as one job of the pool.
void run(const Prepared& a, size_t m, const Job* jobs, size_t count) {
    const Precision p = jobs[0].w->precision();
    const Kernel kernel = kernelFor(p);
    const bool parallel = !insideParallelFor();
    std::vector<Tiling> tiles;
    std::vector<size_t> first{0};
    for (size_t q = 0; q < count; ++q) {
        const size_t columns = jobs[q].columns ? jobs[q].columns : jobs[q].w->rows();
        tiles.push_back(tiling(m, columns, parallel, count));
        first.push_back(first.back() + tiles.back().tasks());
    }
    const auto body = [&](size_t begin, size_t end) {
        for (size_t t = begin; t < end; ++t) {
            const size_t q = size_t(std::upper_bound(first.begin(), first.end(), t) - first.begin()) - 1;
            const Job& job = jobs[q];
            const Tiling& tl = tiles[q];
            const size_t task = t - first[q],
                         j1 = job.columns ? job.firstColumn + job.columns : job.w->rows();
            const size_t i0 = (task / tl.columnBlocks) * blockRows,
                         j0 = job.firstColumn + (task % tl.columnBlocks) * tl.columnBlock;
            const size_t rows = std::min(blockRows, m - i0), columns = std::min(tl.columnBlock, j1 - j0);
            float* target = job.c + i0 * job.ldc + (j0 - job.firstColumn);
            size_t ldt = job.ldc;
            // A residual's tile is formed apart, then added.
            static thread_local std::vector<float> apart;
            if (job.residual != 0.0f) {
                apart.resize(rows * columns);
                target = apart.data();
                ldt = columns;
            }
            const bool load =
                biasOnto(target, ldt, job.bias, job.accumulate && job.residual == 0.0f, rows, j0, columns);
            multiplyBlock(kernel, a, *job.w, i0, rows, j0, columns, target, ldt, load);
            for (size_t i = 0; i < rows; ++i) {
                float* row = target + i * ldt;
                if (job.scale != 1.0f)
                    for (size_t j = 0; j < columns; ++j)
                        row[j] *= job.scale;
                if (job.activation == TileActivation::Gelu)
                    Neural::gelu(row, columns);
                else if (job.activation == TileActivation::Silu)
                    silu(row, columns);
                if (job.residual != 0.0f) {
                    float* out = job.c + (i0 + i) * job.ldc + (j0 - job.firstColumn);
                    for (size_t j = 0; j < columns; ++j)
                        out[j] += job.residual * row[j];
                }
            }
        }
    };
    if (parallel)
        parallelFor(first.back(), body);
    else
        body(0, first.back());
}

void multiply(const float* a, size_t lda, size_t m, const Job* jobs, size_t count) {
    if (m == 0 || count == 0)
        return;
    const ReducedWeights& w = *jobs[0].w;
    for (size_t q = 0; q < count; ++q)
        if (jobs[q].w->precision() != w.precision() || jobs[q].w->depth() != w.depth())
            throw std::invalid_argument("matmulReducedTogether: the products differ in precision or depth");
    static thread_local PreparedBuffers buffers;
    const Prepared prepared =
        prepare(a, lda ? lda : w.depth(), m, w.depth(), w.precision(), kernelFor(w.precision()), buffers);
    run(prepared, m, jobs, count);
}

} // namespace

void matmulReduced(const float* a, const ReducedWeights& w, float* c, size_t m, const float* bias, size_t lda,
                   size_t ldc, bool accumulate, size_t firstColumn, size_t columns) {
    if (w.empty())
        return;
    if (columns && (firstColumn % panelColumns != 0 || firstColumn + columns > w.rows()))
        throw std::invalid_argument("matmulReduced: the columns are not a panel's start or pass the matrix");
    const Job job{&w,
                  c,
                  ldc ? ldc : (columns ? columns : w.rows()),
                  bias,
                  accumulate,
                  1.0f,
                  TileActivation::None,
                  0.0f,
                  firstColumn,
                  columns};
    multiply(a, lda, m, &job, 1);
}

void matmulReducedTogether(const float* a, size_t m, const ReducedProduct* products, size_t count) {
    std::vector<Job> jobs;
    for (size_t q = 0; q < count; ++q)
        jobs.push_back({products[q].w, products[q].c, products[q].w->rows(), products[q].bias, false,
                        products[q].scale, TileActivation::None, 0.0f});
    multiply(a, 0, m, jobs.data(), jobs.size());
}

void matmulReducedGelu(const float* a, const ReducedWeights& w, float* c, size_t m, const float* bias) {
    if (w.empty())
        return;
    const Job job{&w, c, w.rows(), bias, false, 1.0f, TileActivation::Gelu, 0.0f};
    multiply(a, 0, m, &job, 1);
}

void matmulReducedThen(const float* a, const ReducedWeights& w, float* c, size_t m, const float* bias,
                       TileActivation activation, float residual) {
    if (w.empty())
        return;
    const Job job{&w, c, w.rows(), bias, false, 1.0f, activation, residual};
    multiply(a, 0, m, &job, 1);
}

EncoderWeights EncoderWeights::fromFloats(const float* w, size_t n, size_t k, Precision precision,
                                          size_t ldw) {
    EncoderWeights out;
    if (precision == Precision::Float32)
        out.packed = PackedWeights::fromFloats(w, n, k, ldw);
    else
        out.reduced = ReducedWeights::fromFloats(w, n, k, precision, ldw);
    return out;
}

EncoderWeights EncoderWeights::fromHalves(const uint16_t* w, size_t n, size_t k, Precision precision) {
    EncoderWeights out;
    if (precision == Precision::Float32)
        out.packed = PackedWeights::fromHalves(w, n, k);
    else
        out.reduced = ReducedWeights::fromHalves(w, n, k, precision);
    return out;
}

void matmulEncoder(const float* a, const EncoderWeights& w, float* c, size_t m, const float* bias, size_t lda,
                   size_t ldc, bool accumulate) {
    if (!w.reduced.empty())
        return matmulReduced(a, w.reduced, c, m, bias, lda, ldc, accumulate);
    matmulPacked(a, w.packed, c, m, bias, lda, ldc, accumulate);
}

void matmulEncoderTogether(const float* a, size_t m, const EncoderProduct* products, size_t count) {
    if (count == 0)
        return;
    if (!products[0].w->reduced.empty()) {
        std::vector<ReducedProduct> reduced;
        for (size_t q = 0; q < count; ++q)
            reduced.push_back({&products[q].w->reduced, products[q].c, products[q].bias, products[q].scale});
        return matmulReducedTogether(a, m, reduced.data(), count);
    }
    std::vector<PackedProduct> packed;
    for (size_t q = 0; q < count; ++q)
        packed.push_back({&products[q].w->packed, products[q].c, products[q].bias, products[q].scale});
    matmulPackedTogether(a, m, packed.data(), count);
}

void matmulEncoderGelu(const float* a, const EncoderWeights& w, float* c, size_t m, const float* bias) {
    if (!w.reduced.empty())
        return matmulReducedGelu(a, w.reduced, c, m, bias);
    matmulPackedGelu(a, w.packed, c, m, bias);
}

void attendAllReduced(const float* q, const float* k, const float* v, size_t n, size_t m, size_t s,
                      size_t heads, float* out, Precision precision) {
    if (precision == Precision::Float32)
        return attendAll(q, k, v, n, m, s, heads, out);
    const size_t d = s / heads;
    if (n == 0 || m == 0 || d == 0)
        return;
    std::vector<ReducedWeights> keys(heads), values(heads);
    parallelFor(2 * heads, [&](size_t begin, size_t end) {
        std::vector<float> columns;
        for (size_t task = begin; task < end; ++task) {
            const size_t h = task / 2;
            if (task % 2 == 0) {
                keys[h] = ReducedWeights::fromFloats(k + h * d, m, d, precision, s);
                continue;
            }
            // The values' columns as the rows of weights [d × m], the depth running over the keys.
            columns.resize(d * m);
            for (size_t t = 0; t < m; ++t)
                for (size_t c = 0; c < d; ++c)
                    columns[c * m + t] = v[t * s + h * d + c];
            values[h] = ReducedWeights::fromFloats(columns.data(), d, m, precision);
        }
    });
    // Four of the kernel's row panels per task: a block's scores (4 × 12 rows of an encoder's 1500
    // keys) stay in the core's second-level cache from the product through the softmax to the next.
    constexpr size_t rowsPerTask = 4 * panelRows;
    const size_t blockRows = std::min(n, rowsPerTask), blocks = (n + blockRows - 1) / blockRows;
    parallelFor(heads * blocks, [&](size_t begin, size_t end) {
        std::vector<float> scores(blockRows * m);
        float inverseSums[rowsPerTask];
        for (size_t task = begin; task < end; ++task) {
            const size_t h = task / blocks, r0 = (task % blocks) * blockRows,
                         rows = std::min(blockRows, n - r0);
            matmulReduced(q + r0 * s + h * d, keys[h], scores.data(), rows, nullptr, s, m);
            for (size_t i = 0; i < rows; ++i) {
                float* row = scores.data() + i * m;
                inverseSums[i] = 1.0f / expShifted(row, m, rowMax(row, m));
            }
            float* o = out + r0 * s + h * d;
            matmulReduced(scores.data(), values[h], o, rows, nullptr, m, s);
            for (size_t i = 0; i < rows; ++i)
                scaleRow(o + i * s, d, inverseSums[i]);
        }
    });
}

} // namespace SesviraKit::Neural
