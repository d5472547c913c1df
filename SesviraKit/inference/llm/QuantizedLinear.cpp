#include "QuantizedLinear.h"

#include "SesviraKit/inference/neural/Conversions.h"
#include "SesviraKit/inference/neural/Memory.h"
#include "SesviraKit/inference/neural/Processor.h"
#include "SesviraKit/inference/neural/ThreadPool.h"

#include "SesviraKit/inference/neural/Intrinsics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <utility>

#include <sys/mman.h>

namespace SesviraKit {

namespace {

inline float scaleValue(const uint16_t* p, size_t i, bool bfloat16) {
    return bfloat16 ? Neural::bfloat16ToFloat(p[i]) : Neural::halfToFloat(p[i]);
}

enum class Kernel { none, avx2, avxVnni, avx512vnni };

// Asked at every product, so that a kernel limit set by a test takes effect at once.
Kernel kernel() {
#if defined(__x86_64__)
    // SESVIRA_KERNELS=avx2 hides AVX-512 (Processor.h), as on a laptop without it.
    const Neural::ProcessorFeatures& p = Neural::processor();
    if (p.avx512Vnni)
        return Kernel::avx512vnni;
    if (p.avxVnni)
        return Kernel::avxVnni;
    if (p.avx2)
        return Kernel::avx2;
#endif
    return Kernel::none;
}

// One group of 64 activations: int8 values with a scale of max|v| / 127, the even inputs to `even`
// and the odd ones to `odd`; returns the exact float sum and the sum of the int8 values.
struct GroupTerms {
    float scale, sum;
    int32_t quantizedSum;
};

// A group that holds an infinity or a NaN (damaged weights upstream) has no int8 form: its values
// become 0 and its scale NaN, so every product it enters is NaN, and the check of the logits
// reports the damage. Converted as they are, such values would give INT_MIN lanes and an
// overflowing sum.
GroupTerms notFinite(float total, int8_t* even, int8_t* odd) {
    std::memset(even, 0, 32);
    std::memset(odd, 0, 32);
    return {std::numeric_limits<float>::quiet_NaN(), total, 0};
}

// The scale of a group: max|v| / 127, or 1 where that would be no normal number and its inverse
// infinite (values so small round to 0 either way).
float groupScale(float maxAbs) {
    return maxAbs >= 127.0f * std::numeric_limits<float>::min() ? maxAbs / 127.0f : 1.0f;
}

// The group's float sum in the order the 512-bit form adds: per lane l of sixteen
// (v[l] + v[16 + l]) + (v[32 + l] + v[48 + l]), then the lanes halved in a tree, l + (l + 8) and so
// on. Every kernel thus sees the same sums, whichever form quantised.
GroupTerms quantizeGroup(const float* v, int8_t* even, int8_t* odd) {
    float maxAbs = 0;
    for (int k = 0; k < 64; ++k)
        maxAbs = std::max(maxAbs, std::abs(v[k]));
    float lanes[16];
    for (int l = 0; l < 16; ++l)
        lanes[l] = (v[l] + v[16 + l]) + (v[32 + l] + v[48 + l]);
    for (int width = 8; width >= 1; width /= 2)
        for (int l = 0; l < width; ++l)
            lanes[l] += lanes[l + width];
    const float total = lanes[0];
    if (!std::isfinite(total))
        return notFinite(total, even, odd);
    const float s = groupScale(maxAbs);
    const float inv = 1.0f / s;
    int32_t qs = 0;
    for (int k = 0; k < 32; ++k) {
        even[k] = int8_t(std::lrint(v[2 * k] * inv));
        odd[k] = int8_t(std::lrint(v[2 * k + 1] * inv));
        qs += even[k] + odd[k];
    }
    return {s, total, qs};
}

#if defined(__x86_64__)
// The same in four 512-bit registers (rounding to nearest as lrint).
__attribute__((target("avx512f,avx512bw"))) GroupTerms quantizeGroupWide(const float* v, int8_t* even,
                                                                         int8_t* odd) {
    const __m512 a = _mm512_loadu_ps(v), b = _mm512_loadu_ps(v + 16), c = _mm512_loadu_ps(v + 32),
                 d = _mm512_loadu_ps(v + 48);
    const float maxAbs =
        _mm512_reduce_max_ps(_mm512_max_ps(_mm512_max_ps(_mm512_abs_ps(a), _mm512_abs_ps(b)),
                                           _mm512_max_ps(_mm512_abs_ps(c), _mm512_abs_ps(d))));
    const __m512 sum16 = _mm512_add_ps(_mm512_add_ps(a, b), _mm512_add_ps(c, d));
    const __m256 sum8 = _mm256_add_ps(_mm512_castps512_ps256(sum16),
                                      _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(sum16), 1)));
    const __m128 sum4 = _mm_add_ps(_mm256_castps256_ps128(sum8), _mm256_extractf128_ps(sum8, 1));
    const __m128 sum2 = _mm_add_ps(sum4, _mm_movehl_ps(sum4, sum4));
    const float total = _mm_cvtss_f32(_mm_add_ss(sum2, _mm_shuffle_ps(sum2, sum2, 1)));
    if (!std::isfinite(total))
        return notFinite(total, even, odd);
    const float s = groupScale(maxAbs);
    const __m512 inv = _mm512_set1_ps(1.0f / s);
    const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odds = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    const __m512i e0 = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_permutex2var_ps(a, evens, b), inv));
    const __m512i e1 = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_permutex2var_ps(c, evens, d), inv));
    const __m512i o0 = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_permutex2var_ps(a, odds, b), inv));
    const __m512i o1 = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_permutex2var_ps(c, odds, d), inv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(even), _mm512_cvtepi32_epi8(e0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(even + 16), _mm512_cvtepi32_epi8(e1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(odd), _mm512_cvtepi32_epi8(o0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(odd + 16), _mm512_cvtepi32_epi8(o1));
    return {s, total,
            _mm512_reduce_add_epi32(_mm512_add_epi32(_mm512_add_epi32(e0, e1), _mm512_add_epi32(o0, o1)))};
}
#endif

// Activations of the fast path, per token and group of 64: int8 values, their scale, the exact
// float sum and −8 times the sum of the int8 values. The values of a pair of groups lie as the 512-bit
// kernel unpacks 64 bytes of weights: the even inputs of both groups, then the odd ones of both
// (low and high nibbles); a last group without partner holds its even inputs, then its odd ones.
// The kernels take the nibbles as q − 8, so that the rounding of the activations meets weights
// centred on zero: s·Σq·x = s·Σ(q−8)·x + 8s·Σx.
//
// The arrays are kept by the calling thread from product to product and only grow: a prefill's
// products would otherwise take megabytes of fresh, zeroed pages each.
template <typename T> class Scratch {
public:
    void reserve(size_t n) {
        if (n > capacity_) {
            data_ = std::make_unique_for_overwrite<T[]>(n);
            capacity_ = n;
        }
    }
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }

private:
    std::unique_ptr<T[]> data_;
    size_t capacity_ = 0;
};

struct QuantizedActivations {
    size_t groups = 0;
    Scratch<int8_t> values; // [tokens × groups × 64]
    Scratch<float> scale;   // [tokens × groups]
    Scratch<float> sum;     // [tokens × groups]
    // [tokens × groups]: −8 · Σ of the int8 values, where each group's integer sum starts (the
    // weights' centring), ready to spread over a register's lanes.
    Scratch<int32_t> centring;

    // Where group g's even and odd inputs start within its token's values.
    size_t evenAt(size_t g) const { return (g & ~size_t(1)) * 64 + (g % 2) * 32; }
    size_t oddAt(size_t g) const { return evenAt(g) + (g % 2 || g + 1 < groups ? 64 : 32); }

    void quantize(const float* x, size_t tokens, size_t in) {
        groups = in / 64;
        values.reserve(tokens * in);
        scale.reserve(tokens * groups);
        sum.reserve(tokens * groups);
        centring.reserve(tokens * groups);
#if defined(__x86_64__)
        const bool wide = Neural::processor().avx512;
#endif
        Neural::parallelFor(
            tokens * groups,
            [&](size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i) {
                    const float* v = x + (i / groups) * in + (i % groups) * 64;
                    int8_t* row = values.data() + (i / groups) * groups * 64;
                    int8_t* even = row + evenAt(i % groups);
                    int8_t* odd = row + oddAt(i % groups);
#if defined(__x86_64__)
                    const GroupTerms t = wide ? quantizeGroupWide(v, even, odd) : quantizeGroup(v, even, odd);
#else
                    const GroupTerms t = quantizeGroup(v, even, odd);
#endif
                    scale[i] = t.scale;
                    sum[i] = t.sum;
                    centring[i] = -8 * t.quantizedSum;
                }
            },
            // One token's input (even a wide one) is quantised inline rather than by the pool.
            512);
    }
};

#if defined(__x86_64__)
// GCC 12's AVX-512 headers fill the unused operand of unmasked intrinsics with a deliberately
// undefined value, which its uninitialised-use check then reports once they are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Sixteen scales or biases of consecutive groups as floats (masked past the row's end).
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline __m512 loadScales(const uint16_t* p,
                                                                              __mmask16 mask, bool bfloat16) {
    const __m256i h = _mm256_maskz_loadu_epi16(mask, p);
    if (bfloat16)
        return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
    return _mm512_cvtph_ps(h);
}

// A panel's s and b + 8s of rows [r0, r0 + rows) as stored, per group `width` lanes (lane l is row l).
void panelScales(const QuantizedLinear& w, int64_t r0, int rows, size_t width, float* scale, float* shift) {
    const size_t groups = size_t(w.in / 64);
    for (int l = 0; l < rows; ++l) {
        const uint16_t* scales = w.scales + (r0 + l) * int64_t(groups);
        const uint16_t* biases = w.biases + (r0 + l) * int64_t(groups);
        for (size_t g = 0; g < groups; ++g) {
            const float s = scaleValue(scales, g, w.bfloat16);
            scale[g * width + size_t(l)] = s;
            shift[g * width + size_t(l)] = std::fma(8.0f, s, scaleValue(biases, g, w.bfloat16));
        }
    }
}

// How far ahead the kernels that stream the weights ask for them.
constexpr size_t prefetchAhead = 2048;

// 16 output rows unpacked once into bytes, in the order the 512-bit kernel reads them: per group
// 16 steps of 64 bytes, each holding the same four inputs of the 16 rows (lane l is row l). Steps
// 0–7 are the low nibbles of the group's eight words (its even inputs), steps 8–15 the high ones
// (its odd inputs), so that each step meets four consecutive bytes of the activations' layout.
// The panel is built once and read by every block of tokens, from the cache.
// The 256-bit kernels' panels hold the same steps for 8 rows.
struct Panel {
    std::vector<uint8_t> q;   // [groups × 16 × 4·rows]
    std::vector<float> scale; // [groups × rows]: s
    std::vector<float> shift; // [groups × rows]: b + 8s
};

__attribute__((target("avx512f,avx512bw,avx512vl"))) void unpackPanel(const QuantizedLinear& w, int64_t r0,
                                                                      int rows, Panel& p) {
    const size_t groups = size_t(w.in / 64), words = size_t(w.in / 8);
    p.q.resize(groups * 1024);
    p.scale.assign(groups * 16, 0.0f);
    p.shift.assign(groups * 16, 0.0f);
    const __mmask16 valid = __mmask16(rows == 16 ? 0xffff : (1u << rows) - 1);
    const __m512i index =
        _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                           _mm512_set1_epi32(int(words)));
    const __m512i mask = _mm512_set1_epi8(0x0f);
    const uint32_t* base = w.weight + r0 * int64_t(words);
    for (size_t g = 0; g < groups; ++g) {
        uint8_t* q = p.q.data() + g * 1024;
#pragma GCC unroll 8
        for (int c = 0; c < 8; ++c) {
            const __m512i v = w.interleaved ? _mm512_loadu_si512(base + (g * 8 + size_t(c)) * 16)
                                            : _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), valid,
                                                                          index, base + g * 8 + size_t(c), 4);
            _mm512_storeu_si512(q + 64 * c, _mm512_and_si512(v, mask));
            _mm512_storeu_si512(q + 512 + 64 * c, _mm512_and_si512(_mm512_srli_epi32(v, 4), mask));
        }
    }
    if (w.interleaved) {
        const __m512 eight = _mm512_set1_ps(8.0f);
        for (size_t g = 0; g < groups; ++g) {
            const size_t at = size_t(r0) * groups + g * 16;
            const __m512 s = loadScales(w.scales + at, 0xffff, w.bfloat16);
            _mm512_storeu_ps(p.scale.data() + g * 16, s);
            _mm512_storeu_ps(p.shift.data() + g * 16,
                             _mm512_fmadd_ps(eight, s, loadScales(w.biases + at, 0xffff, w.bfloat16)));
        }
        return;
    }
    panelScales(w, r0, rows, 16, p.scale.data(), p.shift.data());
}

// acc += byte dot products of w with four activation bytes spread over all lanes, the bytes taken
// by the instruction itself from memory (GCC 12 loads and spreads them in a separate step).
__attribute__((target("avx512f,avx512vnni"))) inline __m512i dotSpread(__m512i acc, __m512i w,
                                                                       const int8_t* p) {
    asm("vpdpbusd %[x]%{1to16%}, %[w], %[acc]"
        : [acc] "+v"(acc)
        : [w] "v"(w), [x] "m"(*reinterpret_cast<const int32_t*>(p)));
    return acc;
}

// The float step per row and group of every 512-bit kernel, written once so that all of them sum
// alike: the group's integer times s times the activations' scale (`combined`), then b + 8s times
// the activations' float sum.
__attribute__((target("avx512f"))) inline __m512 addGroup(__m512 acc, __m512i d, __m512 combined,
                                                          __m512 shift, float sum) {
    acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(d), combined, acc);
    return _mm512_fmadd_ps(shift, _mm512_set1_ps(sum), acc);
}

// The 256-bit kernels (AVX2, and AVX-VNNI where present) work as the 512-bit ones on 8 rows: per
// row and group the exact integer Σ(q − 8)·x, then the same two multiply-adds per group in the
// same order, so their results are those of the 512-bit kernels bit for bit, whatever the number
// of tokens.

// Eight scales or biases of consecutive groups as floats.
__attribute__((target("avx2,fma,f16c"))) inline __m256 loadScales8(const uint16_t* p, bool bfloat16) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (bfloat16)
        return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    return _mm256_cvtph_ps(h);
}

// acc += per lane the four byte products of w (unsigned) and x (signed). With AVX-VNNI one
// instruction; without it the products' pairs come as 16-bit sums, left for the caller to widen
// (`pairs`), so that eight steps share one widening.
template <bool Vnni>
__attribute__((target("avx2,fma,f16c"))) inline void dot4(__m256i& acc, __m256i& pairs, __m256i w,
                                                          __m256i x) {
    if constexpr (Vnni)
        asm("%{vex%} vpdpbusd %[x], %[w], %[acc]" : [acc] "+x"(acc) : [w] "x"(w), [x] "x"(x));
    else {
        pairs = _mm256_add_epi16(pairs, _mm256_maddubs_epi16(w, x));
        // Kept a chain in a register: GCC would otherwise regroup the sums of all steps into a
        // tree whose parts spill to the stack.
        asm("" : "+x"(pairs));
    }
}

// The 16-bit pair sums widened into acc: each is at most 2·15·127, so eight steps stay below 2¹⁵.
template <bool Vnni>
__attribute__((target("avx2,fma,f16c"))) inline void widen(__m256i& acc, __m256i& pairs) {
    if constexpr (!Vnni) {
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
        pairs = _mm256_setzero_si256();
    }
}

// addGroup on eight rows.
__attribute__((target("avx2,fma,f16c"))) inline __m256 addGroup8(__m256 acc, __m256i d, __m256 combined,
                                                                 __m256 shift, float sum) {
    acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(d), combined, acc);
    return _mm256_fmadd_ps(shift, _mm256_set1_ps(sum), acc);
}

__attribute__((target("avx2,fma,f16c"))) inline void store8(float* y, __m256 v, int rows) {
    if (rows == 8) {
        _mm256_storeu_ps(y, v);
        return;
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, v);
    std::memcpy(y, lanes, size_t(rows) * sizeof(float));
}

// Four activation bytes as one 32-bit value, to be spread over all lanes.
inline int32_t fourBytes(const int8_t* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The panel kernel's operations at the two widths beyond the lanes' own: 16 rows in 512-bit
// registers (AVX-512 VNNI), 8 rows in 256-bit ones (AVX-VNNI, or AVX2's 16-bit pair sums).
struct PanelLanes16 : Neural::Lanes16 {
    static constexpr const char target[] = "avx512f,avx512bw,avx512vl,avx512vnni";
    static constexpr int rows = 16;
    // Tokens that share each step's load of the panel: their integer sums and results stay in
    // registers through the steps (32 of them).
    static constexpr int tokensAtOnce = 8;
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"), always_inline)) static void
    dot(Ints& acc, Ints&, Ints w, const int8_t* x) {
        acc = dotSpread(acc, w, x);
    }
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"), always_inline)) static void widen(Ints&,
                                                                                                     Ints&) {}
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"), always_inline)) static Floats
    addGroup(Floats acc, Ints d, Floats s, float scale, Floats shift, float sum) {
        return SesviraKit::addGroup(acc, d, _mm512_mul_ps(s, _mm512_set1_ps(scale)), shift, sum);
    }
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"), always_inline)) static void
    storeRows(float* y, Floats v, int rows) {
        _mm512_mask_storeu_ps(y, __mmask16(rows == 16 ? 0xffff : (1u << rows) - 1), v);
    }
};

template <bool Vnni> struct PanelLanes8 : Neural::Lanes8 {
    static constexpr const char target[] = "avx2,fma,f16c";
    static constexpr int rows = 8;
    // Of the 16 registers AVX2 needs three per token (integer, 16-bit and float sums): with more
    // than four they spill, which measured ~10 % slower; AVX-VNNI's two per token did not.
    static constexpr int tokensAtOnce = Vnni ? 8 : 4;
    __attribute__((target("avx2,fma,f16c"), always_inline)) static void dot(Ints& acc, Ints& pairs, Ints w,
                                                                            const int8_t* x) {
        dot4<Vnni>(acc, pairs, w, _mm256_set1_epi32(fourBytes(x)));
    }
    __attribute__((target("avx2,fma,f16c"), always_inline)) static void widen(Ints& acc, Ints& pairs) {
        SesviraKit::widen<Vnni>(acc, pairs);
    }
    __attribute__((target("avx2,fma,f16c"), always_inline)) static Floats
    addGroup(Floats acc, Ints d, Floats s, float scale, Floats shift, float sum) {
        return addGroup8(acc, d, _mm256_mul_ps(s, _mm256_set1_ps(scale)), shift, sum);
    }
    __attribute__((target("avx2,fma,f16c"), always_inline)) static void storeRows(float* y, Floats v,
                                                                                  int rows) {
        store8(y, v, rows);
    }
};

// N tokens × the panel's rows. Per token and group the byte dot products of the 16 steps sum into
// one integer per row, exactly Σ(q − 8)·x (the centring enters as −8·Σx at the start); then per
// row and group one multiply-add with s times the activations' scale and one with b + 8s times
// their float sum. Each row's sum thus runs over the groups in order whatever the number of tokens,
// so one token alone gets the result it gets among many, and at either width the same bits.
template <typename L, int N>
__attribute__((target(L::target))) void panelTokens(const Panel& p, const QuantizedActivations& a, size_t t0,
                                                    float* y, size_t ldy, int64_t r0, int rows) {
    constexpr size_t step = 4 * L::rows, groupBytes = 16 * step;
    const size_t groups = a.groups;
    const int8_t* x[N];
    typename L::Floats acc[N];
#pragma GCC unroll 16
    for (int t = 0; t < N; ++t) {
        x[t] = a.values.data() + (t0 + size_t(t)) * groups * 64;
        acc[t] = L::zero();
    }
    for (size_t g = 0; g < groups; ++g) {
        typename L::Ints d[N], pairs[N];
#pragma GCC unroll 16
        for (int t = 0; t < N; ++t) {
            d[t] = L::set1Ints(a.centring[(t0 + size_t(t)) * groups + g]);
            pairs[t] = L::zeroInts();
        }
        const uint8_t* q = p.q.data() + g * groupBytes;
        const size_t even = a.evenAt(g), odd = a.oddAt(g);
#pragma GCC unroll 8
        for (int c = 0; c < 8; ++c) {
            const typename L::Ints w = L::loadInts(q + step * size_t(c));
#pragma GCC unroll 16
            for (int t = 0; t < N; ++t)
                L::dot(d[t], pairs[t], w, x[t] + even + 4 * c);
        }
#pragma GCC unroll 16
        for (int t = 0; t < N; ++t)
            L::widen(d[t], pairs[t]);
#pragma GCC unroll 8
        for (int c = 0; c < 8; ++c) {
            const typename L::Ints w = L::loadInts(q + step * size_t(8 + c));
#pragma GCC unroll 16
            for (int t = 0; t < N; ++t)
                L::dot(d[t], pairs[t], w, x[t] + odd + 4 * c);
        }
        const typename L::Floats s = L::load(p.scale.data() + g * L::rows),
                                 b = L::load(p.shift.data() + g * L::rows);
#pragma GCC unroll 16
        for (int t = 0; t < N; ++t) {
            L::widen(d[t], pairs[t]);
            const size_t i = (t0 + size_t(t)) * groups + g;
            acc[t] = L::addGroup(acc[t], d[t], s, a.scale[i], b, a.sum[i]);
        }
    }
#pragma GCC unroll 16
    for (int t = 0; t < N; ++t)
        L::storeRows(y + (t0 + size_t(t)) * ldy + size_t(r0), acc[t], rows);
}

template <typename L, size_t... N>
constexpr std::array<
    void (*)(const Panel&, const QuantizedActivations&, size_t, float*, size_t, int64_t, int), sizeof...(N)>
panelKernels(std::index_sequence<N...>) {
    return {panelTokens<L, int(N) + 1>...};
}

// A panel's rows for tokens [t0, t1), L::tokensAtOnce at a time.
template <typename L>
void panelRange(const Panel& p, const QuantizedActivations& a, size_t t0, size_t t1, float* y, size_t ldy,
                int64_t r0, int rows) {
    static constexpr auto kernels = panelKernels<L>(std::make_index_sequence<L::tokensAtOnce>());
    for (size_t t = t0; t < t1; t += L::tokensAtOnce) {
        const size_t n = std::min<size_t>(L::tokensAtOnce, t1 - t);
        kernels[n - 1](p, a, t, y, ldy, r0, rows);
    }
}

// Lane i of the result: a[2i] + a[2i + 1] over the 32 lanes of a then b.
__attribute__((target("avx512f"))) inline __m512i pairSums(__m512i a, __m512i b) {
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    return _mm512_add_epi32(_mm512_permutex2var_epi32(a, even, b), _mm512_permutex2var_epi32(a, odd, b));
}

// Sixteen vectors of sixteen 32-bit lanes transposed in place.
__attribute__((target("avx512f"))) inline void transpose16(__m512i* r) {
    __m512i t[16], u[16];
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
    for (int i = 0; i < 4; ++i) {
        u[4 * i] = _mm512_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
        u[4 * i + 1] = _mm512_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
        u[4 * i + 2] = _mm512_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
        u[4 * i + 3] = _mm512_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
    }
    // u[4i + j], 128-bit lane k: column 4k + j of rows 4i … 4i + 3.
    for (int j = 0; j < 4; ++j) {
        const __m512i p = _mm512_shuffle_i32x4(u[j], u[4 + j], 0x44),
                      q = _mm512_shuffle_i32x4(u[j], u[4 + j], 0xee);
        const __m512i v = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0x44),
                      w = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0xee);
        r[j] = _mm512_shuffle_i32x4(p, v, 0x88);
        r[4 + j] = _mm512_shuffle_i32x4(p, v, 0xdd);
        r[8 + j] = _mm512_shuffle_i32x4(q, w, 0x88);
        r[12 + j] = _mm512_shuffle_i32x4(q, w, 0xdd);
    }
}

// The same 16 rows for one to three tokens without a panel, reading the weights as they lie, row
// after row. Per row and pair of groups two byte dot products as in the activations' layout;
// sums of lane pairs reduce them to one integer per group, and the last step transposes sixteen
// rows × sixteen groups so that the per-group multiply-adds are the panel kernel's, in its order.
template <int N>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"))) void
streamTokens(const QuantizedLinear& w, int64_t r0, int rows, const QuantizedActivations& a, size_t t0,
             float* y, size_t ldy) {
    const size_t groups = a.groups, blocks = (groups + 15) / 16, rowBytes = size_t(w.in / 2);
    // Per block of 16 groups and row: the integer sums and s times the activations' scale of
    // each token, and b + 8s.
    thread_local std::vector<int32_t> buffer;
    buffer.resize(blocks * 256 * (2 * N + 1));
    // Sixteen lanes of row l in block `block`, part t (token sums, then combined scales, then shifts).
    const auto at = [&](size_t block, int t, int l) {
        return buffer.data() + ((block * (2 * N + 1) + size_t(t)) * 16 + size_t(l)) * 16;
    };
    const __m512i mask = _mm512_set1_epi8(0x0f);
    const __m512 eight = _mm512_set1_ps(8.0f);
    for (int l = 0; l < 16; ++l) {
        if (l >= rows) {
            for (size_t block = 0; block < blocks; ++block)
                for (int t = 0; t < 2 * N + 1; ++t)
                    _mm512_storeu_si512(at(block, t, l), _mm512_setzero_si512());
            continue;
        }
        const uint8_t* packed = reinterpret_cast<const uint8_t*>(w.weight) + size_t(r0 + l) * rowBytes;
        const uint16_t* scales = w.scales + (r0 + l) * int64_t(groups);
        const uint16_t* biases = w.biases + (r0 + l) * int64_t(groups);
        for (size_t block = 0; block < blocks; ++block) {
            const size_t g0 = block * 16, n = std::min<size_t>(16, groups - g0);
            const __mmask16 m = __mmask16(n == 16 ? 0xffff : (1u << n) - 1);
            const __m512 s = loadScales(scales + g0, m, w.bfloat16);
            _mm512_storeu_ps(at(block, 2 * N, l),
                             _mm512_fmadd_ps(eight, s, loadScales(biases + g0, m, w.bfloat16)));
            __m512i d[N][8];
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k) {
                const size_t g = g0 + 2 * size_t(k);
                if (2 * size_t(k) + 1 < n) {
                    // The weights stream from memory once per token: ask for them well ahead.
                    _mm_prefetch(reinterpret_cast<const char*>(packed + 32 * g + prefetchAhead), _MM_HINT_T0);
                    const __m512i p = _mm512_loadu_si512(packed + 32 * g);
                    const __m512i lo = _mm512_and_si512(p, mask);
                    const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(p, 4), mask);
#pragma GCC unroll 4
                    for (int t = 0; t < N; ++t) {
                        const int8_t* x = a.values.data() + ((t0 + size_t(t)) * groups + g) * 64;
                        d[t][k] = _mm512_dpbusd_epi32(
                            _mm512_dpbusd_epi32(_mm512_setzero_si512(), lo, _mm512_loadu_si512(x)), hi,
                            _mm512_loadu_si512(x + 64));
                    }
                } else if (2 * size_t(k) < n) {
                    // The row's last group has no partner: its even and odd inputs in one register,
                    // their halves added into the first eight lanes.
                    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(packed + 32 * g));
                    const __m256i m4 = _mm256_set1_epi8(0x0f);
                    const __m512i q = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_and_si256(p, m4)),
                                                         _mm256_and_si256(_mm256_srli_epi16(p, 4), m4), 1);
#pragma GCC unroll 4
                    for (int t = 0; t < N; ++t) {
                        const int8_t* x = a.values.data() + ((t0 + size_t(t)) * groups + g) * 64;
                        const __m512i v =
                            _mm512_dpbusd_epi32(_mm512_setzero_si512(), q, _mm512_loadu_si512(x));
                        d[t][k] = _mm512_maskz_add_epi32(0x00ff, v, _mm512_shuffle_i32x4(v, v, 0x4e));
                    }
                } else {
#pragma GCC unroll 4
                    for (int t = 0; t < N; ++t)
                        d[t][k] = _mm512_setzero_si512();
                }
            }
#pragma GCC unroll 4
            for (int t = 0; t < N; ++t) {
                const size_t i = (t0 + size_t(t)) * groups + g0;
                const __m512i four0 = pairSums(d[t][0], d[t][1]), four1 = pairSums(d[t][2], d[t][3]),
                              four2 = pairSums(d[t][4], d[t][5]), four3 = pairSums(d[t][6], d[t][7]);
                const __m512i total = pairSums(pairSums(four0, four1), pairSums(four2, four3));
                _mm512_storeu_si512(at(block, t, l), _mm512_add_epi32(total, _mm512_maskz_loadu_epi32(
                                                                                 m, a.centring.data() + i)));
                _mm512_storeu_ps(at(block, N + t, l),
                                 _mm512_mul_ps(s, _mm512_maskz_loadu_ps(m, a.scale.data() + i)));
            }
        }
    }
    __m512 acc[N];
#pragma GCC unroll 4
    for (int t = 0; t < N; ++t)
        acc[t] = _mm512_setzero_ps();
    for (size_t block = 0; block < blocks; ++block) {
        const size_t g0 = block * 16, n = std::min<size_t>(16, groups - g0);
        __m512i part[2 * N + 1][16];
        for (int t = 0; t < 2 * N + 1; ++t) {
            for (int l = 0; l < 16; ++l)
                part[t][l] = _mm512_loadu_si512(at(block, t, l));
            transpose16(part[t]);
        }
        for (size_t j = 0; j < n; ++j)
#pragma GCC unroll 4
            for (int t = 0; t < N; ++t)
                acc[t] =
                    addGroup(acc[t], part[t][j], _mm512_castsi512_ps(part[N + t][j]),
                             _mm512_castsi512_ps(part[2 * N][j]), a.sum[(t0 + size_t(t)) * groups + g0 + j]);
    }
    const __mmask16 valid = __mmask16(rows == 16 ? 0xffff : (1u << rows) - 1);
#pragma GCC unroll 4
    for (int t = 0; t < N; ++t)
        _mm512_mask_storeu_ps(y + (t0 + size_t(t)) * ldy + size_t(r0), valid, acc[t]);
}

// The same 16 rows for one to three tokens from the interleaved layout: each 64-byte load is one
// word of the 16 rows and unpacks into two steps of the panel kernel, with its arithmetic.
template <int N>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"))) void
interleavedTokens(const QuantizedLinear& w, int64_t r0, const QuantizedActivations& a, size_t t0, float* y,
                  size_t ldy) {
    const size_t groups = a.groups;
    const uint32_t* words = w.weight + r0 * (w.in / 8);
    const uint16_t* scales = w.scales + r0 * int64_t(groups);
    const uint16_t* biases = w.biases + r0 * int64_t(groups);
    const __m512i mask = _mm512_set1_epi8(0x0f);
    const __m512 eight = _mm512_set1_ps(8.0f);
    const int8_t* x[N];
    __m512 acc[N];
#pragma GCC unroll 4
    for (int t = 0; t < N; ++t) {
        x[t] = a.values.data() + (t0 + size_t(t)) * groups * 64;
        acc[t] = _mm512_setzero_ps();
    }
    for (size_t g = 0; g < groups; ++g) {
        // The group's integer in four sums (even and odd inputs, words 0–3 and 4–7): chains of
        // four dot products, short enough that the next groups' loads and products run meanwhile.
        // The odd inputs meet their nibbles in place (16 times the value), the sum shifted back
        // once. Integers add exactly, so the total is the same in any order.
        __m512i d[N][4];
#pragma GCC unroll 4
        for (int t = 0; t < N; ++t) {
            d[t][0] = _mm512_set1_epi32(a.centring[(t0 + size_t(t)) * groups + g]);
            d[t][1] = d[t][2] = d[t][3] = _mm512_setzero_si512();
        }
        const uint32_t* q = words + g * 128;
        const size_t even = a.evenAt(g), odd = a.oddAt(g);
#pragma GCC unroll 8
        for (int c = 0; c < 8; ++c) {
            _mm_prefetch(reinterpret_cast<const char*>(q + 16 * c) + prefetchAhead, _MM_HINT_T0);
            const __m512i p = _mm512_loadu_si512(q + 16 * c);
            const __m512i lo = _mm512_and_si512(p, mask), hi = _mm512_andnot_si512(mask, p);
#pragma GCC unroll 4
            for (int t = 0; t < N; ++t) {
                d[t][c / 4] = dotSpread(d[t][c / 4], lo, x[t] + even + 4 * c);
                d[t][2 + c / 4] = dotSpread(d[t][2 + c / 4], hi, x[t] + odd + 4 * c);
            }
        }
        __m512i total[N];
#pragma GCC unroll 4
        for (int t = 0; t < N; ++t)
            total[t] = _mm512_add_epi32(_mm512_add_epi32(d[t][0], d[t][1]),
                                        _mm512_srai_epi32(_mm512_add_epi32(d[t][2], d[t][3]), 4));
        const __m512 s = loadScales(scales + g * 16, 0xffff, w.bfloat16);
        const __m512 b = _mm512_fmadd_ps(eight, s, loadScales(biases + g * 16, 0xffff, w.bfloat16));
#pragma GCC unroll 4
        for (int t = 0; t < N; ++t) {
            const size_t i = (t0 + size_t(t)) * groups + g;
            acc[t] = addGroup(acc[t], total[t], _mm512_mul_ps(s, _mm512_set1_ps(a.scale[i])), b, a.sum[i]);
        }
    }
#pragma GCC unroll 4
    for (int t = 0; t < N; ++t)
        _mm512_storeu_ps(y + (t0 + size_t(t)) * ldy + size_t(r0), acc[t]);
}

// Rows [r0, r0 + rows) (16 at most) for tokens [t0, t1).
void panelRows(const QuantizedLinear& w, int64_t r0, int rows, const QuantizedActivations& a, size_t t0,
               size_t t1, float* y, size_t ldy) {
    if (w.interleaved && t1 - t0 <= 3) {
        static constexpr void (*direct[])(const QuantizedLinear&, int64_t, const QuantizedActivations&,
                                          size_t, float*, size_t) = {
            interleavedTokens<1>, interleavedTokens<2>, interleavedTokens<3>};
        direct[t1 - t0 - 1](w, r0, a, t0, y, ldy);
        return;
    }
    if (t1 - t0 <= 3) {
        static constexpr void (*stream[])(const QuantizedLinear&, int64_t, int, const QuantizedActivations&,
                                          size_t, float*,
                                          size_t) = {streamTokens<1>, streamTokens<2>, streamTokens<3>};
        stream[t1 - t0 - 1](w, r0, rows, a, t0, y, ldy);
        return;
    }
    thread_local Panel panel;
    unpackPanel(w, r0, rows, panel);
    panelRange<PanelLanes16>(panel, a, t0, t1, y, ldy, r0, rows);
}

__attribute__((target("avx2,fma,f16c"))) void unpackPanel8(const QuantizedLinear& w, int64_t r0, int rows,
                                                           Panel& p) {
    const size_t groups = size_t(w.in / 64), words = size_t(w.in / 8);
    p.q.resize(groups * 512);
    p.scale.assign(groups * 8, 0.0f);
    p.shift.assign(groups * 8, 0.0f);
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i index = _mm256_mullo_epi32(lane, _mm256_set1_epi32(int(words)));
    const __m256i valid = _mm256_cmpgt_epi32(_mm256_set1_epi32(rows), lane);
    const __m256i mask = _mm256_set1_epi8(0x0f);
    // Interleaved, the 8 rows are one half of a block of 16: word c of each lies side by side.
    const int64_t block = r0 - r0 % 16, half = r0 % 16;
    const int* base = reinterpret_cast<const int*>(w.weight + (w.interleaved ? block : r0) * int64_t(words));
    for (size_t g = 0; g < groups; ++g) {
        uint8_t* q = p.q.data() + g * 512;
#pragma GCC unroll 8
        for (int c = 0; c < 8; ++c) {
            const __m256i v =
                w.interleaved ? _mm256_loadu_si256(
                                    reinterpret_cast<const __m256i*>(base + (g * 8 + size_t(c)) * 16 + half))
                              : _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), base + g * 8 + size_t(c),
                                                            index, valid, 4);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + 32 * c), _mm256_and_si256(v, mask));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + 256 + 32 * c),
                                _mm256_and_si256(_mm256_srli_epi32(v, 4), mask));
        }
    }
    if (w.interleaved) {
        const __m256 eight = _mm256_set1_ps(8.0f);
        for (size_t g = 0; g < groups; ++g) {
            const size_t at = size_t(block) * groups + g * 16 + size_t(half);
            const __m256 s = loadScales8(w.scales + at, w.bfloat16);
            _mm256_storeu_ps(p.scale.data() + g * 8, s);
            _mm256_storeu_ps(p.shift.data() + g * 8,
                             _mm256_fmadd_ps(eight, s, loadScales8(w.biases + at, w.bfloat16)));
        }
        return;
    }
    panelScales(w, r0, rows, 8, p.scale.data(), p.shift.data());
}

// Lane l: the sum of the eight lanes of v[l].
__attribute__((target("avx2,fma,f16c"))) inline __m256i laneSums8(const __m256i* v) {
    const __m256i low = _mm256_hadd_epi32(_mm256_hadd_epi32(v[0], v[1]), _mm256_hadd_epi32(v[2], v[3]));
    const __m256i high = _mm256_hadd_epi32(_mm256_hadd_epi32(v[4], v[5]), _mm256_hadd_epi32(v[6], v[7]));
    return _mm256_add_epi32(_mm256_permute2x128_si256(low, high, 0x20),
                            _mm256_permute2x128_si256(low, high, 0x31));
}

// Eight vectors of eight floats transposed in place.
__attribute__((target("avx2,fma,f16c"))) inline void transpose8(__m256* r) {
    __m256 t[8], u[8];
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    for (int i = 0; i < 2; ++i) {
        u[4 * i] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0x44);
        u[4 * i + 1] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0xee);
        u[4 * i + 2] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0x44);
        u[4 * i + 3] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0xee);
    }
    for (int j = 0; j < 4; ++j) {
        r[j] = _mm256_permute2f128_ps(u[j], u[4 + j], 0x20);
        r[4 + j] = _mm256_permute2f128_ps(u[j], u[4 + j], 0x31);
    }
}

// The same 8 rows for one to three tokens without a panel, reading the weights as they lie: per
// row and group two 32-byte dot products as in the activations' layout, and the rows' sums of
// lanes gathered into one vector per group; scales and shifts come in blocks of eight groups,
// transposed to one vector per group.
template <bool Vnni, int N>
__attribute__((target("avx2,fma,f16c"))) void streamTokens8(const QuantizedLinear& w, int64_t r0, int rows,
                                                            const QuantizedActivations& a, size_t t0,
                                                            float* y, size_t ldy) {
    const size_t groups = a.groups, rowBytes = size_t(w.in / 2);
    // Rows past the end read the last row again; their lanes are not stored.
    const uint8_t* packed[8];
    const uint16_t *scales[8], *biases[8];
    for (int l = 0; l < 8; ++l) {
        const int64_t row = r0 + std::min(l, rows - 1);
        packed[l] = reinterpret_cast<const uint8_t*>(w.weight) + size_t(row) * rowBytes;
        scales[l] = w.scales + row * int64_t(groups);
        biases[l] = w.biases + row * int64_t(groups);
    }
    const int8_t* x[N];
    __m256 acc[N];
#pragma GCC unroll 4
    for (int t = 0; t < N; ++t) {
        x[t] = a.values.data() + (t0 + size_t(t)) * groups * 64;
        acc[t] = _mm256_setzero_ps();
    }
    // The 8 rows that follow (the pool's piece goes on with them) are asked for into the
    // second-level cache meanwhile, a group's share of them per group: rows of a few kilobytes
    // are too short streams for the processor's own prefetcher to get ahead.
    const char* next =
        r0 + 16 <= w.out ? reinterpret_cast<const char*>(w.weight) + size_t(r0 + 8) * rowBytes : nullptr;
    const __m256i mask = _mm256_set1_epi8(0x0f);
    const __m256 eight = _mm256_set1_ps(8.0f);
    for (size_t g0 = 0; g0 < groups; g0 += 8) {
        const size_t n = std::min<size_t>(8, groups - g0);
        __m256 s[8], b[8];
        for (int l = 0; l < 8; ++l) {
            if (n == 8) {
                s[l] = loadScales8(scales[l] + g0, w.bfloat16);
                b[l] = loadScales8(biases[l] + g0, w.bfloat16);
            } else {
                uint16_t sp[8] = {}, bp[8] = {};
                std::memcpy(sp, scales[l] + g0, n * 2);
                std::memcpy(bp, biases[l] + g0, n * 2);
                s[l] = loadScales8(sp, w.bfloat16);
                b[l] = loadScales8(bp, w.bfloat16);
            }
        }
        transpose8(s);
        transpose8(b);
        for (size_t j = 0; j < n; ++j) {
            const size_t g = g0 + j;
            const size_t even = a.evenAt(g), odd = a.oddAt(g);
            if (next)
                for (size_t line = 0; line < 256; line += 64)
                    _mm_prefetch(next + 256 * g + line, _MM_HINT_T1);
            __m256i v[N][8];
#pragma GCC unroll 8
            for (int l = 0; l < 8; ++l) {
                const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(packed[l] + 32 * g));
                const __m256i lo = _mm256_and_si256(p, mask),
                              hi = _mm256_and_si256(_mm256_srli_epi16(p, 4), mask);
#pragma GCC unroll 4
                for (int t = 0; t < N; ++t) {
                    __m256i pairs = _mm256_setzero_si256();
                    v[t][l] = _mm256_setzero_si256();
                    dot4<Vnni>(v[t][l], pairs, lo,
                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[t] + even)));
                    dot4<Vnni>(v[t][l], pairs, hi,
                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[t] + odd)));
                    widen<Vnni>(v[t][l], pairs);
                }
            }
            const __m256 shift = _mm256_fmadd_ps(eight, s[j], b[j]);
#pragma GCC unroll 4
            for (int t = 0; t < N; ++t) {
                const size_t i = (t0 + size_t(t)) * groups + g;
                const __m256i d = _mm256_add_epi32(laneSums8(v[t]), _mm256_set1_epi32(a.centring[i]));
                acc[t] =
                    addGroup8(acc[t], d, _mm256_mul_ps(s[j], _mm256_set1_ps(a.scale[i])), shift, a.sum[i]);
            }
        }
    }
#pragma GCC unroll 4
    for (int t = 0; t < N; ++t)
        store8(y + (t0 + size_t(t)) * ldy + size_t(r0), acc[t], rows);
}

// A block of 16 rows for one to three tokens from the interleaved layout, as two halves of 8 rows:
// each 64-byte load is one word of the 16 rows, its 32-byte halves the steps of panelTokens8 for
// rows 0–7 and 8–15, with its arithmetic. One token takes both halves in one pass over the block,
// so each line is read once; more tokens take a half at a time, which keeps their sums in the 16
// registers (the second half's lines then come from the cache).
template <bool Vnni, int N, int Halves>
__attribute__((target("avx2,fma,f16c"))) void interleavedHalves8(const QuantizedLinear& w, int64_t block,
                                                                 int firstHalf, const QuantizedActivations& a,
                                                                 size_t t0, float* y, size_t ldy) {
    const size_t groups = a.groups;
    const uint32_t* words = w.weight + block * (w.in / 8);
    const uint16_t* scales = w.scales + block * int64_t(groups);
    const uint16_t* biases = w.biases + block * int64_t(groups);
    const __m256i mask = _mm256_set1_epi8(0x0f);
    const __m256 eight = _mm256_set1_ps(8.0f);
    const int8_t* x[N];
    __m256 acc[N][Halves];
#pragma GCC unroll 4
    for (int t = 0; t < N; ++t) {
        x[t] = a.values.data() + (t0 + size_t(t)) * groups * 64;
        for (int h = 0; h < Halves; ++h)
            acc[t][h] = _mm256_setzero_ps();
    }
    for (size_t g = 0; g < groups; ++g) {
        __m256i d[N][Halves], pairs[N][Halves];
#pragma GCC unroll 4
        for (int t = 0; t < N; ++t)
            for (int h = 0; h < Halves; ++h) {
                d[t][h] = _mm256_set1_epi32(a.centring[(t0 + size_t(t)) * groups + g]);
                pairs[t][h] = _mm256_setzero_si256();
            }
        const uint32_t* q = words + g * 128 + 8 * firstHalf;
        const size_t even = a.evenAt(g), odd = a.oddAt(g);
#pragma GCC unroll 8
        for (int c = 0; c < 8; ++c) {
            _mm_prefetch(reinterpret_cast<const char*>(q + 16 * c) + prefetchAhead, _MM_HINT_T0);
#pragma GCC unroll 2
            for (int h = 0; h < Halves; ++h) {
                const __m256i lo = _mm256_and_si256(
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 16 * c + 8 * h)), mask);
#pragma GCC unroll 4
                for (int t = 0; t < N; ++t)
                    dot4<Vnni>(d[t][h], pairs[t][h], lo, _mm256_set1_epi32(fourBytes(x[t] + even + 4 * c)));
            }
        }
#pragma GCC unroll 4
        for (int t = 0; t < N; ++t)
            for (int h = 0; h < Halves; ++h)
                widen<Vnni>(d[t][h], pairs[t][h]);
#pragma GCC unroll 8
        for (int c = 0; c < 8; ++c) {
#pragma GCC unroll 2
            for (int h = 0; h < Halves; ++h) {
                const __m256i hi = _mm256_and_si256(
                    _mm256_srli_epi16(
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 16 * c + 8 * h)), 4),
                    mask);
#pragma GCC unroll 4
                for (int t = 0; t < N; ++t)
                    dot4<Vnni>(d[t][h], pairs[t][h], hi, _mm256_set1_epi32(fourBytes(x[t] + odd + 4 * c)));
            }
        }
#pragma GCC unroll 2
        for (int h = 0; h < Halves; ++h) {
            const size_t at = g * 16 + 8 * size_t(firstHalf + h);
            const __m256 s = loadScales8(scales + at, w.bfloat16);
            const __m256 b = _mm256_fmadd_ps(eight, s, loadScales8(biases + at, w.bfloat16));
#pragma GCC unroll 4
            for (int t = 0; t < N; ++t) {
                widen<Vnni>(d[t][h], pairs[t][h]);
                const size_t i = (t0 + size_t(t)) * groups + g;
                acc[t][h] =
                    addGroup8(acc[t][h], d[t][h], _mm256_mul_ps(s, _mm256_set1_ps(a.scale[i])), b, a.sum[i]);
            }
        }
    }
#pragma GCC unroll 4
    for (int t = 0; t < N; ++t)
        for (int h = 0; h < Halves; ++h)
            _mm256_storeu_ps(y + (t0 + size_t(t)) * ldy + size_t(block + 8 * (firstHalf + h)), acc[t][h]);
}

template <bool Vnni, int N>
void interleavedTokens8(const QuantizedLinear& w, int64_t block, const QuantizedActivations& a, size_t t0,
                        float* y, size_t ldy) {
    if constexpr (N == 1)
        interleavedHalves8<Vnni, 1, 2>(w, block, 0, a, t0, y, ldy);
    else
        for (int h = 0; h < 2; ++h)
            interleavedHalves8<Vnni, N, 1>(w, block, h, a, t0, y, ldy);
}

// AVX-VNNI: two panels of 8 rows (an interleaved block of 16) for N tokens, each spread of four
// activation bytes serving both panels' steps: half the spreads of panelTokens on one panel at a
// time (measured ~1.2× on prompts; not faster on AVX2, whose pair sums leave room for only two
// tokens). The arithmetic per row is panelTokens', so the bits are too.
template <int N>
__attribute__((target("avx2,fma,f16c,avxvnni"))) void
panelPairTokens(const Panel& first, const Panel& second, const QuantizedActivations& a, size_t t0, float* y,
                size_t ldy, int64_t r0, int secondRows) {
    constexpr size_t step = 32, groupBytes = 16 * step;
    const size_t groups = a.groups;
    const Panel* panels[2] = {&first, &second};
    const int8_t* x[N];
    __m256 acc[N][2];
#pragma GCC unroll 4
    for (int t = 0; t < N; ++t) {
        x[t] = a.values.data() + (t0 + size_t(t)) * groups * 64;
        acc[t][0] = acc[t][1] = _mm256_setzero_ps();
    }
    for (size_t g = 0; g < groups; ++g) {
        __m256i d[N][2], unused;
#pragma GCC unroll 4
        for (int t = 0; t < N; ++t)
            d[t][0] = d[t][1] = _mm256_set1_epi32(a.centring[(t0 + size_t(t)) * groups + g]);
        const uint8_t* q[2] = {first.q.data() + g * groupBytes, second.q.data() + g * groupBytes};
        const size_t at[2] = {a.evenAt(g), a.oddAt(g)};
#pragma GCC unroll 2
        for (int half = 0; half < 2; ++half)
#pragma GCC unroll 8
            for (int c = 0; c < 8; ++c) {
                const size_t offset = step * size_t(8 * half + c);
                const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q[0] + offset));
                const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q[1] + offset));
#pragma GCC unroll 4
                for (int t = 0; t < N; ++t) {
                    const __m256i spread = _mm256_set1_epi32(fourBytes(x[t] + at[half] + 4 * c));
                    dot4<true>(d[t][0], unused, w0, spread);
                    dot4<true>(d[t][1], unused, w1, spread);
                }
            }
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
            const __m256 s = _mm256_loadu_ps(panels[h]->scale.data() + g * 8),
                         b = _mm256_loadu_ps(panels[h]->shift.data() + g * 8);
#pragma GCC unroll 4
            for (int t = 0; t < N; ++t) {
                const size_t i = (t0 + size_t(t)) * groups + g;
                acc[t][h] =
                    addGroup8(acc[t][h], d[t][h], _mm256_mul_ps(s, _mm256_set1_ps(a.scale[i])), b, a.sum[i]);
            }
        }
    }
#pragma GCC unroll 4
    for (int t = 0; t < N; ++t) {
        float* row = y + (t0 + size_t(t)) * ldy + size_t(r0);
        store8(row, acc[t][0], 8);
        store8(row + 8, acc[t][1], secondRows);
    }
}

// Rows [r0, r0 + rows) (16 at most) for tokens [t0, t1) on the 256-bit kernels.
// Interleaved, rows come as whole blocks of 16.
template <bool Vnni>
void panelRows8(const QuantizedLinear& w, int64_t r0, int rows, const QuantizedActivations& a, size_t t0,
                size_t t1, float* y, size_t ldy) {
    if (w.interleaved && t1 - t0 <= 3) {
        static constexpr void (*direct[])(const QuantizedLinear&, int64_t, const QuantizedActivations&,
                                          size_t, float*, size_t) = {
            interleavedTokens8<Vnni, 1>, interleavedTokens8<Vnni, 2>, interleavedTokens8<Vnni, 3>};
        direct[t1 - t0 - 1](w, r0, a, t0, y, ldy);
        return;
    }
    if (t1 - t0 <= 3) {
        static constexpr void (*stream[])(const QuantizedLinear&, int64_t, int, const QuantizedActivations&,
                                          size_t, float*, size_t) = {
            streamTokens8<Vnni, 1>, streamTokens8<Vnni, 2>, streamTokens8<Vnni, 3>};
        stream[t1 - t0 - 1](w, r0, rows, a, t0, y, ldy);
        return;
    }
    thread_local Panel panel;
    if (Vnni && rows > 8) {
        thread_local Panel second;
        // Four registers a token (two integer sums, two float ones): three tokens beside the two
        // panels' steps and the spread in the 16.
        constexpr size_t tokensAtOnce = 3;
        static constexpr void (*kernels[])(const Panel&, const Panel&, const QuantizedActivations&, size_t,
                                           float*, size_t, int64_t, int) = {
            panelPairTokens<1>, panelPairTokens<2>, panelPairTokens<tokensAtOnce>};
        unpackPanel8(w, r0, 8, panel);
        unpackPanel8(w, r0 + 8, rows - 8, second);
        for (size_t t = t0; t < t1; t += tokensAtOnce)
            kernels[std::min<size_t>(tokensAtOnce, t1 - t) - 1](panel, second, a, t, y, ldy, r0, rows - 8);
        return;
    }
    // An interleaved block of 16 rows is two panels.
    for (int64_t p0 = r0; p0 < r0 + rows; p0 += 8) {
        const int n = int(std::min<int64_t>(8, r0 + rows - p0));
        unpackPanel8(w, p0, n, panel);
        panelRange<PanelLanes8<Vnni>>(panel, a, t0, t1, y, ldy, p0, n);
    }
}
#pragma GCC diagnostic pop
#endif

} // namespace

const char* quantizedKernelName() {
    switch (kernel()) {
    case Kernel::avx512vnni:
        return "AVX-512 VNNI";
    case Kernel::avxVnni:
        return "AVX-VNNI";
    case Kernel::avx2:
        return "AVX2";
    default:
        return "float32";
    }
}

QuantizedLinear QuantizedLinear::rows(int64_t first, int64_t count) const {
    QuantizedLinear view;
    view.out = count;
    view.in = in;
    view.bits = bits;
    view.groupSize = groupSize;
    view.bfloat16 = bfloat16;
    view.interleaved = interleaved;
    view.storage = storage;
    if (quantized()) {
        view.weight = weight + first * (in * bits / 32);
        view.scales = scales + first * (in / groupSize);
        view.biases = biases + first * (in / groupSize);
    } else {
        view.dense.assign(dense.begin() + first * in, dense.begin() + (first + count) * in);
    }
    return view;
}

void QuantizedLinear::dequantizeRow(int64_t row, float* outRow) const {
    if (!quantized()) {
        std::memcpy(outRow, dense.data() + row * in, size_t(in) * sizeof(float));
        return;
    }
    const int64_t groups = in / groupSize;
    if (interleaved) {
        // Row l of its block: lane l of every word, and of the scales and biases.
        const int64_t block = row / 16, l = row % 16;
        const uint32_t* words = weight + block * 16 * (in / 8);
        for (int64_t g = 0; g < groups; ++g) {
            const size_t at = size_t((block * groups + g) * 16 + l);
            const float s = scaleValue(scales, at, bfloat16), b = scaleValue(biases, at, bfloat16);
            for (int64_t c = 0; c < 8; ++c) {
                const uint32_t word = words[(g * 8 + c) * 16 + l];
                for (int64_t k = 0; k < 8; ++k)
                    outRow[g * 64 + c * 8 + k] = s * float((word >> (4 * k)) & 15u) + b;
            }
        }
        return;
    }
    const uint32_t* w = weight + row * (in * bits / 32);
    const uint32_t mask = (1u << bits) - 1;
    for (int64_t g = 0; g < groups; ++g) {
        const float s = scaleValue(scales, size_t(row * groups + g), bfloat16);
        const float b = scaleValue(biases, size_t(row * groups + g), bfloat16);
        for (int64_t k = g * groupSize; k < (g + 1) * groupSize; ++k) {
            const int64_t bit = k * bits;
            const uint32_t q = (w[bit / 32] >> (bit % 32)) & mask;
            outRow[k] = s * float(q) + b;
        }
    }
}

namespace {

bool fastPathFits(const QuantizedLinear& w) {
    return w.quantized() && w.bits == 4 && w.groupSize == 64 && w.in % 64 == 0 && kernel() != Kernel::none;
}

} // namespace

bool QuantizedLinear::interleave(int64_t viewRows, bool mappedFile) {
    if (!quantized() || interleaved || bits != 4 || groupSize != 64 || in % 64 != 0 || out % 16 != 0 ||
        viewRows <= 0 || viewRows % 16 != 0 || kernel() == Kernel::none)
        return false;
    const size_t groups = size_t(in / 64), words = size_t(out) * size_t(in / 8),
                 halves = size_t(out) * groups;
    const size_t bytes = words * 4 + 2 * halves * 2;
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return false;
    std::shared_ptr<void> owner(memory, [bytes](void* p) { ::munmap(p, bytes); });
    uint32_t* w = static_cast<uint32_t*>(memory);
    uint16_t* s = reinterpret_cast<uint16_t*>(w + words);
    uint16_t* b = s + halves;
    const size_t rowWords = size_t(in / 8);
    Neural::parallelFor(size_t(out / 16), [&](size_t begin, size_t end) {
        for (size_t block = begin; block < end; ++block) {
            uint32_t* to = w + block * 16 * rowWords;
            const uint32_t* from = weight + block * 16 * rowWords;
            for (size_t g = 0; g < groups; ++g)
                for (size_t c = 0; c < 8; ++c)
                    for (size_t l = 0; l < 16; ++l)
                        *to++ = from[l * rowWords + g * 8 + c];
            for (size_t g = 0; g < groups; ++g)
                for (size_t l = 0; l < 16; ++l) {
                    s[(block * groups + g) * 16 + l] = scales[(block * 16 + l) * groups + g];
                    b[(block * groups + g) * 16 + l] = biases[(block * 16 + l) * groups + g];
                }
        }
    });
    // The original's pages go back; were they read again, they would come from the file unchanged.
    if (mappedFile) {
        Neural::releaseMappedPages(weight, words * 4);
        Neural::releaseMappedPages(scales, halves * 2);
        Neural::releaseMappedPages(biases, halves * 2);
    }
    weight = w;
    scales = s;
    biases = b;
    interleaved = true;
    storage = std::move(owner);
    return true;
}

void QuantizedLinear::applyAll(const std::vector<Job>& jobs, bool fast) {
#if defined(__x86_64__)
    bool together = fast;
    for (const Job& job : jobs)
        together = together && fastPathFits(*job.layer);
    if (together) {
        const Kernel k = kernel();
        // Each distinct input quantised once (gate and up read the same one). The first two go
        // into arrays the calling thread keeps (a call made while they are in use, and the many
        // inputs of a mixture's experts, get arrays of their own).
        thread_local std::array<QuantizedActivations, 2> kept;
        thread_local bool keptInUse = false;
        const bool reuse = !keptInUse;
        keptInUse = true;
        struct Release {
            bool active;
            ~Release() {
                if (active)
                    keptInUse = false;
            }
        } release{reuse};
        std::vector<QuantizedActivations*> inputs;
        std::vector<std::unique_ptr<QuantizedActivations>> own;
        std::vector<size_t> inputOf(jobs.size());
        for (size_t j = 0; j < jobs.size(); ++j) {
            size_t found = j;
            for (size_t i = 0; i < j; ++i)
                if (jobs[i].x == jobs[j].x && jobs[i].tokens == jobs[j].tokens &&
                    jobs[i].layer->in == jobs[j].layer->in)
                    found = inputOf[i];
            if (found == j) {
                inputOf[j] = inputs.size();
                QuantizedActivations* a =
                    reuse && inputs.size() < kept.size()
                        ? &kept[inputs.size()]
                        : own.emplace_back(std::make_unique<QuantizedActivations>()).get();
                a->quantize(jobs[j].x, jobs[j].tokens, size_t(jobs[j].layer->in));
                inputs.push_back(a);
            } else {
                inputOf[j] = found;
            }
        }
        // Panels of 16 rows (8 on the 256-bit kernels, which take interleaved blocks of 16 whole),
        // each unpacked once for a range of tokens; the blocks of all jobs go to the pool as one.
        const auto panelRowCount = [&](const QuantizedLinear& w) -> int64_t {
            return k == Kernel::avx512vnni || w.interleaved ? 16 : 8;
        };
        const auto rowsOf = k == Kernel::avx512vnni ? panelRows
                            : k == Kernel::avxVnni  ? panelRows8<true>
                                                    : panelRows8<false>;
        constexpr size_t tokenRange = 512;
        struct Block {
            size_t job;
            int64_t row;
            size_t token;
        };
        std::vector<Block> blocks;
        for (size_t j = 0; j < jobs.size(); ++j)
            for (int64_t r0 = 0; r0 < jobs[j].layer->out; r0 += panelRowCount(*jobs[j].layer))
                for (size_t t0 = 0; t0 < jobs[j].tokens; t0 += tokenRange)
                    blocks.push_back({j, r0, t0});
        Neural::parallelFor(
            blocks.size(),
            [&](size_t begin, size_t end) {
                for (size_t b = begin; b < end; ++b) {
                    const Job& job = jobs[blocks[b].job];
                    const QuantizedLinear& w = *job.layer;
                    const int64_t r0 = blocks[b].row;
                    const size_t t0 = blocks[b].token;
                    rowsOf(w, r0, int(std::min(panelRowCount(w), w.out - r0)),
                           *inputs[inputOf[blocks[b].job]], t0, std::min(job.tokens, t0 + tokenRange), job.y,
                           size_t(w.out));
                }
            },
            1);
        return;
    }
#endif
    for (const Job& job : jobs)
        job.layer->apply(job.x, job.tokens, job.y, fast);
}

void QuantizedLinear::applyTogether(const std::vector<std::pair<const QuantizedLinear*, float*>>& layers,
                                    const float* x, size_t tokens, bool fast) {
    std::vector<Job> jobs;
    for (const auto& [w, y] : layers)
        jobs.push_back({w, x, tokens, y});
    applyAll(jobs, fast);
}

void QuantizedLinear::apply(const float* x, size_t tokens, float* y, bool fast) const {
    if (tokens == 0)
        return;
#if defined(__x86_64__)
    if (fast && fastPathFits(*this)) {
        applyAll({{this, x, tokens, y}}, true);
        return;
    }
#endif
    (void)fast;
    Neural::parallelFor(
        size_t(out),
        [&](size_t begin, size_t end) {
            std::vector<float> row(static_cast<size_t>(in));
            for (size_t j = begin; j < end; ++j) {
                dequantizeRow(int64_t(j), row.data());
                for (size_t t = 0; t < tokens; ++t) {
                    const float* v = x + t * size_t(in);
                    double sum = 0;
                    for (int64_t i = 0; i < in; ++i)
                        sum += double(row[size_t(i)]) * v[i];
                    y[t * size_t(out) + j] = float(sum);
                }
            }
        },
        16);
}

} // namespace SesviraKit
