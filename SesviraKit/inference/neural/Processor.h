#pragma once

#include <atomic>

// Which instructions the kernels run: the one place that asks the processor, read once. Every
// dispatch asks processor(). SESVIRA_KERNELS=avx2 hides every AVX-512 extension and AVX-VNNI,
// SESVIRA_KERNELS=avxvnni every AVX-512 extension: the kernels then take the paths of a laptop
// without AVX-512 (with or without AVX-VNNI), on any machine that has more. Tests narrow it further
// with setKernelLimit.
namespace SesviraKit::Neural {

struct ProcessorFeatures {
    bool avx2 = false; // with FMA and F16C
    bool avx512f = false;
    bool avx512 = false;     // AVX-512 F, BW, DQ and VL
    bool avx512Vnni = false; // AVX-512 VNNI (with avx512)
    bool avx512Bf16 = false; // AVX-512 BF16 (with avx512)
    bool avxVnni = false;    // the 256-bit VEX form (with avx2)
};

// The widest instructions the kernels may use: all the processor has, its AVX2 with AVX-VNNI, its
// AVX2 alone, or none (the plain C++ of every kernel).
enum class KernelLimit { None, AvxVnni, Avx2, Plain };
// Tests: the kernels from now on as under that limit and SESVIRA_KERNELS's, the narrower of the two
// (None: as SESVIRA_KERNELS says).
void setKernelLimit(KernelLimit limit);

namespace Detail {
extern std::atomic<const ProcessorFeatures*> activeFeatures;
const ProcessorFeatures& readFeatures();
} // namespace Detail

inline const ProcessorFeatures& processor() {
    if (const ProcessorFeatures* f = Detail::activeFeatures.load(std::memory_order_acquire))
        return *f;
    return Detail::readFeatures();
}

} // namespace SesviraKit::Neural
