/*
 * Multiplies matrices for attention in int16 levels with int32 sums, each quantised row carrying
 * one float scale that turns levels back into values. Keys are packed into panels of eight and
 * values into interleaved pairs, so one 32-bit broadcast of two neighbouring levels meets a whole
 * vector. scoreTile multiplies query rows with the key panels; quantiseProbabilities folds the
 * value scales into the probabilities run by run, and weighTile then sums the values with one
 * scale per run. packValues therefore has to come before quantiseProbabilities, and that before
 * weighTile. The caller passes the kernel and the scratch buffers; vector and plain branches share
 * the packed layouts.
 */
#include "SesviraKit/inference/neural/CausalInt16.h"

#include "SesviraKit/inference/neural/Conversions.h"
#include "SesviraKit/inference/neural/Intrinsics.h"
#include "SesviraKit/inference/neural/RowKernels.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

namespace SesviraKit::Neural::CausalInt16 {

namespace {

// Reads two neighbouring levels as one 32-bit word, to be broadcast to every lane. memcpy makes
// this legal for a pointer that is aligned and typed for int16 only.
inline int32_t wordAt(const int16_t* p) {
    int32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// nearbyint follows the current rounding mode, by default ties to even, as _mm256_cvtps_epi32 does
// in the vector code; std::round would send 2.5 to 3 instead of 2.
inline int16_t level(float x, float inverse) {
    return int16_t(std::nearbyint(x * inverse));
}

// A row's scale from its largest magnitude, and the inverse step into `inverse`; not above zero
// where the row becomes zero levels: NaN where a value is not finite (a damaged model's, so that NaN
// reaches the output as it does in float32, and no level leaves the bounds), 0 where every value
// is zero or so small (below ~1e-35) that the step's inverse would not be finite.
inline float rowScale(float top, bool finite, int levels, float* inverse) {
    *inverse = float(levels) / top;
    // Finiteness is tested before the magnitude because top alone does not show it: std::max(top,
    // NaN) keeps the old top, so a row with a NaN can arrive with an ordinary maximum.
    if (!finite)
        return NAN;
    if (!(top > 0) || !(*inverse <= FLT_MAX))
        return 0;
    // For top 3 and 4095 levels the inverse is 1365 and the scale 3/4095: the value 1 becomes
    // level 1365 and -3 becomes -4095. The largest magnitude lands on the last level, so no other
    // value can pass it. The inverse may be used only when the returned scale is above zero.
    return top / float(levels);
}

// Two passes over the row: the first finds the largest magnitude and whether all values are
// finite, the second rounds to levels. The returned scale times a level gives the value back to
// within about half a step.
float quantisePlain(const float* x, size_t n, int levels, int16_t* q) {
    float top = 0;
    bool finite = true;
    for (size_t i = 0; i < n; ++i) {
        finite = finite && std::isfinite(x[i]);
        top = std::max(top, std::fabs(x[i]));
    }
    float inverse;
    const float scale = rowScale(top, finite, levels, &inverse);
    // Written as a negation so that a NaN scale is caught too; scale <= 0 would be false for NaN
    // and let infinite or NaN products reach the int16 conversion. The scale is still returned,
    // since it alone carries the NaN onwards.
    if (!(scale > 0)) {
        std::fill(q, q + n, int16_t(0));
        return scale;
    }
    for (size_t i = 0; i < n; ++i)
        q[i] = level(x[i], inverse);
    return scale;
}

#if defined(__x86_64__)
// The two ways of adding pairs of int16 products into int32 lanes. The sums in assembly: GCC 12
// otherwise copies every accumulator through another register at each step.
struct PairsAvx2 {
    static constexpr const char target[] = "avx2,fma,f16c";
    static constexpr int scoreRows = 4, weighRows = 4;
    __attribute__((target("avx2,fma,f16c"), always_inline)) static void dot(__m256i& acc, __m256i a,
                                                                            __m256i b) {
        // madd multiplies sixteen int16 and adds neighbouring products into eight int32. Only two
        // products of -32768 by -32768 in one lane could overflow here, and levels are symmetric
        // around zero, so -32768 does not occur.
        const __m256i products = _mm256_madd_epi16(a, b);
        asm("vpaddd %[p], %[acc], %[acc]" : [acc] "+x"(acc) : [p] "x"(products));
    }
};
// Six rows by two vectors need twelve sums, two loaded vectors and one broadcast pair: fifteen of
// the sixteen ymm registers. A larger tile would spill sums to the stack.
struct PairsVnni {
    static constexpr const char target[] = "avx2,fma,f16c,avxvnni";
    // Without the products' register two more rows fit in the sixteen.
    static constexpr int scoreRows = 6, weighRows = 6;
    __attribute__((target("avx2,fma,f16c,avxvnni"), always_inline)) static void dot(__m256i& acc, __m256i a,
                                                                                    __m256i b) {
        // The {vex} prefix asks the assembler for the AVX-VNNI encoding; otherwise it may pick the
        // EVEX form, which needs AVX-512. This instruction wraps on overflow rather than
        // saturating, so the bound on the levels has to keep the sums in range.
        asm("%{vex%} vpdpwssd %[b], %[a], %[acc]" : [acc] "+x"(acc) : [a] "x"(a), [b] "x"(b));
    }
};

// The largest of the eight lanes.
__attribute__((target("avx2,fma"))) inline float largestLane(__m256 top) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(top), _mm256_extractf128_ps(top, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    return _mm_cvtss_f32(m);
}

// Whether no lane of x · 0 (collected by or) is NaN: no value was infinite or NaN.
__attribute__((target("avx2,fma"))) inline bool allFinite(__m256 zeroed) {
    return _mm256_movemask_ps(_mm256_cmp_ps(zeroed, zeroed, _CMP_UNORD_Q)) == 0;
}

// Works in whole vectors of eight, so n has to be a multiple of 8, or the row readable up to the
// next one; anything read there counts towards the maximum.
__attribute__((target("avx2,fma"))) float largestMagnitude(const float* x, size_t n, bool* finite) {
    const __m256 sign = _mm256_set1_ps(-0.0f), zero = _mm256_setzero_ps();
    __m256 top = zero, zeroed = zero;
    for (size_t i = 0; i < n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        // max_ps returns its second operand when either is NaN, so a NaN in top is replaced by the
        // next vector. That is why finiteness is collected separately in zeroed.
        top = _mm256_max_ps(top, _mm256_andnot_ps(sign, v));
        // A finite value times 0 is a zero, while an infinity or a NaN gives NaN. Or-ing keeps the
        // exponent bits and a mantissa bit set, so one bad value stays visible as NaN until the
        // end.
        zeroed = _mm256_or_ps(zeroed, _mm256_mul_ps(v, zero));
    }
    *finite = allFinite(zeroed);
    return largestLane(top);
}

// One run of probabilities times their value scales, held in registers from the largest to the levels.
__attribute__((target("avx2,fma"))) float probabilityRunAvx2(const float* e, const float* valueScale,
                                                             int16_t* p) {
    // The weighted sum of P · V equals the sum of (P · value scale) · level, so multiplying the
    // value scales in here leaves one factor for the whole run. A NaN value scale makes the
    // product NaN, hence the run's scale, hence the output.
    constexpr size_t vectors = probabilityRun / 8;
    const __m256 zero = _mm256_setzero_ps();
    __m256 x[vectors];
    __m256 top = zero, zeroed = zero;
#pragma GCC unroll 8
    for (size_t i = 0; i < vectors; ++i) {
        x[i] = _mm256_mul_ps(_mm256_loadu_ps(e + 8 * i), _mm256_loadu_ps(valueScale + 8 * i));
        // No sign is cleared here, unlike in largestMagnitude: the products must not be negative,
        // which holds for probabilities times scales from rowScale.
        top = _mm256_max_ps(top, x[i]);
        zeroed = _mm256_or_ps(zeroed, _mm256_mul_ps(x[i], zero));
    }
    float inverse;
    const float scale = rowScale(largestLane(top), allFinite(zeroed), valueLevels, &inverse);
    if (!(scale > 0)) {
        std::memset(p, 0, probabilityRun * sizeof(int16_t));
        return scale;
    }
    const __m256 f = _mm256_set1_ps(inverse);
#pragma GCC unroll 8
    for (size_t i = 0; i < vectors; i += 2) {
        // Two vectors at a time become sixteen levels. packs leaves the quarters as a0-3, b0-3,
        // a4-7, b4-7, and 0xd8 picks them in the order 0, 2, 1, 3.
        const __m256i a = _mm256_cvtps_epi32(_mm256_mul_ps(x[i], f));
        const __m256i b = _mm256_cvtps_epi32(_mm256_mul_ps(x[i + 1], f));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 8 * i),
                            _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xd8));
    }
    return scale;
}

__attribute__((target("avx2,fma"))) void levelsAvx2(const float* x, size_t n, float inverse, int16_t* q) {
    const __m256 f = _mm256_set1_ps(inverse);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i a = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + i), f));
        const __m256i b = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + i + 8), f));
        // packs works within 128-bit halves: the 64-bit quarters back in order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + i),
                            _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xd8));
    }
    // A remaining group of eight. Packing its two 128-bit halves directly gives the right order
    // without a permute. It writes eight levels even if fewer than eight values remain.
    for (; i < n; i += 8) {
        const __m256i a = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + i), f));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + i),
                         _mm_packs_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)));
    }
}

// Eight quantised rows of hd values (hd apart) as a panel: per step of two values the eight rows'
// pairs side by side, an 8 × 8 transpose of 32-bit pairs per eight steps.
__attribute__((target("avx2,fma"))) void panelAvx2(const int16_t* rows, size_t hd, int16_t* panel) {
    // Each load takes sixteen levels, so hd has to be a multiple of 16; packKeysWith checks this
    // before calling.
    for (size_t st = 0; st < hd / 2; st += 8) {
        __m256i r[8];
#pragma GCC unroll 8
        for (size_t i = 0; i < 8; ++i)
            r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + i * hd + 2 * st));
        const __m256i a0 = _mm256_unpacklo_epi32(r[0], r[1]), a1 = _mm256_unpackhi_epi32(r[0], r[1]);
        const __m256i a2 = _mm256_unpacklo_epi32(r[2], r[3]), a3 = _mm256_unpackhi_epi32(r[2], r[3]);
        const __m256i a4 = _mm256_unpacklo_epi32(r[4], r[5]), a5 = _mm256_unpackhi_epi32(r[4], r[5]);
        const __m256i a6 = _mm256_unpacklo_epi32(r[6], r[7]), a7 = _mm256_unpackhi_epi32(r[6], r[7]);
        // After this stage b0 holds rows 0 to 3 at step 0 in its low half and at step 4 in its
        // high half, and b4 the same for rows 4 to 7. So 0x20 joins the low halves into step 0 and
        // 0x31 the high halves into step 4; the other pairs give steps 1 to 3 and 5 to 7.
        const __m256i b0 = _mm256_unpacklo_epi64(a0, a2), b1 = _mm256_unpackhi_epi64(a0, a2);
        const __m256i b2 = _mm256_unpacklo_epi64(a1, a3), b3 = _mm256_unpackhi_epi64(a1, a3);
        const __m256i b4 = _mm256_unpacklo_epi64(a4, a6), b5 = _mm256_unpackhi_epi64(a4, a6);
        const __m256i b6 = _mm256_unpacklo_epi64(a5, a7), b7 = _mm256_unpackhi_epi64(a5, a7);
        const __m256i out[8] = {
            _mm256_permute2x128_si256(b0, b4, 0x20), _mm256_permute2x128_si256(b1, b5, 0x20),
            _mm256_permute2x128_si256(b2, b6, 0x20), _mm256_permute2x128_si256(b3, b7, 0x20),
            _mm256_permute2x128_si256(b0, b4, 0x31), _mm256_permute2x128_si256(b1, b5, 0x31),
            _mm256_permute2x128_si256(b2, b6, 0x31), _mm256_permute2x128_si256(b3, b7, 0x31)};
#pragma GCC unroll 8
        for (size_t i = 0; i < 8; ++i)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(panel + (st + i) * 2 * panelKeys), out[i]);
    }
}

// Two quantised rows of hd values interleaved: a₀ b₀ a₁ b₁ …
__attribute__((target("avx2,fma"))) void interleaveAvx2(const int16_t* a, const int16_t* b, size_t hd,
                                                        int16_t* out) {
    for (size_t d = 0; d < hd; d += 16) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + d));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + d));
        // unpack works within 128-bit halves: lo has dimensions 0-3 and 8-11, hi has 4-7 and
        // 12-15. Joining the low halves gives dimensions 0-7 in order, the high halves 8-15.
        const __m256i lo = _mm256_unpacklo_epi16(x, y), hi = _mm256_unpackhi_epi16(x, y);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * d), _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * d + 16),
                            _mm256_permute2x128_si256(lo, hi, 0x31));
    }
}

// R rows against W panels of eight keys: per step one load per panel for all rows, one broadcast
// pair per row.
template <typename D, int R, int W>
__attribute__((target(D::target))) void scorePanels(const int16_t* q, const float* qScale, size_t hd,
                                                    const int16_t* panels, const float* keyScale, float scale,
                                                    float* s, size_t lds) {
    __m256i acc[R][W];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
        for (int c = 0; c < W; ++c)
            acc[r][c] = _mm256_setzero_si256();
    // A step is one pair of dimensions, so hd has to be even. One panel takes hd · 8 levels, the
    // next starts right behind it.
    const size_t steps = hd / 2, panelStride = steps * 2 * panelKeys;
    for (size_t st = 0; st < steps; ++st) {
        __m256i keys[W];
#pragma GCC unroll 16
        for (int c = 0; c < W; ++c)
            keys[c] = _mm256_loadu_si256(
                reinterpret_cast<const __m256i*>(panels + size_t(c) * panelStride + st * 2 * panelKeys));
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            // Pair st of row r goes to all eight lanes while keys[c] holds the same pair of eight
            // different keys, so each lane gathers the dot product of one key.
            const __m256i pair = _mm256_set1_epi32(wordAt(q + size_t(r) * hd + 2 * st));
#pragma GCC unroll 16
            for (int c = 0; c < W; ++c)
                D::dot(acc[r][c], pair, keys[c]);
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        const __m256 f = _mm256_set1_ps(qScale[r] * scale);
#pragma GCC unroll 16
        for (int c = 0; c < W; ++c) {
            __m256 v = _mm256_mul_ps(_mm256_cvtepi32_ps(acc[r][c]), _mm256_loadu_ps(keyScale + c * 8));
            // The empty asm hides v from the compiler, so the key scale is applied first and the
            // row's factor second, in the order the plain loop in scoreTile uses.
            __asm__("" : "+v"(v));
            _mm256_storeu_ps(s + size_t(r) * lds + size_t(c) * 8, _mm256_mul_ps(v, f));
        }
    }
}

// Cuts the tile into blocks of up to scoreRows rows by two panels, with a single panel at the end
// of an odd count. R is a template constant, so each block size gets its own unrolled kernel.
template <typename D>
__attribute__((target(D::target))) void
scoreTileVector(const int16_t* q, const float* qScale, size_t rows, size_t hd, const int16_t* panels,
                const float* keyScale, size_t count, float scale, float* s, size_t lds) {
    const size_t panelStride = hd * panelKeys;
    // Two panels (4 KB at 128 dimensions) stay in the first-level cache while every row passes.
    for (size_t p = 0; p < count; p += 2)
        for (size_t r = 0; r < rows; r += D::scoreRows)
            withCount<D::scoreRows>(rows - r, [&]<int R>() {
                const int16_t* at = panels + p * panelStride;
                float* out = s + r * lds + p * panelKeys;
                if (count - p >= 2)
                    scorePanels<D, R, 2>(q + r * hd, qScale + r, hd, at, keyScale + p * panelKeys, scale, out,
                                         lds);
                else
                    scorePanels<D, R, 1>(q + r * hd, qScale + r, hd, at, keyScale + p * panelKeys, scale, out,
                                         lds);
            });
}

// R rows of probabilities against 16 dimensions of the values over one run of pairs [i0, i1): its
// int32 sums scaled into the float32 output (the first run sets it). A function of its own per run:
// inside the loop over the runs GCC 12 keeps the sums on the stack.
template <typename D, int R>
__attribute__((target(D::target), noinline)) void
weighRun(const int16_t* p, size_t ldp, const float* runScale, size_t ldr, const int16_t* values, size_t hd,
         size_t i0, size_t i1, bool first, float* out, size_t ldo) {
    __m256i acc[R][2];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
        acc[r][0] = acc[r][1] = _mm256_setzero_si256();
    for (size_t i = i0; i < i1; ++i) {
        // Pair i takes 2 · hd levels, two interleaved positions. The 32 levels loaded are sixteen
        // dimensions of both, starting at the dimension the caller has already added to values.
        const int16_t* v = values + i * 2 * hd;
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + 16));
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const __m256i pair = _mm256_set1_epi32(wordAt(p + size_t(r) * ldp + 2 * i));
            D::dot(acc[r][0], pair, v0);
            D::dot(acc[r][1], pair, v1);
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        const __m256 f = _mm256_set1_ps(runScale[size_t(r) * ldr]);
        float* o = out + size_t(r) * ldo;
        __m256 lo = _mm256_mul_ps(_mm256_cvtepi32_ps(acc[r][0]), f);
        __m256 hi = _mm256_mul_ps(_mm256_cvtepi32_ps(acc[r][1]), f);
        // Makes the products opaque, so that the compiler cannot fuse them with the additions
        // below into one FMA with a single rounding.
        __asm__("" : "+v"(lo), "+v"(hi));
        if (!first) {
            lo = _mm256_add_ps(_mm256_loadu_ps(o), lo);
            hi = _mm256_add_ps(_mm256_loadu_ps(o + 8), hi);
        }
        _mm256_storeu_ps(o, lo);
        _mm256_storeu_ps(o + 8, hi);
    }
}

// Each run has its own scale, so int32 sums cannot go on across runs and are turned to float at
// each boundary. Run 0 is the one that sets out, so pairs has to be at least 1.
template <typename D, int R>
__attribute__((target(D::target))) void weighColumns(const int16_t* p, size_t ldp, const float* runScale,
                                                     size_t ldr, const int16_t* values, size_t hd,
                                                     size_t pairs, float* out, size_t ldo) {
    constexpr size_t runPairs = probabilityRun / 2;
    for (size_t run = 0; run * runPairs < pairs; ++run)
        weighRun<D, R>(p, ldp, runScale + run, ldr, values, hd, run * runPairs,
                       std::min(pairs, (run + 1) * runPairs), run == 0, out, ldo);
}

// Goes down the rows in blocks and across in sixteen dimensions, hence values + 2 · d:
// interleaving puts dimension d of a pair at offset 2 · d. hd has to be a multiple of 16, which
// weighTile checks.
template <typename D>
__attribute__((target(D::target))) void weighTileVector(const int16_t* p, size_t ldp, const float* runScale,
                                                        size_t ldr, size_t rows, const int16_t* values,
                                                        size_t hd, size_t pairs, float* out, size_t ldo) {
    for (size_t r = 0; r < rows; r += D::weighRows)
        withCount<D::weighRows>(rows - r, [&]<int R>() {
            for (size_t d = 0; d < hd; d += 16)
                weighColumns<D, R>(p + r * ldp, ldp, runScale + r * ldr, ldr, values + 2 * d, hd, pairs,
                                   out + r * ldo + d, ldo);
        });
}
#endif

} // namespace

// Takes the widest kernel the processor offers. Code behind both vector kernels is also compiled
// for FMA and F16C, so the two flags have to stand for those as well.
Kernel activeKernel() {
    const ProcessorFeatures& f = processor();
    return f.avxVnni ? Kernel::Vnni : f.avx2 ? Kernel::Avx2 : Kernel::Plain;
}

// The most levels for which a dot product of hd terms still fits int32: hd · levels² must not pass
// 2147483647. For 128 dimensions this is 4095, as 128 · 4095² = 2146435200 while 4096 would reach
// 2³¹. Small hd is held at 32767, the int16 limit, and hd = 0 counts as 1.
int scoreLevels(size_t hd) {
    const double most = std::floor(std::sqrt(2147483647.0 / double(std::max<size_t>(hd, 1))));
    return int(std::min(most, 32767.0));
}

// With a vector kernel the row is read and written in groups of eight, so n should be a multiple
// of 8 or both buffers have room up to the next one. A result of 0 or NaN comes with all levels
// zero.
float quantise(const float* x, size_t n, int levels, int16_t* q, Kernel kernel) {
#if defined(__x86_64__)
    if (kernel != Kernel::Plain) {
        bool finite;
        const float top = largestMagnitude(x, n, &finite);
        float inverse;
        const float scale = rowScale(top, finite, levels, &inverse);
        if (!(scale > 0)) {
            std::fill(q, q + n, int16_t(0));
            return scale;
        }
        levelsAvx2(x, n, inverse, q);
        return scale;
    }
#endif
    (void)kernel;
    return quantisePlain(x, n, levels, q);
}

// scratch receives the n widened floats and must not overlap the input; its contents are of no use
// afterwards.
float quantiseHalves(const uint16_t* x, size_t n, int levels, int16_t* q, float* scratch, Kernel kernel) {
    widen(x, scratch, n, kernel == Kernel::Plain ? HalfKernelPath::Plain : HalfKernelPath::Avx2);
    return quantise(scratch, n, levels, q, kernel);
}

namespace {

// The packers over rows of halves or of floats: quantiseRow(i, levels, out) quantises position i.
template <typename QuantiseRow>
void packKeysWith(QuantiseRow quantiseRow, size_t n, size_t hd, int levels, int16_t* panels, float* keyScale,
                  Scratch& scratch, Kernel kernel) {
    // Holds the eight quantised rows of one panel before they are transposed, and is reused for
    // each panel.
    scratch.rows.resize(panelKeys * hd);
    for (size_t p0 = 0; p0 < n; p0 += panelKeys) {
        int16_t* rows = scratch.rows.data();
        for (size_t i = 0; i < panelKeys; ++i) {
            if (p0 + i < n) {
                // Scales are written for whole panels, so keyScale needs n rounded up to a
                // multiple of 8 entries, and panels that many times hd levels. For n = 10 there
                // are two panels and the last six scales are 0.
                keyScale[p0 + i] = quantiseRow(p0 + i, levels, rows + i * hd);
            } else { // past the last position: scored as zero, never visible
                keyScale[p0 + i] = 0;
                std::fill(rows + i * hd, rows + (i + 1) * hd, int16_t(0));
            }
        }
        int16_t* panel = panels + p0 * hd;
#if defined(__x86_64__)
        if (kernel != Kernel::Plain && hd % 16 == 0) {
            panelAvx2(rows, hd, panel);
            continue;
        }
#endif
        for (size_t i = 0; i < panelKeys; ++i)
            for (size_t st = 0; st < hd / 2; ++st) {
                // The same layout as panelAvx2 gives, so either branch's panels fit either kernel.
                // Row 5 at step 3 goes to (3 · 8 + 5) · 2 = 58 and 59.
                panel[(st * panelKeys + i) * 2] = rows[i * hd + 2 * st];
                panel[(st * panelKeys + i) * 2 + 1] = rows[i * hd + 2 * st + 1];
            }
    }
}

// Quantises two positions at a time and interleaves them. valueScale and pairs need room for n
// rounded up to even: for n = 5 a sixth scale of 0 and a row of zeros are written.
template <typename QuantiseRow>
void packValuesWith(QuantiseRow quantiseRow, size_t n, size_t hd, int16_t* pairs, float* valueScale,
                    Scratch& scratch, Kernel kernel) {
    scratch.rows.resize(2 * hd);
    int16_t* a = scratch.rows.data();
    int16_t* b = a + hd;
    for (size_t i = 0; i < n; i += 2) {
        valueScale[i] = quantiseRow(i, valueLevels, a);
        if (i + 1 < n) {
            valueScale[i + 1] = quantiseRow(i + 1, valueLevels, b);
        } else { // the second of an odd count
            valueScale[i + 1] = 0;
            std::fill(b, b + hd, int16_t(0));
        }
        int16_t* out = pairs + i * hd;
#if defined(__x86_64__)
        if (kernel != Kernel::Plain && hd % 16 == 0) {
            interleaveAvx2(a, b, hd, out);
            continue;
        }
#endif
        for (size_t d = 0; d < hd; ++d) {
            out[2 * d] = a[d];
            out[2 * d + 1] = b[d];
        }
    }
}

} // namespace

void packKeys(const uint16_t* keys, size_t n, size_t hd, int levels, int16_t* panels, float* keyScale,
              Scratch& scratch, Kernel kernel) {
    // The widened floats go to scratch.row and the levels to scratch.rows, two separate buffers,
    // so the resize in packKeysWith leaves this one valid.
    scratch.row.resize(hd);
    const auto halves = [&](size_t i, int rowLevels, int16_t* out) {
        return quantiseHalves(keys + i * hd, hd, rowLevels, out, scratch.row.data(), kernel);
    };
    packKeysWith(halves, n, hd, levels, panels, keyScale, scratch, kernel);
}

// ld is the distance between rows in floats and may exceed hd; the overload for halves expects
// rows packed hd apart. No float scratch is needed here.
void packKeys(const float* keys, size_t ld, size_t n, size_t hd, int levels, int16_t* panels, float* keyScale,
              Scratch& scratch, Kernel kernel) {
    const auto floats = [&](size_t i, int rowLevels, int16_t* out) {
        return quantise(keys + i * ld, hd, rowLevels, out, kernel);
    };
    packKeysWith(floats, n, hd, levels, panels, keyScale, scratch, kernel);
}

void packValues(const uint16_t* values, size_t n, size_t hd, int16_t* pairs, float* valueScale,
                Scratch& scratch, Kernel kernel) {
    scratch.row.resize(hd);
    const auto halves = [&](size_t i, int levels, int16_t* out) {
        return quantiseHalves(values + i * hd, hd, levels, out, scratch.row.data(), kernel);
    };
    packValuesWith(halves, n, hd, pairs, valueScale, scratch, kernel);
}

void packValues(const float* values, size_t ld, size_t n, size_t hd, int16_t* pairs, float* valueScale,
                Scratch& scratch, Kernel kernel) {
    const auto floats = [&](size_t i, int levels, int16_t* out) {
        return quantise(values + i * ld, hd, levels, out, kernel);
    };
    packValuesWith(floats, n, hd, pairs, valueScale, scratch, kernel);
}

// Works on whole runs: e, valueScale and p must reach to the end of the last one. With count =
// probabilityRun + 1 there are two runs, the second holding one entry and then zeros.
void quantiseProbabilities(float* e, size_t count, const float* valueScale, int16_t* p, float* runScale,
                           Kernel kernel) {
    const size_t runs = (count + probabilityRun - 1) / probabilityRun, end = runs * probabilityRun;
    std::fill(e + count, e + end, 0.0f);
    for (size_t run = 0; run < runs; ++run) {
        float* x = e + run * probabilityRun;
        const float* scale = valueScale + run * probabilityRun;
#if defined(__x86_64__)
        if (kernel != Kernel::Plain) {
            runScale[run] = probabilityRunAvx2(x, scale, p + run * probabilityRun);
            continue;
        }
#endif
        // This branch multiplies in place, the vector one leaves e as it was, so callers cannot
        // rely on the contents of e afterwards.
        for (size_t j = 0; j < probabilityRun; ++j)
            x[j] *= scale[j];
        runScale[run] = quantisePlain(x, probabilityRun, valueLevels, p + run * probabilityRun);
    }
}

// Writes count · 8 scores per row, including the padding keys, whose zero scale makes their scores
// zero for finite rows. Query and key levels together must keep the int32 sum in range, as
// scoreLevels(hd) for both does.
void scoreTile(const int16_t* q, const float* qScale, size_t rows, size_t hd, const int16_t* panels,
               const float* keyScale, size_t count, float scale, float* s, size_t lds, Kernel kernel) {
#if defined(__x86_64__)
    if (kernel == Kernel::Vnni)
        return scoreTileVector<PairsVnni>(q, qScale, rows, hd, panels, keyScale, count, scale, s, lds);
    if (kernel == Kernel::Avx2)
        return scoreTileVector<PairsAvx2>(q, qScale, rows, hd, panels, keyScale, count, scale, s, lds);
#endif
    (void)kernel;
    const size_t steps = hd / 2;
    for (size_t r = 0; r < rows; ++r)
        for (size_t j = 0; j < count * panelKeys; ++j) {
            // Key j is lane j % 8 of panel j / 8. For j = 11 and hd = 128 that is 1 · 64 · 16 + 3
            // · 2 = 1030, and each further pair of the same key lies 16 levels on.
            const int16_t* k = panels + j / panelKeys * steps * 2 * panelKeys + j % panelKeys * 2;
            int32_t sum = 0;
            for (size_t st = 0; st < steps; ++st)
                sum += int32_t(q[r * hd + 2 * st]) * k[st * 2 * panelKeys] +
                       int32_t(q[r * hd + 2 * st + 1]) * k[st * 2 * panelKeys + 1];
            const float v = float(sum) * keyScale[j];
            s[r * lds + j] = v * (qScale[r] * scale);
        }
}

void weighTile(const int16_t* p, size_t ldp, const float* runScale, size_t ldr, size_t rows,
               const int16_t* values, size_t hd, size_t pairs, float* out, size_t ldo, Kernel kernel) {
#if defined(__x86_64__)
    // weighRun loads sixteen dimensions at once, so other widths take the plain loops. scoreTile
    // needs no such test, as a step of a panel fills a vector whatever hd is.
    if (hd % 16 == 0) {
        if (kernel == Kernel::Vnni)
            return weighTileVector<PairsVnni>(p, ldp, runScale, ldr, rows, values, hd, pairs, out, ldo);
        if (kernel == Kernel::Avx2)
            return weighTileVector<PairsAvx2>(p, ldp, runScale, ldr, rows, values, hd, pairs, out, ldo);
    }
#endif
    (void)kernel;
    constexpr size_t runPairs = probabilityRun / 2;
    for (size_t r = 0; r < rows; ++r)
        for (size_t d = 0; d < hd; ++d) {
            float total = 0;
            for (size_t run = 0; run * runPairs < pairs; ++run) {
                int32_t sum = 0;
                // The last run may be short, hence the min. A full run adds up to probabilityRun
                // products of at most valueLevels² each, so those two constants must be changed
                // together to keep the sum within int32.
                for (size_t i = run * runPairs; i < std::min(pairs, (run + 1) * runPairs); ++i)
                    sum += int32_t(p[r * ldp + 2 * i]) * values[i * 2 * hd + 2 * d] +
                           int32_t(p[r * ldp + 2 * i + 1]) * values[i * 2 * hd + 2 * d + 1];
                const float part = float(sum) * runScale[r * ldr + run];
                total = run == 0 ? part : total + part;
            }
            out[r * ldo + d] = total;
        }
}

} // namespace SesviraKit::Neural::CausalInt16
