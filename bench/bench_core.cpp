#include "SesviraKit/core/CanonicalPath.h"
#include "SesviraKit/core/Format.h"

#include <benchmark/benchmark.h>

static void formatTime(benchmark::State& state)
{
    double t = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(SesviraKit::Format::time(t));
        t += 1.7;
    }
}
BENCHMARK(formatTime);

static void canonicalPathCached(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(SesviraKit::canonicalPath(QStringLiteral("/tmp/./sesvira-bench/")));
    }
}
BENCHMARK(canonicalPathCached);

BENCHMARK_MAIN();
