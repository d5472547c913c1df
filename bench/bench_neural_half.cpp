// Products on half weights against the same products on float32 weights, at the Whisper shapes:
// the encoder's 1500 frames against its attention and MLP matrices (turbo and large-v3 width),
// and decoder steps (one row, four rows) against the token embedding, the largest matrix a step
// reads. SESVIRA_THREADS sets the thread count. About 300 MB.
#include "SesviraKit/inference/neural/Kernels.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace Neural = SesviraKit::Neural;

namespace {

struct Weights {
    std::vector<uint16_t> half;
    std::vector<float> full;
};

// Random normal weights scaled like a trained layer's, as halves and widened.
Weights weights(size_t n, size_t k) {
    std::mt19937 rng(uint32_t(n * 31 + k));
    std::normal_distribution<float> normal(0.0f, 0.03f);
    Weights w;
    w.half.resize(n * k);
    for (uint16_t& h : w.half) {
        // Round through a half by keeping the float's top bits (the exact value does not matter).
        const float v = normal(rng);
        uint32_t bits;
        __builtin_memcpy(&bits, &v, 4);
        const uint32_t exponent = (bits >> 23) & 0xff;
        h = exponent < 113
                ? uint16_t((bits >> 16) & 0x8000)
                : uint16_t(((bits >> 16) & 0x8000) | ((exponent - 112) << 10) | ((bits >> 13) & 0x3ff));
    }
    w.full.resize(n * k);
    Neural::halfToFloat(w.half.data(), w.full.data(), w.full.size());
    return w;
}

std::vector<float> activations(size_t count) {
    std::mt19937 rng{uint32_t(count)};
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> a(count);
    for (float& v : a)
        v = normal(rng);
    return a;
}

// range(0) rows × range(1) outputs × range(2) inputs; range(3): 0 float32 weights, 1 half weights
// on the widest path the processor has, 2 half weights on AVX2 at most, 3 half weights packed once
// (as the encoders hold them).
void product(benchmark::State& state) {
    const size_t m = size_t(state.range(0)), n = size_t(state.range(1)), k = size_t(state.range(2));
    const bool half = state.range(3) != 0, packed = state.range(3) == 3;
    Neural::setHalfKernelPath(state.range(3) == 2 ? Neural::HalfKernelPath::Avx2
                                                  : Neural::HalfKernelPath::Avx512);
    const Weights w = weights(n, k);
    const Neural::PackedWeights panels =
        packed ? Neural::PackedWeights::fromHalves(w.half.data(), n, k) : Neural::PackedWeights();
    const std::vector<float> a = activations(m * k), bias = activations(n);
    std::vector<float> c(m * n);
    for (auto _ : state) {
        if (packed)
            Neural::matmulPacked(a.data(), panels, c.data(), m, bias.data());
        else if (half)
            Neural::matmulHalfTransposed(a.data(), w.half.data(), c.data(), m, n, k, bias.data());
        else
            Neural::matmulTransposed(a.data(), w.full.data(), c.data(), m, n, k, bias.data());
        benchmark::DoNotOptimize(c.data());
    }
    state.counters["GFlops"] = benchmark::Counter(2.0 * double(m * n * k) * double(state.iterations()),
                                                  benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
    state.counters["weightGBps"] =
        benchmark::Counter(double(n * k * (half ? 2 : 4)) * double(state.iterations()),
                           benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
    state.SetLabel(packed  ? "half weights packed at load"
                   : !half ? "float32 weights"
                   : Neural::activeHalfKernelPath() == Neural::HalfKernelPath::Avx512
                       ? "half weights, AVX-512"
                       : "half weights, AVX2");
    Neural::setHalfKernelPath(Neural::HalfKernelPath::Avx512);
}

} // namespace

// Encoder: attention projections and the MLP of turbo / large-v3 (width 1280).
BENCHMARK(product)
    ->ArgNames({"m", "n", "k", "half"})
    ->Args({1500, 1280, 1280, 0})
    ->Args({1500, 1280, 1280, 1})
    ->Args({1500, 1280, 1280, 3})
    ->Args({1500, 5120, 1280, 0})
    ->Args({1500, 5120, 1280, 1})
    ->Args({1500, 5120, 1280, 3})
    ->Args({1500, 1280, 5120, 0})
    ->Args({1500, 1280, 5120, 1})
    ->Args({1500, 1280, 5120, 3})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
// Decoder steps against the token embedding (51866 × 1280), far larger than any cache.
BENCHMARK(product)
    ->ArgNames({"m", "n", "k", "half"})
    ->Args({1, 51866, 1280, 0})
    ->Args({1, 51866, 1280, 1})
    ->Args({1, 51866, 1280, 2})
    ->Args({4, 51866, 1280, 0})
    ->Args({4, 51866, 1280, 1})
    ->Args({4, 51866, 1280, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

BENCHMARK_MAIN();
