#pragma once

// What the processor offers the kernels, read once. SESVIRA_KERNELS=avx2 hides every AVX-512
// extension and AVX-VNNI, SESVIRA_KERNELS=avxvnni every AVX-512 extension: the kernels then take
// the paths of a laptop without AVX-512 (with or without AVX-VNNI), on any machine that has more.
namespace SesviraKit::Neural {

struct ProcessorFeatures {
    bool avx2 = false; // with FMA and F16C
    bool avx512f = false;
    bool avx512 = false;     // AVX-512 F, BW, DQ and VL
    bool avx512Vnni = false; // AVX-512 VNNI (with avx512)
    bool avx512Bf16 = false; // AVX-512 BF16 (with avx512)
    bool avxVnni = false;    // the 256-bit VEX form (with avx2)
};
const ProcessorFeatures& processor();

} // namespace SesviraKit::Neural
