#include "LanguageModel.h"

#include "SesviraKit/core/CancelToken.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/neural/Kernels.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include "SesviraKit/inference/neural/Intrinsics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>

namespace SesviraKit {

namespace {

using DType = SafetensorsFile::DType;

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
    void add(SafetensorsFile* file, const std::string& name) { where_[name] = file; }

    bool has(const std::string& name) const { return where_.count(name) > 0; }

    const SafetensorsFile::Tensor& get(const std::string& name) const {
        const auto it = where_.find(name);
        if (it == where_.end())
            damagedModel(QStringLiteral("der Tensor „%1“ fehlt").arg(QString::fromStdString(name)));
        return *it->second->find(name);
    }

    const SafetensorsFile::Tensor& expect(const std::string& name, const std::vector<int64_t>& shape,
                                          bool floating, std::optional<DType> type = {}) const {
        const SafetensorsFile::Tensor& t = get(name);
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

void requireFinite(const std::string& name, const std::vector<float>& values) {
    for (float v : values)
        if (!std::isfinite(v))
            damagedModel(QStringLiteral("der Tensor „%1“ enthält ungültige Zahlen").arg(QString::fromStdString(name)));
}

} // namespace

std::shared_ptr<const LanguageModel> LanguageModel::load(const QString& folder, Options options) {
    auto model = std::shared_ptr<LanguageModel>(new LanguageModel);
    model->options_ = options;
    model->config_ = LanguageModelConfig::read(folder);
    const LanguageModelConfig& c = model->config_;
    const QDir dir(folder);

    // Files: one model.safetensors, or the shards the index names (plain names in this folder).
    QStringList shardNames;
    const QString indexPath = dir.filePath(QStringLiteral("model.safetensors.index.json"));
    if (QFileInfo(indexPath).isFile()) {
        QFile index(indexPath);
        if (QFileInfo(indexPath).size() > (16 << 20) || !index.open(QIODevice::ReadOnly))
            damagedModel(QStringLiteral("„model.safetensors.index.json“ lässt sich nicht lesen"));
        const QJsonObject map =
            QJsonDocument::fromJson(index.readAll()).object().value("weight_map").toObject();
        if (map.isEmpty())
            damagedModel(QStringLiteral("„model.safetensors.index.json“ nennt keine Tensoren"));
        for (auto it = map.begin(); it != map.end(); ++it) {
            const QString name = it.value().toString();
            if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
                name.startsWith(QLatin1Char('.')) || !name.endsWith(QLatin1String(".safetensors")))
                damagedModel(QStringLiteral("der Dateiname „%1“ im Index ist kein einfacher Name").arg(name));
            if (!shardNames.contains(name))
                shardNames << name;
        }
        if (shardNames.size() > 1000)
            damagedModel(QStringLiteral("der Index nennt zu viele Dateien"));
    } else {
        shardNames << QStringLiteral("model.safetensors");
    }
    model->files_.reserve(size_t(shardNames.size()));
    TensorDirectory tensors;
    for (const QString& name : shardNames) {
        const QString path = dir.filePath(name);
        if (!QFileInfo(path).isFile())
            throw SesviraError::message(QStringLiteral("Im Modellordner fehlt „%1“.").arg(name));
        model->files_.push_back(SafetensorsFile::open(path, false));
        SafetensorsFile& file = model->files_.back();
        for (const auto& [tensor, info] : file.tensors())
            tensors.add(&file, tensor);
    }

    // What the configuration implies, checked before anything is mapped or allocated.
    std::vector<PendingLinear> linears;
    std::vector<PendingVector> vectors;
    const std::string p = c.prefix;
    const auto linear = [&](QuantizedLinear* target, const std::string& module, int64_t out, int64_t in,
                            std::vector<int64_t> lead = {}) {
        // As mlx-lm decides: a module's own entry in "quantization" holds; without one, a module is
        // quantised when the file has its scales (the converter leaves out modules whose input
        // width is no multiple of the group size, with no entry for them).
        LinearQuantization q = c.quantizationOf(module);
        if (c.defaultQuantization.quantized && !c.moduleQuantization.count(module))
            q.quantized = tensors.has(module + ".scales");
        if (q.quantized) {
            if (in % q.groupSize != 0 || (in * q.bits) % 32 != 0)
                damagedModel(
                    QStringLiteral("„%1“ passt nicht zur Quantisierung").arg(QString::fromStdString(module)));
            auto shape = lead;
            shape.push_back(out);
            auto packed = shape, groups = shape;
            packed.push_back(in * q.bits / 32);
            groups.push_back(in / q.groupSize);
            tensors.expect(module + ".weight", packed, false, DType::u32);
            const auto& scales = tensors.expect(module + ".scales", groups, true);
            const auto& biases = tensors.expect(module + ".biases", groups, true);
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
    };
    const auto vector = [&](std::vector<float>* target, const std::string& name, int64_t size) {
        tensors.expect(name, {size}, true);
        vectors.push_back({target, name});
    };

    const int64_t h = c.hiddenSize, hd = c.headDim;
    linear(&model->embedding_, p + "model.embed_tokens", c.vocabSize, h);
    model->layers_.resize(size_t(c.layers));
    for (int64_t i = 0; i < c.layers; ++i) {
        Layer& layer = model->layers_[size_t(i)];
        const std::string l = p + "model.layers." + std::to_string(i) + ".";
        vector(&layer.inputNorm, l + "input_layernorm.weight", h);
        vector(&layer.postAttentionNorm, l + "post_attention_layernorm.weight", h);
        linear(&layer.query, l + "self_attn.q_proj", c.heads * hd, h);
        linear(&layer.key, l + "self_attn.k_proj", c.kvHeads * hd, h);
        linear(&layer.value, l + "self_attn.v_proj", c.kvHeads * hd, h);
        linear(&layer.output, l + "self_attn.o_proj", h, c.heads * hd);
        if (c.qkNorm) {
            vector(&layer.queryNorm, l + "self_attn.q_norm.weight", hd);
            vector(&layer.keyNorm, l + "self_attn.k_norm.weight", hd);
        }
        layer.moe = c.isMoeLayer(i);
        if (layer.moe) {
            const int64_t e = c.experts, mi = c.moeIntermediateSize;
            linear(&layer.router, l + "mlp.gate", e, h);
            linear(&layer.expertGate, l + "mlp.switch_mlp.gate_proj", mi, h, {e});
            linear(&layer.expertUp, l + "mlp.switch_mlp.up_proj", mi, h, {e});
            linear(&layer.expertDown, l + "mlp.switch_mlp.down_proj", h, mi, {e});
        } else {
            linear(&layer.gate, l + "mlp.gate_proj", c.intermediateSize, h);
            linear(&layer.up, l + "mlp.up_proj", c.intermediateSize, h);
            linear(&layer.down, l + "mlp.down_proj", h, c.intermediateSize);
        }
    }
    vector(&model->finalNorm_, p + "model.norm.weight", h);
    model->tied_ = c.tieWordEmbeddings;
    if (!model->tied_)
        linear(&model->head_, p + "lm_head", c.vocabSize, h);

    // Now map and take the views.
    for (SafetensorsFile& file : model->files_)
        file.map();
    for (const PendingLinear& pl : linears) {
        QuantizedLinear& t = *pl.target;
        const int64_t experts = pl.lead.empty() ? 1 : pl.lead[0];
        t.out = pl.out * experts;
        t.in = pl.in;
        if (pl.q.quantized) {
            t.bits = pl.q.bits;
            t.groupSize = pl.q.groupSize;
            t.weight = tensors.get(pl.module + ".weight").as<uint32_t>();
            const auto& scales = tensors.get(pl.module + ".scales");
            t.scales = scales.as<uint16_t>();
            t.biases = tensors.get(pl.module + ".biases").as<uint16_t>();
            t.bfloat16 = scales.dtype == DType::bf16;
        } else {
            t.dense = floats(tensors.get(pl.module + ".weight"));
            requireFinite(pl.module + ".weight", t.dense);
        }
    }
    // The products' weights into the layout the 512-bit kernel streams (an untied embedding is only
    // ever read a row at a time and stays as it lies).
    for (const PendingLinear& pl : linears)
        if (pl.target != &model->embedding_ || model->tied_)
            pl.target->interleave(pl.out, true);
    for (const PendingVector& pv : vectors) {
        *pv.target = floats(tensors.get(pv.name));
        requireFinite(pv.name, *pv.target);
    }

    // Rotary frequencies, with YaRN's blend of interpolated and extrapolated ones.
    const int64_t half = hd / 2;
    model->inverseFrequencies_.resize(size_t(half));
    for (int64_t i = 0; i < half; ++i)
        model->inverseFrequencies_[size_t(i)] =
            float(1.0 / std::pow(c.ropeTheta, double(2 * i) / double(hd)));
    if (c.yarn) {
        const auto mscale = [](double scale, double m) {
            return scale <= 1 ? 1.0 : 0.1 * m * std::log(scale) + 1.0;
        };
        model->ropeFactor_ =
            float(c.yarnMscale != 0 && c.yarnMscaleAllDim != 0
                      ? mscale(c.yarnFactor, c.yarnMscale) / mscale(c.yarnFactor, c.yarnMscaleAllDim)
                      : mscale(c.yarnFactor, 1));
        const auto correctionDim = [&](double rotations) {
            return double(hd) *
                   std::log(double(c.originalMaxPositions) / (rotations * 2 * std::numbers::pi)) /
                   (2 * std::log(c.ropeTheta));
        };
        double low = std::max(0.0, std::floor(correctionDim(c.yarnBetaFast)));
        double high = std::min(double(hd - 1), std::ceil(correctionDim(c.yarnBetaSlow)));
        if (low == high)
            high += 0.001;
        for (int64_t i = 0; i < half; ++i) {
            const double extrapolated = std::pow(c.ropeTheta, double(2 * i) / double(hd));
            const double ramp = std::clamp((double(i) - low) / (high - low), 0.0, 1.0);
            const double extrapolationFactor = 1.0 - ramp;
            const double inv = (1.0 / (c.yarnFactor * extrapolated)) * (1.0 - extrapolationFactor) +
                               (1.0 / extrapolated) * extrapolationFactor;
            model->inverseFrequencies_[size_t(i)] = float(inv);
        }
    }
    return model;
}

// ---- Forward pass -----------------------------------------------------------------------------

namespace {

void rmsNorm(const float* x, float* out, size_t rows, size_t cols, const float* weight, double eps) {
    Neural::parallelFor(
        rows,
        [&](size_t begin, size_t end) {
            for (size_t r = begin; r < end; ++r) {
                const float* in = x + r * cols;
                double sum = 0;
                for (size_t j = 0; j < cols; ++j)
                    sum += double(in[j]) * in[j];
                const float inv = float(1.0 / std::sqrt(sum / double(cols) + eps));
                for (size_t j = 0; j < cols; ++j)
                    out[r * cols + j] = in[j] * inv * weight[j];
            }
        },
        // A decoder step's rows (one hidden state, or every head's query) take microseconds:
        // handing them to the pool would cost more than it saves.
        std::max<size_t>(8, 16384 / std::max<size_t>(1, cols)));
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma,f16c"))) float dotHalfAvx(const float* q, const uint16_t* k, size_t n) {
    __m256 acc = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(q + i),
                              _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k + i))), acc);
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
    float sum = _mm_cvtss_f32(h);
    for (; i < n; ++i)
        sum += q[i] * Neural::halfToFloat(k[i]);
    return sum;
}

__attribute__((target("avx2,fma,f16c"))) void addScaledHalfAvx(float* out, const uint16_t* v, float w,
                                                               size_t n) {
    const __m256 f = _mm256_set1_ps(w);
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(
            out + i,
            _mm256_fmadd_ps(f, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i))),
                            _mm256_loadu_ps(out + i)));
    for (; i < n; ++i)
        out[i] += w * Neural::halfToFloat(v[i]);
}
#endif

bool hasF16c() {
#if defined(__x86_64__)
    static const bool yes =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    return yes;
#else
    return false;
#endif
}

float dotHalf(const float* q, const uint16_t* k, size_t n) {
#if defined(__x86_64__)
    if (hasF16c())
        return dotHalfAvx(q, k, n);
#endif
    float sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += q[i] * Neural::halfToFloat(k[i]);
    return sum;
}

void addScaledHalf(float* out, const uint16_t* v, float w, size_t n) {
#if defined(__x86_64__)
    if (hasF16c())
        return addScaledHalfAvx(out, v, w, n);
#endif
    for (size_t i = 0; i < n; ++i)
        out[i] += w * Neural::halfToFloat(v[i]);
}

// Attention over the cache. Every query row, whichever way it comes (a prompt tile or a single
// step), is computed the same way, so that a prompt read in one block gives the same bits as one
// read token by token (the int8 activations of the next product would amplify any difference):
// the row's visible positions are cut into fixed blocks of kAttentionBlock; per block the scores
// (each sum formed as dotHalf forms it), their maximum, the exponentials, their sum and the
// weighted values; then the blocks are merged in order.
constexpr size_t kAttentionBlock = 256;

// GCC 12's AVX-512 headers fill the unused operand of unmasked intrinsics with a deliberately
// undefined value, which its uninitialised-use check then reports once they are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#if defined(__x86_64__)
// The kernels' accumulator arrays are unrolled in full (GCC at -O2 would otherwise keep them in
// memory, a load and a store around every product).
// Scores of R query rows against the sixteen keys of one panel (the keys as floats, [dimension][16]),
// so each dimension is one load shared by all R rows; each key's sum as dotHalf's (eight strided
// partial sums, then their pairwise tree).
template <int R>
__attribute__((target("avx512f"))) void scorePanel(const float* q, size_t hd, const float* panel, float scale,
                                                   float* s, size_t lds) {
    __m512 acc[R][8];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
        for (int c = 0; c < 8; ++c)
            acc[r][c] = _mm512_setzero_ps();
    for (size_t d = 0; d < hd; d += 8) {
#pragma GCC unroll 16
        for (int c = 0; c < 8; ++c) {
            __m512 k = _mm512_loadu_ps(panel + (d + size_t(c)) * 16);
            // Held in a register: the compiler would otherwise load the key again for every row and
            // broadcast the queries apart, two loads per product where one suffices.
            __asm__("" : "+v"(k));
#pragma GCC unroll 16
            for (int r = 0; r < R; ++r)
                acc[r][c] = _mm512_fmadd_ps(_mm512_set1_ps(q[size_t(r) * hd + d + size_t(c)]), k, acc[r][c]);
        }
    }
    const __m512 f = _mm512_set1_ps(scale);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        const __m512 a04 = _mm512_add_ps(acc[r][0], acc[r][4]), a15 = _mm512_add_ps(acc[r][1], acc[r][5]),
                     a26 = _mm512_add_ps(acc[r][2], acc[r][6]), a37 = _mm512_add_ps(acc[r][3], acc[r][7]);
        const __m512 sum = _mm512_add_ps(_mm512_add_ps(a04, a26), _mm512_add_ps(a15, a37));
        _mm512_storeu_ps(s + size_t(r) * lds, _mm512_mul_ps(sum, f));
    }
}

// Scores of `rows` query rows against `count` consecutive panels, panel after panel: a panel
// (8 KB at 128 dimensions) stays in the first-level cache while every row is scored against it.
void scoreTile(const float* q, size_t rows, size_t hd, const float* panels, size_t count, float scale,
               float* s, size_t lds) {
    for (size_t p = 0; p < count; ++p) {
        const float* panel = panels + p * hd * 16;
        float* out = s + p * 16;
        size_t r = 0;
        for (; r + 3 <= rows; r += 3)
            scorePanel<3>(q + r * hd, hd, panel, scale, out + r * lds, lds);
        // The rows left after the blocks of three: none, one or two.
        if (rows - r == 2)
            scorePanel<2>(q + r * hd, hd, panel, scale, out + r * lds, lds);
        else if (rows - r == 1)
            scorePanel<1>(q + r * hd, hd, panel, scale, out + r * lds, lds);
    }
}

// The same scores straight from the half cache ([position][dimension]) for a few rows: each key
// is widened once for all of them, each row's sum formed exactly as dotHalfAvx forms it.
template <int R>
__attribute__((target("avx2,fma,f16c"))) void scoreHalfRows(const float* q, size_t hd, const uint16_t* k,
                                                            size_t keys, float scale, float* s, size_t lds) {
    for (size_t j = 0; j < keys; ++j) {
        __m256 acc[R];
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r)
            acc[r] = _mm256_setzero_ps();
        const uint16_t* key = k + j * hd;
        for (size_t i = 0; i < hd; i += 8) {
            const __m256 kk = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key + i)));
#pragma GCC unroll 16
            for (int r = 0; r < R; ++r)
                acc[r] = _mm256_fmadd_ps(_mm256_loadu_ps(q + size_t(r) * hd + i), kk, acc[r]);
        }
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            __m128 h = _mm_add_ps(_mm256_castps256_ps128(acc[r]), _mm256_extractf128_ps(acc[r], 1));
            h = _mm_add_ps(h, _mm_movehl_ps(h, h));
            h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
            s[size_t(r) * lds + j] = _mm_cvtss_f32(h) * scale;
        }
    }
}

// How far ahead of the keys being scored their stream is fetched (2 KB at 128 dimensions).
constexpr size_t kKeysAhead = 8;

// The same scores with two keys to a 512-bit register, eight lanes each as dotHalfAvx's: half the
// multiply-adds, and four keys' sums in flight hide their latency. Each key's reduction adds the
// same pairs in the same tree (a₀+a₄, then with a₂+a₆, then the odd side). Rows up to four.
template <int R>
__attribute__((target("avx512f"))) inline void scoreFourKeys(const float* q, size_t hd, const uint16_t* const* key,
                                                             size_t count, float scale, float* s, size_t lds) {
    __m512 acc[2][R];
#pragma GCC unroll 16
    for (int p = 0; p < 2; ++p)
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r)
            acc[p][r] = _mm512_setzero_ps();
    for (size_t i = 0; i < hd; i += 8) {
        __m512 kk[2];
#pragma GCC unroll 16
        for (int p = 0; p < 2; ++p)
            kk[p] = _mm512_cvtph_ps(_mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key[2 * p] + i))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(key[2 * p + 1] + i)), 1));
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const __m512 qq = _mm512_castpd_ps(
                _mm512_broadcast_f64x4(_mm256_castps_pd(_mm256_loadu_ps(q + size_t(r) * hd + i))));
#pragma GCC unroll 16
            for (int p = 0; p < 2; ++p)
                acc[p][r] = _mm512_fmadd_ps(qq, kk[p], acc[p][r]);
        }
    }
    const __m512 f = _mm512_set1_ps(scale);
#pragma GCC unroll 16
    for (int p = 0; p < 2; ++p)
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            __m512 a = acc[p][r];
            a = _mm512_add_ps(a, _mm512_shuffle_f32x4(a, a, _MM_SHUFFLE(2, 3, 0, 1)));
            a = _mm512_add_ps(a, _mm512_permute_ps(a, _MM_SHUFFLE(1, 0, 3, 2)));
            a = _mm512_add_ps(a, _mm512_permute_ps(a, _MM_SHUFFLE(2, 3, 0, 1)));
            a = _mm512_mul_ps(a, f);
            float* out = s + size_t(r) * lds + 2 * size_t(p);
            if (2 * size_t(p) < count)
                out[0] = _mm512_cvtss_f32(a);
            if (2 * size_t(p) + 1 < count)
                out[1] = _mm_cvtss_f32(_mm512_extractf32x4_ps(a, 2));
        }
}

// R rows (four at most) against `keys` keys of the half cache, four at a time; with `values`, the
// keys a few positions on and the values of these ones are fetched meanwhile, so that the stream
// from memory keeps going while the sums are formed.
template <int R>
__attribute__((target("avx512f"))) void scoreHalfKeys(const float* q, size_t hd, const uint16_t* k, size_t keys,
                                                      float scale, float* s, size_t lds, const uint16_t* values) {
    for (size_t j = 0; j < keys; j += 4) {
        if (values) {
            const char* ahead = reinterpret_cast<const char*>(k + (j + kKeysAhead) * hd);
            const char* value = reinterpret_cast<const char*>(values + j * hd);
            for (size_t b = 0; b < 4 * hd * sizeof(uint16_t); b += 64) {
                _mm_prefetch(ahead + b, _MM_HINT_T0);
                _mm_prefetch(value + b, _MM_HINT_T1);
            }
        }
        // Past the last key the last one again, its sums never stored.
        const size_t count = std::min<size_t>(4, keys - j);
        const uint16_t* key[4];
        for (size_t i = 0; i < 4; ++i)
            key[i] = k + (j + std::min(i, count - 1)) * hd;
        scoreFourKeys<R>(q, hd, key, count, scale, s + j, lds);
    }
}

// out[R rows][W×16 dimensions] = Σ_j p[r][j] · v_j over `keys` positions (values as floats or
// halves, [position][dimension]); each element's sum runs over j in order.
template <int R, int W, typename Value>
__attribute__((target("avx512f"))) void weighValues(const float* p, size_t lds, const Value* v, size_t hd,
                                                    size_t keys, float* out, size_t ldo) {
    Neural::broadcastTile<R, W>(p, lds, v, hd, keys, out, ldo);
}

template <int R, typename Value>
void weighValuesColumns(const float* p, size_t lds, const Value* v, size_t hd, size_t keys, float* out,
                        size_t ldo) {
    for (size_t d = 0; d < hd; d += 64) {
        switch ((hd - d) >= 64 ? 4 : (hd - d) / 16) {
        case 4:
            weighValues<R, 4>(p, lds, v + d, hd, keys, out + d, ldo);
            break;
        case 3:
            weighValues<R, 3>(p, lds, v + d, hd, keys, out + d, ldo);
            break;
        case 2:
            weighValues<R, 2>(p, lds, v + d, hd, keys, out + d, ldo);
            break;
        default:
            weighValues<R, 1>(p, lds, v + d, hd, keys, out + d, ldo);
            break;
        }
    }
}

template <typename Value>
void weighTile(const float* p, size_t lds, size_t rows, const Value* v, size_t hd, size_t keys, float* out,
               size_t ldo) {
    // Six rows share every load of the values (24 accumulators of the 32 registers); the last
    // block of rows takes the kernel of its size.
    using Kernel = void (*)(const float*, size_t, const Value*, size_t, size_t, float*, size_t);
    static constexpr Kernel byRows[] = {nullptr,
                                        weighValuesColumns<1, Value>,
                                        weighValuesColumns<2, Value>,
                                        weighValuesColumns<3, Value>,
                                        weighValuesColumns<4, Value>,
                                        weighValuesColumns<5, Value>,
                                        weighValuesColumns<6, Value>};
    for (size_t r = 0; r < rows; r += 6)
        byRows[std::min<size_t>(6, rows - r)](p + r * lds, lds, v, hd, keys, out + r * ldo, ldo);
}

__attribute__((target("avx512f"))) void widen16(const uint16_t* in, float* out) {
    _mm512_storeu_ps(out, Neural::load16(in));
}

// e^x for x ≤ 0 as 2^n · p(r), r = x − n·ln 2 split in two parts, p of degree six (under two ulp).
__attribute__((target("avx512f"))) inline __m512 expNonPositive(__m512 x) {
    x = _mm512_max_ps(x, _mm512_set1_ps(-87.0f));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693145751953125f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(1.428606765330187e-06f), r);
    __m512 p = _mm512_set1_ps(1.0f / 720);
    for (const float c : {1.0f / 120, 1.0f / 24, 1.0f / 6, 0.5f, 1.0f, 1.0f})
        p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(c));
    return _mm512_scalef_ps(p, n);
}

__attribute__((target("avx512f"))) float expShiftedAvx512(float* s, size_t count, float top) {
    const __m512 t = _mm512_set1_ps(top);
    __m512 total = _mm512_setzero_ps();
    for (size_t j = 0; j < count; j += 16) {
        const __mmask16 m = count - j >= 16 ? __mmask16(0xffff) : __mmask16((1u << (count - j)) - 1);
        const __m512 e = expNonPositive(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, s + j), t));
        _mm512_mask_storeu_ps(s + j, m, e);
        total = _mm512_add_ps(total, _mm512_maskz_mov_ps(m, e));
    }
    return _mm512_reduce_add_ps(total);
}

// The largest of count scores (exact, whatever the order).
__attribute__((target("avx512f"))) float maximumAvx512(const float* s, size_t count) {
    __m512 top = _mm512_set1_ps(-INFINITY);
    for (size_t j = 0; j < count; j += 16) {
        const __mmask16 m = count - j >= 16 ? __mmask16(0xffff) : __mmask16((1u << (count - j)) - 1);
        top = _mm512_max_ps(top, _mm512_mask_loadu_ps(top, m, s + j));
    }
    return _mm512_reduce_max_ps(top);
}

// out[i] += w · part[i] for n a multiple of 16, product and sum rounded apart as the plain loop's
// (the empty asm keeps the compiler from fusing them into one multiply-add).
__attribute__((target("avx512f"))) void addWeightedAvx512(float* out, const float* part, float w, size_t n) {
    const __m512 f = _mm512_set1_ps(w);
    for (size_t i = 0; i < n; i += 16) {
        __m512 product = _mm512_mul_ps(f, _mm512_loadu_ps(part + i));
        __asm__("" : "+v"(product));
        _mm512_storeu_ps(out + i, _mm512_add_ps(_mm512_loadu_ps(out + i), product));
    }
}

// x·σ(x)·up in sixteen lanes: σ from the exponential of −|x|, which never overflows.
__attribute__((target("avx512f"))) void siluAvx512(float* x, const float* up, size_t begin, size_t end) {
    const __m512 one = _mm512_set1_ps(1.0f);
    for (size_t i = begin; i < end; i += 16) {
        const __mmask16 m = end - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (end - i)) - 1);
        const __m512 v = _mm512_maskz_loadu_ps(m, x + i);
        const __m512 e = expNonPositive(_mm512_sub_ps(_mm512_setzero_ps(), _mm512_abs_ps(v)));
        const __mmask16 negative = _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_LT_OQ);
        const __m512 sigma = _mm512_div_ps(_mm512_mask_mov_ps(one, negative, e), _mm512_add_ps(one, e));
        _mm512_mask_storeu_ps(x + i, m, _mm512_mul_ps(_mm512_mul_ps(v, sigma), _mm512_maskz_loadu_ps(m, up + i)));
    }
}
#endif
#pragma GCC diagnostic pop

bool hasAvx512() {
#if defined(__x86_64__)
    static const bool yes = __builtin_cpu_supports("avx512f");
    return yes;
#else
    return false;
#endif
}

// One row's scores of one block, `seen` of its `count` positions visible: the exponentials after
// the maximum in place (zero past the visible ones), written as the block's maximum and sum.
void softmaxBlock(float* s, size_t count, size_t seen, float* maximum, float* sum) {
    std::fill(s + seen, s + count, 0.0f);
    if (seen == 0) {
        *maximum = -INFINITY;
        *sum = 0;
        return;
    }
#if defined(__x86_64__)
    if (hasAvx512()) {
        *maximum = maximumAvx512(s, seen);
        *sum = expShiftedAvx512(s, seen, *maximum);
        return;
    }
#endif
    const float top = *std::max_element(s, s + seen);
    float total = 0;
    for (size_t j = 0; j < seen; ++j) {
        s[j] = std::exp(s[j] - top);
        total += s[j];
    }
    *maximum = top;
    *sum = total;
}

// A row's partial results of `blocks` blocks (weighted values, then maximum and sum; one block
// every `step` floats) merged into out[hd].
void mergeBlocks(const float* partial, size_t blocks, size_t step, size_t hd, float* out) {
    float top = -INFINITY;
    for (size_t b = 0; b < blocks; ++b)
        top = std::max(top, partial[b * step + hd]);
    std::fill(out, out + hd, 0.0f);
    float total = 0;
    for (size_t b = 0; b < blocks; ++b) {
        const float* part = partial + b * step;
        if (part[hd] == -INFINITY)
            continue;
        const float w = std::exp(part[hd] - top);
        total += w * part[hd + 1];
#if defined(__x86_64__)
        if (hasAvx512() && hd % 16 == 0) {
            addWeightedAvx512(out, part, w, hd);
            continue;
        }
#endif
        for (size_t d = 0; d < hd; ++d)
            out[d] += w * part[d];
    }
    const float norm = 1.0f / total;
    for (size_t d = 0; d < hd; ++d)
        out[d] *= norm;
}

// Attention of a block of new positions (prefill). One job takes one key/value head and a run of
// tiles (up to sixteen positions × the head's query group each) and reads the head's cache block by
// block of kAttentionBlock positions: each block's keys widened to floats once into panels of
// sixteen positions ([dimension][16], so that a tile's rows read each panel whole and in order) and
// its values into rows of floats, then every tile of the run that sees the block scored, softmaxed
// and weighed against them while they lie in the core's own cache. Returns false where the kernels
// do not apply.
bool blockAttention(const float* q, float* attn, const uint16_t* keyCache, const uint16_t* valueCache,
                    size_t capacity, size_t position, size_t T, size_t heads, size_t kvHeads, size_t hd,
                    float scale) {
#if defined(__x86_64__)
    if (!hasAvx512() || hd % 16 != 0 || T < 8)
        return false;
    const size_t group = heads / kvHeads, tile = 16, tiles = (T + tile - 1) / tile, stride = hd + 2;
    // Runs of four tiles: each block of a head's cache is widened once for 64 positions (256 rows of
    // Qwen3's query groups), and a batch of 512 still makes eight jobs per key/value head.
    const size_t run = 4, runs = (tiles + run - 1) / run, jobs = kvHeads * runs;
    Neural::parallelFor(
        jobs,
        [&](size_t begin, size_t end) {
            thread_local std::vector<float> qb, sc, parts, kp, vf;
            float row[16];
            for (size_t job = begin; job < end; ++job) {
                // The last runs see the most keys: they go first. Neighbouring jobs take the heads in
                // turn.
                const size_t g = runs - 1 - job / kvHeads, h = job % kvHeads;
                const size_t b0 = g * run, b1 = std::min(tiles, b0 + run);
                const size_t t0 = b0 * tile, t1 = std::min(T, b1 * tile), rows = (t1 - t0) * group;
                const size_t keys = position + t1, blocks = (keys + kAttentionBlock - 1) / kAttentionBlock;
                qb.resize(rows * hd);
                sc.resize(tile * group * kAttentionBlock);
                parts.resize(rows * blocks * stride);
                kp.resize(kAttentionBlock * hd);
                vf.resize(kAttentionBlock * hd);
                for (size_t t = t0; t < t1; ++t)
                    std::memcpy(qb.data() + (t - t0) * group * hd, q + (t * heads + h * group) * hd,
                                group * hd * sizeof(float));
                for (size_t blk = 0; blk < blocks; ++blk) {
                    const size_t j0 = blk * kAttentionBlock, n = std::min(kAttentionBlock, keys - j0);
                    for (size_t i = 0; i < (n + 15) / 16 * 16; ++i) {
                        float* panel = kp.data() + i / 16 * 16 * hd + i % 16;
                        if (i >= n) {
                            // Past the last position: scored as zero, never visible.
                            for (size_t d = 0; d < hd; ++d)
                                panel[d * 16] = 0.0f;
                            continue;
                        }
                        const size_t at = (h * capacity + j0 + i) * hd;
                        for (size_t d0 = 0; d0 < hd; d0 += 16) {
                            widen16(keyCache + at + d0, row);
                            for (size_t d = 0; d < 16; ++d)
                                panel[(d0 + d) * 16] = row[d];
                            widen16(valueCache + at + d0, vf.data() + i * hd + d0);
                        }
                    }
                    for (size_t b = b0; b < b1; ++b) {
                        const size_t u0 = b * tile, u1 = std::min(T, u0 + tile), tileKeys = position + u1;
                        if (tileKeys <= j0)
                            continue;
                        const size_t tileRows = (u1 - u0) * group, m = std::min(kAttentionBlock, tileKeys - j0);
                        const size_t first = (u0 - t0) * group;
                        scoreTile(qb.data() + first * hd, tileRows, hd, kp.data(), (m + 15) / 16, scale, sc.data(),
                                  kAttentionBlock);
                        for (size_t i = 0; i < tileRows; ++i) {
                            const size_t visible = position + u0 + i / group + 1;
                            float* part = parts.data() + ((first + i) * blocks + blk) * stride;
                            softmaxBlock(sc.data() + i * kAttentionBlock, m,
                                         visible > j0 ? std::min(m, visible - j0) : 0, part + hd, part + hd + 1);
                        }
                        weighTile(sc.data(), kAttentionBlock, tileRows, vf.data(), hd, m,
                                  parts.data() + (first * blocks + blk) * stride, blocks * stride);
                    }
                }
                for (size_t b = b0; b < b1; ++b) {
                    const size_t u0 = b * tile, u1 = std::min(T, u0 + tile);
                    const size_t tileBlocks = (position + u1 + kAttentionBlock - 1) / kAttentionBlock;
                    for (size_t i = (u0 - t0) * group; i < (u1 - t0) * group; ++i) {
                        const size_t t = t0 + i / group;
                        mergeBlocks(parts.data() + i * blocks * stride, tileBlocks, stride, hd,
                                    attn + (t * heads + h * group + i % group) * hd);
                    }
                }
            }
        },
        1);
    return true;
#else
    (void)q, (void)attn, (void)keyCache, (void)valueCache, (void)capacity, (void)position, (void)T,
        (void)heads, (void)kvHeads, (void)hd, (void)scale;
    return false;
#endif
}

// Attention of a few new positions (decode steps, short chunks) over the half cache. One job
// takes one key/value head and one block of positions and reads that part of the cache once for
// every query head of its group and every new row; the last job of a head merges its blocks.
void cachedAttention(const float* q, float* attn, const uint16_t* keys, const uint16_t* values, size_t capacity,
                     size_t position, size_t T, size_t heads, size_t kvHeads, size_t hd, float scale) {
    const size_t group = heads / kvHeads, rows = T * group, P = position + T;
    const size_t blocks = (P + kAttentionBlock - 1) / kAttentionBlock, stride = hd + 2;
    std::vector<float> partial(kvHeads * blocks * rows * stride); // [head][block][row][stride]
    std::vector<std::atomic<size_t>> finished(kvHeads);
#if defined(__x86_64__)
    const bool rowsKernel = hasF16c() && hd % 8 == 0, wide = hasAvx512() && hd % 16 == 0;
#endif
    Neural::parallelFor(
        kvHeads * blocks,
        [&](size_t begin, size_t end) {
            thread_local std::vector<float> qb, sc;
            for (size_t job = begin; job < end; ++job) {
                // A head's blocks in order: a run of jobs reads one stream of its cache, and what
                // a block fetches ahead is the next block's start.
                const size_t h = job / blocks, b = job % blocks;
                const size_t j0 = b * kAttentionBlock, n = std::min(P, j0 + kAttentionBlock) - j0;
                qb.resize(rows * hd);
                sc.resize(rows * kAttentionBlock);
                for (size_t t = 0; t < T; ++t)
                    std::memcpy(qb.data() + t * group * hd, q + (t * heads + h * group) * hd,
                                group * hd * sizeof(float));
                const uint16_t* k = keys + (h * capacity + j0) * hd;
                const uint16_t* v = values + (h * capacity + j0) * hd;
                float* part = partial.data() + (h * blocks + b) * rows * stride;
                size_t r = 0;
#if defined(__x86_64__)
                if (wide) {
                    // Four rows at a time (a decode step's query group); the first pass over the
                    // block fetches what follows.
                    for (; r < rows; r += 4) {
                        const uint16_t* fetch = r == 0 ? v : nullptr;
                        float* out = sc.data() + r * kAttentionBlock;
                        const float* rowsAt = qb.data() + r * hd;
                        switch (std::min<size_t>(4, rows - r)) {
                        case 4:
                            scoreHalfKeys<4>(rowsAt, hd, k, n, scale, out, kAttentionBlock, fetch);
                            break;
                        case 3:
                            scoreHalfKeys<3>(rowsAt, hd, k, n, scale, out, kAttentionBlock, fetch);
                            break;
                        case 2:
                            scoreHalfKeys<2>(rowsAt, hd, k, n, scale, out, kAttentionBlock, fetch);
                            break;
                        default:
                            scoreHalfKeys<1>(rowsAt, hd, k, n, scale, out, kAttentionBlock, fetch);
                            break;
                        }
                    }
                } else if (rowsKernel) {
                    for (; r + 4 <= rows; r += 4)
                        scoreHalfRows<4>(qb.data() + r * hd, hd, k, n, scale, sc.data() + r * kAttentionBlock,
                                         kAttentionBlock);
                    for (; r < rows; ++r)
                        scoreHalfRows<1>(qb.data() + r * hd, hd, k, n, scale, sc.data() + r * kAttentionBlock,
                                         kAttentionBlock);
                }
#endif
                for (; r < rows; ++r)
                    for (size_t j = 0; j < n; ++j)
                        sc[r * kAttentionBlock + j] = dotHalf(qb.data() + r * hd, k + j * hd, hd) * scale;
                for (r = 0; r < rows; ++r) {
                    const size_t visible = position + r / group + 1;
                    softmaxBlock(sc.data() + r * kAttentionBlock, n, visible > j0 ? std::min(n, visible - j0) : 0,
                                 part + r * stride + hd, part + r * stride + hd + 1);
                }
#if defined(__x86_64__)
                if (wide)
                    weighTile(sc.data(), kAttentionBlock, rows, v, hd, n, part, stride);
                else
#endif
                    for (r = 0; r < rows; ++r) {
                        float* out = part + r * stride;
                        std::fill(out, out + hd, 0.0f);
                        for (size_t j = 0; j < n; ++j)
                            addScaledHalf(out, v + j * hd, sc[r * kAttentionBlock + j], hd);
                    }
                if (finished[h].fetch_add(1, std::memory_order_acq_rel) + 1 == blocks)
                    for (r = 0; r < rows; ++r)
                        mergeBlocks(partial.data() + (h * blocks * rows + r) * stride, blocks, rows * stride, hd,
                                    attn + ((r / group) * heads + h * group + r % group) * hd);
            }
        },
        1);
}

// The fast path's is vectorised (a decode step's 9,728 values would otherwise take the caller
// longer than the pool's job around them); the reference path keeps the library's exponential.
void silu(float* x, const float* up, size_t n, bool fast) {
    Neural::parallelFor(
        n,
        [&](size_t begin, size_t end) {
#if defined(__x86_64__)
            if (fast && hasAvx512()) {
                siluAvx512(x, up, begin, end);
                return;
            }
#endif
            for (size_t i = begin; i < end; ++i)
                x[i] = x[i] / (1.0f + std::exp(-x[i])) * up[i];
        },
        16384);
}

} // namespace

LanguageModelSession::LanguageModelSession(std::shared_ptr<const LanguageModel> model)
    : model_(std::move(model))
    , cache_(size_t(model_->config().layers)) {}

void LanguageModelSession::resize(int64_t positions) {
    const LanguageModelConfig& c = model_->config();
    const size_t kvHeads = size_t(c.kvHeads), hd = size_t(c.headDim), kept = size_t(position_);
    for (LayerCache& layer : cache_) {
        // Not zeroed: the pages are taken from the system only as positions are written.
        auto keys = std::make_unique_for_overwrite<uint16_t[]>(kvHeads * size_t(positions) * hd);
        auto values = std::make_unique_for_overwrite<uint16_t[]>(kvHeads * size_t(positions) * hd);
        if (kept > 0)
            for (size_t h = 0; h < kvHeads; ++h) {
                std::memcpy(keys.get() + h * size_t(positions) * hd, layer.keys.get() + h * size_t(capacity_) * hd,
                            kept * hd * sizeof(uint16_t));
                std::memcpy(values.get() + h * size_t(positions) * hd,
                            layer.values.get() + h * size_t(capacity_) * hd, kept * hd * sizeof(uint16_t));
            }
        layer.keys = std::move(keys);
        layer.values = std::move(values);
    }
    capacity_ = positions;
}

void LanguageModelSession::reserve(int64_t positions) {
    // Beyond the model's maximum (or a generous bound where it states none) a request would not
    // be answered sensibly anyway; should it go on, the cache grows.
    const int64_t limit = model_->config().maxPositions > 0 ? model_->config().maxPositions : int64_t(1) << 17;
    positions = std::min(positions, std::max(limit, position_));
    if (positions > capacity_)
        resize(positions);
}

std::vector<float> LanguageModelSession::forward(const std::vector<int32_t>& tokens, bool everyPosition,
                                                 const std::atomic<bool>* cancel) {
    const LanguageModel& m = *model_;
    const LanguageModelConfig& c = m.config();
    const bool fast = !m.options().reference;
    const size_t T = tokens.size();
    if (T == 0)
        return {};
    const size_t H = size_t(c.hiddenSize), hd = size_t(c.headDim), heads = size_t(c.heads),
                 kvHeads = size_t(c.kvHeads);
    for (int32_t t : tokens)
        if (t < 0 || t >= c.vocabSize)
            throw SesviraError::message(
                QStringLiteral("Das Token %1 liegt außerhalb des Vokabulars.").arg(t));
    const auto checkCancel = [&] {
        if (cancel && cancel->load())
            throw CancellationError();
    };

    // Past the reserved room the cache grows in steps, never limited.
    const int64_t needed = position_ + int64_t(T);
    if (needed > capacity_)
        resize(std::max<int64_t>(needed, std::max<int64_t>(256, capacity_ * 2)));
    const size_t capacity = size_t(capacity_);

    std::vector<float> x(T * H), xn(T * H);
    for (size_t t = 0; t < T; ++t)
        m.embedding().dequantizeRow(tokens[t], x.data() + t * H);

    std::vector<float> q(T * heads * hd), k(T * kvHeads * hd), v(T * kvHeads * hd), attn(T * heads * hd),
        o(T * H);
    const std::vector<float>& inv = m.inverseFrequencies();
    const float ropeFactor = m.ropeFactor();
    const size_t halfDim = hd / 2;
    std::vector<float> cosTable(T * halfDim), sinTable(T * halfDim), queryScale(T, 1.0f);
    for (size_t t = 0; t < T; ++t) {
        const double pos = double(position_ + int64_t(t));
        for (size_t i = 0; i < halfDim; ++i) {
            const double angle = pos * double(inv[i]);
            cosTable[t * halfDim + i] = float(std::cos(angle)) * ropeFactor;
            sinTable[t * halfDim + i] = float(std::sin(angle)) * ropeFactor;
        }
        if (c.llama4ScalingBeta)
            queryScale[t] = float(1.0 + *c.llama4ScalingBeta *
                                            std::log(1.0 + std::floor(pos / double(c.originalMaxPositions))));
    }
    const auto rope = [&](float* vec, size_t t) {
        for (size_t i = 0; i < halfDim; ++i) {
            const float a = vec[i], b = vec[i + halfDim];
            const float cs = cosTable[t * halfDim + i], sn = sinTable[t * halfDim + i];
            vec[i] = a * cs - b * sn;
            vec[i + halfDim] = b * cs + a * sn;
        }
    };
    const float attentionScale = 1.0f / std::sqrt(float(hd));
    std::vector<float> g, u;

    for (size_t l = 0; l < m.layers().size(); ++l) {
        checkCancel();
        const LanguageModel::Layer& layer = m.layers()[l];
        rmsNorm(x.data(), xn.data(), T, H, layer.inputNorm.data(), c.rmsNormEps);
        QuantizedLinear::applyTogether(
            {{&layer.query, q.data()}, {&layer.key, k.data()}, {&layer.value, v.data()}}, xn.data(), T, fast);
        if (c.qkNorm) {
            rmsNorm(q.data(), q.data(), T * heads, hd, layer.queryNorm.data(), c.rmsNormEps);
            rmsNorm(k.data(), k.data(), T * kvHeads, hd, layer.keyNorm.data(), c.rmsNormEps);
        }
        uint16_t* keyCache = cache_[l].keys.get();
        uint16_t* valueCache = cache_[l].values.get();
        Neural::parallelFor(
            T,
            [&](size_t tBegin, size_t tEnd) {
                for (size_t t = tBegin; t < tEnd; ++t) {
                    for (size_t hh = 0; hh < heads; ++hh) {
                        float* vec = q.data() + (t * heads + hh) * hd;
                        rope(vec, t);
                        if (queryScale[t] != 1.0f)
                            for (size_t i = 0; i < hd; ++i)
                                vec[i] *= queryScale[t];
                    }
                    for (size_t hh = 0; hh < kvHeads; ++hh) {
                        float* vec = k.data() + (t * kvHeads + hh) * hd;
                        rope(vec, t);
                        const size_t at = (hh * capacity + size_t(position_) + t) * hd;
                        Neural::floatToHalf(vec, keyCache + at, hd);
                        Neural::floatToHalf(v.data() + (t * kvHeads + hh) * hd, valueCache + at, hd);
                    }
                }
            },
            4);
        // Blocks of prompt positions are attended in tiles; single steps and short chunks read the
        // half cache directly, split over the pool by blocks of positions.
        if (!blockAttention(q.data(), attn.data(), keyCache, valueCache, capacity, size_t(position_), T, heads,
                            kvHeads, hd, attentionScale))
            cachedAttention(q.data(), attn.data(), keyCache, valueCache, capacity, size_t(position_), T, heads,
                            kvHeads, hd, attentionScale);
        layer.output.apply(attn.data(), T, o.data(), fast);
        Neural::add(x.data(), o.data(), T * H);

        rmsNorm(x.data(), xn.data(), T, H, layer.postAttentionNorm.data(), c.rmsNormEps);
        if (!layer.moe) {
            const size_t I = size_t(c.intermediateSize);
            // Kept from layer to layer: allocated and zeroed once per call, not per layer.
            g.resize(T * I);
            u.resize(T * I);
            QuantizedLinear::applyTogether({{&layer.gate, g.data()}, {&layer.up, u.data()}}, xn.data(), T,
                                           fast);
            silu(g.data(), u.data(), T * I, fast);
            layer.down.apply(g.data(), T, o.data(), fast);
            Neural::add(x.data(), o.data(), T * H);
        } else {
            const size_t E = size_t(c.experts), K = size_t(c.expertsPerToken),
                         I = size_t(c.moeIntermediateSize);
            std::vector<float> logits(T * E);
            layer.router.apply(xn.data(), T, logits.data(), fast);
            // Softmax over the experts, the top K kept (renormalised when the model says so).
            std::vector<std::vector<std::pair<size_t, float>>> assigned(E);
            for (size_t t = 0; t < T; ++t) {
                float* row = logits.data() + t * E;
                const float top = *std::max_element(row, row + E);
                double total = 0;
                for (size_t e = 0; e < E; ++e) {
                    row[e] = std::exp(row[e] - top);
                    total += row[e];
                }
                std::vector<size_t> order(E);
                for (size_t e = 0; e < E; ++e)
                    order[e] = e;
                std::partial_sort(
                    order.begin(), order.begin() + long(K), order.end(),
                    [&](size_t a, size_t b) { return row[a] != row[b] ? row[a] > row[b] : a < b; });
                double chosen = 0;
                for (size_t i = 0; i < K; ++i)
                    chosen += row[order[i]] / total;
                for (size_t i = 0; i < K; ++i) {
                    double weight = row[order[i]] / total;
                    if (c.normTopKProb)
                        weight /= chosen;
                    assigned[order[i]].emplace_back(t, float(weight));
                }
            }
            // Every chosen expert's products go to the pool together: gate and up, then down.
            struct Expert {
                size_t index;
                std::vector<float> in, g, u, out;
                QuantizedLinear gate, up, down;
            };
            std::vector<Expert> active;
            for (size_t e = 0; e < E; ++e) {
                const auto& users = assigned[e];
                if (users.empty())
                    continue;
                const size_t n = users.size();
                Expert& ex = active.emplace_back();
                ex.index = e;
                ex.in.resize(n * H);
                ex.g.resize(n * I);
                ex.u.resize(n * I);
                ex.out.resize(n * H);
                for (size_t i = 0; i < n; ++i)
                    std::memcpy(ex.in.data() + i * H, xn.data() + users[i].first * H, H * sizeof(float));
                ex.gate = layer.expertGate.rows(int64_t(e * I), int64_t(I));
                ex.up = layer.expertUp.rows(int64_t(e * I), int64_t(I));
                ex.down = layer.expertDown.rows(int64_t(e * H), int64_t(H));
            }
            std::vector<QuantizedLinear::Job> first, second;
            for (Expert& ex : active) {
                const size_t n = assigned[ex.index].size();
                first.push_back({&ex.gate, ex.in.data(), n, ex.g.data()});
                first.push_back({&ex.up, ex.in.data(), n, ex.u.data()});
                second.push_back({&ex.down, ex.g.data(), n, ex.out.data()});
            }
            QuantizedLinear::applyAll(first, fast);
            for (Expert& ex : active)
                silu(ex.g.data(), ex.u.data(), ex.g.size(), fast);
            QuantizedLinear::applyAll(second, fast);
            std::fill(o.begin(), o.end(), 0.0f);
            for (const Expert& ex : active) {
                const auto& users = assigned[ex.index];
                for (size_t i = 0; i < users.size(); ++i) {
                    float* target = o.data() + users[i].first * H;
                    const float w = users[i].second;
                    for (size_t j = 0; j < H; ++j)
                        target[j] += w * ex.out[i * H + j];
                }
            }
            Neural::add(x.data(), o.data(), T * H);
        }
    }
    checkCancel();
    position_ += int64_t(T);

    const size_t first = everyPosition ? 0 : T - 1;
    const size_t rows = T - first;
    rmsNorm(x.data() + first * H, xn.data(), rows, H, m.finalNorm().data(), c.rmsNormEps);
    std::vector<float> logits(rows * size_t(c.vocabSize));
    m.head().apply(xn.data(), rows, logits.data(), fast);
    return logits;
}

} // namespace SesviraKit
