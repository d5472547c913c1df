#include "SesviraKit/inference/neural/Processor.h"

#include <cstdlib>
#include <cstring>

namespace SesviraKit::Neural {

namespace {

ProcessorFeatures detect() {
    ProcessorFeatures f;
#if defined(__x86_64__)
    __builtin_cpu_init();
    f.avx2 =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    f.avx512f = __builtin_cpu_supports("avx512f");
    f.avx512 = f.avx2 && f.avx512f && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    f.avx512Vnni = f.avx512 && __builtin_cpu_supports("avx512vnni");
    f.avx512Bf16 = f.avx512 && __builtin_cpu_supports("avx512bf16");
    f.avxVnni = f.avx2 && __builtin_cpu_supports("avxvnni");
#endif
    if (const char* limit = std::getenv("SESVIRA_KERNELS")) {
        if (std::strcmp(limit, "avx2") == 0 || std::strcmp(limit, "avxvnni") == 0)
            f.avx512f = f.avx512 = f.avx512Vnni = f.avx512Bf16 = false;
        if (std::strcmp(limit, "avx2") == 0)
            f.avxVnni = false;
    }
    return f;
}

} // namespace

const ProcessorFeatures& processor() {
    static const ProcessorFeatures features = detect();
    return features;
}

} // namespace SesviraKit::Neural
