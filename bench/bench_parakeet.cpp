// Parakeet TDT v3 shapes with random weights (about 2.5 GB of F32): real-time factor over ten
// minutes of audio, mel and encoder apart from the greedy decoder (stagesRealTime: their sum), then
// the whole transcription as the recogniser runs it (totalRealTime), and the process's peak
// resident size. Runs once. The model is written to the temporary folder on first use and kept there.
#include "SesviraKit/platform/parakeet/ParakeetModel.h"
#include "SesviraKit/platform/parakeet/ParakeetRecognizer.h"
#include "SesviraKit/platform/neural/ThreadPool.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

using namespace SesviraKit;

namespace {

long residentKilobytes(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::string(key).size()));
    }
    return 0;
}

struct Tensor {
    std::string name;
    std::vector<int64_t> shape;
    float scale;
    float shift = 0;
};

void writeModel(const QString& folder) {
    const int64_t d = 1024, layers = 24, heads = 8, ff = 4096, ch = 256, kernel = 9, vocab = 8192, pred = 640,
                  joint = 640, durations = 5, f3 = 16;
    std::vector<Tensor> tensors;
    const auto add = [&](const std::string& name, std::vector<int64_t> shape, float scale, float shift = 0) {
        tensors.push_back({name, std::move(shape), scale, shift});
    };
    const auto linear = [&](const std::string& name, int64_t out, int64_t in, bool bias = true) {
        add(name + ".weight", {out, in}, 1.0f / std::sqrt(float(in)));
        if (bias)
            add(name + ".bias", {out}, 0.01f);
    };
    const std::string p = "encoder.pre_encode.";
    add(p + "conv.0.weight", {ch, 3, 3, 1}, 0.3f);
    add(p + "conv.0.bias", {ch}, 0.01f);
    for (const char* n : {"conv.2", "conv.5"}) {
        add(p + n + ".weight", {ch, 3, 3, 1}, 0.3f);
        add(p + n + ".bias", {ch}, 0.01f);
    }
    for (const char* n : {"conv.3", "conv.6"}) {
        add(p + n + ".weight", {ch, 1, 1, ch}, 1.0f / 16);
        add(p + n + ".bias", {ch}, 0.01f);
    }
    linear(p + "out", d, ch * f3);
    for (int64_t l = 0; l < layers; ++l) {
        const std::string n = "encoder.layers." + std::to_string(l) + ".";
        for (const char* norm : {"norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"}) {
            add(n + norm + ".weight", {d}, 0.05f, 1.0f);
            add(n + norm + ".bias", {d}, 0.01f);
        }
        for (const char* f : {"feed_forward1", "feed_forward2"}) {
            linear(n + f + ".linear1", ff, d, false);
            linear(n + f + ".linear2", d, ff, false);
        }
        for (const char* proj : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"})
            linear(n + "self_attn." + proj, d, d, false);
        add(n + "self_attn.pos_bias_u", {heads, d / heads}, 0.05f);
        add(n + "self_attn.pos_bias_v", {heads, d / heads}, 0.05f);
        add(n + "conv.pointwise_conv1.weight", {2 * d, 1, d}, 1.0f / 32);
        add(n + "conv.depthwise_conv.weight", {d, kernel, 1}, 0.3f);
        add(n + "conv.batch_norm.weight", {d}, 0.05f, 1.0f);
        add(n + "conv.batch_norm.bias", {d}, 0.01f);
        add(n + "conv.batch_norm.running_mean", {d}, 0.01f);
        add(n + "conv.batch_norm.running_var", {d}, 0.05f, 1.0f);
        add(n + "conv.pointwise_conv2.weight", {d, 1, d}, 1.0f / 32);
    }
    add("decoder.prediction.embed.weight", {vocab + 1, pred}, 0.5f);
    for (int l = 0; l < 2; ++l) {
        const std::string n = "decoder.prediction.dec_rnn.lstm." + std::to_string(l) + ".";
        add(n + "Wx", {4 * pred, pred}, 0.04f);
        add(n + "Wh", {4 * pred, pred}, 0.04f);
        add(n + "bias", {4 * pred}, 0.01f);
    }
    linear("joint.enc", joint, d);
    linear("joint.pred", joint, pred);
    linear("joint.joint_net.2", vocab + 1 + durations, joint);

    QJsonObject header;
    int64_t offset = 0;
    for (const Tensor& t : tensors) {
        int64_t n = 1;
        QJsonArray shape;
        for (const int64_t s : t.shape) {
            n *= s;
            shape.append(qint64(s));
        }
        header[QString::fromStdString(t.name)] =
            QJsonObject{{"dtype", "F32"}, {"shape", shape}, {"data_offsets", QJsonArray{qint64(offset), qint64(offset + 4 * n)}}};
        offset += 4 * n;
    }
    QByteArray text = QJsonDocument(header).toJson(QJsonDocument::Compact);
    while (text.size() % 8)
        text.append(' ');
    QFile file(QDir(folder).filePath("model.safetensors"));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    const uint64_t length = uint64_t(text.size());
    file.write(reinterpret_cast<const char*>(&length), 8);
    file.write(text);
    uint64_t rng = 0x9e3779b97f4a7c15ull;
    std::vector<float> block;
    for (const Tensor& t : tensors) {
        int64_t n = 1;
        for (const int64_t s : t.shape)
            n *= s;
        block.resize(size_t(n));
        for (float& v : block) {
            rng = rng * 6364136223846793005ull + 1442695040888963407ull;
            const float u = float(int32_t(rng >> 32)) / 2147483648.0f; // [-1, 1)
            v = t.shift + t.scale * u * 1.7f;
        }
        file.write(reinterpret_cast<const char*>(block.data()), qint64(block.size() * sizeof(float)));
    }
    file.close();

    QJsonArray pieces;
    for (int i = 0; i < vocab; ++i)
        pieces.append(QStringLiteral("\u2581p%1").arg(i));
    const QJsonObject config{
        {"preprocessor", QJsonObject{{"sample_rate", 16000}, {"normalize", "per_feature"}, {"window_size", 0.025},
                                     {"window_stride", 0.01}, {"features", 128}, {"n_fft", 512}}},
        {"encoder", QJsonObject{{"feat_in", 128}, {"n_layers", qint64(layers)}, {"d_model", qint64(d)},
                                {"subsampling_factor", 8}, {"subsampling_conv_channels", qint64(ch)},
                                {"n_heads", qint64(heads)}, {"xscaling", true}, {"conv_kernel_size", qint64(kernel)}}},
        {"decoder", QJsonObject{{"vocab_size", qint64(vocab)},
                                {"prednet", QJsonObject{{"pred_hidden", qint64(pred)}, {"pred_rnn_layers", 2}}}}},
        {"joint", QJsonObject{{"num_classes", qint64(vocab)}, {"vocabulary", pieces}, {"num_extra_outputs", 5},
                              {"jointnet", QJsonObject{{"joint_hidden", qint64(joint)}}}}},
        {"decoding", QJsonObject{{"durations", QJsonArray{0, 1, 2, 3, 4}}, {"greedy", QJsonObject{{"max_symbols", 10}}}}}};
    QFile configFile(QDir(folder).filePath("config.json"));
    configFile.open(QIODevice::WriteOnly | QIODevice::Truncate);
    configFile.write(QJsonDocument(config).toJson());
}

QString modelFolder() {
    const QString folder = QDir(QDir::tempPath()).filePath(QStringLiteral("sesvira-bench-parakeet-v3-shapes"));
    if (!QFile::exists(QDir(folder).filePath("config.json"))) {
        QDir().mkpath(folder);
        writeModel(folder);
    }
    return folder;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

static void parakeetTenMinutes(benchmark::State& state) {
    const QString folder = modelFolder();
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const auto recognizer = ParakeetRecognizer::load(folder);
        const ParakeetModel& model = recognizer->model();
        state.counters["loadSeconds"] = seconds(start);
        // Ten minutes of speech-like level changes, so that the windows are cut in pauses.
        const double audioSeconds = 600;
        std::vector<float> samples(size_t(audioSeconds * 16000));
        for (size_t i = 0; i < samples.size(); ++i) {
            const double t = double(i) / 16000.0;
            const double level = std::fmod(t, 7.0) < 6.2 ? 0.3 : 0.0;
            samples[i] = float(level * std::sin(2 * M_PI * (180 + 40 * std::sin(t)) * t));
        }
        double frontEnd = 0, encoder = 0, decoder = 0;
        size_t tokens = 0;
        ParakeetModel::DecoderState decoderState = model.makeDecoderState();
        for (const auto& [begin, end] : ParakeetRecognizer::windows(samples, 16000)) {
            start = std::chrono::steady_clock::now();
            const std::vector<float> features = model.mel(samples.data() + begin, end - begin);
            frontEnd += seconds(start);
            start = std::chrono::steady_clock::now();
            size_t frames = 0;
            const std::vector<float> encoded = model.encode(features, features.size() / 128, &frames);
            encoder += seconds(start);
            start = std::chrono::steady_clock::now();
            tokens += model.decode(encoded, frames, decoderState).size();
            decoder += seconds(start);
        }
        state.counters["melRealTime"] = audioSeconds / frontEnd;
        state.counters["encoderRealTime"] = audioSeconds / encoder;
        state.counters["decoderRealTime"] = audioSeconds / decoder;
        state.counters["stagesRealTime"] = audioSeconds / (frontEnd + encoder + decoder);
        state.counters["tokens"] = double(tokens);
        // As the engine runs it: the decoder of one window beside the encoder of the next.
        ParakeetModel::DecoderState pipelineState = model.makeDecoderState();
        start = std::chrono::steady_clock::now();
        const ParakeetResult result = recognizer->transcribe(samples, pipelineState, {}, CancelToken());
        state.counters["totalRealTime"] = audioSeconds / seconds(start);
        state.counters["sameTokens"] = double(result.tokens.size() == tokens);
    }
    state.counters["workers"] = double(Neural::workerCount());
    state.counters["peakResidentMB"] = double(residentKilobytes("VmHWM:")) / 1024.0;
}
BENCHMARK(parakeetTenMinutes)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
