#pragma once

#include <cstddef>
#include <cstdint>

// The number formats of model files (IEEE half, bfloat16) to float32 and back.
namespace SesviraKit::Neural {

// IEEE half to float.
float halfToFloat(uint16_t h);
void halfToFloat(const uint16_t* in, float* out, size_t count);
// Float to the nearest IEEE half (ties to even; beyond the largest half, infinity).
uint16_t floatToHalf(float f);
void floatToHalf(const float* in, uint16_t* out, size_t count);
// bfloat16 (the upper half of a float32) to float.
inline float bfloat16ToFloat(uint16_t b) {
    const uint32_t bits = uint32_t(b) << 16;
    float f;
    __builtin_memcpy(&f, &bits, sizeof f);
    return f;
}
void bfloat16ToFloat(const uint16_t* in, float* out, size_t count);

} // namespace SesviraKit::Neural
