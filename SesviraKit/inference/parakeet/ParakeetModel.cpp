#include "ParakeetModel.h"

#include "SesviraKit/core/JsonCoding.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/neural/Kernels.h"
#include "SesviraKit/inference/neural/Memory.h"
#include "SesviraKit/inference/neural/ThreadPool.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "SesviraKit/inference/neural/Intrinsics.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>


namespace SesviraKit {

using Neural::matmulTransposed;
using Neural::parallelFor;

namespace {

[[noreturn]] void damaged(const QString& detail) {
    throw SesviraError::message(
        QCoreApplication::translate("SesviraKit", "Das Parakeet-Modell ist beschädigt: %1").arg(detail));
}

// A whole number of the settings. An absent one takes the fallback only where that is a sane value
// itself: a width or count the loader divides or allocates by has none.
int intValue(const QJsonObject& object, const char* key, int fallback, int low, int high) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) {
        if (fallback < low || fallback > high)
            damaged(QStringLiteral("„%1“ fehlt").arg(QLatin1String(key)));
        return fallback;
    }
    const auto number = Json::wholeWithin(value, low, high);
    if (!number)
        damaged(QStringLiteral("„%1“ ist ungültig").arg(QLatin1String(key)));
    return int(*number);
}

double numberValue(const QJsonObject& object, const char* key, double fallback, double low, double high) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull())
        return fallback;
    const auto number = Json::numberWithin(value, low, high);
    if (!number)
        damaged(QStringLiteral("„%1“ ist ungültig").arg(QLatin1String(key)));
    return *number;
}

double hzToMel(double f) {
    constexpr double sp = 200.0 / 3.0;
    const double logStep = std::log(6.4) / 27.0;
    return f >= 1000.0 ? 15.0 + std::log(f / 1000.0) / logStep : f / sp;
}

double melToHz(double m) {
    constexpr double sp = 200.0 / 3.0;
    const double logStep = std::log(6.4) / 27.0;
    return m >= 15.0 ? 1000.0 * std::exp(logStep * (m - 15.0)) : m * sp;
}

// Slaney-style triangular filters with area normalisation.
std::vector<float> slaneyFilters(int bands, int fftSize, int rate, double low, double high) {
    const int bins = fftSize / 2 + 1;
    std::vector<double> points(size_t(bands) + 2);
    const double a = hzToMel(low), b = hzToMel(high);
    for (int i = 0; i < bands + 2; ++i)
        points[size_t(i)] = melToHz(a + (b - a) * i / (bands + 1));
    std::vector<float> filters(size_t(bands) * bins);
    for (int m = 0; m < bands; ++m) {
        const double lower = points[size_t(m)], centre = points[size_t(m) + 1], upper = points[size_t(m) + 2];
        const double norm = 2.0 / (upper - lower);
        for (int k = 0; k < bins; ++k) {
            const double f = double(rate) / 2.0 * k / (bins - 1);
            const double rising = (f - lower) / (centre - lower);
            const double falling = (upper - f) / (upper - centre);
            filters[size_t(m) * bins + size_t(k)] = float(std::max(0.0, std::min(rising, falling)) * norm);
        }
    }
    return filters;
}

inline float silu(float x) { return x / (1.0f + std::exp(-x)); }
inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// How a tensor of the file becomes the tensor the runtime reads under its own name.
enum class Order {
    asStored,
    channelsLast2d, // [O, I, kh, kw] → [O, kh, kw, I]
    channelsLast1d, // [O, I, k] → [O, k, I]
};

struct Source {
    const SafetensorsFile::Tensor* tensor = nullptr;
    const SafetensorsFile::Tensor* added = nullptr; // summed in: PyTorch keeps two LSTM biases
    Order order = Order::asStored;
    std::vector<int64_t> shape; // as the runtime sees it
};

using Sources = std::map<std::string, Source>;

} // namespace

// A tensor as float32, copied out of the mapping: the file's pages are given back whole, and a
// small tensor read from between the packed matrices would bring theirs back with it.
struct Param {
    const float* data = nullptr;
    std::vector<int64_t> shape;
    std::vector<float> own;
    explicit operator bool() const { return data != nullptr; }
};

struct ParakeetModel::Weights {
    SafetensorsFile file;
    explicit Weights(SafetensorsFile f)
        : file(std::move(f)) {}

    struct Linear {
        Param weight, bias;
        // The encoder's products of many frames read this instead of weight.
        Neural::PackedWeights packed;
    };
    struct Layer {
        Param ff1Norm[2], ff2Norm[2], attNorm[2], convNorm[2], outNorm[2];
        Linear ff1a, ff1b, ff2a, ff2b, q, k, v, out, pos;
        Param biasU, biasV;
        Linear pw1, dw, pw2;
        Param bnWeight, bnBias, bnMean, bnVar;
    };
    Linear conv[5]; // 0, 2 (depthwise), 3 (pointwise), 5, 6
    Linear preOut;
    std::vector<Layer> layers;
    Param embed;
    std::vector<Linear> lstmX, lstmH;
    Linear jointEnc, jointPred, jointOut;

    // The `packed` of the linears whose products read it, made from the file while a Packing is
    // held (their weight itself not kept); then the file's pages go back whole.
    Neural::PackedWhileUsed packing{[this] { file.releasePages(); }};
};

ParakeetModel::ParakeetModel() = default;
ParakeetModel::ParakeetModel(ParakeetModel&&) noexcept = default;
ParakeetModel& ParakeetModel::operator=(ParakeetModel&&) noexcept = default;
ParakeetModel::~ParakeetModel() = default;

namespace {

std::vector<int64_t> reordered(const std::vector<int64_t>& shape, Order order) {
    if (order == Order::channelsLast2d && shape.size() == 4)
        return {shape[0], shape[2], shape[3], shape[1]};
    if (order == Order::channelsLast1d && shape.size() == 3)
        return {shape[0], shape[2], shape[1]};
    return shape;
}

// The NeMo/MLX layout: the file's names and shapes are the runtime's.
Sources nemoSources(const SafetensorsFile& file) {
    Sources sources;
    for (const auto& [name, tensor] : file.tensors())
        sources[name] = {&tensor, nullptr, Order::asStored, tensor.shape};
    return sources;
}

// The transformers layout (ParakeetForTDT): NeMo's modules renamed, PyTorch's channels-first
// convolutions and the LSTM's two biases. Tensors the transducer does not use (a voice-activity
// head, batch-norm counters) are left out.
Sources transformersSources(const SafetensorsFile& file) {
    static const std::vector<std::pair<std::string, std::string>> prefixes = {
        {"encoder.subsampling.layers.", "encoder.pre_encode.conv."},
        {"encoder.subsampling.linear.", "encoder.pre_encode.out."},
        {"encoder.layers.", "encoder.layers."},
        {"decoder.embedding.", "decoder.prediction.embed."},
        {"decoder.decoder_projector.", "joint.pred."},
        {"encoder_projector.", "joint.enc."},
        {"joint.head.", "joint.joint_net.2."},
    };
    static const std::vector<std::pair<std::string, std::string>> inner = {
        {".self_attn.q_proj.", ".self_attn.linear_q."},
        {".self_attn.k_proj.", ".self_attn.linear_k."},
        {".self_attn.v_proj.", ".self_attn.linear_v."},
        {".self_attn.o_proj.", ".self_attn.linear_out."},
        {".self_attn.relative_k_proj.", ".self_attn.linear_pos."},
        {".self_attn.bias_u", ".self_attn.pos_bias_u"},
        {".self_attn.bias_v", ".self_attn.pos_bias_v"},
        {".conv.norm.", ".conv.batch_norm."},
    };
    Sources sources;
    const auto& tensors = file.tensors();
    for (const auto& [stored, tensor] : tensors) {
        if (stored.ends_with(".num_batches_tracked"))
            continue;
        // decoder.lstm.{weight_ih,weight_hh,bias_ih}_l<N>; bias_hh joins bias_ih.
        if (stored.starts_with("decoder.lstm.")) {
            const std::string rest = stored.substr(std::strlen("decoder.lstm."));
            const size_t at = rest.rfind("_l");
            if (at == std::string::npos)
                continue;
            const std::string kind = rest.substr(0, at), layer = rest.substr(at + 2);
            const std::string base = "decoder.prediction.dec_rnn.lstm." + layer + ".";
            if (kind == "weight_ih")
                sources[base + "Wx"] = {&tensor, nullptr, Order::asStored, tensor.shape};
            else if (kind == "weight_hh")
                sources[base + "Wh"] = {&tensor, nullptr, Order::asStored, tensor.shape};
            else if (kind == "bias_ih") {
                const auto other = tensors.find("decoder.lstm.bias_hh_l" + layer);
                if (other != tensors.end())
                    sources[base + "bias"] = {&tensor, &other->second, Order::asStored, tensor.shape};
            }
            continue;
        }
        std::string name;
        for (const auto& [from, to] : prefixes)
            if (stored.starts_with(from)) {
                name = to + stored.substr(from.size());
                break;
            }
        if (name.empty())
            continue;
        for (const auto& [from, to] : inner)
            if (const size_t at = name.find(from); at != std::string::npos) {
                name.replace(at, from.size(), to);
                break;
            }
        Order order = Order::asStored;
        if (name.starts_with("encoder.pre_encode.conv.") && name.ends_with(".weight"))
            order = Order::channelsLast2d;
        else if (name.ends_with(".weight") &&
                 (name.find(".conv.pointwise_conv") != std::string::npos ||
                  name.find(".conv.depthwise_conv") != std::string::npos))
            order = Order::channelsLast1d;
        sources[name] = {&tensor, nullptr, order, reordered(tensor.shape, order)};
    }
    return sources;
}

std::vector<float> reorder(const std::vector<float>& in, const std::vector<int64_t>& stored, Order order) {
    if (order == Order::asStored)
        return in;
    std::vector<float> out(in.size());
    const size_t o = size_t(stored[0]), i = size_t(stored[1]);
    const size_t taps = order == Order::channelsLast2d ? size_t(stored[2] * stored[3]) : size_t(stored[2]);
    for (size_t a = 0; a < o; ++a)
        for (size_t b = 0; b < i; ++b)
            for (size_t t = 0; t < taps; ++t)
                out[(a * taps + t) * i + b] = in[(a * i + b) * taps + t];
    return out;
}

// The tensor in the runtime's order as float32: the mapping itself where the file holds it so,
// else widened (and reordered, and its second bias added) into `own`.
const float* runtimeFloats(const Source& source, std::vector<float>& own) {
    const SafetensorsFile::Tensor& tensor = *source.tensor;
    if (source.order == Order::asStored && !source.added && tensor.dtype == SafetensorsFile::DType::f32)
        return tensor.as<float>();
    own = reorder(SafetensorsFile::toFloat(tensor), tensor.shape, source.order);
    if (source.added) {
        const std::vector<float> added = SafetensorsFile::toFloat(*source.added);
        for (size_t i = 0; i < own.size(); ++i)
            own[i] += added[i];
    }
    return own.data();
}

QJsonObject readJsonObject(const QDir& dir, const QString& name, bool required) {
    QFile file(dir.filePath(name));
    if (!file.exists() && !required)
        return {};
    if (!file.open(QIODevice::ReadOnly)) {
        if (name == QLatin1String("config.json"))
            throw SesviraError::message(QCoreApplication::translate(
                "SesviraKit", "Die Einstellungen des Parakeet-Modells fehlen oder lassen sich nicht lesen."));
        damaged(QStringLiteral("„%1“ fehlt oder lässt sich nicht lesen").arg(name));
    }
    if (file.size() > 64 * 1024 * 1024)
        damaged(QStringLiteral("%1 ist zu groß").arg(name));
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (!document.isObject())
        damaged(QStringLiteral("%1 ist kein JSON-Objekt").arg(name));
    return document.object();
}

bool isTransformersLayout(const QJsonObject& root) {
    for (const QJsonValue& architecture : root.value(QStringLiteral("architectures")).toArray())
        if (architecture.toString() == QLatin1String("ParakeetForTDT"))
            return true;
    return root.value(QStringLiteral("encoder_config")).isObject();
}

void setDurations(ParakeetModel::Config& c, const QJsonArray& durations) {
    bool advancing = false;
    for (const QJsonValue& value : durations) {
        const std::optional<int64_t> d = Json::wholeWithin(value, 0, 100);
        if (!d)
            damaged(QStringLiteral("die Dauern sind ungültig"));
        c.durations.push_back(int(*d));
        advancing = advancing || *d > 0;
    }
    if (c.durations.empty() || c.durations.size() > 32 || !advancing)
        damaged(QStringLiteral("die Dauern sind ungültig"));
}

// config.json as NeMo writes it (and the MLX conversion keeps it), vocabulary included.
void readNemoConfig(const QJsonObject& root, ParakeetModel::Config& c, QStringList& vocabularyOut) {
    for (const char* section : {"preprocessor", "encoder", "decoder", "joint"}) {
        if (!root.value(QLatin1String(section)).isObject())
            damaged(QStringLiteral("der Abschnitt „%1“ fehlt").arg(QLatin1String(section)));
    }
    const QJsonObject pre = root.value(QStringLiteral("preprocessor")).toObject();
    const QJsonObject enc = root.value(QStringLiteral("encoder")).toObject();
    const QJsonObject dec = root.value(QStringLiteral("decoder")).toObject();
    const QJsonObject joint = root.value(QStringLiteral("joint")).toObject();
    const QJsonObject decoding = root.value(QStringLiteral("decoding")).toObject();

    c.sampleRate = intValue(pre, "sample_rate", 16000, 16000, 16000);
    c.windowLength = int(std::lround(numberValue(pre, "window_size", 0.025, 0.001, 0.2) * c.sampleRate));
    c.hop = int(std::lround(numberValue(pre, "window_stride", 0.01, 0.001, 0.2) * c.sampleRate));
    c.fftSize = intValue(pre, "n_fft", 512, 16, 8192);
    c.melBands = intValue(pre, "features", 128, 1, 1024);
    c.preemphasis = float(numberValue(pre, "preemph", 0.97, 0.0, 1.0));
    c.lowFrequency = numberValue(pre, "lowfreq", 0.0, 0.0, c.sampleRate / 2.0);
    c.highFrequency = numberValue(pre, "highfreq", c.sampleRate / 2.0, 1.0, c.sampleRate / 2.0);
    c.logGuard = float(numberValue(pre, "log_zero_guard_value", std::ldexp(1.0, -24), 1e-30, 1.0));
    const QString normalize = pre.value(QStringLiteral("normalize")).toString(QStringLiteral("per_feature"));
    if (normalize != QLatin1String("per_feature"))
        damaged(QStringLiteral("die Normalisierung „%1“ wird nicht unterstützt").arg(normalize));

    c.layers = intValue(enc, "n_layers", 0, 1, ParakeetModel::maxLayers);
    c.modelWidth = intValue(enc, "d_model", 0, 1, ParakeetModel::maxWidth);
    c.heads = intValue(enc, "n_heads", 0, 1, 256);
    c.convolutionKernel = intValue(enc, "conv_kernel_size", 9, 1, 255);
    c.subsampling = intValue(enc, "subsampling_factor", 8, 8, 8);
    c.subsamplingChannels = intValue(enc, "subsampling_conv_channels", 256, 1, ParakeetModel::maxWidth);
    // Absent means off, as NeMo's v3 configuration and parakeet-mlx have it.
    c.xscaling = enc.value(QStringLiteral("xscaling")).toBool(false);
    if (intValue(enc, "feat_in", c.melBands, 1, 1024) != c.melBands)
        damaged(QStringLiteral("Encoder und Merkmale passen nicht zusammen"));

    const QJsonObject prednet = dec.value(QStringLiteral("prednet")).toObject();
    c.predictionWidth = intValue(prednet, "pred_hidden", 0, 1, ParakeetModel::maxWidth);
    c.predictionLayers = intValue(prednet, "pred_rnn_layers", 0, 1, 16);
    c.vocabularySize = intValue(dec, "vocab_size", 0, 1, ParakeetModel::maxVocabulary);
    const QJsonObject jointnet = joint.value(QStringLiteral("jointnet")).toObject();
    c.jointWidth = intValue(jointnet, "joint_hidden", 0, 1, ParakeetModel::maxWidth);
    if (intValue(joint, "num_classes", c.vocabularySize, 1, ParakeetModel::maxVocabulary) != c.vocabularySize)
        damaged(QStringLiteral("Decoder und Joint nennen verschiedene Vokabulargrößen"));

    const QJsonArray vocabulary = joint.value(QStringLiteral("vocabulary")).toArray();
    if (vocabulary.size() != c.vocabularySize)
        damaged(QStringLiteral("das Vokabular hat %1 statt %2 Einträge").arg(vocabulary.size()).arg(c.vocabularySize));
    for (const QJsonValue& piece : vocabulary) {
        if (!piece.isString())
            damaged(QStringLiteral("das Vokabular enthält keinen Text"));
        vocabularyOut << piece.toString();
    }

    QJsonArray durations = decoding.value(QStringLiteral("durations")).toArray();
    if (durations.isEmpty())
        durations = joint.value(QStringLiteral("durations")).toArray();
    setDurations(c, durations);
    if (intValue(joint, "num_extra_outputs", int(c.durations.size()), 0, 32) != int(c.durations.size()))
        damaged(QStringLiteral("Joint und Dauern passen nicht zusammen"));
    c.maxSymbols = intValue(decoding.value(QStringLiteral("greedy")).toObject(), "max_symbols", 10, 1, 1000);
}

// config.json of a transformers ParakeetForTDT checkpoint, its feature extractor's settings and the
// pieces of tokenizer.json. Absent settings take transformers' defaults; absent front-end settings
// those of Parakeet TDT v3.
void readTransformersConfig(const QDir& dir, const QJsonObject& root, ParakeetModel::Config& c,
                            QStringList& vocabularyOut) {
    const QJsonObject enc = root.value(QStringLiteral("encoder_config")).toObject();
    c.layers = intValue(enc, "num_hidden_layers", 24, 1, ParakeetModel::maxLayers);
    c.modelWidth = intValue(enc, "hidden_size", 1024, 1, ParakeetModel::maxWidth);
    c.heads = intValue(enc, "num_attention_heads", 8, 1, 256);
    c.convolutionKernel = intValue(enc, "conv_kernel_size", 9, 1, 255);
    c.subsampling = intValue(enc, "subsampling_factor", 8, 8, 8);
    c.subsamplingChannels = intValue(enc, "subsampling_conv_channels", 256, 1, ParakeetModel::maxWidth);
    c.xscaling = enc.value(QStringLiteral("scale_input")).toBool(true);
    for (const char* key : {"subsampling_conv_kernel_size"})
        if (intValue(enc, key, 3, 1, 255) != 3)
            damaged(QStringLiteral("„%1“ wird nicht unterstützt").arg(QLatin1String(key)));
    if (intValue(enc, "subsampling_conv_stride", 2, 1, 255) != 2)
        damaged(QStringLiteral("„subsampling_conv_stride“ wird nicht unterstützt"));

    // The front end: processor_config.json (its "feature_extractor") or preprocessor_config.json.
    QJsonObject features = readJsonObject(dir, QStringLiteral("processor_config.json"), false)
                               .value(QStringLiteral("feature_extractor"))
                               .toObject();
    if (features.isEmpty())
        features = readJsonObject(dir, QStringLiteral("preprocessor_config.json"), false);
    c.sampleRate = intValue(features, "sampling_rate", 16000, 16000, 16000);
    c.melBands = intValue(features, "feature_size", 128, 1, 1024);
    c.fftSize = intValue(features, "n_fft", 512, 16, 8192);
    c.hop = intValue(features, "hop_length", 160, 1, 8192);
    c.windowLength = intValue(features, "win_length", 400, 1, 8192);
    c.preemphasis = float(numberValue(features, "preemphasis", 0.97, 0.0, 1.0));
    c.lowFrequency = 0;
    c.highFrequency = c.sampleRate / 2.0;
    if (intValue(enc, "num_mel_bins", c.melBands, 1, 1024) != c.melBands)
        damaged(QStringLiteral("Encoder und Merkmale passen nicht zusammen"));

    c.predictionWidth = intValue(root, "decoder_hidden_size", 0, 1, ParakeetModel::maxWidth);
    c.predictionLayers = intValue(root, "num_decoder_layers", 0, 1, 16);
    c.jointWidth = c.predictionWidth; // unless the projections say otherwise (see open)
    // The vocabulary size counts the blank, which must come last.
    const int withBlank = intValue(root, "vocab_size", 0, 2, ParakeetModel::maxVocabulary + 1);
    c.vocabularySize = withBlank - 1;
    if (intValue(root, "blank_token_id", c.vocabularySize, 0, withBlank - 1) != c.vocabularySize)
        damaged(QStringLiteral("das Leerzeichen-Token steht nicht am Ende des Vokabulars"));
    const QString activation = root.value(QStringLiteral("hidden_act")).toString(QStringLiteral("relu"));
    if (activation != QLatin1String("relu"))
        damaged(QStringLiteral("die Aktivierung „%1“ wird nicht unterstützt").arg(activation));
    setDurations(c, root.value(QStringLiteral("durations")).toArray());
    c.maxSymbols = intValue(root, "max_symbols_per_step", 10, 1, 1000);

    // The pieces: tokenizer.json's vocabulary, as piece → id or as [piece, score] by id.
    const QJsonObject tokenizer = readJsonObject(dir, QStringLiteral("tokenizer.json"), true);
    const QJsonValue vocab = tokenizer.value(QStringLiteral("model")).toObject().value(QStringLiteral("vocab"));
    std::vector<std::optional<QString>> pieces(size_t(c.vocabularySize));
    const auto place = [&](const QJsonValue& id, const QString& piece) {
        // Ids past the pieces (the blank, added tokens) are not the decoder's.
        if (const auto at = Json::wholeWithin(id, 0, c.vocabularySize - 1))
            pieces[size_t(*at)] = piece;
        else if (!Json::wholeWithin(id, 0, std::numeric_limits<int32_t>::max()))
            damaged(QStringLiteral("tokenizer.json nennt eine ungültige Nummer"));
    };
    if (vocab.isObject()) {
        const QJsonObject map = vocab.toObject();
        for (auto it = map.begin(); it != map.end(); ++it)
            place(it.value(), it.key());
    } else {
        const QJsonArray list = vocab.toArray();
        for (qsizetype i = 0; i < list.size(); ++i)
            place(QJsonValue(double(i)), list.at(i).toArray().at(0).toString());
    }
    qsizetype found = 0;
    for (const std::optional<QString>& piece : pieces)
        found += piece ? 1 : 0;
    if (found != c.vocabularySize)
        damaged(QStringLiteral("das Vokabular hat %1 statt %2 Einträge").arg(found).arg(c.vocabularySize));
    for (const std::optional<QString>& piece : pieces)
        vocabularyOut << *piece;
}

// Every weight is a finite number: a damaged file must not decode as one token repeated.
// In pieces on the pool's workers: at load this reads the whole file, whose page faults so run on
// every core.
void requireFinite(const std::string& name, const float* values, size_t count) {
    constexpr size_t piece = size_t(1) << 18;
    std::atomic<bool> finite = true;
    Neural::parallelFor((count + piece - 1) / piece, [&](size_t begin, size_t end) {
        for (size_t p = begin; p < end && finite; ++p) {
            const float* first = values + p * piece;
            if (!std::all_of(first, values + std::min(count, (p + 1) * piece), [](float v) { return std::isfinite(v); }))
                finite = false;
        }
    });
    if (!finite)
        damaged(QStringLiteral("der Tensor „%1“ enthält ungültige Zahlen").arg(QString::fromStdString(name)));
}

} // namespace

ParakeetModel ParakeetModel::load(const QString& folder) {
    return open(folder, true);
}

ParakeetModel::Config ParakeetModel::inspect(const QString& folder) {
    return open(folder, false).config_;
}

ParakeetModel ParakeetModel::open(const QString& folder, bool mapWeights) {
    const QDir dir(folder);
    const QJsonObject root = readJsonObject(dir, QStringLiteral("config.json"), true);
    const bool transformers = isTransformersLayout(root);
    ParakeetModel model;
    Config& c = model.config_;
    if (transformers)
        readTransformersConfig(dir, root, c, model.vocabulary_);
    else
        readNemoConfig(root, c, model.vocabulary_);
    if (c.windowLength > c.fftSize || c.hop < 1 || !(c.highFrequency > c.lowFrequency))
        damaged(QStringLiteral("die Einstellungen der Merkmale passen nicht zusammen"));
    if (c.modelWidth % c.heads != 0 || c.convolutionKernel % 2 == 0)
        damaged(QStringLiteral("die Einstellungen des Encoders passen nicht zusammen"));

    // Shapes against the settings, before the data is touched.
    model.weights_ = std::make_unique<Weights>(
        SafetensorsFile::open(dir.filePath(QStringLiteral("model.safetensors")), false));
    Weights& w = *model.weights_;
    const Sources sources = transformers ? transformersSources(w.file) : nemoSources(w.file);
    // The configuration names no joint width of its own: the encoder's projection has it.
    if (const auto projection = sources.find("joint.enc.weight"); transformers && projection != sources.end() &&
        projection->second.shape.size() == 2 && projection->second.shape[0] >= 1 &&
        projection->second.shape[0] <= maxWidth)
        c.jointWidth = int(projection->second.shape[0]);
    const auto check = [&sources](const std::string& name, std::vector<int64_t> shape, bool optional = false) {
        const auto found = sources.find(name);
        if (found == sources.end()) {
            if (optional)
                return false;
            damaged(QStringLiteral("der Tensor „%1“ fehlt").arg(QString::fromStdString(name)));
        }
        const Source& source = found->second;
        if (source.shape != shape || (source.added && source.added->shape != source.tensor->shape))
            damaged(QStringLiteral("der Tensor „%1“ hat die falsche Form").arg(QString::fromStdString(name)));
        for (const SafetensorsFile::Tensor* tensor : {source.tensor, source.added})
            if (tensor && tensor->dtype != SafetensorsFile::DType::f32 &&
                tensor->dtype != SafetensorsFile::DType::f16 && tensor->dtype != SafetensorsFile::DType::bf16)
                damaged(
                    QStringLiteral("der Tensor „%1“ hat einen falschen Typ").arg(QString::fromStdString(name)));
        return true;
    };
    const int64_t d = c.modelWidth, ch = c.subsamplingChannels;
    int64_t f3 = c.melBands; // after three stride-2 convolutions
    for (int i = 0; i < 3; ++i)
        f3 = (f3 - 1) / 2 + 1;
    const std::string p = "encoder.pre_encode.";
    check(p + "conv.0.weight", {ch, 3, 3, 1});
    check(p + "conv.0.bias", {ch});
    for (const char* dw : {"conv.2", "conv.5"}) {
        check(p + dw + ".weight", {ch, 3, 3, 1});
        check(p + dw + ".bias", {ch});
    }
    for (const char* pw : {"conv.3", "conv.6"}) {
        check(p + pw + ".weight", {ch, 1, 1, ch});
        check(p + pw + ".bias", {ch});
    }
    check(p + "out.weight", {d, ch * f3});
    check(p + "out.bias", {d});
    const std::vector<int64_t> vec{d};
    const auto linear = [&](const std::string& name, int64_t out, int64_t in) {
        check(name + ".weight", {out, in});
        check(name + ".bias", {out}, true);
    };
    int64_t hidden = -1;
    for (int l = 0; l < c.layers; ++l) {
        const std::string n = "encoder.layers." + std::to_string(l) + ".";
        for (const char* norm :
             {"norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"}) {
            check(n + norm + ".weight", vec);
            check(n + norm + ".bias", vec);
        }
        if (hidden < 0) {
            const auto first = sources.find(n + "feed_forward1.linear1.weight");
            if (first == sources.end() || first->second.shape.size() != 2 || first->second.shape[0] < 1 ||
                first->second.shape[0] > 4 * maxWidth)
                damaged(QStringLiteral("der Tensor „%1“ fehlt oder hat die falsche Form")
                            .arg(QString::fromStdString(n + "feed_forward1.linear1.weight")));
            hidden = first->second.shape[0];
        }
        for (const char* ffn : {"feed_forward1", "feed_forward2"}) {
            linear(n + ffn + ".linear1", hidden, d);
            linear(n + ffn + ".linear2", d, hidden);
        }
        for (const char* proj : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"})
            linear(n + "self_attn." + proj, d, d);
        check(n + "self_attn.pos_bias_u", {c.heads, d / c.heads});
        check(n + "self_attn.pos_bias_v", {c.heads, d / c.heads});
        check(n + "conv.pointwise_conv1.weight", {2 * d, 1, d});
        check(n + "conv.pointwise_conv1.bias", {2 * d}, true);
        check(n + "conv.depthwise_conv.weight", {d, c.convolutionKernel, 1});
        check(n + "conv.depthwise_conv.bias", vec, true);
        for (const char* bn : {"weight", "bias", "running_mean", "running_var"})
            check(n + "conv.batch_norm." + bn, vec);
        check(n + "conv.pointwise_conv2.weight", {d, 1, d});
        check(n + "conv.pointwise_conv2.bias", vec, true);
    }
    const int64_t v1 = c.vocabularySize + 1, h = c.predictionWidth, j = c.jointWidth;
    check("decoder.prediction.embed.weight", {v1, h});
    for (int l = 0; l < c.predictionLayers; ++l) {
        const std::string n = "decoder.prediction.dec_rnn.lstm." + std::to_string(l) + ".";
        check(n + "Wx", {4 * h, h});
        check(n + "Wh", {4 * h, h});
        check(n + "bias", {4 * h});
    }
    linear("joint.enc", j, d);
    linear("joint.pred", j, h);
    check("joint.joint_net.2.weight", {v1 + int64_t(c.durations.size()), j});
    check("joint.joint_net.2.bias", {v1 + int64_t(c.durations.size())});

    if (!mapWeights)
        return model;

    w.file.map();
    const auto param = [&sources](const std::string& name) {
        Param out;
        const auto found = sources.find(name);
        if (found == sources.end())
            return out;
        out.shape = found->second.shape;
        const float* data = runtimeFloats(found->second, out.own);
        const size_t count = size_t(found->second.tensor->elements());
        requireFinite(name, data, count);
        if (out.own.empty())
            out.own.assign(data, data + count);
        out.data = out.own.data();
        return out;
    };
    const auto lin = [&](const std::string& name) {
        return Weights::Linear{param(name + ".weight"), param(name + ".bias")};
    };
    // The products of many frames read their matrices packed, which a Packing makes from the
    // file when it is needed; here they are only checked, and their pages given back at once.
    const auto packable = [&](Weights::Linear& l, const std::string& name) {
        const Source& source = sources.at(name + ".weight");
        l.weight.shape = source.shape;
        l.bias = param(name + ".bias");
        std::vector<float> own;
        const float* data = runtimeFloats(source, own);
        const size_t count = size_t(source.tensor->elements());
        requireFinite(name + ".weight", data, count);
        if (own.empty())
            Neural::releaseMappedPages(data, count * sizeof(float));
        w.packing.add(&l.packed, [source] {
            std::vector<float> own;
            const float* data = runtimeFloats(source, own);
            const size_t out = size_t(source.shape[0]), in = size_t(source.shape.back());
            Neural::PackedWeights packed = Neural::PackedWeights::fromFloats(data, out, in);
            // One matrix of the file's pages at a time, not all of them beside the packed copy.
            if (own.empty())
                Neural::releaseMappedPages(data, out * in * sizeof(float));
            return packed;
        });
    };
    const char* convNames[5] = {"conv.0", "conv.2", "conv.3", "conv.5", "conv.6"};
    for (int i : {0, 1, 3})
        w.conv[i] = lin(p + convNames[i]);
    for (int i : {2, 4})
        packable(w.conv[i], p + convNames[i]);
    packable(w.preOut, p + "out");
    w.layers.resize(size_t(c.layers));
    for (int l = 0; l < c.layers; ++l) {
        const std::string n = "encoder.layers." + std::to_string(l) + ".";
        Weights::Layer& L = w.layers[size_t(l)];
        const auto norm = [&](Param* target, const char* name) {
            target[0] = param(n + name + ".weight");
            target[1] = param(n + name + ".bias");
        };
        norm(L.ff1Norm, "norm_feed_forward1");
        norm(L.attNorm, "norm_self_att");
        norm(L.convNorm, "norm_conv");
        norm(L.ff2Norm, "norm_feed_forward2");
        norm(L.outNorm, "norm_out");
        packable(L.ff1a, n + "feed_forward1.linear1");
        packable(L.ff1b, n + "feed_forward1.linear2");
        packable(L.ff2a, n + "feed_forward2.linear1");
        packable(L.ff2b, n + "feed_forward2.linear2");
        packable(L.q, n + "self_attn.linear_q");
        packable(L.k, n + "self_attn.linear_k");
        packable(L.v, n + "self_attn.linear_v");
        packable(L.out, n + "self_attn.linear_out");
        packable(L.pos, n + "self_attn.linear_pos");
        L.biasU = param(n + "self_attn.pos_bias_u");
        L.biasV = param(n + "self_attn.pos_bias_v");
        packable(L.pw1, n + "conv.pointwise_conv1");
        L.dw = lin(n + "conv.depthwise_conv");
        packable(L.pw2, n + "conv.pointwise_conv2");
        L.bnWeight = param(n + "conv.batch_norm.weight");
        L.bnBias = param(n + "conv.batch_norm.bias");
        L.bnMean = param(n + "conv.batch_norm.running_mean");
        L.bnVar = param(n + "conv.batch_norm.running_var");
    }
    w.embed = param("decoder.prediction.embed.weight");
    for (int l = 0; l < c.predictionLayers; ++l) {
        const std::string n = "decoder.prediction.dec_rnn.lstm." + std::to_string(l) + ".";
        w.lstmX.push_back({param(n + "Wx"), param(n + "bias")});
        w.lstmH.push_back({param(n + "Wh"), {}});
    }
    packable(w.jointEnc, "joint.enc");
    w.jointPred = lin("joint.pred");
    w.jointOut = lin("joint.joint_net.2");
    w.file.releasePages();

    model.melFilters_ = slaneyFilters(c.melBands, c.fftSize, c.sampleRate, c.lowFrequency, c.highFrequency);
    // Symmetric Hann of the window length, centred in the transform.
    model.window_.assign(size_t(c.fftSize), 0.0f);
    const int left = (c.fftSize - c.windowLength) / 2;
    for (int i = 0; i < c.windowLength; ++i)
        model.window_[size_t(left + i)] =
            c.windowLength == 1 ? 1.0f
                                : float(0.5 - 0.5 * std::cos(2.0 * M_PI * i / double(c.windowLength - 1)));
    return model;
}

ParakeetModel::Packing::Packing(const ParakeetModel& model)
    : use_(model.weights_ ? &model.weights_->packing : nullptr) {}

size_t ParakeetModel::packedBytes() const {
    return weights_ ? weights_->packing.bytes() : 0;
}

std::vector<float> ParakeetModel::mel(const float* samples, size_t count) const {
    const Config& c = config_;
    const size_t n = size_t(c.fftSize), bins = n / 2 + 1, bands = size_t(c.melBands);
    const size_t frames = count / size_t(c.hop) + 1;
    std::vector<float> emphasised(count);
    for (size_t i = 0; i < count; ++i)
        emphasised[i] = i == 0 ? samples[0] : samples[i] - c.preemphasis * samples[i - 1];
    // Centred frames, zero outside the signal.
    const long pad = long(n / 2);
    std::vector<float> framed(frames * n, 0.0f);
    parallelFor(frames, [&](size_t begin, size_t end) {
        for (size_t t = begin; t < end; ++t) {
            const long first = long(t) * c.hop - pad;
            for (size_t i = 0; i < n; ++i) {
                const long s = first + long(i);
                if (s >= 0 && s < long(count))
                    framed[t * n + i] = emphasised[size_t(s)] * window_[i];
            }
        }
    }, 64);
    // The transform as one product with the cosine and sine rows.
    static thread_local std::vector<float> basis;
    static thread_local size_t basisSize = 0;
    if (basisSize != n) {
        basis.assign(2 * bins * n, 0.0f);
        for (size_t k = 0; k < bins; ++k)
            for (size_t i = 0; i < n; ++i) {
                const double angle = 2.0 * M_PI * double((k * i) % n) / double(n);
                basis[k * n + i] = float(std::cos(angle));
                basis[(bins + k) * n + i] = float(-std::sin(angle));
            }
        basisSize = n;
    }
    std::vector<float> spectrum(frames * 2 * bins);
    matmulTransposed(framed.data(), basis.data(), spectrum.data(), frames, 2 * bins, n);
    std::vector<float> power(frames * bins);
    for (size_t t = 0; t < frames; ++t)
        for (size_t k = 0; k < bins; ++k) {
            const float re = spectrum[t * 2 * bins + k], im = spectrum[t * 2 * bins + bins + k];
            power[t * bins + k] = re * re + im * im;
        }
    std::vector<float> out(frames * bands);
    matmulTransposed(power.data(), melFilters_.data(), out.data(), frames, bands, bins);
    for (float& v : out)
        v = std::log(v + c.logGuard);
    if (c.normalizePerBand) {
        for (size_t b = 0; b < bands; ++b) {
            double mean = 0;
            for (size_t t = 0; t < frames; ++t)
                mean += out[t * bands + b];
            mean /= double(frames);
            double var = 0;
            for (size_t t = 0; t < frames; ++t)
                var += (out[t * bands + b] - mean) * (out[t * bands + b] - mean);
            const double std = frames > 1 ? std::sqrt(var / double(frames - 1)) : 0.0;
            for (size_t t = 0; t < frames; ++t)
                out[t * bands + b] = float((out[t * bands + b] - mean) / (std + 1e-5));
        }
    }
    return out;
}

namespace {

using Linear = ParakeetModel::Weights::Linear;

// The packed product cuts short inputs (the windows between long pauses) into narrower tiles by
// itself, so every worker has some.
void applyLinear(const Linear& l, const float* x, float* y, size_t rows) {
    const float* bias = l.bias ? l.bias.data : nullptr;
    if (!l.packed.empty())
        return Neural::matmulPacked(x, l.packed, y, rows, bias);
    matmulTransposed(x, l.weight.data, y, rows, size_t(l.weight.shape[0]), size_t(l.weight.shape.back()), bias);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void mulAddAvx2(float* o, const float* w, const float* s, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(o + i, _mm256_add_ps(_mm256_loadu_ps(o + i),
                                              _mm256_mul_ps(_mm256_loadu_ps(w + i), _mm256_loadu_ps(s + i))));
    for (; i < n; ++i)
        o[i] += w[i] * s[i];
}

__attribute__((target("avx2"))) void scaleAddAvx2(float* o, const float* w, float s, size_t n) {
    const __m256 f = _mm256_set1_ps(s);
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(o + i, _mm256_add_ps(_mm256_loadu_ps(o + i), _mm256_mul_ps(_mm256_loadu_ps(w + i), f)));
    for (; i < n; ++i)
        o[i] += w[i] * s;
}

const bool haveAvx2 = __builtin_cpu_supports("avx2");
#endif

// o[i] += w[i] · s[i]: the same products and sums as the plain loop, eight at a time where the
// processor can.
void mulAdd(float* __restrict o, const float* __restrict w, const float* __restrict s, size_t n) {
#if defined(__x86_64__)
    if (haveAvx2)
        return mulAddAvx2(o, w, s, n);
#endif
    for (size_t i = 0; i < n; ++i)
        o[i] += w[i] * s[i];
}

// o[i] += w[i] · s.
void scaleAdd(float* __restrict o, const float* __restrict w, float s, size_t n) {
#if defined(__x86_64__)
    if (haveAvx2)
        return scaleAddAvx2(o, w, s, n);
#endif
    for (size_t i = 0; i < n; ++i)
        o[i] += w[i] * s;
}

// Stride-2, kernel-3, padding-1 2-D convolution over [time × freq × channels] (channels last),
// from one input channel to all or depthwise.
class Conv2dStride2 {
public:
    Conv2dStride2(const Linear& l, size_t channels, bool depthwise)
        : taps_(9 * channels), bias_(l.bias.data), channels_(channels), depthwise_(depthwise) {
        // Taps outermost, so that the loops over the channels run over contiguous weights.
        for (size_t c = 0; c < channels; ++c)
            for (size_t tap = 0; tap < 9; ++tap)
                taps_[tap * channels + c] = l.weight.data[c * 9 + tap];
    }

    // Output rows [begin, end) into out, from input rows [first, …) of an input t0 rows long.
    void rows(const float* in, size_t first, size_t t0, size_t f0, float* out, size_t begin, size_t end, size_t f1,
              bool relu) const {
        const size_t channels = channels_;
        for (size_t t = begin; t < end; ++t)
            for (size_t f = 0; f < f1; ++f) {
                float* o = out + ((t - begin) * f1 + f) * channels;
                for (size_t c = 0; c < channels; ++c)
                    o[c] = bias_[c];
                for (int kt = 0; kt < 3; ++kt) {
                    const long st = long(2 * t) + kt - 1;
                    if (st < 0 || st >= long(t0))
                        continue;
                    for (int kf = 0; kf < 3; ++kf) {
                        const long sf = long(2 * f) + kf - 1;
                        if (sf < 0 || sf >= long(f0))
                            continue;
                        const float* w = taps_.data() + size_t(kt * 3 + kf) * channels;
                        const size_t at = (size_t(st) - first) * f0 + size_t(sf);
                        if (depthwise_)
                            mulAdd(o, w, in + at * channels, channels);
                        else
                            scaleAdd(o, w, in[at], channels);
                    }
                }
                if (relu)
                    for (size_t c = 0; c < channels; ++c)
                        o[c] = std::max(0.0f, o[c]);
            }
    }

private:
    std::vector<float> taps_;
    const float* bias_;
    size_t channels_;
    bool depthwise_;
};

void reluRows(float* x, size_t count) {
    for (size_t i = 0; i < count; ++i)
        x[i] = std::max(0.0f, x[i]);
}

// x[i] += s · y[i] over the pool (s = 1 adds exactly).
void addScaled(float* x, const float* y, float s, size_t count) {
    parallelFor(count, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
            x[i] += s * y[i];
    }, 16384);
}

// Output rows of the subsampling handled at once by one task: its intermediate maps stay small.
constexpr size_t subsamplingBand = 4;

// Query rows per attention task: its scores (rows × 2T) stay within a core's cache.
constexpr size_t attentionBlock = 64;

} // namespace

std::vector<float> ParakeetModel::encode(const std::vector<float>& features, size_t melFrames,
                                         size_t* framesOut) const {
    const Packing packing(*this);
    const Config& c = config_;
    const Weights& w = *weights_;
    const size_t ch = size_t(c.subsamplingChannels), d = size_t(c.modelWidth);
    size_t t = melFrames, f = size_t(c.melBands);
    const auto halve = [](size_t x) { return (x - 1) / 2 + 1; };

    // Band by band over time, each task running the convolutions for a few output rows from the
    // rows they need, so that the large maps of the first stages never exist whole.
    const size_t t1 = halve(t), f1 = halve(f), t2 = halve(t1), f2 = halve(f1), t3 = halve(t2), f3 = halve(f2);
    const Conv2dStride2 conv0(w.conv[0], ch, false), depthwise1(w.conv[1], ch, true), depthwise2(w.conv[3], ch, true);
    std::unique_ptr<float[]> x1(new float[t2 * f2 * ch]);
    std::vector<float> flat(t3 * ch * f3);
    {
        const Neural::SingleThreadedBlas singleThreaded;
        parallelFor(t2, [&](size_t begin, size_t end) {
            static thread_local std::vector<float> first, second;
            for (size_t s0 = begin; s0 < end; s0 += subsamplingBand) {
                const size_t s1 = std::min(end, s0 + subsamplingBand);
                const size_t r0 = s0 == 0 ? 0 : 2 * s0 - 1, r1 = std::min(t1, 2 * s1);
                first.resize((r1 - r0) * f1 * ch);
                conv0.rows(features.data(), 0, t, f, first.data(), r0, r1, f1, true);
                second.resize((s1 - s0) * f2 * ch);
                depthwise1.rows(first.data(), r0, t1, f1, second.data(), s0, s1, f2, false);
                float* out = x1.get() + s0 * f2 * ch;
                applyLinear(w.conv[2], second.data(), out, (s1 - s0) * f2);
                reluRows(out, (s1 - s0) * f2 * ch);
            }
        });
        parallelFor(t3, [&](size_t begin, size_t end) {
            static thread_local std::vector<float> first, second;
            for (size_t s0 = begin; s0 < end; s0 += subsamplingBand) {
                const size_t s1 = std::min(end, s0 + subsamplingBand);
                first.resize((s1 - s0) * f3 * ch);
                depthwise2.rows(x1.get(), 0, t2, f2, first.data(), s0, s1, f3, false);
                second.resize((s1 - s0) * f3 * ch);
                applyLinear(w.conv[4], first.data(), second.data(), (s1 - s0) * f3);
                reluRows(second.data(), second.size());
                // Flattened channel-major per frame, as the projection expects.
                for (size_t i = s0; i < s1; ++i)
                    for (size_t fi = 0; fi < f3; ++fi)
                        for (size_t ci = 0; ci < ch; ++ci)
                            flat[i * ch * f3 + ci * f3 + fi] = second[((i - s0) * f3 + fi) * ch + ci];
            }
        });
    }
    x1.reset();
    t = t3;
    f = f3;
    const size_t T = t;
    std::vector<float> h(T * d);
    applyLinear(w.preOut, flat.data(), h.data(), T);
    if (c.xscaling) {
        const float scale = std::sqrt(float(d));
        for (float& v : h)
            v *= scale;
    }

    // Relative positions T-1 … -(T-1).
    const size_t P = 2 * T - 1;
    std::vector<float> pe(P * d);
    std::vector<double> rates(d / 2);
    for (size_t k = 0; k < d / 2; ++k)
        rates[k] = std::exp(-double(2 * k) * std::log(10000.0) / double(d));
    parallelFor(P, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            const double pos = double(T) - 1.0 - double(i);
            for (size_t k = 0; k < d / 2; ++k) {
                pe[i * d + 2 * k] = float(std::sin(pos * rates[k]));
                pe[i * d + 2 * k + 1] = float(std::cos(pos * rates[k]));
            }
        }
    }, 16);

    const size_t heads = size_t(c.heads), dk = d / heads;
    const size_t kernel = size_t(c.convolutionKernel), half = kernel / 2;
    std::vector<float> n(T * d), q(T * d), k(T * d), v(T * d), p(P * d), att(T * d), tmp(T * d);
    std::vector<float> wide;
    std::vector<Neural::PackedWeights> keyPanels(heads), positionPanels(heads);
    std::vector<float> glu(T * d), conv(T * d), dwTaps(kernel * d), bnRoot(d);
    const float invScale = 1.0f / std::sqrt(float(dk));

    const auto feedForward = [&](const Linear& a, const Linear& b, const Param* norm) {
        Neural::layerNorm(h.data(), n.data(), T, d, norm[0].data, norm[1].data);
        const size_t hidden = size_t(a.weight.shape[0]);
        wide.resize(T * hidden);
        applyLinear(a, n.data(), wide.data(), T);
        parallelFor(wide.size(), [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i)
                wide[i] = silu(wide[i]);
        }, 4096);
        applyLinear(b, wide.data(), tmp.data(), T);
        addScaled(h.data(), tmp.data(), 0.5f, T * d);
    };

    for (const Weights::Layer& L : w.layers) {
        feedForward(L.ff1a, L.ff1b, L.ff1Norm);

        Neural::layerNorm(h.data(), n.data(), T, d, L.attNorm[0].data, L.attNorm[1].data);
        applyLinear(L.q, n.data(), q.data(), T);
        applyLinear(L.k, n.data(), k.data(), T);
        applyLinear(L.v, n.data(), v.data(), T);
        applyLinear(L.pos, pe.data(), p.data(), P);
        // Each head's keys and positions packed once for all its blocks of query rows.
        parallelFor(2 * heads, [&](size_t begin, size_t end) {
            for (size_t task = begin; task < end; ++task) {
                const size_t hh = task / 2;
                if (task % 2 == 0)
                    keyPanels[hh] = Neural::PackedWeights::fromFloats(k.data() + hh * dk, T, dk, d);
                else
                    positionPanels[hh] = Neural::PackedWeights::fromFloats(p.data() + hh * dk, P, dk, d);
            }
        });
        // One task per head and block of query rows, each with single-threaded products whose
        // scores stay in cache; of the position scores only the band the block uses is formed
        // (from the panel it starts in).
        {
            const Neural::SingleThreadedBlas singleThreaded;
            const size_t blocks = (T + attentionBlock - 1) / attentionBlock;
            parallelFor(heads * blocks, [&](size_t begin, size_t end) {
                static thread_local std::vector<float> qu, qv, ac, bd;
                for (size_t task = begin; task < end; ++task) {
                    const size_t hh = task / blocks, i0 = (task % blocks) * attentionBlock;
                    const size_t rows = std::min(attentionBlock, T - i0), width = T + rows - 1;
                    qu.resize(rows * dk);
                    qv.resize(rows * dk);
                    ac.resize(rows * T);
                    // Query i against key j sits at relative index T-1-i+j; the block's rows
                    // reach relative indices T-i0-rows … 2T-2-i0.
                    const size_t first = T - i0 - rows;
                    // A block of a few rows (a window's last) keeps matmulTransposed's sums.
                    const bool panels = rows > Neural::fewRows;
                    const size_t panel = Neural::PackedWeights::panelWidth;
                    const size_t start = panels ? first / panel * panel : first, span = first + width - start;
                    bd.resize(rows * span);
                    for (size_t r = 0; r < rows; ++r)
                        for (size_t j = 0; j < dk; ++j) {
                            const float x = q[(i0 + r) * d + hh * dk + j];
                            qu[r * dk + j] = x + L.biasU.data[hh * dk + j];
                            qv[r * dk + j] = x + L.biasV.data[hh * dk + j];
                        }
                    if (panels) {
                        Neural::matmulPacked(qu.data(), keyPanels[hh], ac.data(), rows, nullptr, dk, T);
                        Neural::matmulPacked(qv.data(), positionPanels[hh], bd.data(), rows, nullptr, dk, span,
                                             false, start, span);
                    } else {
                        matmulTransposed(qu.data(), k.data() + hh * dk, ac.data(), rows, T, dk, nullptr, dk, d, T);
                        matmulTransposed(qv.data(), p.data() + first * d + hh * dk, bd.data(), rows, width, dk,
                                         nullptr, dk, d, width);
                    }
                    for (size_t r = 0; r < rows; ++r) {
                        float* row = ac.data() + r * T;
                        const float* shifted = bd.data() + r * span + (first - start) + (rows - 1 - r);
                        for (size_t j = 0; j < T; ++j)
                            row[j] = (row[j] + shifted[j]) * invScale;
                        Neural::softmaxRows(row, 1, T);
                    }
                    Neural::matmul(ac.data(), v.data() + hh * dk, att.data() + i0 * d + hh * dk, rows, dk, T, T,
                                   d, d);
                }
            });
        }
        applyLinear(L.out, att.data(), tmp.data(), T);
        addScaled(h.data(), tmp.data(), 1.0f, T * d);

        Neural::layerNorm(h.data(), n.data(), T, d, L.convNorm[0].data, L.convNorm[1].data);
        wide.resize(T * 2 * d);
        applyLinear(L.pw1, n.data(), wide.data(), T);
        parallelFor(T, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i)
                for (size_t j = 0; j < d; ++j)
                    glu[i * d + j] = wide[i * 2 * d + j] * sigmoid(wide[i * 2 * d + d + j]);
        }, 16);
        // Taps outermost, so that the loops run over contiguous channels.
        for (size_t j = 0; j < d; ++j) {
            for (size_t tap = 0; tap < kernel; ++tap)
                dwTaps[tap * d + j] = L.dw.weight.data[j * kernel + tap];
            bnRoot[j] = std::sqrt(L.bnVar.data[j] + 1e-5f);
        }
        parallelFor(T, [&](size_t begin, size_t end) {
            static thread_local std::vector<float> sum;
            sum.resize(d);
            for (size_t i = begin; i < end; ++i) {
                for (size_t j = 0; j < d; ++j)
                    sum[j] = L.dw.bias ? L.dw.bias.data[j] : 0.0f;
                for (size_t tap = 0; tap < kernel; ++tap) {
                    const long s = long(i) + long(tap) - long(half);
                    if (s < 0 || s >= long(T))
                        continue;
                    mulAdd(sum.data(), dwTaps.data() + tap * d, glu.data() + size_t(s) * d, d);
                }
                for (size_t j = 0; j < d; ++j) {
                    const float normed = (sum[j] - L.bnMean.data[j]) / bnRoot[j] * L.bnWeight.data[j] + L.bnBias.data[j];
                    conv[i * d + j] = silu(normed);
                }
            }
        }, 16);
        applyLinear(L.pw2, conv.data(), tmp.data(), T);
        addScaled(h.data(), tmp.data(), 1.0f, T * d);

        feedForward(L.ff2a, L.ff2b, L.ff2Norm);
        Neural::layerNorm(h.data(), h.data(), T, d, L.outNorm[0].data, L.outNorm[1].data);
    }
    if (framesOut)
        *framesOut = T;
    return h;
}

ParakeetModel::DecoderState ParakeetModel::makeDecoderState() const {
    DecoderState state;
    const size_t h = size_t(config_.predictionWidth);
    state.hidden.assign(size_t(config_.predictionLayers), std::vector<float>(h, 0.0f));
    state.cell = state.hidden;
    state.output.assign(h, 0.0f);
    return state;
}

void ParakeetModel::predict(DecoderState& state, int token) const {
    const Weights& w = *weights_;
    const size_t h = size_t(config_.predictionWidth);
    if (state.hidden.size() != size_t(config_.predictionLayers))
        state = makeDecoderState();
    std::vector<float> x(h, 0.0f), gates(4 * h);
    if (token >= 0 && token < config_.vocabularySize)
        std::copy_n(w.embed.data + size_t(token) * h, h, x.begin());
    for (size_t l = 0; l < state.hidden.size(); ++l) {
        matmulTransposed(x.data(), w.lstmX[l].weight.data, gates.data(), 1, 4 * h, h, w.lstmX[l].bias.data);
        matmulTransposed(state.hidden[l].data(), w.lstmH[l].weight.data, gates.data(), 1, 4 * h, h, nullptr, 0,
                         0, 0, true);
        for (size_t i = 0; i < h; ++i) {
            const float in = sigmoid(gates[i]), forget = sigmoid(gates[h + i]);
            const float cell = std::tanh(gates[2 * h + i]), out = sigmoid(gates[3 * h + i]);
            state.cell[l][i] = forget * state.cell[l][i] + in * cell;
            state.hidden[l][i] = out * std::tanh(state.cell[l][i]);
        }
        x = state.hidden[l];
    }
    state.output = x;
    state.projected.resize(size_t(config_.jointWidth));
    applyLinear(w.jointPred, state.output.data(), state.projected.data(), 1);
    state.started = true;
}

std::vector<float> ParakeetModel::projectEncoder(const std::vector<float>& encoded, size_t frames) const {
    const Packing packing(*this);
    std::vector<float> out(frames * size_t(config_.jointWidth));
    applyLinear(weights_->jointEnc, encoded.data(), out.data(), frames);
    return out;
}

namespace {

// z = ReLU(projected frame + projected prediction) for `rows` consecutive frames.
void jointInput(const float* frames, const float* prediction, size_t rows, size_t width, float* z) {
    for (size_t r = 0; r < rows; ++r)
        for (size_t i = 0; i < width; ++i)
            z[r * width + i] = std::max(0.0f, prediction[i] + frames[r * width + i]);
}

} // namespace

std::vector<float> ParakeetModel::joint(const float* projectedFrame, const DecoderState& state) const {
    const Weights& w = *weights_;
    const size_t j = size_t(config_.jointWidth);
    std::vector<float> prediction = state.projected;
    if (prediction.size() != j) {
        prediction.resize(j);
        applyLinear(w.jointPred, state.output.data(), prediction.data(), 1);
    }
    std::vector<float> z(j);
    jointInput(projectedFrame, prediction.data(), 1, j, z.data());
    std::vector<float> logits(size_t(config_.vocabularySize + 1) + config_.durations.size());
    applyLinear(w.jointOut, z.data(), logits.data(), 1);
    return logits;
}

std::vector<ParakeetModel::Token> ParakeetModel::decode(const std::vector<float>& encoded, size_t frames,
                                                        DecoderState& state) const {
    if (!state.started)
        predict(state, blank());
    if (state.projected.size() != size_t(config_.jointWidth)) {
        state.projected.resize(size_t(config_.jointWidth));
        applyLinear(weights_->jointPred, state.output.data(), state.projected.data(), 1);
    }
    const std::vector<float> projected = projectEncoder(encoded, frames);
    const size_t classes = size_t(config_.vocabularySize + 1), j = size_t(config_.jointWidth);
    const size_t outputs = classes + config_.durations.size();
    // The joint output product reads its whole weight matrix for each step. Blanks leave the
    // prediction as it is, so after a run of blanks the logits of the next few frames are formed
    // together, reading the weights once; each row comes out exactly as it would alone.
    constexpr size_t maxLookahead = 8;
    std::vector<float> z(maxLookahead * j), logits(maxLookahead * outputs);
    size_t batchFirst = 0, batchRows = 0, blanks = 0;
    std::vector<Token> tokens;
    size_t t = 0;
    int steps = 0;
    while (t < frames) {
        if (t < batchFirst || t >= batchFirst + batchRows) {
            batchFirst = t;
            batchRows = std::min({maxLookahead, blanks + 1, frames - t});
            jointInput(projected.data() + t * j, state.projected.data(), batchRows, j, z.data());
            applyLinear(weights_->jointOut, z.data(), logits.data(), batchRows);
        }
        const float* row = logits.data() + (t - batchFirst) * outputs;
        const int best = int(std::max_element(row, row + classes) - row);
        const int durationIndex = int(std::max_element(row + classes, row + outputs) - row - long(classes));
        const int duration = config_.durations[size_t(durationIndex)];
        if (best != blank()) {
            double sum = 0;
            const float top = row[best];
            for (size_t i = 0; i < classes; ++i)
                sum += std::exp(double(row[i] - top));
            tokens.push_back({best, int(t), duration, float(1.0 / sum)});
            predict(state, best);
            batchRows = 0;
            blanks = 0;
        } else {
            ++blanks;
        }
        if (duration > 0) {
            t += size_t(duration);
            steps = 0;
        } else if (++steps >= config_.maxSymbols) {
            t += 1;
            steps = 0;
        }
    }
    return tokens;
}

} // namespace SesviraKit
