// Mixing two one-hour tracks as the finish step does: decode both AAC tracks, sum, encode AAC.
// Prints the time and the ratio to real time. SESVIRA_BENCH_MINUTES shortens the tracks.

#include "SesviraKit/audio/AudioFileWriter.h"
#include "SesviraKit/audio/Mixer.h"

#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

using namespace SesviraKit;

namespace {

// Unset, the length is 60 minutes, so 3600 s; fractions work too, as 0.5 gives 30 s.
double trackSeconds() {
    const char* minutes = std::getenv("SESVIRA_BENCH_MINUTES");
    return (minutes ? std::atof(minutes) : 60.0) * 60.0;
}

// A fragmented track like the track writer's: a tone with some noise, written in 10 ms buffers.
void writeTrack(const QString& path, double seconds, double hz) {
    AudioFileWriter::Options options;
    options.fragmented = true;
    AudioFileWriter writer(path, options);
    // The fixed seed gives every run the same samples, and both tracks the same noise.
    std::minstd_rand random(7);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    std::vector<float> buffer(480);
    const int64_t total = int64_t(seconds * 48000);
    // Only whole buffers are written, so a length that is no multiple of 480 samples is rounded
    // up.
    for (int64_t at = 0; at < total; at += 480) {
        for (size_t i = 0; i < buffer.size(); ++i) {
            // The phase comes from the position in the whole track, so the tone runs on without a
            // jump between buffers. Peaks stay within 0.35, and two tracks summed within 0.7.
            buffer[i] =
                0.3f * float(std::sin(2 * M_PI * hz * double(at + int64_t(i)) / 48000)) + noise(random);
        }
        writer.write(buffer.data(), int64_t(buffer.size()));
    }
    writer.close();
}

// Members initialise in declaration order: dir must precede the paths built from it, and seconds
// is set before the constructor body writes the tracks.
struct Tracks {
    QTemporaryDir dir;
    QString mic = dir.filePath(QStringLiteral("ich.m4a"));
    QString system = dir.filePath(QStringLiteral("andere.m4a"));
    double seconds = trackSeconds();
    double encodeSeconds = 0;

    Tracks() {
        const auto start = std::chrono::steady_clock::now();
        writeTrack(mic, seconds, 440);
        writeTrack(system, seconds, 660);
        encodeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

// The tracks are written on the first call and shared afterwards; their folder is removed at exit.
Tracks& tracks() {
    static Tracks shared;
    return shared;
}

void mixTwoTracks(benchmark::State& state) {
    Tracks& t = tracks();
    const QString output = t.dir.filePath(QStringLiteral("mix.m4a"));
    double mixSeconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto peaks = Mixer::mix({{t.mic, 0.0}, {t.system, 0.25}}, output, {}, 48000);
        mixSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(peaks);
    }
    state.counters["track_s"] = t.seconds;
    state.counters["mix_s"] = mixSeconds;
    state.counters["mix_x_realtime"] = t.seconds / mixSeconds;
    // Twice the length, because encodeSeconds covers both tracks. It also includes generating the
    // samples.
    state.counters["encode_x_realtime"] = 2 * t.seconds / t.encodeSeconds;
}
BENCHMARK(mixTwoTracks)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
