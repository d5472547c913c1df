// Costs of the sound-server layer that run periodically: the meeting detector lists the record streams
// once a second, the captures read server and device info on every device change. Needs a reachable
// server (PULSE_SERVER, e.g. the one tools/test starts); without one it reports that and stops.
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/platform/pulse/PulseContext.h"
#include "SesviraKit/platform/pulse/PulseRecordStream.h"

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace SesviraKit;

namespace {
bool reachable() {
    try {
        Pulse::Context::shared().serverInfo();
        return true;
    } catch (const SesviraError& error) {
        std::fprintf(stderr, "bench_pulse: no sound server: %s\n", error.what());
        return false;
    }
}
} // namespace

static void ServerInfo(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(Pulse::Context::shared().serverInfo());
    }
}

// With a few foreign-looking record streams running, as during a call.
static void SourceOutputs(benchmark::State& state) {
    std::vector<std::unique_ptr<Pulse::RecordStream>> streams;
    const QString source = Pulse::Context::shared().serverInfo().defaultSourceName;
    for (int i = 0; i < state.range(0); ++i) {
        auto stream = std::make_unique<Pulse::RecordStream>(
            Pulse::Context::shared(),
            Pulse::RecordStream::Options{source, QStringLiteral("Bank %1").arg(i), {48000, 1}, 1024},
            [](const float*, uint32_t, uint64_t) {});
        stream->start();
        streams.push_back(std::move(stream));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(Pulse::Context::shared().sourceOutputs());
    }
}

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!reachable()) {
        return 0;
    }
    benchmark::RegisterBenchmark("ServerInfo", ServerInfo)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("SourceOutputs", SourceOutputs)
        ->Arg(0)
        ->Arg(8)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
