// The encoders in each precision this processor runs, on the models of the real shapes with random
// weights (the benchmarks' files): seconds per window (median of the runs) and the output's
// relative error against the float32 path's, ‖reduced − float32‖ / ‖float32‖, with the worst row's
// as well. Whisper: large-v3-turbo's encoder on one 30 s window, then 64 greedy tokens of the
// decoder from each output, in bytes under int8 (how many agree with the float32 path's). Parakeet: v3's
// encoder on 30 s of audio, with the seconds of each of its stages in the median run (subsampling,
// feed-forward blocks, projections, attention, convolution module, layer norms). One model at a
// time; each precision's packing is its own load.
//
//   bench_precision [whisper|parakeet] [--runs N] [--only float32|bfloat16|int8]
//
// --only runs that precision alone (for a profile), without the errors.
// SESVIRA_THREADS sets the thread count.
#include "SesviraKit/inference/neural/ReducedProducts.h"
#include "SesviraKit/inference/neural/ThreadPool.h"
#include "SesviraKit/inference/parakeet/ParakeetEncoder.h"
#include "SesviraKit/inference/parakeet/ParakeetModel.h"
#include "SesviraKit/inference/whisper/WhisperMel.h"
#include "SesviraKit/inference/whisper/WhisperModel.h"

#include "ParakeetBenchModel.h"
#include "WhisperBenchModel.h"
#include "WhisperBenchRuns.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace SesviraKit;

namespace {

struct Run {
    std::vector<float> output;
    double seconds = 0;
    std::vector<int32_t> tokens;
    ParakeetStageTimes stages; // per window, the median run's
};

struct Error {
    double whole = 0, worstRow = 0;
};

Error relativeError(const std::vector<float>& got, const std::vector<float>& want, size_t width) {
    double difference = 0, norm = 0;
    Error e;
    for (size_t r = 0; r * width < want.size(); ++r) {
        double rowDifference = 0, rowNorm = 0;
        for (size_t j = r * width; j < (r + 1) * width; ++j) {
            const double d = double(got[j]) - want[j];
            rowDifference += d * d;
            rowNorm += double(want[j]) * want[j];
        }
        difference += rowDifference;
        norm += rowNorm;
        e.worstRow = std::max(e.worstRow, std::sqrt(rowDifference / std::max(rowNorm, 1e-30)));
    }
    e.whole = std::sqrt(difference / std::max(norm, 1e-30));
    return e;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Run whisper(int runs) {
    const WhisperModel model = WhisperModel::load(WhisperBench::writeShapedModel(
        QStringLiteral("sesvira-bench-ggml-large-v3-turbo-shapes.bin"), WhisperBench::Shapes()));
    const std::vector<float> samples = WhisperBench::windowSamples();
    const std::vector<float> mel =
        WhisperMel::compute(samples.data(), samples.size(), model.melFilters(), 128, 3000);
    const WhisperModel::Packing packing(model);
    Run run;
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run.output = model.encode(mel);
        times.push_back(since(start));
    }
    run.seconds = median(times);
    WhisperModel::DecoderState state = model.startDecoding(run.output);
    std::vector<float> logits = model.decode(state, {50258, 50261, 50360, 50365});
    for (int t = 0; t < 64; ++t) {
        const int32_t token =
            int32_t(std::max_element(logits.begin(), logits.begin() + 50257) - logits.begin());
        run.tokens.push_back(token);
        logits = model.decode(state, {token});
    }
    return run;
}

Run parakeet(int runs) {
    const ParakeetModel model = ParakeetModel::load(ParakeetBench::modelFolder());
    std::vector<float> samples(30 * 16000);
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / 16000.0;
        samples[i] = float(0.3 * std::sin(2 * M_PI * (180 + 40 * std::sin(t)) * t));
    }
    const std::vector<float> features = model.mel(samples.data(), samples.size());
    const ParakeetModel::Packing packing(model);
    Run run;
    std::vector<double> times;
    std::vector<ParakeetStageTimes> stages;
    for (int i = 0; i < runs; ++i) {
        size_t frames = 0;
        stages.emplace_back();
        const auto start = std::chrono::steady_clock::now();
        run.output = model.encode(features, features.size() / 128, &frames, &stages.back());
        times.push_back(since(start));
    }
    run.seconds = median(times);
    run.stages = stages[size_t(std::find(times.begin(), times.end(), run.seconds) - times.begin())];
    return run;
}

} // namespace

int main(int argc, char** argv) {
    std::string which = "whisper";
    int runs = 3;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
        else
            which = argv[i];
    }
    const bool isWhisper = which == "whisper";
    if (!isWhisper && which != "parakeet") {
        std::fprintf(stderr, "usage: bench_precision [whisper|parakeet] [--runs N] [--only PRECISION]\n");
        return 2;
    }
    const size_t width = isWhisper ? 1280 : 1024;
    std::printf("%s encoder, %zu threads, %d runs each\n", which.c_str(), Neural::workerCount(), runs);
    Run reference;
    for (const Neural::Precision precision :
         {Neural::Precision::Float32, Neural::Precision::BFloat16, Neural::Precision::Int8}) {
        if (!only.empty() && only != Neural::precisionName(precision))
            continue;
        if (!Neural::precisionAvailable(precision)) {
            std::printf("%-9s not on this processor\n", Neural::precisionName(precision));
            continue;
        }
        Neural::setPrecisionOverride(&precision);
        const Run run = isWhisper ? whisper(runs) : parakeet(runs);
        Neural::setPrecisionOverride(nullptr);
        if (precision == Neural::Precision::Float32 || !only.empty())
            reference = run;
        const Error e = relativeError(run.output, reference.output, width);
        size_t agree = 0;
        while (agree < run.tokens.size() && run.tokens[agree] == reference.tokens[agree])
            ++agree;
        std::printf("%-9s %-13s %7.3f s per window  %.2fx  error %.4f (worst row %.4f)",
                    Neural::precisionName(precision), Neural::precisionKernel(precision), run.seconds,
                    reference.seconds / run.seconds, e.whole, e.worstRow);
        if (isWhisper)
            std::printf("  greedy tokens as float32's: first %zu of %zu", agree, run.tokens.size());
        std::printf("\n");
        if (!isWhisper) {
            const ParakeetStageTimes& s = run.stages;
            std::printf(
                "          stages (s): subsampling %.3f  feed-forward %.3f  projections %.3f  attention "
                "%.3f  convolution %.3f  norms %.3f\n",
                s.subsampling, s.feedForward, s.projections, s.attention, s.convolution, s.norms);
        }
        std::fflush(stdout);
    }
    return 0;
}
