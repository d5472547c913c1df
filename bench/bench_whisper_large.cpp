// The large-v3 shapes (random weights, about 3.1 GB as f16): first the resident memory of
// loading, one encoder window and decoding with one worker's caches (the process's peak size at
// that point), then decoder speed on one model kept loaded, single and four windows batched.
// The encoder is the turbo one (bench_whisper).
#include "SesviraKit/inference/whisper/WhisperMel.h"
#include "SesviraKit/inference/whisper/WhisperModel.h"

#include "WhisperBenchModel.h"
#include "WhisperBenchRuns.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace SesviraKit;
using namespace WhisperBench;

namespace {

QString largeV3Path() {
    Shapes shapes;
    shapes.textLayers = 32;
    return writeShapedModel(QStringLiteral("sesvira-bench-ggml-large-v3-shapes.bin"), shapes);
}

} // namespace

static void largeV3Memory(benchmark::State& state) {
    const QString path = largeV3Path();
    for (auto _ : state) {
        const WhisperModel model = WhisperModel::load(path);
        state.counters["afterLoadMB"] = double(residentKilobytes("VmRSS:")) / 1024.0;
        const std::vector<float> samples = windowSamples();
        const std::vector<float> mel =
            WhisperMel::compute(samples.data(), samples.size(), model.melFilters(), 128, 3000);
        const std::vector<float> encoded = model.encode(mel);
        WhisperModel::DecoderState decoder = model.startDecoding(encoded);
        model.decode(decoder, {50258, 50261, 50360, 50365});
        for (int i = 0; i < 20; ++i)
            model.decodeStep({&decoder}, {220});
        benchmark::DoNotOptimize(decoder.length);
    }
    state.counters["peakResidentMB"] = double(residentKilobytes("VmHWM:")) / 1024.0;
}
BENCHMARK(largeV3Memory)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

namespace {

WhisperModel& largeV3() {
    static std::unique_ptr<WhisperModel> model =
        std::make_unique<WhisperModel>(WhisperModel::load(largeV3Path()));
    return *model;
}

} // namespace

static void largeV3DecoderToken(benchmark::State& state) {
    decoderToken(state, largeV3());
}
BENCHMARK(largeV3DecoderToken)->Unit(benchmark::kMillisecond)->Iterations(60)->UseRealTime();

static void largeV3DecoderTokenBatchOfFour(benchmark::State& state) {
    decoderTokenBatchOfFour(state, largeV3());
}
BENCHMARK(largeV3DecoderTokenBatchOfFour)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

BENCHMARK_MAIN();
