// Language-model runtime on models of real shapes with random 4-bit weights, written to a
// temporary folder first (several GB: run under `flock /work/.bigmem.lock`):
//   qwen3-4b      Qwen3 4B: hidden 2560, 36 layers, MLP 9728, 32/8 heads of 128, vocabulary
//                 151,936, output tied to the embedding. Prefill of 512 tokens, decode of 128, peak resident
//                 memory.
//   qwen3-30b-a3b 8 layers of Qwen3 30B-A3B (hidden 2048, 128 experts of 768, top 8, 32/4 heads):
//                 milliseconds per token and layer.
//   depth [--steps S] [--layers L] D…
//                 the Qwen3 4B shapes (only L layers if given: attention at depth without several GB)
//                 at each depth D (default 64 512 4096; 16384 takes minutes):
//                 a prefill of D tokens, the first step after it, then S (32) steps of decode at that
//                 depth; tokens/s, ms per token, pool jobs per step and peak resident memory. Beside
//                 llama-bench's -p D and -n S -d D of a Q4_0 file of the same shapes
//                 (bench/peers/side_by_side.sh runs both, alternating).
//   decode [N [L]] the Qwen3 4B shapes (only L layers if given: a profile of the step without
//                 several GB): a prompt of 64 tokens, then N steps (default 64) of decode;
//                 median, best and worst ms per step and pool jobs per step (old and new builds
//                 side by side, at several thread counts, with and without other load).
//   prefill [T [L]] the Qwen3 4B shapes (only L layers if given, e.g. 4: a profile of prefill
//                 without several GB): prompts of T tokens (default 512) from position 0, the best
//                 of five; tokens/s, ms per layer, pool jobs per layer and G multiply-adds/s of
//                 the layers' products.
//   pool          the cost of one pool job alone: jobs of a few microseconds of work in a row, as a
//                 decode step issues them (µs per job beside the work itself).
// SESVIRA_BENCH_LLM_DIR names a folder that keeps the written model between runs (written there
// when it holds none), so that alternating runs do not write several GB each time.
// SESVIRA_NEURAL_THREADS sets the thread count (the figures to compare are on 8 threads).
#include "SesviraKit/inference/llm/LanguageModel.h"
#include "SesviraKit/inference/llm/QuantizedLinear.h"
#include "SesviraKit/inference/neural/ThreadPool.h"

#include "LanguageModelBenchModel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace SesviraKit;
using namespace LanguageModelBench;

namespace {

double peakResidentGB() {
    QFile status("/proc/self/status");
    status.open(QIODevice::ReadOnly);
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').front().toDouble() / (1024.0 * 1024.0);
    return 0;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int32_t greedyToken(const std::vector<float>& logits) {
    return int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

// The folder of the model: a folder per layer count under SESVIRA_BENCH_LLM_DIR when set (written
// only if it holds no model), else `temporary`.
QString modelFolder(const Shapes& s, const QTemporaryDir& temporary) {
    const auto announce = [&s] {
        std::printf("%s: writing the model…\n", s.name);
        std::fflush(stdout);
    };
    const char* kept = std::getenv("SESVIRA_BENCH_LLM_DIR");
    if (!kept || !*kept) {
        announce();
        writeModel(s, temporary.path());
        return temporary.path();
    }
    const QString folder = QDir(QString::fromLocal8Bit(kept))
                               .filePath(QString("layers-%1%2").arg(s.layers).arg(s.tied ? "-tied" : ""));
    if (QFileInfo::exists(QDir(folder).filePath("config.json")))
        return folder;
    // Written aside and renamed whole, so a run stopped while writing leaves no half model behind.
    const QString writing = folder + ".writing";
    QDir(writing).removeRecursively();
    QDir().mkpath(writing);
    announce();
    writeModel(s, writing);
    QDir().rename(writing, folder);
    return folder;
}

// The Qwen3 4B shapes with only `layers` layers where that is fewer (0: all of them).
Shapes qwen3_4bLayers(int layers) {
    Shapes s = qwen3_4b;
    if (layers > 0 && layers < s.layers) {
        s.name = "qwen3-4b (fewer layers)";
        s.layers = layers;
    }
    return s;
}

void decodeSteps(int steps, int layers) {
    const Shapes s = qwen3_4bLayers(layers);
    QTemporaryDir dir;
    const auto model = LanguageModel::load(modelFolder(s, dir));
    std::vector<int32_t> prompt(64);
    std::mt19937 random{64};
    for (int32_t& t : prompt)
        t = int32_t(random() % uint32_t(s.vocab));
    LanguageModelSession session(model);
    session.reserve(int64_t(prompt.size()) + steps + 8);
    auto logits = session.forward(prompt, false);
    // A few steps first: the weights come into memory and the workers wake.
    for (int i = 0; i < 4; ++i)
        logits = session.forward({greedyToken(logits)}, false);
    std::vector<double> times;
    const uint64_t jobsBefore = Neural::poolJobs();
    const auto all = std::chrono::steady_clock::now();
    for (int i = 0; i < steps; ++i) {
        const auto start = std::chrono::steady_clock::now();
        logits = session.forward({greedyToken(logits)}, false);
        times.push_back(1000 * seconds(start));
    }
    const double total = seconds(all);
    const double jobs = double(Neural::poolJobs() - jobsBefore) / steps;
    std::sort(times.begin(), times.end());
    std::printf("%s decode on %zu threads: %.2f tokens/s; ms per token median %.1f, best %.1f, worst %.1f; "
                "%.0f pool jobs per token\n",
                s.name, Neural::workerCount(), steps / total, times[times.size() / 2], times.front(),
                times.back(), jobs);
    std::fflush(stdout);
}

void prefillSteps(int tokens, int layers) {
    const Shapes s = qwen3_4bLayers(layers);
    QTemporaryDir dir;
    const auto model = LanguageModel::load(modelFolder(s, dir));
    std::vector<int32_t> prompt(static_cast<size_t>(tokens));
    std::mt19937 random{512};
    for (int32_t& t : prompt)
        t = int32_t(random() % uint32_t(s.vocab));
    {
        LanguageModelSession warm(model);
        warm.forward(prompt, false);
    }
    double best = 1e30;
    uint64_t jobs = 0;
    for (int run = 0; run < 5; ++run) {
        LanguageModelSession session(model);
        session.reserve(tokens + 1);
        const uint64_t jobsBefore = Neural::poolJobs();
        const auto start = std::chrono::steady_clock::now();
        session.forward(prompt, false);
        best = std::min(best, seconds(start));
        jobs = Neural::poolJobs() - jobsBefore;
    }
    const double products =
        double(s.hidden) * double(2 * s.heads * s.headDim + 2 * s.kvHeads * s.headDim + 3 * s.intermediate);
    std::printf(
        "%s prefill of %d tokens on %zu threads: %.1f tokens/s (%.3f s); %.2f ms per layer; %.1f pool "
        "jobs per layer; %.0f G multiply-adds/s in the layers' products\n",
        s.name, tokens, Neural::workerCount(), tokens / best, best, 1000 * best / double(s.layers),
        double(jobs) / double(s.layers), products * double(s.layers) * tokens / best / 1e9);
    std::fflush(stdout);
}

void depths(const std::vector<int>& list, int steps, int layers) {
    const Shapes s = qwen3_4bLayers(layers);
    QTemporaryDir dir;
    const QString folder = modelFolder(s, dir);
    const auto loadStart = std::chrono::steady_clock::now();
    const auto model = LanguageModel::load(folder);
    std::printf("%s: loaded in %.2f s\n", s.name, seconds(loadStart));
    {
        LanguageModelSession warm(model);
        warm.forward({1, 2, 3, 4}, false);
    }
    for (const int depth : list) {
        std::vector<int32_t> prompt(static_cast<size_t>(depth));
        std::mt19937 random{uint32_t(depth)};
        for (int32_t& t : prompt)
            t = int32_t(random() % uint32_t(s.vocab));
        LanguageModelSession session(model);
        session.reserve(depth + steps + 1);
        // Prefill in the runtime's batches of 512, as generation reads a prompt.
        auto start = std::chrono::steady_clock::now();
        std::vector<float> logits;
        for (size_t at = 0; at < prompt.size(); at += 512)
            logits = session.forward(
                std::vector<int32_t>(prompt.begin() + long(at),
                                     prompt.begin() + long(std::min(prompt.size(), at + 512))),
                false);
        const double prefill = seconds(start);
        start = std::chrono::steady_clock::now();
        logits = session.forward({greedyToken(logits)}, false);
        const double first = seconds(start);
        const uint64_t jobsBefore = Neural::poolJobs();
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < steps; ++i)
            logits = session.forward({greedyToken(logits)}, false);
        const double decode = seconds(start);
        const double jobs = double(Neural::poolJobs() - jobsBefore) / steps;
        // Bytes one step reads: every weight but the embedding's (one row of it), and the cache.
        const double weights = double(QFileInfo(QDir(folder).filePath("model.safetensors")).size()) -
                               double(s.vocab * s.hidden) * (0.5 + 4.0 / 64);
        const double cache = double(s.layers * s.kvHeads * s.headDim * 4) * depth;
        std::printf(
            "%s depth %d on %zu threads: prefill %.1f tokens/s (%.2f s); first step %.1f ms; decode %.2f "
            "tokens/s = %.1f ms per token (%.2f GB read per token, %.1f GB/s), %.0f pool jobs per token; "
            "peak resident %.2f GB\n",
            s.name, depth, Neural::workerCount(), depth / prefill, prefill, 1000 * first, steps / decode,
            1000 * decode / steps, (weights + cache) / 1e9, (weights + cache) * steps / decode / 1e9, jobs,
            peakResidentGB());
        std::fflush(stdout);
    }
}

void run(const Shapes& s, int prefillTokens, int decodeTokens) {
    QTemporaryDir dir;
    std::printf("%s: writing the model…\n", s.name);
    std::fflush(stdout);
    writeModel(s, dir.path());
    const auto model = LanguageModel::load(dir.path());
    std::vector<int32_t> prompt(static_cast<size_t>(prefillTokens));
    std::mt19937 random(2);
    for (int32_t& t : prompt)
        t = int32_t(random() % uint32_t(s.vocab));
    // A first pass brings the mapped weights into memory, so the figures do not measure the disk.
    {
        LanguageModelSession warm(model);
        warm.forward({1, 2, 3, 4}, false);
    }
    LanguageModelSession session(model);
    auto start = std::chrono::steady_clock::now();
    auto logits = session.forward(prompt, false);
    const double prefill = seconds(start);
    start = std::chrono::steady_clock::now();
    int32_t next = 0;
    for (int i = 0; i < decodeTokens; ++i) {
        next = int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
        logits = session.forward({next}, false);
    }
    const double decode = seconds(start);
    std::printf(
        "%s on %zu threads (%s): prefill %d tokens %.2f s = %.1f tokens/s; decode %d tokens %.2f s = %.1f "
        "tokens/s (%.2f ms per token and layer); peak resident %.2f GB\n",
        s.name, Neural::workerCount(), quantizedKernelName(), prefillTokens, prefill, prefillTokens / prefill,
        decodeTokens, decode, decodeTokens / decode, 1000 * decode / decodeTokens / double(s.layers),
        peakResidentGB());
    std::fflush(stdout);
}

// One 9728×2560 layer (an MLP projection of Qwen3 4B) held in memory, as stored and interleaved:
// time per token of the fast path for one token (decode) and for blocks of 64 and 512 (prefill).
void kernel() {
    const int64_t out = 9728, in = 2560;
    std::vector<uint32_t> packed(size_t(out * in / 8));
    std::vector<uint16_t> scales(size_t(out * in / 64), bf16(0.01f)),
        biases(size_t(out * in / 64), bf16(-0.08f));
    std::mt19937 random(4);
    for (uint32_t& p : packed)
        p = random();
    QuantizedLinear layer;
    layer.out = out;
    layer.in = in;
    layer.weight = packed.data();
    layer.scales = scales.data();
    layer.biases = biases.data();
    QuantizedLinear interleaved = layer;
    interleaved.interleave(out, false);
    for (const auto& [w, layout] : {std::pair{&layer, "as stored"}, std::pair{&interleaved, "interleaved"}})
        for (size_t tokens : {size_t(1), size_t(64), size_t(512)}) {
            std::vector<float> x(tokens * size_t(in)), y(tokens * size_t(out));
            for (float& v : x)
                v = float(int(random() % 200) - 100) / 50.0f;
            w->apply(x.data(), tokens, y.data(), true);
            // The best of five runs, so that a loaded machine shows the kernel rather than the load.
            const int rounds = tokens == 1 ? 200 : tokens == 64 ? 10 : 2;
            double best = 1e30;
            for (int run = 0; run < 5; ++run) {
                const auto start = std::chrono::steady_clock::now();
                for (int i = 0; i < rounds; ++i)
                    w->apply(x.data(), tokens, y.data(), true);
                best = std::min(best, seconds(start) / rounds / double(tokens));
            }
            std::printf(
                "kernel %s, %s, %zu tokens at once, %zu threads: %.3f ms per token (%.1f G weights/s)\n",
                quantizedKernelName(), layout, tokens, Neural::workerCount(), best * 1000,
                double(out * in) / best / 1e9);
        }
}

// Decode from memory rather than the cache: one token through 24 layers of 9728×2560 (300 MB) in
// turn, as stored and interleaved; GB/s of the weights read.
void streaming() {
    const int64_t out = 9728, in = 2560;
    const int count = 24;
    std::mt19937 random(4);
    std::vector<std::vector<uint32_t>> packed(count, std::vector<uint32_t>(size_t(out * in / 8)));
    std::vector<uint16_t> scales(size_t(out * in / 64), bf16(0.01f)),
        biases(size_t(out * in / 64), bf16(-0.08f));
    std::vector<QuantizedLinear> stored(count), interleaved(count);
    for (int i = 0; i < count; ++i) {
        for (uint32_t& p : packed[size_t(i)])
            p = random();
        QuantizedLinear& layer = stored[size_t(i)];
        layer.out = out;
        layer.in = in;
        layer.weight = packed[size_t(i)].data();
        layer.scales = scales.data();
        layer.biases = biases.data();
        interleaved[size_t(i)] = layer;
        interleaved[size_t(i)].interleave(out, false);
    }
    std::vector<float> x(static_cast<size_t>(in), 0.5f), y(static_cast<size_t>(out));
    for (const auto& [layers, layout] :
         {std::pair{&stored, "as stored"}, std::pair{&interleaved, "interleaved"}}) {
        double best = 1e30;
        for (int run = 0; run < 5; ++run) {
            const auto start = std::chrono::steady_clock::now();
            for (const QuantizedLinear& layer : *layers)
                layer.apply(x.data(), 1, y.data(), true);
            best = std::min(best, seconds(start) / count);
        }
        std::printf("streaming %s, %s, one token, %zu threads: %.3f ms per layer (%.1f GB/s of weights)\n",
                    quantizedKernelName(), layout, Neural::workerCount(), best * 1000,
                    double(out * in) * 0.5625 / best / 1e9);
    }
}

// Jobs in a row, each with `work` µs of arithmetic in all split over the pool, as the products of
// a decode step come: the time per job beside the work's own time on so many threads.
void poolJobs() {
    const size_t threads = Neural::workerCount();
    const auto spin = [](double us) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double, std::micro>(us);
        double x = 1;
        while (std::chrono::steady_clock::now() < end)
            x = x * 1.0000001 + 1e-9;
        return x;
    };
    for (const double work : {0.0, 40.0, 200.0}) {
        const int jobs = 4000;
        const size_t pieces = 1024;
        const auto start = std::chrono::steady_clock::now();
        for (int j = 0; j < jobs; ++j)
            Neural::parallelFor(pieces, [&](size_t begin, size_t end) {
                thread_local volatile double sink = 0;
                sink = sink + spin(work * double(threads) * double(end - begin) / double(pieces));
            });
        const double perJob = 1e6 * seconds(start) / jobs;
        std::printf(
            "pool on %zu threads: jobs of %.0f µs of work each: %.1f µs per job (%.1f µs beside the work)\n",
            threads, work, perJob, perJob - work);
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "all";
    if (which == "kernel") {
        kernel();
        return 0;
    }
    if (which == "pool") {
        poolJobs();
        return 0;
    }
    if (which == "decode") {
        decodeSteps(argc > 2 ? std::max(1, std::atoi(argv[2])) : 64, argc > 3 ? std::atoi(argv[3]) : 0);
        return 0;
    }
    if (which == "prefill") {
        prefillSteps(argc > 2 ? std::max(1, std::atoi(argv[2])) : 512, argc > 3 ? std::atoi(argv[3]) : 0);
        return 0;
    }
    if (which == "streaming") {
        streaming();
        return 0;
    }
    if (which == "depth") {
        std::vector<int> list;
        int steps = 32, layers = 0;
        for (int i = 2; i < argc; ++i) {
            if (std::string(argv[i]) == "--steps" && i + 1 < argc)
                steps = std::max(1, std::atoi(argv[++i]));
            else if (std::string(argv[i]) == "--layers" && i + 1 < argc)
                layers = std::atoi(argv[++i]);
            else
                list.push_back(std::max(1, std::atoi(argv[i])));
        }
        depths(list.empty() ? std::vector<int>{64, 512, 4096} : list, steps, layers);
        return 0;
    }
    if (which == "all" || which == "qwen3-4b")
        run(qwen3_4b, 512, 128);
    if (which == "all" || which == "qwen3-30b-a3b")
        run({"qwen3-30b-a3b (8 layers)", 2048, 8, 6144, 32, 4, 128, 151936, 128, 8, 768}, 128, 64);
    return 0;
}
