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

// The 256-bit int8 tiles' end: c (+)= the sums of 16 columns per row, scaled, less the zero points'
// terms on the first pass over the depth.
template <size_t Rows>
__attribute__((target("avx2,fma"))) inline void
finishInt8Narrow(const __m256i (&acc)[Rows][2], float* c, size_t ldc, bool load, const Int8Terms& terms) {
    const __m256 scale0 = _mm256_loadu_ps(terms.columnScale), scale1 = _mm256_loadu_ps(terms.columnScale + 8);
    const __m256 sum0 = _mm256_loadu_ps(terms.columnSum), sum1 = _mm256_loadu_ps(terms.columnSum + 8);
#pragma GCC unroll 6
    for (size_t i = 0; i < Rows; ++i) {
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
    finishInt8Narrow(acc, c, ldc, load, terms);
}

// acc += per lane the four products of the bytes of m (unsigned) and x (signed), as pairs of 16-bit
// sums widened against ones. The sum in assembly, as dotBytes: else GCC 12 keeps some of the sums on
// the stack.
__attribute__((target("avx2"))) inline void addPairs(__m256i& acc, __m256i m, __m256i x, __m256i ones) {
    const __m256i sums = _mm256_madd_epi16(_mm256_maddubs_epi16(m, x), ones);
    asm("vpaddd %[sums], %[acc], %[acc]" : [acc] "+x"(acc) : [sums] "x"(sums));
}

// tileInt8Narrow on plain AVX2, pairsRows rows: vpmaddubsw of the weights' magnitudes with the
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
    finishInt8Narrow(acc, c, ldc, load, terms);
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
        return tileInt8(pa, pb, steps, c, ldc, load, *terms);
    case Kernel::int8Narrow:
        return tileInt8Narrow(pa, pb, steps, c, ldc, load, *terms);
    case Kernel::int8Pairs:
        return tileInt8Pairs(pa, pb, steps, c, ldc, load, *terms);
#endif
    default:
        return tilePlain(p, pa, panelRows, pb, panelColumns, steps, c, ldc, load, terms);
    }
}

} // namespace SesviraKit::Neural
