// Whisper runtime speed on a model of the real large-v3-turbo shapes with random weights:
// encoder seconds per 30 s window, decoder milliseconds per token, mel front end per window.
// The model file (about 1.6 GB, f16) is written once into the temporary folder.
#include "SesviraKit/platform/whisper/WhisperMel.h"
#include "SesviraKit/platform/whisper/WhisperModel.h"

#include "WhisperBenchModel.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>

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

std::vector<float> windowSamples() {
    std::vector<float> samples(480000);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(0.3 * std::sin(double(i) * 0.05) + 0.1 * std::sin(double(i) * 0.71));
    return samples;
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
    WhisperModel& model = turbo();
    const std::vector<float> samples = windowSamples();
    const std::vector<float> mel =
        WhisperMel::compute(samples.data(), samples.size(), model.melFilters(), 128, 3000);
    for (auto _ : state)
        benchmark::DoNotOptimize(model.encode(mel));
    state.counters["residentMB"] = double(residentKilobytes("VmRSS:")) / 1024.0;
    state.counters["peakResidentMB"] = double(residentKilobytes("VmHWM:")) / 1024.0;
    state.SetLabel("seconds per 30 s window");
}
BENCHMARK(turboEncoderWindow)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

static void turboDecoderToken(benchmark::State& state) {
    WhisperModel& model = turbo();
    std::vector<float> encoded(size_t(1500) * 1280);
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (float& v : encoded)
        v = normal(rng);
    const WhisperModel::DecoderState fresh = model.startDecoding(encoded);
    WhisperModel::DecoderState decoder = fresh;
    model.decode(decoder, {50258, 50261, 50360, 50365});
    int32_t token = 220;
    for (auto _ : state) {
        if (decoder.length >= 228) {
            state.PauseTiming();
            decoder = fresh;
            model.decode(decoder, {50258, 50261, 50360, 50365});
            state.ResumeTiming();
        }
        const std::vector<float> logits = model.decode(decoder, {token});
        token = int32_t(std::max_element(logits.begin(), logits.begin() + 50257) - logits.begin());
    }
    state.counters["peakResidentMB"] = double(residentKilobytes("VmHWM:")) / 1024.0;
    state.SetLabel("one token with self- and cross-attention caches");
}
BENCHMARK(turboDecoderToken)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

// Four windows decoded together, as the recogniser's four workers do: time per token of each.
static void turboDecoderTokenBatchOfFour(benchmark::State& state) {
    WhisperModel& model = turbo();
    std::vector<float> encoded(size_t(1500) * 1280);
    std::mt19937 rng(6);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (float& v : encoded)
        v = normal(rng);
    const WhisperModel::DecoderState fresh = model.startDecoding(encoded);
    std::vector<WhisperModel::DecoderState> decoders(4, fresh);
    std::vector<WhisperModel::DecoderState*> states;
    for (auto& d : decoders) {
        model.decode(d, {50258, 50261, 50360, 50365});
        states.push_back(&d);
    }
    std::vector<int32_t> tokens = {220, 221, 222, 223};
    for (auto _ : state) {
        if (decoders[0].length >= 228) {
            state.PauseTiming();
            for (auto& d : decoders) {
                d = fresh;
                model.decode(d, {50258, 50261, 50360, 50365});
            }
            state.ResumeTiming();
        }
        const std::vector<float> logits = model.decodeStep(states, tokens);
        for (size_t i = 0; i < 4; ++i)
            tokens[i] = int32_t(
                std::max_element(logits.begin() + long(i * 51866), logits.begin() + long(i * 51866 + 50257)) -
                logits.begin() - long(i * 51866));
    }
    state.counters["msPerToken"] = benchmark::Counter(
        double(state.iterations()) * 4.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel("four windows per step; msPerToken is per token of each window");
}
BENCHMARK(turboDecoderTokenBatchOfFour)->Unit(benchmark::kMillisecond)->Iterations(100)->UseRealTime();

BENCHMARK_MAIN();
