// Cross-attention of decoder steps at the Whisper shapes (1500 cached keys, width 1280, 20 heads),
// over the caches of eight layers in turn so that they come from memory as in a real step: the
// dedicated kernel against the per-head products (scores, softmax, weighted sum as three calls per
// head) it replaced, and the kernel on caches of halves laid out head after head, as the Whisper
// decoder keeps them. SESVIRA_THREADS sets the thread count. About 250 MB.
// stepAttention: a decode step's attention over a language model's half cache at depth (the
// widest kernel here; SESVIRA_KERNELS=avx2 or avxvnni for a laptop's).
// promptAttention: a language model's causal attention over a prompt's block of 512 positions at
// depth (Qwen3 4B's 32/8 heads of 128, one layer), in float32, bfloat16 and int16 (the last two where
// the processor has their kernels; SESVIRA_KERNELS=avx2 or avxvnni for a laptop's).
#include "SesviraKit/inference/neural/Kernels.h"
#include "SesviraKit/inference/neural/ReducedProducts.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace Neural = SesviraKit::Neural;

namespace {

constexpr size_t kKeys = 1500, kWidth = 1280, kHeads = 20, kLayers = 8;

std::vector<float> normals(size_t count, float scale) {
    std::mt19937 rng{uint32_t(count)};
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> v(count);
    for (float& x : v)
        x = normal(rng);
    return v;
}

void perHeadProducts(const float* q, const float* k, const float* v, float* out) {
    const size_t d = kWidth / kHeads;
    Neural::parallelFor(kHeads, [&](size_t begin, size_t end) {
        std::vector<float> scores(kKeys);
        for (size_t h = begin; h < end; ++h) {
            Neural::matmulTransposed(q + h * d, k + h * d, scores.data(), 1, kKeys, d, nullptr, kWidth,
                                     kWidth, kKeys);
            Neural::softmaxRows(scores.data(), 1, kKeys, kKeys);
            Neural::matmul(scores.data(), v + h * d, out + h * d, 1, d, kKeys, kKeys, kWidth, kWidth);
        }
    });
}

// range(0) windows per step (each its own cache), range(1): 0 per-head products, 1 the kernel,
// 2 the kernel on halves.
void crossAttention(benchmark::State& state) {
    const size_t windows = size_t(state.range(0));
    const bool kernel = state.range(1) != 0, halves = state.range(1) == 2;
    const size_t caches = kLayers * windows;
    const std::vector<float> keys = normals(caches * kKeys * kWidth, 1.0f),
                             values = normals(caches * kKeys * kWidth, 1.0f),
                             q = normals(windows * kWidth, 0.125f);
    std::vector<uint16_t> keyHalves, valueHalves;
    if (halves) {
        keyHalves.resize(keys.size());
        valueHalves.resize(values.size());
        Neural::floatToHalf(keys.data(), keyHalves.data(), keys.size());
        Neural::floatToHalf(values.data(), valueHalves.data(), values.size());
    }
    std::vector<float> out(windows * kWidth);
    std::vector<Neural::CachedAttention> groups(windows);
    for (auto _ : state) {
        for (size_t l = 0; l < kLayers; ++l) {
            for (size_t w = 0; w < windows; ++w) {
                const size_t at = (l * windows + w) * kKeys * kWidth;
                if (halves)
                    groups[w] = {q.data() + w * kWidth,
                                 nullptr,
                                 nullptr,
                                 out.data() + w * kWidth,
                                 1,
                                 nullptr,
                                 0,
                                 true,
                                 keyHalves.data() + at,
                                 valueHalves.data() + at};
                else if (kernel)
                    groups[w] = {q.data() + w * kWidth, keys.data() + at, values.data() + at,
                                 out.data() + w * kWidth, 1};
                else
                    perHeadProducts(q.data() + w * kWidth, keys.data() + at, values.data() + at,
                                    out.data() + w * kWidth);
            }
            if (kernel)
                Neural::attendCached(groups.data(), windows, kKeys, kWidth, kHeads);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.counters["perLayer"] = benchmark::Counter(
        double(state.iterations() * kLayers), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["cacheGBps"] = benchmark::Counter(
        double(2 * kKeys * kWidth * (halves ? 2 : 4) * caches) * double(state.iterations()),
        benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
    state.SetLabel(halves   ? "cached-attention kernel, halves"
                   : kernel ? "cached-attention kernel"
                            : "per-head products");
}

// range(0) positions before the block, range(1) 0 float32, 1 bfloat16, 2 int16.
void promptAttention(benchmark::State& state) {
    constexpr size_t heads = 32, kvHeads = 8, hd = 128, block = 512;
    const size_t position = size_t(state.range(0)), capacity = position + block;
    const Neural::Precision precision = state.range(1) == 0   ? Neural::Precision::Float32
                                        : state.range(1) == 1 ? Neural::Precision::BFloat16
                                                              : Neural::Precision::Int16;
    if (!Neural::precisionAvailable(precision)) {
        state.SkipWithError("no kernel of this precision here");
        return;
    }
    const std::vector<float> q = normals(block * heads * hd, 2.0f),
                             k = normals(kvHeads * capacity * hd, 2.0f),
                             v = normals(kvHeads * capacity * hd, 1.0f);
    std::vector<uint16_t> keys(k.size()), values(v.size());
    Neural::floatToHalf(k.data(), keys.data(), k.size());
    Neural::floatToHalf(v.data(), values.data(), v.size());
    std::vector<float> out(q.size());
    for (auto _ : state) {
        Neural::attendCausalReduced(q.data(), out.data(), keys.data(), values.data(), capacity, position,
                                    block, heads, kvHeads, hd, 1.0f / std::sqrt(float(hd)), precision);
        benchmark::DoNotOptimize(out.data());
    }
    // Multiply-adds of the scores and the weighted values over the positions each row sees.
    const double seen = double(block) * (double(position) + double(block + 1) / 2);
    state.counters["GMACs"] = benchmark::Counter(2 * seen * heads * hd * double(state.iterations()),
                                                 benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
    state.SetLabel(Neural::precisionName(precision));
}

// A decode step's attention over the half cache of range(0) positions (Qwen3 4B's 32/8 heads of
// 128), over the caches of eight layers in turn so that they come from memory as in a real step.
void stepAttention(benchmark::State& state) {
    constexpr size_t heads = 32, kvHeads = 8, hd = 128, layers = 8;
    const size_t position = size_t(state.range(0)), capacity = position + 1;
    const size_t cache = kvHeads * capacity * hd;
    std::vector<uint16_t> keys(layers * cache), values(layers * cache);
    {
        const std::vector<float> k = normals(cache, 2.0f), v = normals(cache, 1.0f);
        for (size_t l = 0; l < layers; ++l) {
            Neural::floatToHalf(k.data(), keys.data() + l * cache, cache);
            Neural::floatToHalf(v.data(), values.data() + l * cache, cache);
        }
    }
    const std::vector<float> q = normals(heads * hd, 2.0f);
    std::vector<float> out(q.size());
    for (auto _ : state) {
        for (size_t l = 0; l < layers; ++l) {
            Neural::attendCausal(q.data(), out.data(), keys.data() + l * cache, values.data() + l * cache,
                                 capacity, position, 1, heads, kvHeads, hd, 1.0f / std::sqrt(float(hd)));
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.counters["perLayer"] = benchmark::Counter(
        double(state.iterations() * layers), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["cacheGBps"] =
        benchmark::Counter(double(2 * cache * sizeof(uint16_t) * layers) * double(state.iterations()),
                           benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

} // namespace

BENCHMARK(stepAttention)
    ->ArgName("depth")
    ->Arg(1024)
    ->Arg(8192)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

BENCHMARK(promptAttention)
    ->ArgNames({"depth", "precision"})
    ->ArgsProduct({{0, 4096, 8192}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

BENCHMARK(crossAttention)
    ->ArgNames({"windows", "kernel"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Args({4, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

BENCHMARK_MAIN();
