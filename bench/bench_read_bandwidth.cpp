// Read bandwidth of the moment: the figure to give beside every speed measured on a shared
// machine. Sums 1 GiB of memory (larger than every cache) in 1 MiB pieces on the shared pool,
// five times, and prints the best and the median in GB/s. Then the float32 multiply-add peak of
// the same threads (register-only chains, no memory): on a shared host it falls well below the
// thread count times one core's rate, and compute-bound kernels are judged against it.
// SESVIRA_THREADS sets the thread count.
#include "SesviraKit/inference/neural/ThreadPool.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

#if defined(__x86_64__)
__attribute__((target("avx2"))) uint64_t sum(const uint64_t* p, size_t n) {
    __m256i a = _mm256_setzero_si256(), b = _mm256_setzero_si256();
    for (size_t i = 0; i + 8 <= n; i += 8) {
        a = _mm256_add_epi64(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
        b = _mm256_add_epi64(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 4)));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(a, b));
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}
// Twelve independent chains: enough to keep both multiply-add pipes busy through their latency.
#define SESVIRA_CHAINS(Vector, fma, broadcast, first)                                                        \
    Vector chain[12];                                                                                        \
    for (int i = 0; i < 12; ++i)                                                                             \
        chain[i] = broadcast(1.0f + float(i) * 1e-7f);                                                       \
    const Vector factor = broadcast(0.999999f), term = broadcast(1e-7f);                                     \
    for (long r = 0; r < rounds; ++r) {                                                                      \
        _Pragma("GCC unroll 12") for (Vector & c : chain) c = fma(c, factor, term);                          \
    }                                                                                                        \
    float total = 0;                                                                                         \
    for (const Vector& c : chain)                                                                            \
        total += first(c);                                                                                   \
    return total;

__attribute__((target("avx512f"))) float chains512(long rounds) {
    SESVIRA_CHAINS(__m512, _mm512_fmadd_ps, _mm512_set1_ps, _mm512_cvtss_f32)
}
__attribute__((target("avx2,fma"))) float chains256(long rounds) {
    SESVIRA_CHAINS(__m256, _mm256_fmadd_ps, _mm256_set1_ps, _mm256_cvtss_f32)
}
#undef SESVIRA_CHAINS

// Floating-point operations of one thread's chains (a multiply-add counts two).
double multiplyAddFlops(long rounds, float& sink) {
    if (__builtin_cpu_supports("avx512f")) {
        sink += chains512(rounds);
        return double(rounds) * 12 * 16 * 2;
    }
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        sink += chains256(rounds);
        return double(rounds) * 12 * 8 * 2;
    }
    return 0;
}
#else
uint64_t sum(const uint64_t* p, size_t n) {
    uint64_t total = 0;
    for (size_t i = 0; i < n; ++i)
        total += p[i];
    return total;
}
#endif

} // namespace

int main() {
    namespace N = SesviraKit::Neural;
    const size_t words = (size_t(1) << 30) / 8, piece = (size_t(1) << 20) / 8;
    std::vector<uint64_t> memory(words);
    for (size_t i = 0; i < words; ++i)
        memory[i] = i;
    std::vector<double> rates;
    std::atomic<uint64_t> total{0};
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        N::parallelFor(words / piece, [&](size_t begin, size_t end) {
            uint64_t s = 0;
            for (size_t i = begin; i < end; ++i)
                s += sum(memory.data() + i * piece, piece);
            total += s;
        });
        rates.push_back(double(words * 8) /
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                        1e9);
    }
    std::sort(rates.begin(), rates.end());
    std::printf("read bandwidth on %zu threads: best %.1f GB/s, median %.1f GB/s (checksum %llu)\n",
                N::workerCount(), rates.back(), rates[rates.size() / 2],
                static_cast<unsigned long long>(total.load() % 1000));
#if defined(__x86_64__)
    std::vector<double> peaks;
    float sink = 0;
    for (int round = 0; round < 5; ++round) {
        std::vector<double> flops(N::workerCount());
        std::vector<float> sinks(N::workerCount());
        const auto start = std::chrono::steady_clock::now();
        N::parallelFor(N::workerCount(), [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i)
                flops[i] = multiplyAddFlops(20'000'000, sinks[i]);
        });
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double all = 0;
        for (size_t i = 0; i < flops.size(); ++i) {
            all += flops[i];
            sink += sinks[i];
        }
        peaks.push_back(all / seconds / 1e9);
    }
    std::sort(peaks.begin(), peaks.end());
    if (peaks.back() > 0)
        std::printf("float32 multiply-add peak on %zu threads: best %.0f GFLOP/s, median %.0f GFLOP/s (%g)\n",
                    N::workerCount(), peaks.back(), peaks[peaks.size() / 2], double(sink > 0));
#endif
    return 0;
}
