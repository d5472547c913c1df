// Cross-attention of decoder steps at the Whisper shapes (1500 cached keys, width 1280, 20 heads),
// over the caches of eight layers in turn so that they come from memory as in a real step: the
// dedicated kernel against the per-head products (scores, softmax, weighted sum as three calls per
// head) it replaced, and the kernel on caches of halves laid out head after head, as the Whisper
// decoder keeps them. SESVIRA_THREADS sets the thread count. About 250 MB.
#include "SesviraKit/inference/neural/Kernels.h"

#include <benchmark/benchmark.h>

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

} // namespace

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
