// Whisper runtime speed on a model of the real large-v3-turbo shapes with random weights:
// encoder seconds per 30 s window, decoder milliseconds per token, mel front end per window.
// The model file (about 1.6 GB, f16) is written once into the temporary folder.
#include "SesviraKit/platform/whisper/WhisperMel.h"
#include "SesviraKit/platform/whisper/WhisperModel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>

using namespace SesviraKit;

namespace {

struct Shapes {
    int32_t vocab = 51866, audioCtx = 1500, state = 1280, heads = 20, audioLayers = 32, textCtx = 448,
            textLayers = 4, mels = 128;
};

uint16_t toHalf(float f) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    const uint32_t sign = (x >> 16) & 0x8000;
    const int exponent = int((x >> 23) & 0xff) - 127 + 15;
    if (exponent <= 0)
        return uint16_t(sign);
    return uint16_t(sign | (uint32_t(exponent) << 10) | ((x & 0x7fffff) >> 13));
}

class ModelWriter {
public:
    explicit ModelWriter(const QString& path)
        : file_(path) {
        file_.open(QIODevice::WriteOnly);
    }
    void int32(int32_t v) { file_.write(reinterpret_cast<const char*>(&v), 4); }
    void float32(float v) { file_.write(reinterpret_cast<const char*>(&v), 4); }
    void raw(const void* data, size_t n) { file_.write(static_cast<const char*>(data), qint64(n)); }
    void tensor(const std::string& name, std::vector<int32_t> shape, float scale, float offset = 0.0f) {
        const bool half = shape.size() >= 2 && name.find("positional") == std::string::npos;
        int32(int32_t(shape.size()));
        int32(int32_t(name.size()));
        int32(half ? 1 : 0);
        int64_t count = 1;
        for (auto it = shape.rbegin(); it != shape.rend(); ++it) {
            int32(*it);
            count *= *it;
        }
        file_.write(name.data(), qint64(name.size()));
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<uint16_t> halves(4096);
        std::vector<float> floats(4096);
        for (size_t i = 0; i < halves.size(); ++i) {
            floats[i] = offset + scale * normal(rng_);
            halves[i] = toHalf(floats[i]);
        }
        std::vector<uint16_t> halfOut(1 << 20);
        std::vector<float> floatOut(1 << 20);
        uint32_t x = 2463534242u;
        for (int64_t done = 0; done < count;) {
            const int64_t n = std::min<int64_t>(count - done, int64_t(halfOut.size()));
            for (int64_t i = 0; i < n; ++i) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                if (half)
                    halfOut[size_t(i)] = halves[x & 4095];
                else
                    floatOut[size_t(i)] = floats[x & 4095];
            }
            if (half)
                file_.write(reinterpret_cast<const char*>(halfOut.data()), n * 2);
            else
                file_.write(reinterpret_cast<const char*>(floatOut.data()), n * 4);
            done += n;
        }
    }

private:
    QFile file_;
    std::mt19937 rng_{11};
};

QString writeTurboShapedModel() {
    const QString path =
        QDir::temp().filePath(QStringLiteral("sesvira-bench-ggml-large-v3-turbo-shapes.bin"));
    if (QFileInfo(path).size() > 1000000000)
        return path;
    const Shapes s;
    const int32_t d = s.state;
    {
        ModelWriter w(path);
        w.int32(0x67676d6c);
        for (int32_t v :
             {s.vocab, s.audioCtx, d, s.heads, s.audioLayers, s.textCtx, d, s.heads, s.textLayers, s.mels, 1})
            w.int32(v);
        w.int32(s.mels);
        w.int32(201);
        for (int m = 0; m < s.mels; ++m)
            for (int k = 0; k < 201; ++k)
                w.float32(std::abs(k - 1.5f * float(m)) < 1.5f ? 0.02f : 0.0f);
        w.int32(50257);
        for (int i = 0; i < 50257; ++i) {
            const std::string text = " t" + std::to_string(i);
            w.int32(int32_t(text.size()));
            w.raw(text.data(), text.size());
        }
        const auto linear = [&](const std::string& name, int32_t out, int32_t in, bool bias) {
            w.tensor(name + ".weight", {out, in}, 1.0f / std::sqrt(float(in)));
            if (bias)
                w.tensor(name + ".bias", {out}, 0.02f);
        };
        const auto norm = [&](const std::string& name) {
            w.tensor(name + ".weight", {d}, 0.1f, 1.0f);
            w.tensor(name + ".bias", {d}, 0.1f);
        };
        const auto attention = [&](const std::string& name) {
            linear(name + ".query", d, d, true);
            linear(name + ".key", d, d, false);
            linear(name + ".value", d, d, true);
            linear(name + ".out", d, d, true);
        };
        w.tensor("encoder.positional_embedding", {s.audioCtx, d}, 0.3f);
        w.tensor("encoder.conv1.weight", {d, s.mels, 3}, 0.05f);
        w.tensor("encoder.conv1.bias", {d, 1}, 0.02f);
        w.tensor("encoder.conv2.weight", {d, d, 3}, 0.016f);
        w.tensor("encoder.conv2.bias", {d, 1}, 0.02f);
        for (int i = 0; i < s.audioLayers; ++i) {
            const std::string p = "encoder.blocks." + std::to_string(i);
            norm(p + ".attn_ln");
            attention(p + ".attn");
            norm(p + ".mlp_ln");
            linear(p + ".mlp.0", 4 * d, d, true);
            linear(p + ".mlp.2", d, 4 * d, true);
        }
        norm("encoder.ln_post");
        w.tensor("decoder.positional_embedding", {s.textCtx, d}, 0.3f);
        w.tensor("decoder.token_embedding.weight", {s.vocab, d}, 0.5f);
        for (int i = 0; i < s.textLayers; ++i) {
            const std::string p = "decoder.blocks." + std::to_string(i);
            norm(p + ".attn_ln");
            attention(p + ".attn");
            norm(p + ".cross_attn_ln");
            attention(p + ".cross_attn");
            norm(p + ".mlp_ln");
            linear(p + ".mlp.0", 4 * d, d, true);
            linear(p + ".mlp.2", d, 4 * d, true);
        }
        norm("decoder.ln");
    }
    return path;
}

long residentKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field)));
    return 0;
}

WhisperModel& turbo() {
    static std::unique_ptr<WhisperModel> model = [] {
        return std::make_unique<WhisperModel>(WhisperModel::load(writeTurboShapedModel()));
    }();
    return *model;
}

std::vector<float> windowSamples() {
    std::vector<float> samples(480000);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(0.3 * std::sin(double(i) * 0.05) + 0.1 * std::sin(double(i) * 0.71));
    return samples;
}

} // namespace

static void melWindow(benchmark::State& state) {
    const std::vector<float> samples = windowSamples();
    std::vector<float> filters(128 * 201, 0.01f);
    for (auto _ : state)
        benchmark::DoNotOptimize(WhisperMel::compute(samples.data(), samples.size(), filters, 128, 3000));
    state.SetLabel("one 30 s window, 128 bands");
}
BENCHMARK(melWindow)->Unit(benchmark::kMillisecond);

static void turboEncoderWindow(benchmark::State& state) {
    WhisperModel& model = turbo();
    const std::vector<float> samples = windowSamples();
    const std::vector<float> mel =
        WhisperMel::compute(samples.data(), samples.size(), model.melFilters(), 128, 3000);
    for (auto _ : state)
        benchmark::DoNotOptimize(model.encode(mel));
    state.counters["residentMB"] = double(residentKilobytes("VmRSS:")) / 1024.0;
    state.counters["peakResidentMB"] = double(residentKilobytes("VmHWM:")) / 1024.0;
    state.SetLabel("seconds per 30 s window");
}
BENCHMARK(turboEncoderWindow)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

static void turboDecoderToken(benchmark::State& state) {
    WhisperModel& model = turbo();
    std::vector<float> encoded(size_t(1500) * 1280);
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (float& v : encoded)
        v = normal(rng);
    const WhisperModel::DecoderState fresh = model.startDecoding(encoded);
    WhisperModel::DecoderState decoder = fresh;
    model.decode(decoder, {50258, 50261, 50360, 50365});
    int32_t token = 220;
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
    state.counters["peakResidentMB"] = double(residentKilobytes("VmHWM:")) / 1024.0;
    state.SetLabel("one token with self- and cross-attention caches");
}
BENCHMARK(turboDecoderToken)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

// Four windows decoded together, as the recogniser's four workers do: time per token of each.
static void turboDecoderTokenBatchOfFour(benchmark::State& state) {
    WhisperModel& model = turbo();
    std::vector<float> encoded(size_t(1500) * 1280);
    std::mt19937 rng(6);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (float& v : encoded)
        v = normal(rng);
    const WhisperModel::DecoderState fresh = model.startDecoding(encoded);
    std::vector<WhisperModel::DecoderState> decoders(4, fresh);
    std::vector<WhisperModel::DecoderState*> states;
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
        for (size_t i = 0; i < 4; ++i)
            tokens[i] = int32_t(
                std::max_element(logits.begin() + long(i * 51866), logits.begin() + long(i * 51866 + 50257)) -
                logits.begin() - long(i * 51866));
    }
    state.counters["msPerToken"] = benchmark::Counter(
        double(state.iterations()) * 4.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel("four windows per step; msPerToken is per token of each window");
}
BENCHMARK(turboDecoderTokenBatchOfFour)->Unit(benchmark::kMillisecond)->Iterations(100)->UseRealTime();

BENCHMARK_MAIN();
