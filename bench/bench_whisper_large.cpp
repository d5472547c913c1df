// Resident memory of the large-v3 shapes (random weights, about 3.1 GB as f16, 6.2 GB widened):
// loading, one encoder window and decoding with one worker's caches. Runs once; the figure is
// the process's peak resident size.
#include "SesviraKit/platform/whisper/WhisperMel.h"
#include "SesviraKit/platform/whisper/WhisperModel.h"
#include "WhisperBenchModel.h"

#include <benchmark/benchmark.h>

using namespace SesviraKit;
using namespace WhisperBench;

static void largeV3Memory(benchmark::State& state) {
    Shapes shapes;
    shapes.textLayers = 32;
    const QString path = writeShapedModel(QStringLiteral("sesvira-bench-ggml-large-v3-shapes.bin"), shapes);
    for (auto _ : state) {
        const WhisperModel model = WhisperModel::load(path);
        state.counters["afterLoadMB"] = double(residentKilobytes("VmRSS:")) / 1024.0;
        std::vector<float> samples(480000);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = float(0.3 * std::sin(double(i) * 0.05));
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

BENCHMARK_MAIN();
