#pragma once

#include <QtGlobal>
#include <benchmark/benchmark.h>

// The main of a benchmark that needs a Qt application: offscreen unless the caller chose a platform.
template <class Application> int runOffscreenBenchmarks(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    Application app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
