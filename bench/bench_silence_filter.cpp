// Level analysis of a track and filtering of a long transcript.
#include "SesviraKit/transcription/SilenceFilter.h"

#include <QProcess>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <random>

using namespace SesviraKit;

namespace {

// Ten minutes of 48 kHz stereo noise as FLAC, made once.
const QString& track() {
    // Declared before the path because the initializer below needs the folder, which then stays
    // until the process ends.
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString file = dir.filePath(QStringLiteral("andere.flac"));
        QProcess::execute(QStringLiteral("sox"),
                          {"-n", "-r", "48000", "-c", "2", file, "synth", "600", "pinknoise", "gain", "-20"});
        return file;
    }();
    return path;
}

// Starts are random and unsorted. With 1000 segments in one hour, 4 s each, 4000 s of speech must
// fit into 3600 s, so overlaps are certain. The latest start is below 3590 s, which keeps every
// end inside the hour. Texts repeat every 50 segments, so 1000 segments share 50 texts, 20 each.
std::vector<TranscriptSegment> segments(size_t count, double hours) {
    std::mt19937 random(3);
    std::uniform_real_distribution<double> start(0, hours * 3600 - 10);
    std::vector<TranscriptSegment> result;
    for (size_t i = 0; i < count; ++i) {
        const double s = start(random);
        result.emplace_back(s, s + 4, i % 3 ? "S1" : "S2",
                            QStringLiteral("Wir besprechen heute das Budget %1").arg(i % 50));
    }
    return result;
}

} // namespace

static void analyzeTenMinutesStereo(benchmark::State& state) {
    // The first call generates the file with sox; done here, it stays outside the timed loop.
    const QString& path = track();
    for (auto _ : state) {
        benchmark::DoNotOptimize(SilenceFilter::analyze(path));
    }
    state.SetLabel("600 s, 48 kHz, 2 channels, FLAC");
}
BENCHMARK(analyzeTenMinutesStereo)->Unit(benchmark::kMillisecond);

static void filterOneHour(benchmark::State& state) {
    std::mt19937 random(5);
    std::normal_distribution<float> level(-35, 12);
    std::vector<float> levels(50 * 3600);
    for (float& value : levels) {
        value = level(random);
    }
    // The vector holds 50 × 3600 = 180,000 levels, so at 50 a second they cover the same hour as
    // the segments. Change both figures together.
    const SilenceFilter filter(levels, 50);
    const std::vector<TranscriptSegment> input = segments(size_t(state.range(0)), 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(filter.filter(input, 0));
    }
}
BENCHMARK(filterOneHour)->Arg(1000)->Unit(benchmark::kMillisecond);

static void removeDuplicatesOneHour(benchmark::State& state) {
    // The input is const, so each iteration starts from the same list with its duplicates still in
    // it.
    const std::vector<TranscriptSegment> input = segments(size_t(state.range(0)), 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(removeDuplicates(input));
    }
}
BENCHMARK(removeDuplicatesOneHour)->Arg(1000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
