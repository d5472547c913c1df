/*
 * Reads the processor's instruction sets once and keeps, for each kernel limit, the features it
 * leaves in a static table. An atomic pointer selects the active entry; it starts null and is
 * filled on first use or by setKernelLimit. Switching only moves the pointer, so references handed
 * out earlier stay valid and unchanged.
 */
#include "SesviraKit/inference/neural/Processor.h"

#include <algorithm>
#include <array>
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
    // Stricter than avx512f, which may be true while this and both AVX-512 extensions below stay
    // false.
    f.avx512 = f.avx2 && f.avx512f && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    f.avx512Vnni = f.avx512 && __builtin_cpu_supports("avx512vnni");
    f.avx512Bf16 = f.avx512 && __builtin_cpu_supports("avx512bf16");
    f.avxVnni = f.avx2 && __builtin_cpu_supports("avxvnni");
#endif
    return f;
}

ProcessorFeatures limited(ProcessorFeatures f, KernelLimit limit) {
    if (limit != KernelLimit::None)
        f.avx512f = f.avx512 = f.avx512Vnni = f.avx512Bf16 = false;
    if (limit == KernelLimit::Avx2 || limit == KernelLimit::Plain)
        f.avxVnni = false;
    if (limit == KernelLimit::Plain)
        f.avx2 = false;
    return f;
}

KernelLimit environmentLimit() {
    const char* limit = std::getenv("SESVIRA_KERNELS");
    if (limit && std::strcmp(limit, "avx2") == 0)
        return KernelLimit::Avx2;
    if (limit && std::strcmp(limit, "avxvnni") == 0)
        return KernelLimit::AvxVnni;
    // Unset or any other value, "plain" included, limits nothing.
    return KernelLimit::None;
}

// Per limit the features it leaves.
const std::array<ProcessorFeatures, 4>& variants() {
    static const std::array<ProcessorFeatures, 4> all = [] {
        const ProcessorFeatures offered = detect();
        // Ordered as KernelLimit's enumerators, because under() indexes by their value.
        return std::array<ProcessorFeatures, 4>{
            limited(offered, KernelLimit::None), limited(offered, KernelLimit::AvxVnni),
            limited(offered, KernelLimit::Avx2), limited(offered, KernelLimit::Plain)};
    }();
    return all;
}

// The narrower of the environment's limit and a test's.
const ProcessorFeatures* under(KernelLimit limit) {
    static const KernelLimit environment = environmentLimit();
    // Enumerators run from widest to narrowest, so the larger is the stricter: Avx2 (2) with
    // AvxVnni (1) gives entry 2.
    return &variants()[size_t(std::max(environment, limit))];
}

} // namespace

namespace Detail {

std::atomic<const ProcessorFeatures*> activeFeatures{nullptr};

const ProcessorFeatures& readFeatures() {
    const ProcessorFeatures* expected = nullptr;
    // Exchanges only a null pointer, so a limit stored since the caller's null load is kept; the
    // load below returns whichever won.
    activeFeatures.compare_exchange_strong(expected, under(KernelLimit::None), std::memory_order_acq_rel);
    return *activeFeatures.load(std::memory_order_acquire);
}

} // namespace Detail

void setKernelLimit(KernelLimit limit) {
    Detail::activeFeatures.store(under(limit), std::memory_order_release);
}

} // namespace SesviraKit::Neural
