// The track writer's two sides: the capture-side cost of one append (it must stay far below the
// buffer's duration) and the queue's conversion and AAC encoding speed as a ratio to real time.

#include "SesviraKit/audio/AudioFileWriter.h"
#include "SesviraKit/audio/TrackWriter.h"
#include "SesviraKit/core/HostTime.h"

#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

using namespace SesviraKit;

namespace {

std::vector<float> tone(size_t frames, uint32_t channels, double rate) {
    std::vector<float> samples(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            samples[i * channels + c] = 0.3f * float(std::sin(2 * M_PI * 440 * double(i) / rate));
        }
    }
    return samples;
}

// 10 ms buffers of 44.1 kHz stereo float, as a system-audio capture delivers them. Only the
// append is timed; the pause after it lets the queue keep up as it would in real time.
void captureSideAppend(benchmark::State& state) {
    QTemporaryDir dir;
    TrackWriter writer(dir.filePath(QStringLiteral("andere.m4a")), 2, QStringLiteral("andere"));
    const AudioFormat format{44100, 2, AudioFormat::SampleType::float32, true};
    const std::vector<float> samples = tone(441, 2, 44100);
    AudioBufferList list;
    list.count = 1;
    list.buffers[0] = {const_cast<float*>(samples.data()), uint32_t(samples.size() * 4)};
    const uint64_t first = HostTime::now();
    uint64_t n = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        writer.append(list, 441, format, first + n * 10000000ULL);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        ++n;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    writer.finish();
    state.counters["buffer_us"] = 10000;
}
BENCHMARK(captureSideAppend)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

// The queue side end to end: 30 s of 44.1 kHz stereo in 100 ms buffers into a stereo track,
// from the first append until `finish` returns (resampling, encoding, fragments, syncing).
void queueSideSpeed(benchmark::State& state) {
    const AudioFormat format{44100, 2, AudioFormat::SampleType::float32, true};
    const std::vector<float> samples = tone(4410, 2, 44100);
    AudioBufferList list;
    list.count = 1;
    list.buffers[0] = {const_cast<float*>(samples.data()), uint32_t(samples.size() * 4)};
    double seconds = 0;
    for (auto _ : state) {
        QTemporaryDir dir;
        TrackWriter writer(dir.filePath(QStringLiteral("andere.m4a")), 2, QStringLiteral("andere"));
        const uint64_t first = HostTime::now();
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t b = 0; b < 300; ++b) {
            writer.append(list, 4410, format, first + b * 100000000ULL);
        }
        writer.finish();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["x_realtime"] = 30.0 / seconds;
}
BENCHMARK(queueSideSpeed)->Iterations(3)->Unit(benchmark::kMillisecond);

// The encoder alone: 60 s of 48 kHz mono (a tone with some noise) into a fragmented AAC file,
// at the given bit rate.
void encoderSpeed(benchmark::State& state) {
    std::vector<float> samples = tone(48000 * 60, 1, 48000);
    uint32_t seed = 7;
    for (float& s : samples) {
        seed = seed * 1664525u + 1013904223u;
        s += 0.05f * (float(seed >> 8) / float(1 << 24) - 0.5f);
    }
    double seconds = 0;
    for (auto _ : state) {
        QTemporaryDir dir;
        AudioFileWriter::Options options;
        options.fragmented = true;
        options.bitRate = state.range(0);
        const auto start = std::chrono::steady_clock::now();
        AudioFileWriter writer(dir.filePath(QStringLiteral("ich.m4a")), options);
        for (size_t at = 0; at < samples.size(); at += 480) {
            writer.write(samples.data() + at, 480);
        }
        writer.close();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["x_realtime"] = 60.0 / seconds;
}
BENCHMARK(encoderSpeed)->Arg(96000)->Arg(128000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
