#pragma once

// The timed runs both Whisper benchmarks share: one encoder window, one decoder token with the
// caches of a 30 s window, and a step of four windows decoded together.
#include "SesviraKit/inference/neural/ThreadPool.h"
#include "SesviraKit/inference/whisper/WhisperMel.h"
#include "SesviraKit/inference/whisper/WhisperModel.h"

#include "WhisperBenchModel.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

namespace WhisperBench {

inline std::vector<float> windowSamples() {
    std::vector<float> samples(480000);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(0.3 * std::sin(double(i) * 0.05) + 0.1 * std::sin(double(i) * 0.71));
    return samples;
}

// The windows of one transcription share a packing of the encoder's matrices; packSeconds is
// what reading and packing them again takes (the load's own packing used up first).
inline void encoderWindow(benchmark::State& state, const SesviraKit::WhisperModel& model) {
    const std::vector<float> samples = windowSamples();
    const std::vector<float> mel =
        SesviraKit::WhisperMel::compute(samples.data(), samples.size(), model.melFilters(), 128, 3000);
    { const SesviraKit::WhisperModel::Packing first(model); }
    const auto start = std::chrono::steady_clock::now();
    const SesviraKit::WhisperModel::Packing packing(model);
    state.counters["packSeconds"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto _ : state)
        benchmark::DoNotOptimize(model.encode(mel));
    state.counters["residentMB"] = double(residentKilobytes("VmRSS:")) / 1024.0;
    state.counters["peakResidentMB"] = double(residentKilobytes("VmHWM:")) / 1024.0;
    state.SetLabel("seconds per 30 s window");
}

// A random encoder output: the decoder's cost does not depend on the values.
inline SesviraKit::WhisperModel::DecoderState freshDecoder(const SesviraKit::WhisperModel& model,
                                                           uint32_t seed) {
    std::vector<float> encoded(size_t(model.hparams().nAudioCtx) * size_t(model.hparams().nAudioState));
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (float& v : encoded)
        v = normal(rng);
    return model.startDecoding(encoded);
}

// Greedy tokens from the start of a window; the caches restart every 224 tokens.
inline void decoderToken(benchmark::State& state, const SesviraKit::WhisperModel& model) {
    const SesviraKit::WhisperModel::DecoderState fresh = freshDecoder(model, 5);
    SesviraKit::WhisperModel::DecoderState decoder = fresh;
    model.decode(decoder, {50258, 50261, 50360, 50365});
    int32_t token = 220;
    const uint64_t jobsBefore = SesviraKit::Neural::poolJobs();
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
    // Each job is a wait for every worker's part: a count that does not depend on the load.
    state.counters["poolJobsPerToken"] = double(SesviraKit::Neural::poolJobs() - jobsBefore) /
                                         double(std::max<int64_t>(1, state.iterations()));
    state.counters["peakResidentMB"] = double(residentKilobytes("VmHWM:")) / 1024.0;
    state.SetLabel("one token with self- and cross-attention caches");
}

// Four windows decoded together, as the recogniser's four workers do: perToken is the time per
// token of each window.
inline void decoderTokenBatchOfFour(benchmark::State& state, const SesviraKit::WhisperModel& model) {
    const SesviraKit::WhisperModel::DecoderState fresh = freshDecoder(model, 6);
    const size_t vocab = size_t(model.hparams().nVocab);
    std::vector<SesviraKit::WhisperModel::DecoderState> decoders(4, fresh);
    std::vector<SesviraKit::WhisperModel::DecoderState*> states;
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
        for (size_t i = 0; i < 4; ++i) {
            const auto row = logits.begin() + long(i * vocab);
            tokens[i] = int32_t(std::max_element(row, row + 50257) - row);
        }
    }
    state.counters["perToken"] = benchmark::Counter(
        double(state.iterations()) * 4.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["peakResidentMB"] = double(residentKilobytes("VmHWM:")) / 1024.0;
    state.SetLabel("four windows per step; perToken is per token of each window");
}

} // namespace WhisperBench
