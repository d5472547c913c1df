/*
 * Converts weights or activations between float32 and the 16-bit formats by rearranging bits. The
 * array decoders hand index ranges to parallelFor and apply the scalar decoder to each element,
 * while the array encoder is a plain call that picks a vector or scalar loop. Scalar and vector
 * encoders both round to nearest, ties to even, given the default rounding mode.
 */
#include "SesviraKit/inference/neural/Conversions.h"

#include "SesviraKit/inference/neural/HalfProducts.h"
#include "SesviraKit/inference/neural/Intrinsics.h"
#include "SesviraKit/inference/neural/ThreadPool.h"

#include <cmath>
#include <cstring>

namespace SesviraKit::Neural {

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
            // Each shift doubles the mantissa and lowers the exponent until the implicit bit
            // appears: mantissa 1 takes ten shifts, 113 falls to 103, giving 2⁻²⁴. Zero must be
            // handled earlier, or this would never end.
            while ((mantissa & 0x400) == 0) {
                mantissa <<= 1;
                --exponent;
            }
            mantissa &= 0x3ff;
            bits = sign | (exponent << 23) | (mantissa << 13);
        }
    } else if (exponent == 0x1f) {
        // A zero mantissa stays infinity; a NaN keeps its payload bits.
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
        // Rounding up to 1024 yields 0x400, which is already the smallest normal half.
        return uint16_t(sign | uint32_t(std::nearbyint(a * 16777216.0f)));
    }
    // Rebiases the exponent by 112 and drops 13 bits at once: 1.0f, 0x3f800000, becomes 0x3c00.
    uint32_t h = (magnitude - 0x38000000u) >> 13;
    const uint32_t rest = magnitude & 0x1fff;
    // Ties go to the even neighbour: 0x3f801000 stays 0x3c00, but 0x3f803000 rises from 0x3c01 to
    // 0x3c02.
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
    // The last count % 8 elements go one by one, so nothing past either array is touched.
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

} // namespace SesviraKit::Neural
