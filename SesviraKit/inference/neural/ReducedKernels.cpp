#include "SesviraKit/inference/neural/Conversions.h"
#include "SesviraKit/inference/neural/Intrinsics.h"
#include "SesviraKit/inference/neural/ReducedLayout.h"

#include <cstring>

// The reduced products' tile kernels: one pass over the depth of a tile of c, per instruction set
// and in plain C++ on the same layouts.
namespace SesviraKit::Neural {

using namespace Reduced;

namespace {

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

// The int8 tiles' end: c (+)= the sums of two vectors of columns per row, scaled, less the zero
// points' terms on the first pass over the depth.
template <typename L, size_t Rows>
__attribute__((target(L::target))) inline void finishInt8(const typename L::Ints (&acc)[Rows][2], float* c,
                                                          size_t ldc, bool load, const Int8Terms& terms) {
    using Floats = typename L::Floats;
    constexpr size_t n = L::count;
    const Floats scale0 = L::load(terms.columnScale), scale1 = L::load(terms.columnScale + n);
    const Floats sum0 = L::load(terms.columnSum), sum1 = L::load(terms.columnSum + n);
#pragma GCC unroll 12
    for (size_t i = 0; i < Rows; ++i) {
        const Floats row = L::set1(terms.rowScale[i]);
        Floats base0 = load ? L::load(c + i * ldc) : L::zero();
        Floats base1 = load ? L::load(c + i * ldc + n) : L::zero();
        if (terms.rowShift) {
            const Floats shift = L::set1(terms.rowShift[i]);
            base0 = L::fnmadd(shift, sum0, base0);
            base1 = L::fnmadd(shift, sum1, base1);
        }
        L::store(c + i * ldc, L::fmadd(L::toFloats(acc[i][0]), L::mul(row, scale0), base0));
        L::store(c + i * ldc + n, L::fmadd(L::toFloats(acc[i][1]), L::mul(row, scale1), base1));
    }
}

// The byte products' tiles, each with its instruction set and rows: 12 × 32 on AVX-512 VNNI, 6 × 16
// on AVX-VNNI (pa at the tile's first row of its panel, pb at its half of the panel).
struct Int8WideTile : Lanes16 {
    static constexpr const char target[] = "avx512f,avx512vnni";
    static constexpr size_t rows = panelRows;
};
struct Int8NarrowTile : Lanes8 {
    static constexpr const char target[] = "avx2,fma,avxvnni";
    static constexpr size_t rows = narrowRows;
};

template <typename L>
__attribute__((target(L::target))) void tileInt8(const uint8_t* pa, const uint8_t* pb, size_t steps, float* c,
                                                 size_t ldc, bool load, const Int8Terms& terms) {
    typename L::Ints acc[L::rows][2];
#pragma GCC unroll 12
    for (size_t i = 0; i < L::rows; ++i)
        acc[i][0] = acc[i][1] = L::zeroInts();
    for (size_t s = 0; s < steps; ++s) {
        const typename L::Ints b0 = L::loadInts(pb), b1 = L::loadInts(pb + 4 * L::count);
#pragma GCC unroll 12
        for (size_t i = 0; i < L::rows; ++i) {
            const typename L::Ints x = L::set1Ints(wordAt(pa + i * stepBytes));
            dotBytes(acc[i][0], x, b0);
            dotBytes(acc[i][1], x, b1);
        }
        pa += rowStep;
        pb += weightStep;
    }
    finishInt8<L>(acc, c, ldc, load, terms);
}

// acc += per lane the four products of the bytes of m (unsigned) and x (signed), as pairs of 16-bit
// sums widened against ones. The sum in assembly, as dotBytes: else GCC 12 keeps some of the sums on
// the stack.
__attribute__((target("avx2"))) inline void addPairs(__m256i& acc, __m256i m, __m256i x, __m256i ones) {
    const __m256i sums = _mm256_madd_epi16(_mm256_maddubs_epi16(m, x), ones);
    asm("vpaddd %[sums], %[acc], %[acc]" : [acc] "+x"(acc) : [sums] "x"(sums));
}

// The narrow int8 tile on plain AVX2, pairsRows rows: vpmaddubsw of the weights' magnitudes with the
// signed activations carrying the weights' signs gives pairs of sums that fit 16 bits, which
// vpmaddwd against ones widens to 32.
__attribute__((target("avx2,fma"))) void tileInt8Pairs(const uint8_t* pa, const uint8_t* pb, size_t steps,
                                                       float* c, size_t ldc, bool load,
                                                       const Int8Terms& terms) {
    __m256i acc[pairsRows][2];
#pragma GCC unroll 6
    for (size_t i = 0; i < pairsRows; ++i)
        acc[i][0] = acc[i][1] = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi16(1);
    for (size_t s = 0; s < steps; ++s) {
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pb));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pb + 32));
        const __m256i m0 = _mm256_abs_epi8(b0), m1 = _mm256_abs_epi8(b1);
#pragma GCC unroll 6
        for (size_t i = 0; i < pairsRows; ++i) {
            const __m256i x = _mm256_set1_epi32(wordAt(pa + i * stepBytes));
            addPairs(acc[i][0], m0, _mm256_sign_epi8(x, b0), ones);
            addPairs(acc[i][1], m1, _mm256_sign_epi8(x, b1), ones);
        }
        pa += rowStep;
        pb += weightStep;
    }
    finishInt8<Lanes8>(acc, c, ldc, load, terms);
}
#endif

} // namespace

// One tile of the kernel's full size: c (+)= a's tile rows · the panel's tile columns over one pass.
void Reduced::tile(Kernel kernel, Precision p, const uint8_t* pa, const uint8_t* pb, size_t steps, float* c,
                   size_t ldc, bool load, const Int8Terms* terms) {
    switch (kernel) {
#if defined(__x86_64__)
    case Kernel::bf16Wide:
        return tileBf16(pa, pb, steps, c, ldc, load);
    case Kernel::int8Wide:
        return tileInt8<Int8WideTile>(pa, pb, steps, c, ldc, load, *terms);
    case Kernel::int8Narrow:
        return tileInt8<Int8NarrowTile>(pa, pb, steps, c, ldc, load, *terms);
    case Kernel::int8Pairs:
        return tileInt8Pairs(pa, pb, steps, c, ldc, load, *terms);
#endif
    default:
        return tilePlain(p, pa, panelRows, pb, panelColumns, steps, c, ldc, load, terms);
    }
}

} // namespace SesviraKit::Neural
