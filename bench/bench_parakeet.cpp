// Parakeet TDT v3 shapes with random weights (about 2.5 GB of F32): real-time factor over ten
// minutes of audio, mel and encoder apart from the greedy decoder (stagesRealTime: their sum), then
// the whole transcription as the recogniser runs it (totalRealTime, its packing of the encoder's
// matrices included; packSeconds that packing alone), and the process's peak resident size. Runs once. The
// model is written to the temporary folder on first use and kept there.
#include "SesviraKit/inference/neural/ThreadPool.h"
#include "SesviraKit/inference/parakeet/ParakeetModel.h"
#include "SesviraKit/inference/parakeet/ParakeetRecognizer.h"

#include "ParakeetBenchModel.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace SesviraKit;
using namespace ParakeetBench;

namespace {

long residentKilobytes(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::string(key).size()));
    }
    return 0;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

static void parakeetTenMinutes(benchmark::State& state) {
    const QString folder = modelFolder();
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const auto recognizer = ParakeetRecognizer::load(folder);
        const ParakeetModel& model = recognizer->model();
        state.counters["loadSeconds"] = seconds(start);
        // Ten minutes of speech-like level changes, so that the windows are cut in pauses.
        const double audioSeconds = 600;
        std::vector<float> samples(size_t(audioSeconds * 16000));
        for (size_t i = 0; i < samples.size(); ++i) {
            const double t = double(i) / 16000.0;
            const double level = std::fmod(t, 7.0) < 6.2 ? 0.3 : 0.0;
            samples[i] = float(level * std::sin(2 * M_PI * (180 + 40 * std::sin(t)) * t));
        }
        double frontEnd = 0, encoder = 0, decoder = 0;
        size_t tokens = 0;
        ParakeetModel::DecoderState decoderState = model.makeDecoderState();
        start = std::chrono::steady_clock::now();
        std::optional<ParakeetModel::Packing> packing(model);
        state.counters["packSeconds"] = seconds(start);
        for (const auto& [begin, end] : ParakeetRecognizer::windows(samples, 16000)) {
            start = std::chrono::steady_clock::now();
            const std::vector<float> features = model.mel(samples.data() + begin, end - begin);
            frontEnd += seconds(start);
            start = std::chrono::steady_clock::now();
            size_t frames = 0;
            const std::vector<float> encoded = model.encode(features, features.size() / 128, &frames);
            encoder += seconds(start);
            start = std::chrono::steady_clock::now();
            tokens += model.decode(encoded, frames, decoderState).size();
            decoder += seconds(start);
        }
        packing.reset();
        state.counters["melRealTime"] = audioSeconds / frontEnd;
        state.counters["encoderRealTime"] = audioSeconds / encoder;
        state.counters["decoderRealTime"] = audioSeconds / decoder;
        state.counters["stagesRealTime"] = audioSeconds / (frontEnd + encoder + decoder);
        state.counters["tokens"] = double(tokens);
        // As the engine runs it: the decoder of one window beside the encoder of the next.
        ParakeetModel::DecoderState pipelineState = model.makeDecoderState();
        start = std::chrono::steady_clock::now();
        const ParakeetResult result = recognizer->transcribe(samples, pipelineState, {}, CancelToken());
        state.counters["totalRealTime"] = audioSeconds / seconds(start);
        state.counters["sameTokens"] = double(result.tokens.size() == tokens);
    }
    state.counters["workers"] = double(Neural::workerCount());
    state.counters["peakResidentMB"] = double(residentKilobytes("VmHWM:")) / 1024.0;
}
BENCHMARK(parakeetTenMinutes)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
