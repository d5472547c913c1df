// Read bandwidth of the moment: the figure to give beside every speed measured on a shared
// machine. Sums 1 GiB of memory (larger than every cache) in 1 MiB pieces on the shared pool,
// five times, and prints the best and the median in GB/s. Then the float32 multiply-add peak of
// the same threads (register-only chains, no memory), and where the processor has them the bfloat16
// and int8 dot-product peaks the reduced products run on (as SESVIRA_KERNELS leaves them): on a shared host
// they fall well below the thread count times one core's rate, and compute-bound kernels are judged against
// them. SESVIRA_THREADS sets the thread count.
#include "SesviraKit/inference/neural/ThreadPool.h"

#if defined(__x86_64__)
#include "SesviraKit/inference/neural/Intrinsics.h"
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

// bfloat16 dot products into float32 sums (vdpbf16ps: 32 multiply-adds an instruction) and byte
// dot products into int32 sums (vpdpbusd: 64), twelve chains each, as the reduced products' kernels
// keep their sums.
__attribute__((target("avx512f,avx512bf16"))) float bf16Chains(long rounds) {
    __m512 chain[12];
    for (int i = 0; i < 12; ++i)
        chain[i] = _mm512_set1_ps(float(i));
    const __m512bh a = _mm512_cvtne2ps_pbh(_mm512_set1_ps(1e-3f), _mm512_set1_ps(1e-3f));
    const __m512bh b = _mm512_cvtne2ps_pbh(_mm512_set1_ps(2e-3f), _mm512_set1_ps(2e-3f));
    for (long r = 0; r < rounds; ++r) {
#pragma GCC unroll 12
        for (__m512& c : chain)
            c = _mm512_dpbf16_ps(c, a, b);
    }
    float total = 0;
    for (const __m512& c : chain)
        total += _mm512_cvtss_f32(c);
    return total;
}

__attribute__((target("avx512f,avx512vnni"))) float int8Chains(long rounds) {
    __m512i c0 = _mm512_set1_epi32(0), c1 = _mm512_set1_epi32(1), c2 = _mm512_set1_epi32(2),
            c3 = _mm512_set1_epi32(3), c4 = _mm512_set1_epi32(4), c5 = _mm512_set1_epi32(5),
            c6 = _mm512_set1_epi32(6), c7 = _mm512_set1_epi32(7), c8 = _mm512_set1_epi32(8),
            c9 = _mm512_set1_epi32(9), c10 = _mm512_set1_epi32(10), c11 = _mm512_set1_epi32(11);
    const __m512i a = _mm512_set1_epi8(3), b = _mm512_set1_epi8(-2);
    // One statement for all twelve: GCC 12 copies the sums around the intrinsic of this
    // instruction, and around an array's elements in statements of their own.
    for (long r = 0; r < rounds; ++r)
        asm("vpdpbusd %[b], %[a], %[c0]\n\tvpdpbusd %[b], %[a], %[c1]\n\tvpdpbusd %[b], %[a], %[c2]\n\t"
            "vpdpbusd %[b], %[a], %[c3]\n\tvpdpbusd %[b], %[a], %[c4]\n\tvpdpbusd %[b], %[a], %[c5]\n\t"
            "vpdpbusd %[b], %[a], %[c6]\n\tvpdpbusd %[b], %[a], %[c7]\n\tvpdpbusd %[b], %[a], %[c8]\n\t"
            "vpdpbusd %[b], %[a], %[c9]\n\tvpdpbusd %[b], %[a], %[c10]\n\tvpdpbusd %[b], %[a], %[c11]"
            : [c0] "+v"(c0), [c1] "+v"(c1), [c2] "+v"(c2), [c3] "+v"(c3), [c4] "+v"(c4), [c5] "+v"(c5),
              [c6] "+v"(c6), [c7] "+v"(c7), [c8] "+v"(c8), [c9] "+v"(c9), [c10] "+v"(c10), [c11] "+v"(c11)
            : [a] "v"(a), [b] "v"(b));
    for (const __m512i c : {c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11})
        c0 = _mm512_add_epi32(c0, c);
    return float(_mm512_reduce_add_epi32(c0) & 1) + 1.0f;
}

enum class Kind { float32, bfloat16, int8 };

// Operations of one piece's chains (a multiply-add counts two), 0 where the processor lacks them.
double chainOperations(Kind kind, long rounds, float& sink) {
    if (kind == Kind::bfloat16) {
        if (!SesviraKit::Neural::processor().avx512Bf16)
            return 0;
        sink += bf16Chains(rounds);
        return double(rounds) * 12 * 32 * 2;
    }
    if (kind == Kind::int8) {
        if (!SesviraKit::Neural::processor().avx512Vnni)
            return 0;
        sink += int8Chains(rounds);
        return double(rounds) * 12 * 64 * 2;
    }
    if (SesviraKit::Neural::processor().avx512f) {
        sink += chains512(rounds);
        return double(rounds) * 12 * 16 * 2;
    }
    if (SesviraKit::Neural::processor().avx2) {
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
    // Many short pieces per thread (a few ms each): a worker the system runs late leaves its pieces
    // to the others, so the figure is what the threads deliver together, not the slowest one's share
    // (one piece per thread halved it whenever one worker started late).
    float sink = 0;
    const size_t pieces = 32 * N::workerCount();
    const struct {
        Kind kind;
        const char* name;
        const char* unit;
    } kinds[] = {{Kind::float32, "float32 multiply-add", "GFLOP/s"},
                 {Kind::bfloat16, "bfloat16 dot-product", "GFLOP/s"},
                 {Kind::int8, "int8 dot-product", "GOP/s"}};
    for (const auto& k : kinds) {
        std::vector<double> peaks;
        for (int round = 0; round < 5; ++round) {
            std::vector<double> operations(pieces);
            std::vector<float> sinks(pieces);
            const auto start = std::chrono::steady_clock::now();
            N::parallelFor(pieces, [&](size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i)
                    operations[i] = chainOperations(k.kind, 600'000, sinks[i]);
            });
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            double all = 0;
            for (size_t i = 0; i < pieces; ++i) {
                all += operations[i];
                sink += sinks[i];
            }
            peaks.push_back(all / seconds / 1e9);
        }
        std::sort(peaks.begin(), peaks.end());
        if (peaks.back() > 0)
            std::printf("%s peak on %zu threads: best %.0f %s, median %.0f %s (%g)\n", k.name,
                        N::workerCount(), peaks.back(), k.unit, peaks[peaks.size() / 2], k.unit,
                        double(sink > 0));
    }
#endif
    return 0;
}
