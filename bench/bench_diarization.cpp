// The stages of the offline diarizer on one hour of audio: the segmentation network and the voice
// embedding network of the real shapes with random weights, the embedding front end, clustering
// plus reconstruction of the windows' speakers, and the whole pipeline with both networks.
#include "DiarizationBenchModel.h"
#include "SesviraKit/inference/diarization/DiarizationClustering.h"
#include "SesviraKit/inference/diarization/DiarizationEmbedding.h"
#include "SesviraKit/inference/diarization/DiarizationFbank.h"
#include "SesviraKit/inference/diarization/DiarizationSegmentation.h"
#include "SesviraKit/inference/diarization/OfflineDiarizer.h"
#include "SesviraKit/inference/neural/ThreadPool.h"

#include <QDir>
#include <QFile>

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <random>

using namespace SesviraKit::Diarization;
using DiarizationBench::writeModel;

namespace {

// An hour in 10 s windows every 2.5 s: 1437 windows of up to three local speakers among eight voices.
struct HourOfWindows {
    std::vector<std::vector<float>> embeddings;
    std::vector<size_t> window;
    size_t windows = 1437;
};

const HourOfWindows& hour() {
    static const HourOfWindows data = [] {
        HourOfWindows h;
        std::mt19937 random(9);
        std::normal_distribution<float> noise(0.0f, 0.05f);
        std::uniform_int_distribution<int> voice(0, 7);
        std::vector<std::vector<float>> centres(8, std::vector<float>(256));
        for (auto& c : centres) {
            for (float& v : c) {
                v = noise(random) * 20;
            }
            normalize(c);
        }
        for (size_t w = 0; w < h.windows; ++w) {
            const int first = voice(random);
            for (int k = 0; k < 1 + int(w % 3); ++k) {
                std::vector<float> e = centres[size_t((first + k) % 8)];
                for (float& v : e) {
                    v += noise(random) / 4;
                }
                normalize(e);
                h.embeddings.push_back(std::move(e));
                h.window.push_back(w);
            }
        }
        return h;
    }();
    return data;
}

} // namespace

static void fbankOfOneHour(benchmark::State& state) {
    std::vector<float> minute(16000 * 60);
    for (size_t i = 0; i < minute.size(); ++i) {
        minute[i] = float(0.2 * std::sin(double(i) * 0.07) + 0.05 * std::sin(double(i) * 0.9));
    }
    for (auto _ : state) {
        for (int m = 0; m < 60; ++m) {
            benchmark::DoNotOptimize(Fbank::compute(minute.data(), minute.size()));
        }
    }
    state.SetLabel("seconds per hour of audio");
}
BENCHMARK(fbankOfOneHour)->Unit(benchmark::kSecond)->Iterations(1);

static void clusterAndReconstructOneHour(benchmark::State& state) {
    const HourOfWindows& h = hour();
    for (auto _ : state) {
        const std::vector<int> labels = clusterEmbeddings(h.embeddings, h.window);
        std::vector<PlacedWindow> placed(h.windows);
        for (size_t w = 0; w < h.windows; ++w) {
            placed[w].startFrame = size_t(std::lround(w * 2.5 / (10.0 / 589)));
            placed[w].activity.frames = 589;
            placed[w].activity.values.assign(589 * 3, 0.0f);
        }
        std::vector<int> used(h.windows, 0);
        int speakers = 0;
        for (size_t i = 0; i < labels.size(); ++i) {
            const size_t w = h.window[i];
            const int s = used[w]++;
            placed[w].speaker[size_t(s)] = labels[i];
            speakers = std::max(speakers, labels[i] + 1);
            for (size_t f = size_t(s) * 150; f < 589; f += 2) {
                placed[w].activity.values[f * 3 + size_t(s)] = 1.0f;
            }
        }
        benchmark::DoNotOptimize(reconstruct(placed, size_t(3600 / (10.0 / 589)), speakers));
    }
    state.counters["embeddings"] = double(h.embeddings.size());
}
BENCHMARK(clusterAndReconstructOneHour)->Unit(benchmark::kSecond)->Iterations(1);

// The real network: 32/64/128/256 channels in 3, 4, 6 and 3 blocks, 256 dimensions. One window
// with two local speakers after another, as the diarizer runs them; the hour is 1437 windows. The
// precision is the load's (SESVIRA_PRECISION), its embeddings' cosine to float32's a counter.
static void embeddingOfOneHour(benchmark::State& state) {
    QTemporaryDir dir;
    const QString folder = dir.filePath("embedding");
    writeModel(
        folder,
        [](SesviraTest::TinySafetensors& file) {
            SesviraTest::addEmbedding(file, SesviraTest::EmbeddingShape::real(), 3);
        },
        SesviraTest::embeddingConfig(SesviraTest::EmbeddingShape::real()));
    const auto network = EmbeddingNetwork::load(folder);
    std::vector<float> window(160000);
    for (size_t i = 0; i < window.size(); ++i) {
        window[i] = float(0.2 * std::sin(double(i) * 0.07) + 0.05 * std::sin(double(i) * 0.9));
    }
    std::vector<bool> first(589, false), second(589, false);
    for (size_t f = 0; f < 589; ++f) {
        (f < 300 ? first : second)[f] = true;
    }
    const int windows = int(state.range(0));
    for (auto _ : state) {
        for (int w = 0; w < windows; ++w) {
            benchmark::DoNotOptimize(network->embed(window, {first, second}));
        }
    }
    // The embeddings' agreement with the float32 path's: the smaller cosine of the two.
    state.SetLabel(SesviraKit::Neural::precisionName(network->precision()));
    const SesviraKit::Neural::Precision float32 = SesviraKit::Neural::Precision::Float32;
    SesviraKit::Neural::setPrecisionOverride(&float32);
    const auto reference = EmbeddingNetwork::load(folder);
    SesviraKit::Neural::setPrecisionOverride(nullptr);
    const auto got = network->embed(window, {first, second}),
               want = reference->embed(window, {first, second});
    double cosine = 1;
    for (size_t m = 0; m < got.size(); ++m) {
        double dot = 0;
        for (size_t i = 0; i < got[m].size(); ++i) {
            dot += double(got[m][i]) * want[m][i];
        }
        cosine = std::min(cosine, dot);
    }
    state.counters["cosine_to_float32"] = cosine;
    state.counters["seconds_per_window"] = benchmark::Counter(
        double(windows), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["seconds_per_hour"] =
        benchmark::Counter(double(windows) / 1437.0,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(embeddingOfOneHour)->Arg(32)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

namespace {

// The segmentation network of the real shapes with random weights, written once to a temporary
// folder, and a few distinct ten-second windows that an hour's windows cycle through.
struct SegmentationBench {
    QTemporaryDir dir;
    std::shared_ptr<const SegmentationNetwork> network;
    std::vector<std::vector<float>> windows;
};

const SegmentationBench& segmentationBench() {
    static const std::unique_ptr<SegmentationBench> bench = [] {
        auto b = std::make_unique<SegmentationBench>();
        const SesviraTest::SegmentationShape real = SesviraTest::SegmentationShape::real();
        const QString folder = b->dir.filePath("segmentation");
        writeModel(
            folder, [&](SesviraTest::TinySafetensors& file) { SesviraTest::addSegmentation(file, real, 7); },
            SesviraTest::segmentationConfig(real));
        b->network = SegmentationNetwork::load(folder);
        std::mt19937 random(4);
        std::normal_distribution<float> noise(0.0f, 0.02f);
        for (int w = 0; w < 8; ++w) {
            std::vector<float> window(160000);
            for (size_t i = 0; i < window.size(); ++i) {
                const double t = double(i) / 16000;
                window[i] = float((0.5 + 0.5 * std::sin(0.9 * t + w)) * 0.3 *
                                  std::sin(2 * M_PI * (120 + 15 * w) * t)) +
                            noise(random);
            }
            b->windows.push_back(std::move(window));
        }
        return b;
    }();
    return *bench;
}

constexpr size_t windowsPerHour = 1437;

} // namespace

// The windows of an hour as tasks of the shared pool, one window each.
static void segmentationOfOneHourWindowPerTask(benchmark::State& state) {
    const SegmentationBench& b = segmentationBench();
    for (auto _ : state) {
        SesviraKit::Neural::parallelFor(windowsPerHour, [&](size_t begin, size_t end) {
            for (size_t w = begin; w < end; ++w) {
                benchmark::DoNotOptimize(b.network->logits(b.windows[w % b.windows.size()]));
            }
        });
    }
    state.counters["threads"] = double(SesviraKit::Neural::workerCount());
    state.SetLabel("seconds per hour of audio");
}
BENCHMARK(segmentationOfOneHourWindowPerTask)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// As the diarizer runs them: four windows a task, their recurrences stepping together.
static void segmentationOfOneHourFourWindowsPerTask(benchmark::State& state) {
    const SegmentationBench& b = segmentationBench();
    constexpr size_t together = 4;
    for (auto _ : state) {
        SesviraKit::Neural::parallelFor(
            (windowsPerHour + together - 1) / together, [&](size_t begin, size_t end) {
                for (size_t g = begin; g < end; ++g) {
                    std::vector<std::vector<float>> windows;
                    for (size_t w = g * together; w < std::min(windowsPerHour, (g + 1) * together); ++w) {
                        windows.push_back(b.windows[w % b.windows.size()]);
                    }
                    benchmark::DoNotOptimize(b.network->logits(windows));
                }
            });
    }
    state.counters["threads"] = double(SesviraKit::Neural::workerCount());
    state.SetLabel("seconds per hour of audio");
}
BENCHMARK(segmentationOfOneHourFourWindowsPerTask)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// As the diarizer calls it: one window after the other, each spread over the pool.
static void segmentationOfOneHourWindowByWindow(benchmark::State& state) {
    const SegmentationBench& b = segmentationBench();
    for (auto _ : state) {
        for (size_t w = 0; w < windowsPerHour; ++w) {
            benchmark::DoNotOptimize(b.network->logits(b.windows[w % b.windows.size()]));
        }
    }
    state.counters["threads"] = double(SesviraKit::Neural::workerCount());
    state.SetLabel("seconds per hour of audio");
}
BENCHMARK(segmentationOfOneHourWindowByWindow)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Times each network's calls, so that the stages of the whole pipeline show apart. Windows run side
// by side, so these are seconds summed over the workers; their shares split the wall time.
class TimedModels : public SesviraKit::DiarizationModels {
public:
    explicit TimedModels(std::shared_ptr<const SesviraKit::DiarizationModels> inner)
        : inner_(std::move(inner)) {}
    std::vector<float> segment(const std::vector<float>& window) const override {
        const auto start = std::chrono::steady_clock::now();
        std::vector<float> out = inner_->segment(window);
        segmentation += seconds(start);
        return out;
    }
    size_t windowsAtOnce() const override { return inner_->windowsAtOnce(); }
    std::vector<std::vector<float>>
    segmentWindows(const std::vector<std::vector<float>>& windows) const override {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::vector<float>> out = inner_->segmentWindows(windows);
        segmentation += seconds(start);
        return out;
    }
    std::vector<std::vector<float>> embed(const std::vector<float>& window,
                                          const std::vector<std::vector<bool>>& masks) const override {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::vector<float>> out = inner_->embed(window, masks);
        embedding += seconds(start);
        embeddings += masks.size();
        return out;
    }
    std::vector<std::vector<std::vector<float>>>
    embedWindows(const std::vector<std::vector<float>>& windows,
                 const std::vector<std::vector<std::vector<bool>>>& masks) const override {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::vector<std::vector<float>>> out = inner_->embedWindows(windows, masks);
        embedding += seconds(start);
        for (const auto& m : masks) {
            embeddings += m.size();
        }
        return out;
    }
    mutable std::atomic<double> segmentation{0}, embedding{0};
    mutable std::atomic<size_t> embeddings{0};

private:
    static double seconds(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::shared_ptr<const SesviraKit::DiarizationModels> inner_;
};

// Both networks of the real shapes with random weights (the segmentation's classifier leaning to
// speech, so that most windows have local speakers to embed) on an hour of four tone voices taking
// turns of 7 s over noise, with a pause now and then.
static void wholePipelineOfOneHour(benchmark::State& state) {
    using namespace SesviraTest;
    QTemporaryDir dir;
    writeModel(
        dir.filePath("segmentation"),
        [](TinySafetensors& file) {
            addSegmentation(file, SegmentationShape::real(), 4);
            file.add("classifier.bias", {7}, {-2.0f, 1.5f, 1.5f, 0.5f, 0.0f, 0.0f, 0.0f});
        },
        segmentationConfig(SegmentationShape::real()));
    writeModel(
        dir.filePath("embedding"),
        [](TinySafetensors& file) { addEmbedding(file, EmbeddingShape::real(), 3); },
        embeddingConfig(EmbeddingShape::real()));
    const auto models = std::make_shared<TimedModels>(
        SesviraKit::OfflineDiarizer::loadModels(dir.filePath("segmentation"), dir.filePath("embedding")));
    const SesviraKit::OfflineDiarizer diarizer(models);

    std::vector<float> samples(size_t(3600) * 16000);
    std::mt19937 random(12);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    const double pitches[4] = {120, 175, 230, 310};
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / 16000;
        const size_t turn = size_t(t / 7);
        const double voice = turn % 9 == 8 ? 0.0 : 0.25 * std::sin(2 * M_PI * pitches[turn % 4] * t);
        samples[i] = float(voice) + noise(random);
    }
    size_t segments = 0, speakers = 0;
    for (auto _ : state) {
        const SesviraKit::DiarizationResult result = diarizer.process(samples);
        segments = result.segments.size();
        speakers = result.speakerDatabase ? result.speakerDatabase->size() : 0;
    }
    state.counters["segmentation_task_s"] = models->segmentation.load();
    state.counters["embedding_task_s"] = models->embedding.load();
    state.counters["embeddings"] = double(models->embeddings.load());
    state.counters["segments"] = double(segments);
    state.counters["speakers"] = double(speakers);
}
BENCHMARK(wholePipelineOfOneHour)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
