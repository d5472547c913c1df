/*
 * Reads a model folder in either of two layouts into one set of runtime tensors. The settings come
 * first and decide which function maps the file's tensor names to runtime names; the resulting
 * Sources only point at tensors, so nothing is converted yet. ShapeCheck then holds the tensors
 * the runtime needs against the settings, and WeightReader relies on that when it converts, checks
 * and stores them. Most small tensors are copied at once, while matrices meant for packing are
 * checked and registered with the weights' packing, which reads them again on demand. An
 * inspection ends after the shape check.
 */
#include "SesviraKit/inference/parakeet/ParakeetModelFile.h"

#include "SesviraKit/inference/parakeet/ParakeetModel.h"

#include "SesviraKit/inference/neural/Memory.h"
#include "SesviraKit/inference/neural/ThreadPool.h"
#include "SesviraKit/inference/parakeet/ParakeetNemoConfig.h"
#include "SesviraKit/inference/parakeet/ParakeetTransformersConfig.h"

#include <QDir>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

namespace SesviraKit {

using Parakeet::damaged;
using Parakeet::isTransformersLayout;
using Parakeet::readJsonObject;
using Parakeet::readNemoConfig;
using Parakeet::readTransformersConfig;

namespace {

// How a tensor of the file becomes the tensor the runtime reads under its own name.
enum class Order {
    asStored,
    channelsLast2d, // [O, I, kh, kw] → [O, kh, kw, I]
    channelsLast1d, // [O, I, k] → [O, k, I]
};

// Points into the SafetensorsFile's own table, so the file must outlive it. Copies carry the same
// pointers, which the packing callbacks depend on.
struct Source {
    const SafetensorsFile::Tensor* tensor = nullptr;
    const SafetensorsFile::Tensor* added = nullptr; // summed in: PyTorch keeps two LSTM biases
    Order order = Order::asStored;
    std::vector<int64_t> shape; // as the runtime sees it
};

using Sources = std::map<std::string, Source>;

// A tensor of unexpected rank keeps its stored shape, so ShapeCheck refuses it later instead of
// this function indexing past the end. A depthwise [256, 1, 3, 3] becomes [256, 3, 3, 1].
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
    // The first matching prefix wins, and a tensor that matches none is dropped. encoder.layers.
    // maps to itself for that reason: without the entry the encoder's layers would be lost.
    static const std::vector<std::pair<std::string, std::string>> prefixes = {
        {"encoder.subsampling.layers.", "encoder.pre_encode.conv."},
        {"encoder.subsampling.linear.", "encoder.pre_encode.out."},
        {"encoder.layers.", "encoder.layers."},
        {"decoder.embedding.", "decoder.prediction.embed."},
        {"decoder.decoder_projector.", "joint.pred."},
        {"encoder_projector.", "joint.enc."},
        {"joint.head.", "joint.joint_net.2."},
    };
    // Applied after the prefix, at most one per name, so encoder.layers.0.self_attn.q_proj.weight
    // ends as encoder.layers.0.self_attn.linear_q.weight.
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
            // weight_ih_l0 splits at the last _l into the kind weight_ih and the layer 0, and
            // becomes decoder.prediction.dec_rnn.lstm.0.Wx.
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
                // The two biases are added to the same gates, so their sum serves as one. If the
                // second is missing, no entry is made and ShapeCheck reports the bias as absent.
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
        // Tested on the runtime name, so this has to follow the renaming. Only convolution weights
        // change order; biases have one dimension and linear weights are already [out, in].
        Order order = Order::asStored;
        if (name.starts_with("encoder.pre_encode.conv.") && name.ends_with(".weight"))
            order = Order::channelsLast2d;
        else if (name.ends_with(".weight") && (name.find(".conv.pointwise_conv") != std::string::npos ||
                                               name.find(".conv.depthwise_conv") != std::string::npos))
            order = Order::channelsLast1d;
        sources[name] = {&tensor, nullptr, order, reordered(tensor.shape, order)};
    }
    return sources;
}

// Moves the input channel behind the kernel positions. A 2-D kernel counts as one run of kh × kw
// taps, because both layouts keep these two in the same order. With O = 1, I = 2 and k = 3, in[3]
// (second channel, first tap) goes to out[1]. The stored rank must fit the order, which ShapeCheck
// has ensured through the reordered shape.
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
    // Leaves own empty, which tells the callers that the pointer leads into the mapping: they copy
    // from it or give its pages back.
    if (source.order == Order::asStored && !source.added && tensor.dtype == SafetensorsFile::DType::f32)
        return tensor.as<float>();
    own = reorder(SafetensorsFile::toFloat(tensor), tensor.shape, source.order);
    if (source.added) {
        const std::vector<float> added = SafetensorsFile::toFloat(*source.added);
        // In bounds because ShapeCheck required both biases to have the same shape.
        for (size_t i = 0; i < own.size(); ++i)
            own[i] += added[i];
    }
    return own.data();
}

// Every weight is a finite number: a damaged file must not decode as one token repeated.
// In pieces on the pool's workers: at load this reads the whole file, whose page faults so run on
// every core.
void requireFinite(const std::string& name, const float* values, size_t count) {
    // 262144 floats, 1 MiB, per piece. 600000 values make three pieces, the last cut off at count;
    // zero values make none and pass.
    constexpr size_t piece = size_t(1) << 18;
    std::atomic<bool> finite = true;
    Neural::parallelFor((count + piece - 1) / piece, [&](size_t begin, size_t end) {
        for (size_t p = begin; p < end && finite; ++p) {
            const float* first = values + p * piece;
            if (!std::all_of(first, values + std::min(count, (p + 1) * piece),
                             [](float v) { return std::isfinite(v); }))
                finite = false;
        }
    });
    if (!finite)
        damaged(QStringLiteral("der Tensor „%1“ enthält ungültige Zahlen").arg(QString::fromStdString(name)));
}

// The settings of the configuration, checked to fit together.
bool readSettings(const QDir& dir, ParakeetModelFile& model) {
    const QJsonObject root = readJsonObject(dir, QStringLiteral("config.json"), true);
    const bool transformers = isTransformersLayout(root);
    ParakeetConfig& c = model.config;
    if (transformers)
        readTransformersConfig(dir, root, c, model.vocabulary);
    else
        readNemoConfig(root, c, model.vocabulary);
    // compute() divides by the hop, window() would start before its buffer with a window longer
    // than the transform, and melFilters() needs a rising frequency range for triangles of
    // non-zero width.
    if (c.windowLength > c.fftSize || c.hop < 1 || !(c.highFrequency > c.lowFrequency))
        damaged(QStringLiteral("die Einstellungen der Merkmale passen nicht zusammen"));
    // The head width d / heads must come out whole, as the position biases are shaped by it; an
    // odd kernel has a centre tap.
    if (c.modelWidth % c.heads != 0 || c.convolutionKernel % 2 == 0)
        damaged(QStringLiteral("die Einstellungen des Encoders passen nicht zusammen"));
    return transformers;
}

const std::string preEncode = "encoder.pre_encode.";

std::string layerPrefix(int l) {
    return "encoder.layers." + std::to_string(l) + ".";
}

std::string lstmPrefix(int l) {
    return "decoder.prediction.dec_rnn.lstm." + std::to_string(l) + ".";
}

// Every tensor's shape and type against the settings, before the data is touched.
class ShapeCheck {
public:
    ShapeCheck(const Sources& sources, const ParakeetConfig& c)
        : sources_(sources)
        , c_(c) {}

    // Has to pass before WeightReader runs: that class looks names up, reorders and adds biases
    // without checking shapes again.
    void all() {
        subsampling();
        encoderLayers();
        decoder();
    }

private:
    // False only for an absent optional tensor; a present one has to match like the others. The
    // lookup below relies on damaged() not returning.
    bool check(const std::string& name, const std::vector<int64_t>& shape, bool optional = false) const {
        const auto found = sources_.find(name);
        if (found == sources_.end()) {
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
                damaged(QStringLiteral("der Tensor „%1“ hat einen falschen Typ")
                            .arg(QString::fromStdString(name)));
        return true;
    }

    void linear(const std::string& name, int64_t out, int64_t in) const {
        check(name + ".weight", {out, in});
        check(name + ".bias", {out}, true);
    }

    void subsampling() const {
        const int64_t d = c_.modelWidth, ch = c_.subsamplingChannels;
        // Each convolution halves and rounds up: 80 bands become 40, 20 and 10, so the projection
        // below takes 10 values from each channel.
        int64_t f3 = c_.melBands; // after three stride-2 convolutions
        for (int i = 0; i < 3; ++i)
            f3 = (f3 - 1) / 2 + 1;
        const std::string& p = preEncode;
        check(p + "conv.0.weight", {ch, 3, 3, 1});
        check(p + "conv.0.bias", {ch});
        // Depthwise: each filter sees one input channel, hence the trailing 1; the pointwise ones
        // below mix all ch channels at a single position.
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
    }

    // The feed-forward width, which the settings do not name: the first layer's tensor has it.
    int64_t hiddenWidth(const std::string& layer) const {
        // Bounded here because no setting limits it; only the first dimension is taken, and
        // linear() then checks the whole shape against the model width.
        const std::string name = layer + "feed_forward1.linear1.weight";
        const auto first = sources_.find(name);
        if (first == sources_.end() || first->second.shape.size() != 2 || first->second.shape[0] < 1 ||
            first->second.shape[0] > 4 * ParakeetConfig::maxWidth)
            damaged(QStringLiteral("der Tensor „%1“ fehlt oder hat die falsche Form")
                        .arg(QString::fromStdString(name)));
        return first->second.shape[0];
    }

    void encoderLayers() const {
        const int64_t d = c_.modelWidth;
        const std::vector<int64_t> vec{d};
        int64_t hidden = -1;
        for (int l = 0; l < c_.layers; ++l) {
            const std::string n = layerPrefix(l);
            for (const char* norm :
                 {"norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"}) {
                check(n + norm + ".weight", vec);
                check(n + norm + ".bias", vec);
            }
            // Read from layer 0 only, so the later layers and both feed-forward blocks must share
            // its width.
            if (hidden < 0)
                hidden = hiddenWidth(n);
            for (const char* ffn : {"feed_forward1", "feed_forward2"}) {
                linear(n + ffn + ".linear1", hidden, d);
                linear(n + ffn + ".linear2", d, hidden);
            }
            for (const char* proj : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"})
                linear(n + "self_attn." + proj, d, d);
            check(n + "self_attn.pos_bias_u", {c_.heads, d / c_.heads});
            check(n + "self_attn.pos_bias_v", {c_.heads, d / c_.heads});
            // Twice the width, because the gate after it uses half of the channels to weight the
            // other half; the depthwise convolution is back at d.
            check(n + "conv.pointwise_conv1.weight", {2 * d, 1, d});
            check(n + "conv.pointwise_conv1.bias", {2 * d}, true);
            check(n + "conv.depthwise_conv.weight", {d, c_.convolutionKernel, 1});
            check(n + "conv.depthwise_conv.bias", vec, true);
            for (const char* bn : {"weight", "bias", "running_mean", "running_var"})
                check(n + "conv.batch_norm." + bn, vec);
            check(n + "conv.pointwise_conv2.weight", {d, 1, d});
            check(n + "conv.pointwise_conv2.bias", vec, true);
        }
    }

    void decoder() const {
        const int64_t d = c_.modelWidth;
        const int64_t v1 = c_.vocabularySize + 1, h = c_.predictionWidth, j = c_.jointWidth;
        check("decoder.prediction.embed.weight", {v1, h});
        for (int l = 0; l < c_.predictionLayers; ++l) {
            const std::string n = lstmPrefix(l);
            // The rows of the LSTM's three gates and its cell input stacked in one matrix, hence 4
            // * h.
            check(n + "Wx", {4 * h, h});
            check(n + "Wh", {4 * h, h});
            check(n + "bias", {4 * h});
        }
        linear("joint.enc", j, d);
        linear("joint.pred", j, h);
        // One row of scores per token, the blank and each duration: a vocabulary of 1024 with 5
        // durations needs 1030 rows.
        check("joint.joint_net.2.weight", {v1 + int64_t(c_.durations.size()), j});
        check("joint.joint_net.2.bias", {v1 + int64_t(c_.durations.size())});
    }

    const Sources& sources_;
    const ParakeetConfig& c_;
};

// Every weight read into the runtime's tensors, checked to be finite.
class WeightReader {
public:
    WeightReader(const Sources& sources, ParakeetWeights& w)
        : sources_(sources)
        , w_(w) {}

    void subsampling() {
        const char* convNames[5] = {"conv.0", "conv.2", "conv.3", "conv.5", "conv.6"};
        // The first convolution and the two depthwise ones are kept as plain floats; the pointwise
        // ones are matrix products and go to the packing.
        for (int i : {0, 1, 3})
            w_.conv[i] = lin(preEncode + convNames[i]);
        for (int i : {2, 4})
            packable(w_.conv[i], preEncode + convNames[i]);
        packable(w_.preOut, preEncode + "out");
    }

    void encoderLayer(ParakeetWeights::Layer& L, const std::string& n) {
        const auto norm = [&](Parakeet::Param* target, const char* name) {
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

    void decoder(int predictionLayers) {
        w_.embed = param("decoder.prediction.embed.weight");
        for (int l = 0; l < predictionLayers; ++l) {
            const std::string n = lstmPrefix(l);
            // The layer's single bias travels with the input weights; the recurrent half gets an
            // empty one so it is not added twice.
            w_.lstmX.push_back({param(n + "Wx"), param(n + "bias")});
            w_.lstmH.push_back({param(n + "Wh"), {}});
        }
        packable(w_.jointEnc, "joint.enc");
        w_.jointPred = lin("joint.pred");
        w_.jointOut = lin("joint.joint_net.2");
    }

private:
    // An absent name gives a default Param, which after ShapeCheck can only be an optional bias.
    Parakeet::Param param(const std::string& name) const {
        Parakeet::Param out;
        const auto found = sources_.find(name);
        if (found == sources_.end())
            return out;
        out.shape = found->second.shape;
        const float* data = runtimeFloats(found->second, out.own);
        const size_t count = size_t(found->second.tensor->elements());
        requireFinite(name, data, count);
        // Nothing was converted, so the values still lie in the mapping. They are copied so that
        // the Param does not depend on pages read() releases at the end; the pointer set next
        // survives the return, since moving a vector keeps its buffer.
        if (out.own.empty())
            out.own.assign(data, data + count);
        out.data = out.own.data();
        return out;
    }

    ParakeetWeights::Linear lin(const std::string& name) const {
        return ParakeetWeights::Linear{param(name + ".weight"), param(name + ".bias")};
    }

    // The products of many frames read their matrices packed, which a Packing makes from the
    // file when it is needed; here they are only checked, and their pages given back at once.
    void packable(ParakeetWeights::Linear& l, const std::string& name) {
        // at() cannot miss here: ShapeCheck requires the weight of every matrix passed in.
        const Source& source = sources_.at(name + ".weight");
        l.weight.shape = source.shape;
        l.bias = param(name + ".bias");
        std::vector<float> own;
        const float* data = runtimeFloats(source, own);
        const size_t count = size_t(source.tensor->elements());
        requireFinite(name + ".weight", data, count);
        if (own.empty())
            Neural::releaseMappedPages(data, count * sizeof(float));
        // Runs later, when the matrices are packed, so it captures the Source by value: the
        // Sources map ends with read(). The tensor pointers stay good because the file lives in
        // the same ParakeetWeights as the packing. The address of l.packed is kept as well, so l
        // must not move after this call.
        w_.packing.add(&l.packed, [source, precision = w_.plan.products] {
            std::vector<float> own;
            const float* data = runtimeFloats(source, own);
            // Also fits pointwise convolutions, whose middle dimensions are 1: [2d, 1, d] is a
            // product with 2d rows and d columns.
            const size_t out = size_t(source.shape[0]), in = size_t(source.shape.back());
            Neural::EncoderWeights packed = Neural::EncoderWeights::fromFloats(data, out, in, precision);
            // One matrix of the file's pages at a time, not all of them beside the packed copy.
            if (own.empty())
                Neural::releaseMappedPages(data, out * in * sizeof(float));
            return packed;
        });
    }

    const Sources& sources_;
    ParakeetWeights& w_;
};

} // namespace

ParakeetModelFile ParakeetModelFile::read(const QString& folder, bool mapWeights) {
    const QDir dir(folder);
    ParakeetModelFile model;
    const bool transformers = readSettings(dir, model);
    ParakeetConfig& c = model.config;

    // Held by pointer, so the addresses registered with the packing stay valid when the model file
    // and later the ParakeetModel are moved.
    model.weights = std::make_unique<ParakeetWeights>(
        SafetensorsFile::open(dir.filePath(QStringLiteral("model.safetensors")), false));
    ParakeetWeights& w = *model.weights;
    const Sources sources = transformers ? transformersSources(w.file) : nemoSources(w.file);
    // The configuration names no joint width of its own: the encoder's projection has it.
    if (const auto projection = sources.find("joint.enc.weight");
        transformers && projection != sources.end() && projection->second.shape.size() == 2 &&
        projection->second.shape[0] >= 1 && projection->second.shape[0] <= ParakeetConfig::maxWidth)
        c.jointWidth = int(projection->second.shape[0]);
    // Comes after the joint width is taken from the projection, since the joint tensors are
    // checked against it.
    ShapeCheck(sources, c).all();
    if (!mapWeights)
        return model;

    // From here on tensor data may be read; the checks so far used names, types and shapes alone.
    w.file.map();
    // Chosen before the reader runs, because each packing callback copies the precision when it is
    // registered.
    w.plan = ParakeetModel::chosenEncoderPlan();
    WeightReader reader(sources, w);
    reader.subsampling();
    // Sized once before reading: growing the vector later would move the layers away from the
    // addresses registered with the packing.
    w.layers.resize(size_t(c.layers));
    for (int l = 0; l < c.layers; ++l)
        reader.encoderLayer(w.layers[size_t(l)], layerPrefix(l));
    w.blankRowOpens = transformers;
    reader.decoder(c.predictionLayers);
    // The Params own copies by now, and a packing reads the pages it needs again.
    w.file.releasePages();
    return model;
}

} // namespace SesviraKit
