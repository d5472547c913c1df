// Whisper runtime speed on a model of the real large-v3-turbo shapes with random weights:
// encoder seconds per 30 s window, decoder milliseconds per token, mel front end per window.
// The model file (about 1.6 GB, f16) is written once into the temporary folder.
#include "SesviraKit/inference/whisper/WhisperMel.h"
#include "SesviraKit/inference/whisper/WhisperModel.h"

#include "WhisperBenchModel.h"
#include "WhisperBenchRuns.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace SesviraKit;

namespace {

using namespace WhisperBench;

WhisperModel& turbo() {
    static std::unique_ptr<WhisperModel> model = [] {
        return std::make_unique<WhisperModel>(WhisperModel::load(
            writeShapedModel(QStringLiteral("sesvira-bench-ggml-large-v3-turbo-shapes.bin"), Shapes{})));
    }();
    return *model;
}

} // namespace

static void melWindow(benchmark::State& state) {
    const std::vector<float> samples = windowSamples();
    std::vector<float> filters(128 * 201, 0.01f);
    for (auto _ : state)
        benchmark::DoNotOptimize(WhisperMel::compute(samples.data(), samples.size(), filters, 128, 3000));
    state.SetLabel("one 30 s window, 128 bands");
}
BENCHMARK(melWindow)->Unit(benchmark::kMillisecond);

static void turboEncoderWindow(benchmark::State& state) {
    encoderWindow(state, turbo());
}
BENCHMARK(turboEncoderWindow)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

static void turboDecoderToken(benchmark::State& state) {
    decoderToken(state, turbo());
}
BENCHMARK(turboDecoderToken)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

static void turboDecoderTokenBatchOfFour(benchmark::State& state) {
    decoderTokenBatchOfFour(state, turbo());
}
BENCHMARK(turboDecoderTokenBatchOfFour)->Unit(benchmark::kMillisecond)->Iterations(100)->UseRealTime();

BENCHMARK_MAIN();
