// The stages of one encoder layer at the large-v3-turbo shapes (1500 frames, width 1280, 20 heads)
// on random weights, each timed alone: the query/key/value products, the output projection, the
// MLP's two products, the attention and the layer norm. The products run on the file's halves
// (float32 sums) and, where the processor has the instructions, in bfloat16 and int8 (the last
// argument: 0, 1, 2), the attention's two products too, and in int16 (3). Counters give GFLOP/s.
// SESVIRA_THREADS sets the thread count. About 60 MB.
#include "SesviraKit/inference/neural/Kernels.h"
#include "SesviraKit/inference/neural/ReducedProducts.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace Neural = SesviraKit::Neural;

namespace {

constexpr size_t frames = 1500, width = 1280, heads = 20;

std::vector<float> normals(size_t count, float sigma, uint32_t seed) {
    std::mt19937 rng{seed};
    std::normal_distribution<float> normal(0.0f, sigma);
    std::vector<float> a(count);
    for (float& v : a)
        v = normal(rng);
    return a;
}

const Neural::Precision precisions[] = {Neural::Precision::Float32, Neural::Precision::BFloat16,
                                        Neural::Precision::Int8, Neural::Precision::Int16};

Neural::EncoderWeights halfWeights(size_t n, size_t k, uint32_t seed, Neural::Precision precision) {
    const std::vector<float> w = normals(n * k, 0.03f, seed);
    std::vector<uint16_t> h(n * k);
    Neural::floatToHalf(w.data(), h.data(), h.size());
    return Neural::EncoderWeights::fromHalves(h.data(), n, k, precision);
}

void flops(benchmark::State& state, double perIteration) {
    state.counters["GFLOP/s"] =
        benchmark::Counter(perIteration * 1e-9 * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The precision of the last argument, or false (and the run skipped) where it cannot run.
bool precisionOf(benchmark::State& state, int argument, Neural::Precision& precision) {
    precision = precisions[state.range(argument)];
    state.SetLabel(Neural::precisionName(precision));
    if (Neural::precisionAvailable(precision))
        return true;
    state.SkipWithError("the processor lacks the instructions");
    return false;
}

void queryKeyValue(benchmark::State& state) {
    Neural::Precision precision;
    if (!precisionOf(state, 0, precision))
        return;
    const Neural::EncoderWeights q = halfWeights(width, width, 1, precision),
                                 k = halfWeights(width, width, 2, precision),
                                 v = halfWeights(width, width, 3, precision);
    const std::vector<float> a = normals(frames * width, 1.0f, 4), bias = normals(width, 0.1f, 5);
    std::vector<float> cq(frames * width), ck(frames * width), cv(frames * width);
    const Neural::EncoderProduct products[] = {
        {&q, cq.data(), bias.data()}, {&k, ck.data(), nullptr}, {&v, cv.data(), bias.data()}};
    for (auto _ : state)
        Neural::matmulEncoderTogether(a.data(), frames, products, 3);
    flops(state, 3.0 * 2 * frames * width * width);
}
BENCHMARK(queryKeyValue)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// range(0): the output's width (1280 the attention's output, 5120 the MLP's first product),
// range(1): the depth; the first MLP product with its GELU.
void product(benchmark::State& state) {
    Neural::Precision precision;
    if (!precisionOf(state, 2, precision))
        return;
    const size_t n = size_t(state.range(0)), k = size_t(state.range(1));
    const Neural::EncoderWeights w = halfWeights(n, k, 6, precision);
    const std::vector<float> a = normals(frames * k, 1.0f, 7), bias = normals(n, 0.1f, 8);
    std::vector<float> c(frames * n);
    for (auto _ : state) {
        if (n > k)
            Neural::matmulEncoderGelu(a.data(), w, c.data(), frames, bias.data());
        else
            Neural::matmulEncoder(a.data(), w, c.data(), frames, bias.data(), 0, 0, true);
    }
    flops(state, 2.0 * frames * n * k);
}
BENCHMARK(product)
    ->ArgsProduct({{1280}, {1280}, {0, 1, 2}})
    ->ArgsProduct({{5120}, {1280}, {0, 1, 2}})
    ->ArgsProduct({{1280}, {5120}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The fixed cost of a reduced product: 1500 rows of width 1280 converted (int8: quantised) against
// a single panel of 32 weight rows, whose own products are a fortieth of a 1280-wide product's.
void rowsConversion(benchmark::State& state) {
    Neural::Precision precision;
    if (!precisionOf(state, 0, precision) || precision == Neural::Precision::Float32)
        return;
    const Neural::EncoderWeights w = halfWeights(32, width, 15, precision);
    const std::vector<float> a = normals(frames * width, 1.0f, 16);
    std::vector<float> c(frames * 32);
    for (auto _ : state)
        Neural::matmulEncoder(a.data(), w, c.data(), frames);
}
BENCHMARK(rowsConversion)->DenseRange(1, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void attention(benchmark::State& state) {
    Neural::Precision precision;
    if (!precisionOf(state, 0, precision))
        return;
    const std::vector<float> q = normals(frames * width, 0.125f, 9), k = normals(frames * width, 1.0f, 10),
                             v = normals(frames * width, 1.0f, 11);
    std::vector<float> out(frames * width);
    for (auto _ : state)
        Neural::attendAllReduced(q.data(), k.data(), v.data(), frames, frames, width, heads, out.data(),
                                 precision);
    flops(state, 2.0 * 2 * frames * frames * width);
}
BENCHMARK(attention)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

void layerNorm(benchmark::State& state) {
    const std::vector<float> x = normals(frames * width, 1.0f, 12), gain = normals(width, 1.0f, 13),
                             shift = normals(width, 0.1f, 14);
    std::vector<float> out(frames * width);
    for (auto _ : state)
        Neural::layerNorm(x.data(), out.data(), frames, width, gain.data(), shift.data());
}
BENCHMARK(layerNorm)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
