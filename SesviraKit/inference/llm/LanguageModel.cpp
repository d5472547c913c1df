/*
 * Loads a transformer language model from a folder of safetensors files and runs its forward pass
 * over a session's key and value cache. load() checks names, types and shapes of the tensors
 * through a TensorPlan, then maps the files and fills the fields the plan points at; neither those
 * fields nor the file objects may move in between. forward() embeds the tokens, lets each layer's
 * attention and feed-forward add to the hidden states in ForwardPass::x, and ends with the final
 * norm and the head. The loaded model is shared and const, while the cache and its position belong
 * to LanguageModelSession.
 */
#include "LanguageModel.h"

#include "SesviraKit/core/CancelToken.h"
#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/neural/Activations.h"
#include "SesviraKit/inference/neural/Attention.h"
#include "SesviraKit/inference/neural/Conversions.h"
#include "SesviraKit/inference/neural/ThreadPool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>

namespace SesviraKit {

namespace {

using DType = SafetensorsFile::DType;

// The reason is set into a German sentence that brings its own full stop, so callers pass a clause
// without one.
[[noreturn]] void damagedModel(const QString& reason) {
    throw SesviraError::message(QStringLiteral("Die Modelldateien sind beschädigt: %1.").arg(reason));
}

QString shapeText(const std::vector<int64_t>& shape) {
    QStringList parts;
    for (int64_t d : shape)
        parts << QString::number(d);
    return QStringLiteral("[") + parts.join(QStringLiteral(", ")) + QStringLiteral("]");
}

bool isFloat(DType t) {
    return t == DType::f32 || t == DType::f16 || t == DType::bf16;
}

// The model's tensors across its files, by name.
class TensorDirectory {
public:
    // Keeps a bare pointer to the file, so the file objects must stay where they are while the
    // directory is used. If two files hold the same name, the one added last wins.
    void add(SafetensorsFile* file, const std::string& name) { where_[name] = file; }

    bool has(const std::string& name) const { return where_.count(name) > 0; }

    const SafetensorsFile::Tensor& get(const std::string& name) const {
        const auto it = where_.find(name);
        if (it == where_.end())
            damagedModel(QStringLiteral("der Tensor „%1“ fehlt").arg(QString::fromStdString(name)));
        // add() is called with names taken from the file's own tensor list, so find() has an entry
        // to return.
        return *it->second->find(name);
    }

    const SafetensorsFile::Tensor& expect(const std::string& name, const std::vector<int64_t>& shape,
                                          bool floating, std::optional<DType> type = {}) const {
        const SafetensorsFile::Tensor& t = get(name);
        // A given `type` must match exactly and overrides `floating`. Without one, `floating`
        // accepts f32, f16 and bf16, and false accepts any type.
        if (type ? t.dtype != *type : (floating ? !isFloat(t.dtype) : false))
            damagedModel(QStringLiteral("der Tensor „%1“ hat den Typ %2")
                             .arg(QString::fromStdString(name), SafetensorsFile::typeName(t.dtype)));
        if (t.shape != shape)
            damagedModel(QStringLiteral("der Tensor „%1“ hat die Form %2 statt %3")
                             .arg(QString::fromStdString(name), shapeText(t.shape), shapeText(shape)));
        return t;
    }

private:
    std::map<std::string, SafetensorsFile*> where_;
};

// What a tensor will become once the files are mapped: checked first, filled in after.
struct PendingLinear {
    QuantizedLinear* target;
    std::string module;
    std::vector<int64_t> lead; // experts, or empty
    // Rows and columns of a single expert where `lead` names experts; take() multiplies the rows
    // by their number.
    int64_t out, in;
    LinearQuantization q;
};

struct PendingVector {
    std::vector<float>* target;
    std::string name;
};

std::vector<float> floats(const SafetensorsFile::Tensor& t) {
    return SafetensorsFile::toFloat(t);
}

// Called once when loading, since a single NaN or infinity among the weights would spread through
// the activations and surface only as useless logits.
void requireFinite(const std::string& name, const std::vector<float>& values) {
    for (float v : values)
        if (!std::isfinite(v))
            damagedModel(
                QStringLiteral("der Tensor „%1“ enthält ungültige Zahlen").arg(QString::fromStdString(name)));
}

// The files: one model.safetensors, or the shards the index names (plain names in this folder).
QStringList shardNames(const QDir& dir) {
    QStringList names;
    const QString indexPath = dir.filePath(QStringLiteral("model.safetensors.index.json"));
    // Without an index the model is taken to be one file; load() reports it if that is missing as
    // well.
    if (!QFileInfo(indexPath).isFile())
        return {QStringLiteral("model.safetensors")};
    const auto index = FileSystem::readRegular(indexPath, 16 << 20);
    if (!index)
        damagedModel(QStringLiteral("„model.safetensors.index.json“ lässt sich nicht lesen"));
    const QJsonObject map = QJsonDocument::fromJson(*index).object().value("weight_map").toObject();
    if (map.isEmpty())
        damagedModel(QStringLiteral("„model.safetensors.index.json“ nennt keine Tensoren"));
    for (auto it = map.begin(); it != map.end(); ++it) {
        const QString name = it.value().toString();
        // A separator or a leading dot could lead out of the model folder, as "../x.safetensors"
        // would, so such a name fails the load instead of being opened.
        if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
            name.startsWith(QLatin1Char('.')) || !name.endsWith(QLatin1String(".safetensors")))
            damagedModel(QStringLiteral("der Dateiname „%1“ im Index ist kein einfacher Name").arg(name));
        // The index maps tensors to files, so a file's name comes up once for each tensor in it.
        if (!names.contains(name))
            names << name;
    }
    if (names.size() > 1000)
        damagedModel(QStringLiteral("der Index nennt zu viele Dateien"));
    return names;
}

// What the configuration implies of the tensors, checked before anything is mapped or allocated.
struct TensorPlan {
    // The calls have a fixed order: linear(), vector() and layer() while only the tensor lists are
    // known, then, with the files mapped, take(), pack() and takeVectors(). The pending entries
    // hold pointers into the model, so its layers must have their final number before the first
    // call.
    const LanguageModelConfig& c;
    const TensorDirectory& tensors;
    std::vector<PendingLinear> linears;
    std::vector<PendingVector> vectors;

    void linear(QuantizedLinear* target, const std::string& module, int64_t out, int64_t in,
                std::vector<int64_t> lead = {}) {
        // As mlx-lm decides: a module's own entry in "quantization" holds; without one, a module is
        // quantised when the file has its scales (the converter leaves out modules whose input
        // width is no multiple of the group size, with no entry for them).
        LinearQuantization q = c.quantizationOf(module);
        if (c.defaultQuantization.quantized && !c.moduleQuantization.count(module))
            q.quantized = tensors.has(module + ".scales");
        if (q.quantized) {
            // Both divisions below must come out even: a row has to consist of whole groups and
            // its packed bits have to fill whole 32-bit words.
            if (in % q.groupSize != 0 || (in * q.bits) % 32 != 0)
                damagedModel(
                    QStringLiteral("„%1“ passt nicht zur Quantisierung").arg(QString::fromStdString(module)));
            auto shape = lead;
            shape.push_back(out);
            auto packed = shape, groups = shape;
            // For 2048 inputs at 4 bits in groups of 64, a row packs into 2048 * 4 / 32 = 256
            // words and has 2048 / 64 = 32 scales and as many biases.
            packed.push_back(in * q.bits / 32);
            groups.push_back(in / q.groupSize);
            tensors.expect(module + ".weight", packed, false, DType::u32);
            const auto& scales = tensors.expect(module + ".scales", groups, true);
            const auto& biases = tensors.expect(module + ".biases", groups, true);
            // take() reads scales and biases as 16-bit values and keeps a single flag for their
            // format, so f32 or a mixed pair cannot be represented.
            if (scales.dtype == DType::f32 || scales.dtype != biases.dtype)
                damagedModel(QStringLiteral("die Skalen von „%1“ sind weder BF16 noch F16")
                                 .arg(QString::fromStdString(module)));
        } else {
            auto shape = lead;
            shape.push_back(out);
            shape.push_back(in);
            tensors.expect(module + ".weight", shape, true);
        }
        linears.push_back({target, module, lead, out, in, q});
    }

    void vector(std::vector<float>* target, const std::string& name, int64_t size) {
        tensors.expect(name, {size}, true);
        vectors.push_back({target, name});
    }

    void layer(LanguageModel::Layer& layer, int64_t i) {
        const int64_t h = c.hiddenSize, hd = c.headDim;
        const std::string l = c.prefix + "model.layers." + std::to_string(i) + ".";
        vector(&layer.inputNorm, l + "input_layernorm.weight", h);
        vector(&layer.postAttentionNorm, l + "post_attention_layernorm.weight", h);
        // Queries have `heads` heads, keys and values only `kvHeads`, so several query heads may
        // share a key head. The products' widths follow from these counts times headDim.
        linear(&layer.query, l + "self_attn.q_proj", c.heads * hd, h);
        linear(&layer.key, l + "self_attn.k_proj", c.kvHeads * hd, h);
        linear(&layer.value, l + "self_attn.v_proj", c.kvHeads * hd, h);
        linear(&layer.output, l + "self_attn.o_proj", h, c.heads * hd);
        if (c.qkNorm) {
            // Sized by one head, as projectQueryKeyValue() normalises each head's vector by
            // itself.
            vector(&layer.queryNorm, l + "self_attn.q_norm.weight", hd);
            vector(&layer.keyNorm, l + "self_attn.k_norm.weight", hd);
        }
        layer.moe = c.isMoeLayer(i);
        if (layer.moe) {
            const int64_t e = c.experts, mi = c.moeIntermediateSize;
            linear(&layer.router, l + "mlp.gate", e, h);
            // The experts' matrices lie stacked in one tensor of shape [experts, rows, columns],
            // described by `lead`; the router has one output per expert.
            linear(&layer.expertGate, l + "mlp.switch_mlp.gate_proj", mi, h, {e});
            linear(&layer.expertUp, l + "mlp.switch_mlp.up_proj", mi, h, {e});
            linear(&layer.expertDown, l + "mlp.switch_mlp.down_proj", h, mi, {e});
        } else {
            linear(&layer.gate, l + "mlp.gate_proj", c.intermediateSize, h);
            linear(&layer.up, l + "mlp.up_proj", c.intermediateSize, h);
            linear(&layer.down, l + "mlp.down_proj", h, c.intermediateSize);
        }
    }

    // Once the files are mapped: the products' views (or dense copies) and the vectors.
    void take() const {
        for (const PendingLinear& pl : linears) {
            QuantizedLinear& t = *pl.target;
            const int64_t experts = pl.lead.empty() ? 1 : pl.lead[0];
            // The stack is treated as one tall matrix with expert e's rows starting at e * out.
            // expertFeedForward() cuts a single expert out again with rows().
            t.out = pl.out * experts;
            t.in = pl.in;
            if (pl.q.quantized) {
                t.bits = pl.q.bits;
                t.groupSize = pl.q.groupSize;
                t.weight = tensors.get(pl.module + ".weight").as<uint32_t>();
                const auto& scales = tensors.get(pl.module + ".scales");
                t.scales = scales.as<uint16_t>();
                t.biases = tensors.get(pl.module + ".biases").as<uint16_t>();
                // One flag serves scales and biases, since linear() has refused a pair of
                // different types.
                t.bfloat16 = scales.dtype == DType::bf16;
            } else {
                t.dense = floats(tensors.get(pl.module + ".weight"));
                requireFinite(pl.module + ".weight", t.dense);
            }
        }
    }

    // The products' weights into the layout the kernels stream, all but `unpacked`.
    void pack(const QuantizedLinear* unpacked) const {
        // interleave() gets the rows of one expert, not the total in `out` of the target, because
        // expertFeedForward() later addresses the stack expert by expert.
        for (const PendingLinear& pl : linears)
            if (pl.target != unpacked)
                pl.target->interleave(pl.out, true);
    }

    void takeVectors() const {
        for (const PendingVector& pv : vectors) {
            *pv.target = floats(tensors.get(pv.name));
            requireFinite(pv.name, *pv.target);
        }
    }
};

// Rotary frequencies, with YaRN's blend of interpolated and extrapolated ones; returns the factor
// YaRN scales the rotations by.
float rotaryFrequencies(const LanguageModelConfig& c, std::vector<float>& inverseFrequencies) {
    const int64_t hd = c.headDim;
    const int64_t half = hd / 2;
    inverseFrequencies.resize(size_t(half));
    // The plain frequencies are theta^(-2i/headDim): for theta 10000 and headDim 4 they are 1 and
    // 0.01. With YaRN the last loop overwrites them.
    for (int64_t i = 0; i < half; ++i)
        inverseFrequencies[size_t(i)] = float(1.0 / std::pow(c.ropeTheta, double(2 * i) / double(hd)));
    if (!c.yarn)
        return 1;
    const auto mscale = [](double scale, double m) {
        return scale <= 1 ? 1.0 : 0.1 * m * std::log(scale) + 1.0;
    };
    // With both mscale settings present the factor is their ratio, so equal settings give 1.
    // Otherwise a context stretch of 4 gives 0.1 * ln 4 + 1, about 1.139.
    const float factor =
        float(c.yarnMscale != 0 && c.yarnMscaleAllDim != 0
                  ? mscale(c.yarnFactor, c.yarnMscale) / mscale(c.yarnFactor, c.yarnMscaleAllDim)
                  : mscale(c.yarnFactor, 1));
    // The index, as a fraction, of the frequency that makes `rotations` full turns over the
    // original context. It solves originalMaxPositions * theta^(-2i/headDim) = 2 * pi * rotations
    // for i.
    const auto correctionDim = [&](double rotations) {
        return double(hd) * std::log(double(c.originalMaxPositions) / (rotations * 2 * std::numbers::pi)) /
               (2 * std::log(c.ropeTheta));
    };
    // Bounds of the blend: with headDim 128, theta 10000, 4096 original positions and betas of 32
    // and 1, the indices are about 20.9 and 45.03, giving low 20 and high 46.
    double low = std::max(0.0, std::floor(correctionDim(c.yarnBetaFast)));
    double high = std::min(double(hd - 1), std::ceil(correctionDim(c.yarnBetaSlow)));
    // Keeps the ramp below from dividing by zero when both bounds fall on the same index.
    if (low == high)
        high += 0.001;
    for (int64_t i = 0; i < half; ++i) {
        const double extrapolated = std::pow(c.ropeTheta, double(2 * i) / double(hd));
        // Up to `low` the ramp is 0 and the fast frequencies stay as they are; from `high` on it
        // is 1 and they are divided by yarnFactor. Halfway between, with a factor of 4, a
        // frequency is multiplied by 0.5 / 4 + 0.5 = 0.625.
        const double ramp = std::clamp((double(i) - low) / (high - low), 0.0, 1.0);
        const double extrapolationFactor = 1.0 - ramp;
        const double inv = (1.0 / (c.yarnFactor * extrapolated)) * (1.0 - extrapolationFactor) +
                           (1.0 / extrapolated) * extrapolationFactor;
        inverseFrequencies[size_t(i)] = float(inv);
    }
    return factor;
}

} // namespace

// The encoders' choice with bfloat16 preferred: bfloat16 where its kernel runs, int16 where the
// widest float kernels are 256 bits; float32 under SESVIRA_PRECISION=float32 or where the precision
// it names cannot run (the 4-bit products keep their own path either way).
Neural::Precision LanguageModel::chosenAttentionPrecision() {
    return Neural::choosePlan({Neural::Precision::BFloat16, Neural::Precision::Int8}, true).attention;
}

std::shared_ptr<const LanguageModel> LanguageModel::load(const QString& folder, Options options) {
    auto model = std::shared_ptr<LanguageModel>(new LanguageModel);
    model->options_ = options;
    model->config_ = LanguageModelConfig::read(folder);
    const LanguageModelConfig& c = model->config_;
    const QDir dir(folder);

    const QStringList shards = shardNames(dir);
    // Reserved for all shards up front: the directory keeps pointers to the elements, and a
    // reallocation in the loop would leave those of earlier shards dangling.
    model->files_.reserve(size_t(shards.size()));
    TensorDirectory tensors;
    for (const QString& name : shards) {
        const QString path = dir.filePath(name);
        if (!QFileInfo(path).isFile())
            throw SesviraError::message(QStringLiteral("Im Modellordner fehlt „%1“.").arg(name));
        model->files_.push_back(SafetensorsFile::open(path, false));
        SafetensorsFile& file = model->files_.back();
        for (const auto& [tensor, info] : file.tensors())
            tensors.add(&file, tensor);
    }

    TensorPlan plan{c, tensors, {}, {}};
    const std::string p = c.prefix;
    plan.linear(&model->embedding_, p + "model.embed_tokens", c.vocabSize, c.hiddenSize);
    // Sized before planning, because plan.layer() stores the addresses of the layers' fields.
    model->layers_.resize(size_t(c.layers));
    for (int64_t i = 0; i < c.layers; ++i)
        plan.layer(model->layers_[size_t(i)], i);
    plan.vector(&model->finalNorm_, p + "model.norm.weight", c.hiddenSize);
    // Tied when the configuration says so (an "lm_head" is then ignored, as mlx-lm drops it) or
    // when the files bring no head of their own.
    model->tied_ = c.tieWordEmbeddings || !tensors.has(p + "lm_head.weight");
    if (!model->tied_)
        plan.linear(&model->head_, p + "lm_head", c.vocabSize, c.hiddenSize);

    // Now map and take the views.
    for (SafetensorsFile& file : model->files_)
        file.map();
    // Sets the fields by way of the stored pointers and needs the mapping made just above. It also
    // has to precede pack(), which rearranges the weights set here.
    plan.take();
    // An untied embedding is only ever read a row at a time and stays as it lies.
    plan.pack(model->tied_ ? nullptr : &model->embedding_);
    plan.takeVectors();

    model->ropeFactor_ = rotaryFrequencies(c, model->inverseFrequencies_);
    model->attention_ = chosenAttentionPrecision();
    return model;
}

// ---- Forward pass -----------------------------------------------------------------------------

namespace {

// `x` and `out` may be the same array, as for the query and key norms: a row's sum is complete
// before its first element is written, and each element is read before it is replaced. Rows are
// independent, so the pool may split them freely.
void rmsNorm(const float* x, float* out, size_t rows, size_t cols, const float* weight, double eps) {
    Neural::parallelFor(
        rows,
        [&](size_t begin, size_t end) {
            for (size_t r = begin; r < end; ++r) {
                const float* in = x + r * cols;
                double sum = 0;
                for (size_t j = 0; j < cols; ++j)
                    sum += double(in[j]) * in[j];
                // Without eps a row of zeros would divide by zero. The sum is kept in double, so
                // long rows lose little in adding up.
                const float inv = float(1.0 / std::sqrt(sum / double(cols) + eps));
                for (size_t j = 0; j < cols; ++j)
                    out[r * cols + j] = in[j] * inv * weight[j];
            }
        },
        // A decoder step's rows (one hidden state, or every head's query) take microseconds:
        // handing them to the pool would cost more than it saves.
        std::max<size_t>(8, 16384 / std::max<size_t>(1, cols)));
}

} // namespace

// model_ must be declared before cache_ in the class, since members are initialised in that order
// and the cache takes its number of layers from the model.
LanguageModelSession::LanguageModelSession(std::shared_ptr<const LanguageModel> model)
    : model_(std::move(model))
    , cache_(size_t(model_->config().layers)) {}

// Moves the cache into room for `positions` per head, which must be no fewer than position_, or
// the copies below would run past a head's share.
void LanguageModelSession::resize(int64_t positions) {
    const LanguageModelConfig& c = model_->config();
    const size_t kvHeads = size_t(c.kvHeads), hd = size_t(c.headDim), kept = size_t(position_);
    for (LayerCache& layer : cache_) {
        // Not zeroed: the pages are taken from the system only as positions are written.
        auto keys = std::make_unique_for_overwrite<uint16_t[]>(kvHeads * size_t(positions) * hd);
        auto values = std::make_unique_for_overwrite<uint16_t[]>(kvHeads * size_t(positions) * hd);
        if (kept > 0)
            for (size_t h = 0; h < kvHeads; ++h) {
                // The cache is laid out as [head][position][headDim], so another capacity shifts
                // where each head after the first begins: growing from 256 to 512 moves head 1
                // from 256 * hd to 512 * hd. Hence the copy goes head by head, and only over the
                // positions already filled.
                std::memcpy(keys.get() + h * size_t(positions) * hd,
                            layer.keys.get() + h * size_t(capacity_) * hd, kept * hd * sizeof(uint16_t));
                std::memcpy(values.get() + h * size_t(positions) * hd,
                            layer.values.get() + h * size_t(capacity_) * hd, kept * hd * sizeof(uint16_t));
            }
        layer.keys = std::move(keys);
        layer.values = std::move(values);
    }
    capacity_ = positions;
}

// Optional before forward(), which grows the cache by itself: reserving only spares the repeated
// copying. It never shrinks the room.
void LanguageModelSession::reserve(int64_t positions) {
    // Beyond the model's maximum (or a generous bound where it states none) a request would not
    // be answered sensibly anyway; should it go on, the cache grows.
    const int64_t limit =
        model_->config().maxPositions > 0 ? model_->config().maxPositions : int64_t(1) << 17;
    // Clamped to the limit, yet not below the positions already held.
    positions = std::min(positions, std::max(limit, position_));
    if (positions > capacity_)
        resize(positions);
}

namespace {

// One call's activations, reused from layer to layer, and the rotary tables of its positions.
struct ForwardPass {
    const LanguageModelConfig& c;
    bool fast;
    Neural::Precision attention;
    // The vectors below are sized from these members, so these must stay declared ahead of them. T
    // is the number of tokens in this call, not the length of the whole sequence.
    size_t T, H, hd, heads, kvHeads, halfDim;
    size_t position, capacity;
    // `x` carries the hidden states from block to block and is only added to; `xn` is its normed
    // copy, rewritten before each block.
    std::vector<float> x, xn;
    // `q`, `k`, `v` and `attn` are ordered [token][head][headDim], unlike the cache, which puts
    // the head first. `o` takes each block's output before it is added to `x`.
    std::vector<float> q, k, v, attn, o;
    std::vector<float> g, u; // the dense feed-forward's, sized by the first dense layer
    std::vector<float> cosTable, sinTable, queryScale;

    ForwardPass(const LanguageModel& m, size_t tokens, size_t at, size_t room)
        : c(m.config())
        , fast(!m.options().reference)
        , attention(m.attentionPrecision())
        , T(tokens)
        , H(size_t(c.hiddenSize))
        , hd(size_t(c.headDim))
        , heads(size_t(c.heads))
        , kvHeads(size_t(c.kvHeads))
        , halfDim(hd / 2)
        , position(at)
        , capacity(room)
        , x(T * H)
        , xn(T * H)
        , q(T * heads * hd)
        , k(T * kvHeads * hd)
        , v(T * kvHeads * hd)
        , attn(T * heads * hd)
        , o(T * H) {}
};

// The ids index rows of the embedding without a further test; forward() has checked them against
// the vocabulary.
void embedTokens(const LanguageModel& m, const std::vector<int32_t>& tokens, ForwardPass& s) {
    for (size_t t = 0; t < s.T; ++t)
        m.embedding().dequantizeRow(tokens[t], s.x.data() + t * s.H);
}

// Depends only on the positions, so it runs once per call and all layers share the tables. Row t
// belongs to the absolute position s.position + t.
void rotaryTables(const LanguageModel& m, ForwardPass& s) {
    const LanguageModelConfig& c = s.c;
    const std::vector<float>& inv = m.inverseFrequencies();
    const float ropeFactor = m.ropeFactor();
    const size_t halfDim = s.halfDim;
    s.cosTable.resize(s.T * halfDim);
    s.sinTable.resize(s.T * halfDim);
    s.queryScale.assign(s.T, 1.0f);
    for (size_t t = 0; t < s.T; ++t) {
        const double pos = double(s.position + t);
        for (size_t i = 0; i < halfDim; ++i) {
            // Computed in double, since at positions in the tens of thousands a float angle would
            // lose much of its fraction.
            const double angle = pos * double(inv[i]);
            // The YaRN factor is multiplied into both tables, so rotate() turns and scales a
            // vector in one go. Without YaRN it is 1.
            s.cosTable[t * halfDim + i] = float(std::cos(angle)) * ropeFactor;
            s.sinTable[t * halfDim + i] = float(std::sin(angle)) * ropeFactor;
        }
        if (c.llama4ScalingBeta)
            s.queryScale[t] =
                float(1.0 + *c.llama4ScalingBeta *
                                std::log(1.0 + std::floor(pos / double(c.originalMaxPositions))));
    }
}

// Turns the pairs (i, i + halfDim), so for headDim 4 these are 0 with 2 and 1 with 3. `t` counts
// within the call, as the tables do.
void rotate(const ForwardPass& s, float* vec, size_t t) {
    const size_t halfDim = s.halfDim;
    for (size_t i = 0; i < halfDim; ++i) {
        // Both are read before either is written, because each result needs the two old values.
        const float a = vec[i], b = vec[i + halfDim];
        const float cs = s.cosTable[t * halfDim + i], sn = s.sinTable[t * halfDim + i];
        vec[i] = a * cs - b * sn;
        vec[i + halfDim] = b * cs + a * sn;
    }
}

// Queries, keys and values of the normed hidden states, with the query and key norms.
void projectQueryKeyValue(const LanguageModel::Layer& layer, ForwardPass& s) {
    const LanguageModelConfig& c = s.c;
    rmsNorm(s.x.data(), s.xn.data(), s.T, s.H, layer.inputNorm.data(), c.rmsNormEps);
    // The three products share the same normed input, so they are handed over together.
    QuantizedLinear::applyTogether(
        {{&layer.query, s.q.data()}, {&layer.key, s.k.data()}, {&layer.value, s.v.data()}}, s.xn.data(), s.T,
        s.fast);
    if (c.qkNorm) {
        // Done in place and before rotating: the norm weighs each dimension separately, so
        // swapping it with the rotation would change the result.
        rmsNorm(s.q.data(), s.q.data(), s.T * s.heads, s.hd, layer.queryNorm.data(), c.rmsNormEps);
        rmsNorm(s.k.data(), s.k.data(), s.T * s.kvHeads, s.hd, layer.keyNorm.data(), c.rmsNormEps);
    }
}

// Rotates queries and keys to their positions and writes the keys and values into the cache.
void rotateAndCache(ForwardPass& s, uint16_t* keyCache, uint16_t* valueCache) {
    const size_t heads = s.heads, kvHeads = s.kvHeads, hd = s.hd;
    Neural::parallelFor(
        s.T,
        [&](size_t tBegin, size_t tEnd) {
            for (size_t t = tBegin; t < tEnd; ++t) {
                for (size_t hh = 0; hh < heads; ++hh) {
                    float* vec = s.q.data() + (t * heads + hh) * hd;
                    rotate(s, vec, t);
                    // Only queries are scaled. Cached keys serve later queries at other positions
                    // and must not carry a factor of their own token.
                    if (s.queryScale[t] != 1.0f)
                        for (size_t i = 0; i < hd; ++i)
                            vec[i] *= s.queryScale[t];
                }
                for (size_t hh = 0; hh < kvHeads; ++hh) {
                    float* vec = s.k.data() + (t * kvHeads + hh) * hd;
                    rotate(s, vec, t);
                    // With capacity 256 and 10 positions filled, head 1 of the first new token
                    // lands at (256 + 10) * hd. Each token writes slots of its own, so the threads
                    // need no lock.
                    const size_t at = (hh * s.capacity + s.position + t) * hd;
                    Neural::floatToHalf(vec, keyCache + at, hd);
                    // Values are cached unrotated; position enters only through queries and keys.
                    // The cache holds half precision, two bytes per number.
                    Neural::floatToHalf(s.v.data() + (t * kvHeads + hh) * hd, valueCache + at, hd);
                }
            }
        },
        4);
}

// The new positions' queries against every cached position up to each.
void attend(ForwardPass& s, const uint16_t* keyCache, const uint16_t* valueCache) {
    // The usual scaling of dot products by the root of the head size: 0.125 for 64 dimensions.
    const float attentionScale = 1.0f / std::sqrt(float(s.hd));
    Neural::attendCausalReduced(s.q.data(), s.attn.data(), keyCache, valueCache, s.capacity, s.position, s.T,
                                s.heads, s.kvHeads, s.hd, attentionScale, s.attention);
}

void attentionBlock(const LanguageModel::Layer& layer, ForwardPass& s, uint16_t* keyCache,
                    uint16_t* valueCache) {
    projectQueryKeyValue(layer, s);
    rotateAndCache(s, keyCache, valueCache);
    // The new keys and values must be in the cache by now, because each token attends to itself
    // and to the earlier ones of the same call.
    attend(s, keyCache, valueCache);
    layer.output.apply(s.attn.data(), s.T, s.o.data(), s.fast);
    Neural::add(s.x.data(), s.o.data(), s.T * s.H);
}

void denseFeedForward(const LanguageModel::Layer& layer, ForwardPass& s) {
    const size_t I = size_t(s.c.intermediateSize), T = s.T;
    // Kept from layer to layer: allocated and zeroed once per call, not per layer.
    s.g.resize(T * I);
    s.u.resize(T * I);
    QuantizedLinear::applyTogether({{&layer.gate, s.g.data()}, {&layer.up, s.u.data()}}, s.xn.data(), T,
                                   s.fast);
    // The gated product ends up in `g`, which `down` reads next; `u` is only its second factor.
    Neural::swiGlu(s.g.data(), s.u.data(), T * I, s.fast);
    layer.down.apply(s.g.data(), T, s.o.data(), s.fast);
    Neural::add(s.x.data(), s.o.data(), T * s.H);
}

// Per expert, the tokens routed to it and their weights.
using ExpertUsers = std::vector<std::vector<std::pair<size_t, float>>>;

// Softmax over the experts, the top K kept (renormalised when the model says so).
ExpertUsers routeTokens(const LanguageModel::Layer& layer, const ForwardPass& s) {
    const LanguageModelConfig& c = s.c;
    const size_t T = s.T, E = size_t(c.experts), K = size_t(c.expertsPerToken);
    std::vector<float> logits(T * E);
    layer.router.apply(s.xn.data(), T, logits.data(), s.fast);
    ExpertUsers assigned(E);
    for (size_t t = 0; t < T; ++t) {
        float* row = logits.data() + t * E;
        // Subtracting the largest logit leaves the softmax unchanged but keeps each exponent at 0
        // or below, so exp() cannot overflow.
        const float top = *std::max_element(row, row + E);
        double total = 0;
        for (size_t e = 0; e < E; ++e) {
            row[e] = std::exp(row[e] - top);
            total += row[e];
        }
        std::vector<size_t> order(E);
        for (size_t e = 0; e < E; ++e)
            order[e] = e;
        // K must not exceed E, as partial_sort needs its middle inside the range. Equal scores go
        // to the lower expert index, which keeps the choice reproducible.
        std::partial_sort(order.begin(), order.begin() + long(K), order.end(),
                          [&](size_t a, size_t b) { return row[a] != row[b] ? row[a] > row[b] : a < b; });
        double chosen = 0;
        for (size_t i = 0; i < K; ++i)
            chosen += row[order[i]] / total;
        for (size_t i = 0; i < K; ++i) {
            double weight = row[order[i]] / total;
            // For logits 2, 1, 0 and K = 2 the shares are about 0.665 and 0.245; divided by their
            // sum of 0.910 they become 0.731 and 0.269.
            if (c.normTopKProb)
                weight /= chosen;
            assigned[order[i]].emplace_back(t, float(weight));
        }
    }
    return assigned;
}

void expertFeedForward(const LanguageModel::Layer& layer, ForwardPass& s) {
    const size_t E = size_t(s.c.experts), I = size_t(s.c.moeIntermediateSize), H = s.H;
    const ExpertUsers assigned = routeTokens(layer, s);
    // Every chosen expert's products go to the pool together: gate and up, then down.
    struct Expert {
        size_t index;
        std::vector<float> in, g, u, out;
        QuantizedLinear gate, up, down;
    };
    std::vector<Expert> active;
    for (size_t e = 0; e < E; ++e) {
        const auto& users = assigned[e];
        // Experts that no token chose cost nothing; a short call may leave many idle.
        if (users.empty())
            continue;
        const size_t n = users.size();
        // The reference holds only until the next emplace_back(), which may move the elements.
        Expert& ex = active.emplace_back();
        ex.index = e;
        ex.in.resize(n * H);
        ex.g.resize(n * I);
        ex.u.resize(n * I);
        ex.out.resize(n * H);
        // Gathers the expert's tokens into consecutive rows, so that its products run as one
        // batch. The row order is that of `users`, which the scatter at the end relies on.
        for (size_t i = 0; i < n; ++i)
            std::memcpy(ex.in.data() + i * H, s.xn.data() + users[i].first * H, H * sizeof(float));
        // Expert e's part of the stacked matrix: with I = 768, expert 3 has the rows from 2304 up
        // to 3071.
        ex.gate = layer.expertGate.rows(int64_t(e * I), int64_t(I));
        ex.up = layer.expertUp.rows(int64_t(e * I), int64_t(I));
        ex.down = layer.expertDown.rows(int64_t(e * H), int64_t(H));
    }
    std::vector<QuantizedLinear::Job> first, second;
    // A separate loop on purpose: the jobs keep pointers to the elements' gate, up and down, which
    // are stable only once `active` has stopped growing.
    for (Expert& ex : active) {
        const size_t n = assigned[ex.index].size();
        first.push_back({&ex.gate, ex.in.data(), n, ex.g.data()});
        first.push_back({&ex.up, ex.in.data(), n, ex.u.data()});
        second.push_back({&ex.down, ex.g.data(), n, ex.out.data()});
    }
    // This batch has to be finished before swiGlu() combines gate and up, and that before the
    // second batch, whose input is the combined `g`.
    QuantizedLinear::applyAll(first, s.fast);
    for (Expert& ex : active)
        Neural::swiGlu(ex.g.data(), ex.u.data(), ex.g.size(), s.fast);
    QuantizedLinear::applyAll(second, s.fast);
    // `o` still holds the attention block's output, and the loop below adds instead of assigning.
    std::fill(s.o.begin(), s.o.end(), 0.0f);
    for (const Expert& ex : active) {
        const auto& users = assigned[ex.index];
        for (size_t i = 0; i < users.size(); ++i) {
            // Returns each result to its token's row, weighted by the router. Several experts add
            // into the same row, so this stays on the calling thread.
            float* target = s.o.data() + users[i].first * H;
            const float w = users[i].second;
            for (size_t j = 0; j < H; ++j)
                target[j] += w * ex.out[i * H + j];
        }
    }
    Neural::add(s.x.data(), s.o.data(), s.T * H);
}

void feedForwardBlock(const LanguageModel::Layer& layer, ForwardPass& s) {
    // Takes `x` after the attention output was added, and overwrites `xn`, which attention no
    // longer needs.
    rmsNorm(s.x.data(), s.xn.data(), s.T, s.H, layer.postAttentionNorm.data(), s.c.rmsNormEps);
    if (!layer.moe)
        denseFeedForward(layer, s);
    else
        expertFeedForward(layer, s);
}

// The final norm and the head, on the last position or every one.
std::vector<float> finalLogits(const LanguageModel& m, ForwardPass& s, bool everyPosition) {
    // The next token depends on the last position alone, so for 512 tokens one row goes through
    // the head instead of 512. T must be at least 1 or the subtraction wraps; forward() returns
    // earlier for an empty call.
    const size_t first = everyPosition ? 0 : s.T - 1;
    const size_t rows = s.T - first;
    // The norm writes from row 0 of `xn` whatever `first` is, so the head reads from its
    // beginning.
    rmsNorm(s.x.data() + first * s.H, s.xn.data(), rows, s.H, m.finalNorm().data(), s.c.rmsNormEps);
    std::vector<float> logits(rows * size_t(s.c.vocabSize));
    m.head().apply(s.xn.data(), rows, logits.data(), s.fast);
    return logits;
}

} // namespace

std::vector<float> LanguageModelSession::forward(const std::vector<int32_t>& tokens, bool everyPosition,
                                                 const std::atomic<bool>* cancel) {
    const LanguageModel& m = *model_;
    const LanguageModelConfig& c = m.config();
    const size_t T = tokens.size();
    if (T == 0)
        return {};
    // Checked in full before anything changes, so an invalid token leaves cache and position as
    // they were.
    for (int32_t t : tokens)
        if (t < 0 || t >= c.vocabSize)
            throw SesviraError::message(
                QStringLiteral("Das Token %1 liegt außerhalb des Vokabulars.").arg(t));
    // Called between layers, so a cancellation takes effect once the current layer is done. A null
    // `cancel` means the call cannot be cancelled.
    const auto checkCancel = [&] {
        if (cancel && cancel->load())
            throw CancellationError();
    };

    // Past the reserved room the cache grows in steps, never limited.
    const int64_t needed = position_ + int64_t(T);
    if (needed > capacity_)
        resize(std::max<int64_t>(needed, std::max<int64_t>(256, capacity_ * 2)));

    // Built after the resize, as it copies the capacity from which the cache offsets are computed.
    ForwardPass s(m, T, size_t(position_), size_t(capacity_));
    embedTokens(m, tokens, s);
    rotaryTables(m, s);

    for (size_t l = 0; l < m.layers().size(); ++l) {
        checkCancel();
        const LanguageModel::Layer& layer = m.layers()[l];
        attentionBlock(layer, s, cache_[l].keys.get(), cache_[l].values.get());
        feedForwardBlock(layer, s);
    }
    checkCancel();
    // Advanced only when all layers have written their keys and values. A call cancelled earlier
    // leaves position_ unchanged, and the next one overwrites the slots it had begun to fill.
    position_ += int64_t(T);
    return finalLogits(m, s, everyPosition);
}

} // namespace SesviraKit
