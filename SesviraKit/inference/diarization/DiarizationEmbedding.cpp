#include "SesviraKit/inference/diarization/DiarizationEmbedding.h"

#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/diarization/DiarizationClustering.h"
#include "SesviraKit/inference/diarization/DiarizationFbank.h"
#include "SesviraKit/inference/diarization/DiarizationModelFiles.h"
#include "SesviraKit/inference/neural/Convolutions.h"
#include "SesviraKit/inference/neural/Products.h"

#include <cmath>

namespace SesviraKit::Diarization {

namespace {

// The tensor's shape when it fits `pattern` (-1: any size), else the folder counts as damaged.
std::vector<int64_t> expectShape(const ModelFiles& files, const std::string& name,
                                 const std::vector<int64_t>& pattern) {
    const std::vector<int64_t>& shape = files.shape(name);
    bool fits = shape.size() == pattern.size();
    for (size_t i = 0; fits && i < shape.size(); ++i) {
        fits = pattern[i] < 0 || shape[i] == pattern[i];
    }
    if (!fits) {
        QStringList wanted;
        for (int64_t d : pattern) {
            wanted << (d < 0 ? QStringLiteral("?") : QString::number(d));
        }
        files.fail(
            QStringLiteral("Der Tensor „%1“ hat die Form %2 statt [%3].")
                .arg(QString::fromStdString(name), shapeText(shape), wanted.join(QStringLiteral(", "))));
    }
    return shape;
}

// The files keep PyTorch's kernels channels last, [out, band tap, time tap, in] (the model runs on
// (bands, frames)); the convolutions here run over time first, so the two tap axes swap.
std::vector<float> kernelTimeFirst(const std::vector<float>& stored, const std::vector<int64_t>& shape) {
    if (shape.size() != 4 || shape[1] == 1)
        return stored;
    const size_t out = size_t(shape[0]), k = size_t(shape[1]), in = size_t(shape[3]);
    std::vector<float> swapped(stored.size());
    for (size_t o = 0; o < out; ++o)
        for (size_t f = 0; f < k; ++f)
            for (size_t t = 0; t < k; ++t)
                std::copy_n(stored.data() + ((o * k + f) * k + t) * in, in,
                            swapped.data() + ((o * k + t) * k + f) * in);
    return swapped;
}

void checkConfig(const ModelFiles& files, const QString& key, int64_t actual) {
    if (const std::optional<int64_t> value = files.integer({key}, 0, 1'000'000'000);
        value && *value != actual) {
        files.fail(QStringLiteral("„%1“ in „config.json“ ist %2, die Gewichte verlangen %3.")
                       .arg(key)
                       .arg(*value)
                       .arg(actual));
    }
}

} // namespace

std::shared_ptr<const EmbeddingNetwork> EmbeddingNetwork::load(const QString& folder) {
    const ModelFiles files = ModelFiles::open(folder);
    checkConfig(files, QStringLiteral("sample_rate"), Fbank::sampleRate);
    checkConfig(files, QStringLiteral("n_mels"), Fbank::bands);

    // The plan first, from the shapes alone; values are read only once everything fits.
    struct Planned {
        Conv* conv;
        std::string name;
        std::vector<int64_t> shape;
    };
    std::vector<Planned> planned;
    std::shared_ptr<EmbeddingNetwork> network(new EmbeddingNetwork);
    network->precision_ = chosenPrecision();
    // Kernels are square and odd, so that padding keeps the size at stride one.
    const auto plan = [&](Conv& conv, const std::string& name, size_t in, size_t stride, int64_t out,
                          bool pointwise = false) {
        std::vector<int64_t> shape = files.shape(name + ".weight");
        if (pointwise && shape.size() == 2) {
            // A 1×1 convolution may be stored without its kernel axes.
            shape = expectShape(files, name + ".weight", {out, int64_t(in)});
        } else {
            shape = expectShape(files, name + ".weight",
                                {out, pointwise ? 1 : -1, pointwise ? 1 : -1, int64_t(in)});
            if (shape[1] != shape[2] || shape[1] % 2 == 0 || shape[1] > 7) {
                files.fail(QStringLiteral("Der Tensor „%1“ hat keinen quadratischen ungeraden Kern: %2.")
                               .arg(QString::fromStdString(name + ".weight"), shapeText(shape)));
            }
        }
        // The feature maps grow with the channels: a count far beyond any such network is damage,
        // not something to allocate for.
        if (shape[0] < 1 || shape[0] > 4096) {
            files.fail(QStringLiteral("Der Tensor „%1“ hat %2 Kanäle.")
                           .arg(QString::fromStdString(name + ".weight"))
                           .arg(shape[0]));
        }
        conv.in = in;
        conv.out = size_t(shape[0]);
        conv.kernel = shape.size() == 2 ? 1 : size_t(shape[1]);
        conv.stride = stride;
        expectShape(files, name + ".bias", {int64_t(conv.out)});
        planned.push_back({&conv, name, shape});
    };

    plan(network->stem_, "conv1", 1, 1, -1);
    size_t channels = network->stem_.out;
    size_t rows = outputSize(Fbank::bands, network->stem_);
    const auto prefix = [](int stage, int n) {
        return "layer" + std::to_string(stage) + "." + std::to_string(n) + ".";
    };
    const auto present = [&](int stage, int n) { return files.has(prefix(stage, n) + "conv1.weight"); };
    // Counted first: the plan keeps pointers into the blocks.
    size_t blockCount = 0;
    for (int stage = 1; present(stage, 0); ++stage) {
        for (int n = 0; present(stage, n); ++n) {
            ++blockCount;
        }
    }
    if (blockCount == 0) {
        files.shape("layer1.0.conv1.weight");
    }
    network->blocks_.reserve(blockCount);
    for (int stage = 1; present(stage, 0); ++stage) {
        for (int n = 0; present(stage, n); ++n) {
            const std::string p = prefix(stage, n);
            Block& block = network->blocks_.emplace_back();
            const size_t stride = n == 0 && stage > 1 ? 2 : 1;
            plan(block.conv1, p + "conv1", channels, stride, -1);
            plan(block.conv2, p + "conv2", block.conv1.out, 1, int64_t(block.conv1.out));
            if (files.has(p + "shortcut.weight") || stride != 1 || block.conv1.out != channels) {
                block.shortcut.emplace();
                plan(*block.shortcut, p + "shortcut", channels, stride, int64_t(block.conv1.out), true);
            }
            channels = block.conv2.out;
            rows = outputSize(rows, block.conv1);
        }
    }
    network->channels_ = channels;
    network->rows_ = rows;
    const std::vector<int64_t> projection =
        expectShape(files, "embedding.weight", {-1, int64_t(2 * channels * rows)});
    network->dimension_ = size_t(projection[0]);
    if (network->dimension_ == 0) {
        files.fail(QStringLiteral("Die Einbettung hat keine Dimension."));
    }
    expectShape(files, "embedding.bias", {int64_t(network->dimension_)});
    checkConfig(files, QStringLiteral("embedding_dim"), int64_t(network->dimension_));

    for (const Planned& p : planned) {
        Conv& conv = *p.conv;
        conv.weight = kernelTimeFirst(files.values(p.name + ".weight", p.shape), p.shape);
        conv.bias = files.values(p.name + ".bias", {int64_t(conv.out)});
        // Most of the work: the 3×3 convolutions of stride one, in Winograd's form. The stem's
        // single input channel is summed directly.
        if (conv.kernel == 3 && conv.stride == 1 && conv.in >= 8) {
            if (network->precision_ == Neural::Precision::Float32)
                conv.winograd = Neural::winogradWeights(conv.weight.data(), conv.out, conv.in);
            else
                conv.reduced = Neural::winogradReducedWeights(conv.weight.data(), conv.out, conv.in,
                                                              network->precision_);
            std::vector<float>().swap(conv.weight);
        } else if (network->precision_ != Neural::Precision::Float32 && conv.in >= 8) {
            // The strided 3×3 and the 1×1 shortcuts: a few per cent of the work, in float32 the
            // slowest part beside the reduced rest.
            conv.unfolded = Neural::ReducedWeights::fromFloats(
                conv.weight.data(), conv.out, conv.kernel * conv.kernel * conv.in, network->precision_);
            std::vector<float>().swap(conv.weight);
        }
    }
    network->projection_ = files.values("embedding.weight", projection);
    network->projectionBias_ = files.values("embedding.bias", {int64_t(network->dimension_)});
    return network;
}

Neural::Precision EmbeddingNetwork::chosenPrecision() {
    return Neural::encoderPrecision({Neural::Precision::BFloat16, Neural::Precision::Int8});
}

size_t EmbeddingNetwork::outputSize(size_t rows, const Conv& conv) {
    return Neural::conv2dOutput(rows, conv.kernel, conv.stride);
}

size_t EmbeddingNetwork::frames(size_t samples) const {
    size_t t = Fbank::frameCount(samples);
    if (t == 0) {
        return 0;
    }
    t = outputSize(t, stem_);
    for (const Block& block : blocks_) {
        t = outputSize(t, block.conv1);
    }
    return t;
}

std::vector<bool> EmbeddingNetwork::pooledFrames(const std::vector<bool>& mask, size_t networkFrames) {
    const size_t s = mask.size(), t = networkFrames;
    std::vector<bool> pooled(t, false);
    size_t count = 0;
    // PyTorch's nearest interpolation of the mask onto the network frames, in its float arithmetic.
    const float scale = float(s) / float(t);
    for (size_t j = 0; j < t && s > 0; ++j) {
        const size_t index = t == s ? j : t == 2 * s ? j / 2 : size_t(std::floor(float(j) * scale));
        pooled[j] = mask[std::min(s - 1, index)];
        count += pooled[j] ? 1 : 0;
    }
    if (count < 2) {
        count = 0;
        for (size_t j = 0; j < t && s > 0; ++j) {
            const size_t begin = j * s / t, end = std::min(s, ((j + 1) * s + t - 1) / t);
            bool any = false;
            for (size_t i = begin; i < end && !any; ++i) {
                any = mask[i];
            }
            pooled[j] = any;
            count += any ? 1 : 0;
        }
    }
    if (count == 0) {
        pooled.assign(t, true);
    }
    return pooled;
}

void EmbeddingNetwork::run(const Conv& conv, const std::vector<float>& input, size_t& height, size_t& width,
                           std::vector<float>& output, const float* residual, bool relu) const {
    const size_t outHeight = outputSize(height, conv), outWidth = outputSize(width, conv);
    output.resize(outHeight * outWidth * conv.out);
    if (!conv.reduced.empty()) {
        Neural::conv2dWinogradReduced(input.data(), height, width, conv.in, conv.reduced.data(),
                                      conv.bias.data(), conv.out, output.data(), residual, relu);
    } else if (!conv.unfolded.empty()) {
        Neural::conv2dReduced(input.data(), height, width, conv.in, conv.unfolded, conv.bias.data(), conv.out,
                              conv.kernel, conv.stride, output.data(), residual, relu);
    } else if (!conv.winograd.empty()) {
        Neural::conv2dWinograd(input.data(), height, width, conv.in, conv.winograd.data(), conv.bias.data(),
                               conv.out, output.data(), residual, relu);
    } else {
        Neural::conv2d(input.data(), height, width, conv.in, conv.weight.data(), conv.bias.data(), conv.out,
                       conv.kernel, conv.stride, output.data(), residual, relu);
    }
    height = outHeight;
    width = outWidth;
}

std::vector<std::vector<float>> EmbeddingNetwork::embed(const std::vector<float>& window,
                                                        const std::vector<std::vector<bool>>& masks) const {
    Maps maps;
    return embed(window, masks, maps);
}

std::vector<std::vector<std::vector<float>>>
EmbeddingNetwork::embed(const std::vector<std::vector<float>>& windows,
                        const std::vector<std::vector<std::vector<bool>>>& masks) const {
    if (masks.size() != windows.size()) {
        throw SesviraError::message(QStringLiteral("Zu den Fenstern fehlen die Sprecherbereiche."));
    }
    Maps maps;
    std::vector<std::vector<std::vector<float>>> out;
    for (size_t w = 0; w < windows.size(); ++w) {
        out.push_back(embed(windows[w], masks[w], maps));
    }
    return out;
}

std::vector<std::vector<float>> EmbeddingNetwork::embed(const std::vector<float>& window,
                                                        const std::vector<std::vector<bool>>& masks,
                                                        Maps& maps) const {
    if (masks.empty()) {
        return {};
    }
    // Time is the first axis, the bands the second, as the convolutions' taps are stored.
    const std::vector<float> features = Fbank::compute(window.data(), window.size());
    size_t height = Fbank::frameCount(window.size()), width = Fbank::bands;
    if (height == 0) {
        throw SesviraError::message(QStringLiteral("Das Fenster ist für eine Stimmeinbettung zu kurz."));
    }
    std::vector<float>&current = maps.current, &inner = maps.inner, &projected = maps.projected,
    &next = maps.next;
    run(stem_, features, height, width, current, nullptr, true);
    for (const Block& block : blocks_) {
        size_t h = height, w = width;
        run(block.conv1, current, h, w, inner, nullptr, true);
        const float* residual = current.data();
        if (block.shortcut) {
            size_t sh = height, sw = width;
            run(*block.shortcut, current, sh, sw, projected, nullptr, false);
            residual = projected.data();
        }
        run(block.conv2, inner, h, w, next, residual, true);
        current.swap(next);
        height = h;
        width = w;
    }

    // Statistics of each frame's values in channel-major order (channel · rows + row).
    const size_t frames = height, values = channels_ * rows_;
    std::vector<float> stats(masks.size() * 2 * values);
    std::vector<double> mean(values), spread(values);
    for (size_t m = 0; m < masks.size(); ++m) {
        const std::vector<bool> pooled = pooledFrames(masks[m], frames);
        std::fill(mean.begin(), mean.end(), 0.0);
        std::fill(spread.begin(), spread.end(), 0.0);
        size_t count = 0;
        for (size_t t = 0; t < frames; ++t) {
            if (!pooled[t]) {
                continue;
            }
            ++count;
            const float* frame = current.data() + t * rows_ * channels_;
            for (size_t r = 0; r < rows_; ++r) {
                for (size_t c = 0; c < channels_; ++c) {
                    mean[c * rows_ + r] += frame[r * channels_ + c];
                }
            }
        }
        for (double& v : mean) {
            v /= double(count);
        }
        for (size_t t = 0; t < frames; ++t) {
            if (!pooled[t]) {
                continue;
            }
            const float* frame = current.data() + t * rows_ * channels_;
            for (size_t r = 0; r < rows_; ++r) {
                for (size_t c = 0; c < channels_; ++c) {
                    const double d = frame[r * channels_ + c] - mean[c * rows_ + r];
                    spread[c * rows_ + r] += d * d;
                }
            }
        }
        // Unbiased variance; a single frame has none. The small floor keeps the root smooth.
        float* out = stats.data() + m * 2 * values;
        for (size_t i = 0; i < values; ++i) {
            out[i] = float(mean[i]);
            out[values + i] = float(std::sqrt((count > 1 ? spread[i] / double(count - 1) : 0.0) + 1e-7));
        }
    }
    std::vector<float> embedded(masks.size() * dimension_);
    Neural::matmulTransposed(stats.data(), projection_.data(), embedded.data(), masks.size(), dimension_,
                             2 * values, projectionBias_.data());
    std::vector<std::vector<float>> result;
    for (size_t m = 0; m < masks.size(); ++m) {
        std::vector<float> e(embedded.begin() + ptrdiff_t(m * dimension_),
                             embedded.begin() + ptrdiff_t((m + 1) * dimension_));
        normalize(e);
        result.push_back(std::move(e));
    }
    return result;
}

} // namespace SesviraKit::Diarization
