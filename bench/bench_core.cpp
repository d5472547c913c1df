#include "SesviraKit/core/CanonicalPath.h"
#include "SesviraKit/core/Format.h"
#include "SesviraKit/core/LogTail.h"

#include <QDir>
#include <QFile>

#include <benchmark/benchmark.h>

static void formatTime(benchmark::State& state) {
    double t = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(SesviraKit::Format::time(t));
        t += 1.7;
    }
}
BENCHMARK(formatTime);

static void canonicalPathCached(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(SesviraKit::canonicalPath(QStringLiteral("/tmp/./sesvira-bench/")));
    }
}
BENCHMARK(canonicalPathCached);

// The diagnostic report's log part: the newest 20,000 passing entries of a 200 MB log in which one
// entry in five is someone else's warning that does not pass.
static void logTailOfALargeLog(benchmark::State& state) {
    const QString path = QDir::temp().filePath(QStringLiteral("sesvira-bench-log.log"));
    {
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        QByteArray block;
        for (int i = 0; i < 10000; ++i) {
            block +=
                i % 5 == 0
                    ? QByteArray("2026-12-18T10:00:00.000Z warning qt.network eine Warnung von anderswo\n")
                    : QByteArray("2026-12-18T10:00:00.000Z default com.kestrova.sesvira.app Aufnahme "
                                 "gestartet: 2026-12-18 10.00 Zoom, Spur ich, 48000 Hz\n");
        }
        while (file.size() < 200LL * 1024 * 1024) {
            file.write(block);
        }
    }
    auto accept = [](const SesviraKit::LogEntry& e) {
        return e.category.startsWith(QLatin1String("com.kestrova.sesvira")) || e.isError();
    };
    for (auto _ : state) {
        benchmark::DoNotOptimize(SesviraKit::readLogTail(path, 20000, accept));
    }
    QFile::remove(path);
}
BENCHMARK(logTailOfALargeLog)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
