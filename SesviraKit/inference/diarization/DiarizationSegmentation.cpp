/*
 * Turns windows of 16 kHz samples into one row of class log-probabilities per output frame.
 * Loading runs in two passes: the shape readers fill in each layer's sizes and hand the width on
 * to the next part, checkWindow tries those sizes on the configured window, and then readWeights
 * fetches the values. Inference goes through run, which takes each window through frontEnd, the
 * LSTM layers and head, with the buffers between them laid out row by row as frames × channels.
 * The small kernels at the top do the arithmetic of one recurrence step and pick a vector path
 * when the processor and the layer width allow it. Inference writes no member, so all working
 * state lives in local buffers.
 */
#include "SesviraKit/inference/diarization/DiarizationSegmentation.h"

#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/diarization/DiarizationClustering.h"
#include "SesviraKit/inference/diarization/DiarizationModelFiles.h"
#include "SesviraKit/inference/neural/PackedProducts.h"
#include "SesviraKit/inference/neural/Products.h"
#include "SesviraKit/inference/neural/ThreadPool.h"

#include "SesviraKit/inference/neural/Intrinsics.h"
#include "SesviraKit/inference/neural/SimdMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace SesviraKit::Diarization {

namespace {

constexpr int sampleRate = 16000;
constexpr float leakySlope = 0.01f;
// Added to the variance before the square root, so a constant channel or a silent window is
// divided by about 0.00316 rather than by zero.
constexpr double normEpsilon = 1e-5;
// Upper bound of any one dimension: far above the real model, small enough that products of a
// few of them cannot overflow or exhaust memory.
constexpr int64_t maxDimension = 4096;

// Puts n in place of the first '#', so name("linear.#.weight", 2) gives "linear.2.weight". The
// pattern must contain a '#': without one, find returns npos and replace throws std::out_of_range.
std::string name(const char* pattern, size_t n) {
    std::string out(pattern);
    out.replace(out.find('#'), 1, std::to_string(n));
    return out;
}

QString qname(const std::string& s) {
    return QString::fromStdString(s);
}

// In place: per channel (column) of x [frames × channels], zero mean and unit variance over time,
// then gain and shift, then LeakyReLU.
void instanceNormLeaky(float* x, size_t frames, size_t channels, const float* gain, const float* shift) {
    // The statistics belong to columns, but each pass walks whole rows so that memory is read in
    // order. The sums are doubles to keep rounding small over long windows. There must be at least
    // one frame, as both statistics divide by the count.
    std::vector<double> sum(channels, 0.0), squares(channels, 0.0);
    for (size_t t = 0; t < frames; ++t) {
        const float* row = x + t * channels;
        for (size_t c = 0; c < channels; ++c) {
            sum[c] += row[c];
        }
    }
    for (size_t c = 0; c < channels; ++c) {
        sum[c] /= double(frames);
    }
    for (size_t t = 0; t < frames; ++t) {
        const float* row = x + t * channels;
        for (size_t c = 0; c < channels; ++c) {
            const double d = row[c] - sum[c];
            squares[c] += d * d;
        }
    }
    std::vector<float> scale(channels), offset(channels);
    for (size_t c = 0; c < channels; ++c) {
        // Normalising and then applying gain and shift folds into one multiplication and one
        // addition: (v - mean) · s + shift = v · s + (shift - mean · s). With mean 2, variance 4,
        // gain 1 and shift 0, s is about 0.5 and the offset about -1, so 6 becomes 2, while 0
        // becomes -1 and then -0.01 after the leaky slope.
        const double s = double(gain[c]) / std::sqrt(squares[c] / double(frames) + normEpsilon);
        scale[c] = float(s);
        offset[c] = float(double(shift[c]) - sum[c] * s);
    }
    for (size_t t = 0; t < frames; ++t) {
        float* row = x + t * channels;
        for (size_t c = 0; c < channels; ++c) {
            const float v = row[c] * scale[c] + offset[c];
            row[c] = v < 0 ? v * leakySlope : v;
        }
    }
}

float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

#if defined(__x86_64__)
// Handles whole groups of eight units and returns how many it did, leaving the rest to the scalar
// loop in cell: with 20 units it returns 16. The target attribute allows these instructions in
// this function alone, so the processor has to be checked before the call.
__attribute__((target("avx2,fma"))) size_t cellAvx2(const float* product, const float* projection, float* c,
                                                    float* h, size_t hidden) {
    size_t j = 0;
    for (; j + 8 <= hidden; j += 8) {
        __m256 gate[4];
        for (size_t k = 0; k < 4; ++k) {
            gate[k] = _mm256_add_ps(_mm256_loadu_ps(product + k * hidden + j),
                                    _mm256_loadu_ps(projection + k * hidden + j));
        }
        const __m256 i = Neural::sigmoid8(gate[0]), f = Neural::sigmoid8(gate[1]), g = Neural::tanh8(gate[2]),
                     o = Neural::sigmoid8(gate[3]);
        // The new cell state is f · c + i · g. The hidden state below is taken from this new
        // value, not from the one still in memory before the store.
        const __m256 cell = _mm256_fmadd_ps(f, _mm256_loadu_ps(c + j), _mm256_mul_ps(i, g));
        _mm256_storeu_ps(c + j, cell);
        _mm256_storeu_ps(h + j, _mm256_mul_ps(o, Neural::tanh8(cell)));
    }
    return j;
}
#endif

#if defined(__x86_64__)
// product[n] = h[k] · w[k × n], 128 columns at a time in registers. Each step reads all recurrent
// weights once, the part of a window that no other thread can share.
__attribute__((target("avx512f"))) void stepProductAvx512(const float* h, const float* w, float* product,
                                                          size_t n, size_t k) {
    // Eight vectors of 16 columns per tile, then single vectors for what is left: 144 columns take
    // one wide tile and one narrow one. There is no partial vector at the end, so n must be a
    // multiple of 16.
    size_t j = 0;
    for (; j + 128 <= n; j += 128) {
        Neural::broadcastTile<1, 8>(h, k, w + j, n, k, product + j, n);
    }
    for (; j < n; j += 16) {
        Neural::broadcastTile<1, 1>(h, k, w + j, n, k, product + j, n);
    }
}

// The step product of B windows, h [B × k] and product [B × n], 64 columns at a time: each weight
// loaded once serves all B. Every sum is formed as in stepProductAvx512, so are the bits.
template <int B>
__attribute__((target("avx512f"))) void stepProductsAvx512(const float* h, const float* w, float* product,
                                                           size_t n, size_t k) {
    // Without a narrower tail loop, n must be a multiple of 64; otherwise the last tile would run
    // past the row.
    for (size_t j = 0; j < n; j += 64) {
        Neural::broadcastTile<B, 4>(h, k, w + j, n, k, product + j, n);
    }
}
#endif

// The recurrent product of one step: h[k] · wT[k × n].
void stepProduct(const float* h, const float* w, float* product, size_t n, size_t k) {
#if defined(__x86_64__)
    // n is four times the hidden size here, so the vector path applies when the hidden size is a
    // multiple of 4. Other widths, and processors without AVX-512, take the general product.
    if (Neural::hasAvx512f() && n % 16 == 0) {
        stepProductAvx512(h, w, product, n, k);
        return;
    }
#endif
    Neural::matmul(h, w, product, 1, n, k);
}

// The step products of `count` windows, h [count × k] and product [count × n], the same values as
// one stepProduct per window.
void stepProducts(const float* h, const float* w, float* product, size_t count, size_t n, size_t k) {
    size_t b = 0;
#if defined(__x86_64__)
    // The shared tiles need a hidden size that is a multiple of 16. Windows go in fours, then a
    // remaining three or two together: seven windows are 4 + 3, five are 4 + 1. A single leftover
    // falls through to the last loop, which also takes all windows when this branch doesn't apply.
    if (Neural::hasAvx512f() && n % 64 == 0) {
        for (; b + 4 <= count; b += 4) {
            stepProductsAvx512<4>(h + b * k, w, product + b * n, n, k);
        }
        if (count - b == 3) {
            stepProductsAvx512<3>(h + b * k, w, product + b * n, n, k);
            b += 3;
        } else if (count - b == 2) {
            stepProductsAvx512<2>(h + b * k, w, product + b * n, n, k);
            b += 2;
        }
    }
#endif
    for (; b < count; ++b) {
        stepProduct(h + b * k, w, product + b * n, n, k);
    }
}

// One LSTM step after the recurrent product: gates = product + projection (i, f, g, o), then the
// cell and hidden state in place.
void cell(const float* product, const float* projection, float* c, float* h, size_t hidden) {
    size_t j = 0;
#if defined(__x86_64__)
    if (Neural::hasAvx2()) {
        j = cellAvx2(product, projection, c, h, hidden);
    }
#endif
    for (; j < hidden; ++j) {
        // The four gates lie one after another, each `hidden` values long. With hidden 4, gate 2
        // of unit 1 is at index 9.
        const auto gate = [&](size_t k) { return product[k * hidden + j] + projection[k * hidden + j]; };
        const float i = sigmoid(gate(0)), f = sigmoid(gate(1)), g = std::tanh(gate(2)), o = sigmoid(gate(3));
        // The cell state has to be updated before the next line, which derives the hidden state
        // from the new value.
        c[j] = f * c[j] + i * g;
        h[j] = o * std::tanh(c[j]);
    }
}

} // namespace

// The checks of the tensors' shapes against each other and against "config.json".
struct SegmentationNetwork::ShapeCheck {
    // Keeps a reference, so the ModelFiles object must outlive the check. In load both are locals,
    // declared in that order.
    explicit ShapeCheck(const ModelFiles& files)
        : files(files) {}

    const ModelFiles& files;

    void mismatch(const QString& key, int64_t config, int64_t tensors) const {
        files.fail(QStringLiteral("„%1“ in „config.json“ ist %2, die Tensoren verlangen %3.")
                       .arg(key)
                       .arg(config)
                       .arg(tensors));
    }

    // Checks a tensor of two or three dimensions, each within bounds, and returns its shape.
    std::vector<size_t> dims(const std::string& tensor, size_t rank) const {
        // The range test comes before the conversion to size_t, where a negative extent would turn
        // into a huge one. The lower bound of 1 rules out empty layers, and the fixed rank lets
        // callers index the result without asking for its size.
        const std::vector<int64_t>& shape = files.shape(tensor);
        const bool ok = shape.size() == rank && std::all_of(shape.begin(), shape.end(), [](int64_t d) {
                            return d >= 1 && d <= maxDimension;
                        });
        if (!ok) {
            files.fail(QStringLiteral("Der Tensor „%1“ hat die unerwartete Form %2.")
                           .arg(qname(tensor), shapeText(shape)));
        }
        return std::vector<size_t>(shape.begin(), shape.end());
    }

    // Compares one extent of a tensor with the size its neighbours demand. `what` names that
    // extent in the message and is read as UTF-8 because of the umlauts in some of the literals.
    void expect(const std::string& tensor, size_t actual, size_t wanted, const char* what) const {
        if (actual != wanted) {
            files.fail(QStringLiteral("Der Tensor „%1“ hat %2 %3 statt %4.")
                           .arg(qname(tensor))
                           .arg(actual)
                           .arg(QString::fromUtf8(what))
                           .arg(wanted));
        }
    }
};

std::shared_ptr<const SegmentationNetwork> SegmentationNetwork::load(const QString& folder) {
    const ModelFiles files = ModelFiles::open(folder);
    // A configuration without a sample rate is accepted and taken to mean 16 kHz; a stated rate
    // has to match exactly.
    if (const auto rate = files.integer({QStringLiteral("sample_rate")}, 1, 1'000'000);
        rate && *rate != sampleRate) {
        files.fail(QStringLiteral("Das Modell erwartet %1 Hz statt %2 Hz.").arg(*rate).arg(sampleRate));
    }
    const ShapeCheck check(files);
    // The constructor is private, which std::make_shared could not reach, hence the plain new. The
    // object is filled through this non-const pointer and handed out as const.
    auto network = std::shared_ptr<SegmentationNetwork>(new SegmentationNetwork());
    // The order matters: the width returned by each reader is the input width the next one
    // demands. checkWindow comes after them because it calls frames, which needs the kernels,
    // strides and pools of all convolutions.
    const size_t channels = network->readFrontEndShapes(check);
    const size_t hidden = network->readRecurrenceShapes(check, channels);
    network->readHeadShapes(check, hidden);
    network->checkWindow(check);
    // Every shape is known and consistent: now the values.
    network->readWeights(files);
    return network;
}

size_t SegmentationNetwork::readFrontEndShapes(const ShapeCheck& check) {
    const ModelFiles& files = check.files;
    // The convolutions there are, each [out, kernel, in] (as MLX stores them).
    size_t channels = 1;
    // The number of convolutions is found by counting up to the first missing index, so tensors 0,
    // 1 and 3 would give two layers. Index 0 is read without asking, so that a model lacking it is
    // met by the shape check instead of passing as an empty front end.
    for (size_t i = 0; i == 0 || files.has(name("sincnet.conv.#.weight", i)); ++i) {
        const std::string weight = name("sincnet.conv.#.weight", i);
        const std::vector<size_t> shape = check.dims(weight, 3);
        // The kernels must chain: the first takes the single waveform channel, each later one as
        // many channels as the previous one puts out.
        check.expect(weight, shape[2], channels, "Eingangskanäle");
        Conv conv;
        conv.out = shape[0];
        conv.kernel = shape[1];
        conv.in = shape[2];
        // Stride and pool size leave no trace in the tensor shapes. These are the values used when
        // the configuration does not name them; the blocks below replace them when it does.
        conv.stride = i == 0 ? 10 : 1;
        conv.pool = 3;
        convs_.push_back(std::move(conv));
        channels = shape[0];
    }
    const QString sincnet = QStringLiteral("sincnet");
    // Reads a list with one entry per convolution. An absent list gives an empty optional and its
    // check is skipped; a list of another length is refused, so the loops below can index it by
    // convolution.
    const auto perConv = [&](const char* key, int64_t maximum) {
        const auto values = files.integers({sincnet, QString::fromLatin1(key)}, 1, maximum);
        if (values && values->size() != convs_.size()) {
            files.fail(QStringLiteral("„sincnet.%1“ in „config.json“ nennt %2 Faltungen, die Tensoren %3.")
                           .arg(QString::fromLatin1(key))
                           .arg(values->size())
                           .arg(convs_.size()));
        }
        return values;
    };
    if (const auto filters = perConv("n_filters", maxDimension)) {
        for (size_t i = 0; i < convs_.size(); ++i) {
            if (size_t((*filters)[i]) != convs_[i].out) {
                check.mismatch(QStringLiteral("sincnet.n_filters"), (*filters)[i], int64_t(convs_[i].out));
            }
        }
    }
    if (const auto kernels = perConv("kernel_sizes", maxDimension)) {
        for (size_t i = 0; i < convs_.size(); ++i) {
            if (size_t((*kernels)[i]) != convs_[i].kernel) {
                check.mismatch(QStringLiteral("sincnet.kernel_sizes"), (*kernels)[i],
                               int64_t(convs_[i].kernel));
            }
        }
    }
    // Unlike the filters and kernel sizes, which are compared with the tensors, strides and pools
    // are taken over from the configuration as they stand.
    if (const auto strides = perConv("strides", 1000)) {
        for (size_t i = 0; i < convs_.size(); ++i) {
            convs_[i].stride = size_t((*strides)[i]);
        }
    }
    if (const auto pools = perConv("pool_sizes", 1000)) {
        for (size_t i = 0; i < convs_.size(); ++i) {
            convs_[i].pool = size_t((*pools)[i]);
        }
    }
    return channels;
}

size_t SegmentationNetwork::readRecurrenceShapes(const ShapeCheck& check, size_t channels) {
    const ModelFiles& files = check.files;
    // Layers of both directions, [4·hidden, in], [4·hidden, hidden], [4·hidden].
    const std::vector<size_t> recurrent = check.dims("lstm_fwd.layers.0.Wh", 2);
    // The recurrent matrix is square per gate, so its column count gives the hidden size and its
    // rows must be four times that: 512 × 128 means 128 units.
    const size_t hidden = recurrent[1];
    check.expect("lstm_fwd.layers.0.Wh", recurrent[0], 4 * hidden, "Zeilen");
    size_t layers = 0;
    // A layer present in just one direction still enters the loop, so that the checks meet its
    // missing half rather than the layer being dropped unnoticed. Layer 0 is demanded in any case.
    while (layers == 0 || files.has(name("lstm_fwd.layers.#.Wx", layers)) ||
           files.has(name("lstm_bwd.layers.#.Wx", layers))) {
        // From the second layer on, the input is the forward and backward output side by side,
        // hence twice the hidden size.
        const size_t in = layers == 0 ? channels : 2 * hidden;
        std::pair<Lstm, Lstm> pair;
        for (const char* direction : {"lstm_fwd", "lstm_bwd"}) {
            const std::string prefix = std::string(direction) + ".layers." + std::to_string(layers) + ".";
            const std::vector<size_t> wx = check.dims(prefix + "Wx", 2);
            check.expect(prefix + "Wx", wx[0], 4 * hidden, "Zeilen");
            check.expect(prefix + "Wx", wx[1], in, "Spalten");
            const std::vector<size_t> wh = check.dims(prefix + "Wh", 2);
            check.expect(prefix + "Wh", wh[0], 4 * hidden, "Zeilen");
            check.expect(prefix + "Wh", wh[1], hidden, "Spalten");
            // Making one side a std::string compares the text; two plain char pointers would be
            // compared by address.
            Lstm& lstm = direction == std::string("lstm_fwd") ? pair.first : pair.second;
            lstm.in = in;
            lstm.hidden = hidden;
        }
        lstms_.push_back(std::move(pair));
        ++layers;
    }
    const QString lstm = QStringLiteral("lstm");
    if (const auto size = files.integer({lstm, QStringLiteral("hidden_size")}, 1, maxDimension);
        size && size_t(*size) != hidden) {
        check.mismatch(QStringLiteral("lstm.hidden_size"), *size, int64_t(hidden));
    }
    // A forward and backward pair counts as one layer here.
    if (const auto count = files.integer({lstm, QStringLiteral("num_layers")}, 1, 1000);
        count && size_t(*count) != layers) {
        check.mismatch(QStringLiteral("lstm.num_layers"), *count, int64_t(layers));
    }
    // Only an explicit false is refused; a configuration that says nothing about it passes, since
    // both directions have been found in the tensors by now.
    if (const auto both = files.flag({lstm, QStringLiteral("bidirectional")}); both && !*both) {
        files.fail(
            QStringLiteral("Das Modell ist nicht bidirektional, hat aber Tensoren beider Richtungen."));
    }
    return hidden;
}

void SegmentationNetwork::readHeadShapes(const ShapeCheck& check, size_t hidden) {
    const ModelFiles& files = check.files;
    // Linear layers, [out, in] each, then the classifier.
    size_t features = 2 * hidden;
    // Here the first index is optional too: without any linear layer, the classifier reads the
    // LSTM output directly and must be 2 · hidden wide. That is also why num_layers may be 0
    // below.
    for (size_t i = 0; files.has(name("linear.#.weight", i)); ++i) {
        const std::string weight = name("linear.#.weight", i);
        const std::vector<size_t> shape = check.dims(weight, 2);
        check.expect(weight, shape[1], features, "Spalten");
        Linear linear;
        linear.in = shape[1];
        linear.out = shape[0];
        linears_.push_back(std::move(linear));
        features = shape[0];
    }
    const QString linear = QStringLiteral("linear");
    // The configuration names one width, which all linear layers must share.
    if (const auto size = files.integer({linear, QStringLiteral("hidden_size")}, 1, maxDimension)) {
        for (const Linear& l : linears_) {
            if (l.out != size_t(*size)) {
                check.mismatch(QStringLiteral("linear.hidden_size"), *size, int64_t(l.out));
            }
        }
    }
    if (const auto count = files.integer({linear, QStringLiteral("num_layers")}, 0, 1000);
        count && size_t(*count) != linears_.size()) {
        check.mismatch(QStringLiteral("linear.num_layers"), *count, int64_t(linears_.size()));
    }
    const std::vector<size_t> classifier = check.dims("classifier.weight", 2);
    check.expect("classifier.weight", classifier[1], features, "Spalten");
    classifier_.in = features;
    classifier_.out = classifier[0];
    classes_ = classifier[0];
    if (const auto count = files.integer({QStringLiteral("num_classes")}, 1, maxDimension);
        count && size_t(*count) != classes_) {
        check.mismatch(QStringLiteral("num_classes"), *count, int64_t(classes_));
    }
    // Checked even when the configuration gives no class count, because the number comes from the
    // classifier tensor itself.
    if (classes_ != size_t(powersetClasses)) {
        files.fail(QStringLiteral("Das Modell unterscheidet %1 Klassen statt %2.")
                       .arg(classes_)
                       .arg(powersetClasses));
    }
}

// The window the model was made for must give the frames the configuration names.
void SegmentationNetwork::checkWindow(const ShapeCheck& check) const {
    const ModelFiles& files = check.files;
    // Without a stated duration, 10 s are assumed, which is 160,000 samples. The upper limit of an
    // hour keeps the product with the sample rate at 57.6 million or less.
    const double seconds = files.number({QStringLiteral("chunk_duration")}).value_or(10.0);
    if (seconds <= 0 || seconds > 3600) {
        files.fail(QStringLiteral("„chunk_duration“ in „config.json“ ist keine gültige Dauer."));
    }
    const size_t windowFrames = frames(size_t(std::lround(seconds * sampleRate)));
    if (windowFrames == 0) {
        files.fail(
            QStringLiteral("Ein Fenster von %1 s ist für die Faltungen des Modells zu kurz.").arg(seconds));
    }
    if (const auto frameCount = files.integer({QStringLiteral("num_frames_per_chunk")}, 1, 1'000'000);
        frameCount && size_t(*frameCount) != windowFrames) {
        check.mismatch(QStringLiteral("num_frames_per_chunk"), *frameCount, int64_t(windowFrames));
    }
}

void SegmentationNetwork::readWeights(const ModelFiles& files) {
    // Gives a missing tensor its neutral value, one for a gain and zero for a shift or bias, so
    // inference can apply them all without asking whether they exist. Tensors read through
    // files.values directly have no such substitute.
    const auto optional = [&](const std::string& tensor, size_t size, float fill) {
        return files.has(tensor) ? files.values(tensor, {int64_t(size)}) : std::vector<float>(size, fill);
    };
    waveGain_ = optional("sincnet.wav_norm.weight", 1, 1.0f)[0];
    waveShift_ = optional("sincnet.wav_norm.bias", 1, 0.0f)[0];
    for (size_t i = 0; i < convs_.size(); ++i) {
        Conv& conv = convs_[i];
        conv.weight = files.values(name("sincnet.conv.#.weight", i),
                                   {int64_t(conv.out), int64_t(conv.kernel), int64_t(conv.in)});
        conv.bias = optional(name("sincnet.conv.#.bias", i), conv.out, 0.0f);
        conv.gain = files.values(name("sincnet.norm.#.weight", i), {int64_t(conv.out)});
        conv.shift = files.values(name("sincnet.norm.#.bias", i), {int64_t(conv.out)});
    }
    for (size_t l = 0; l < lstms_.size(); ++l) {
        for (const char* direction : {"lstm_fwd", "lstm_bwd"}) {
            const std::string prefix = std::string(direction) + ".layers." + std::to_string(l) + ".";
            Lstm& layer = direction == std::string("lstm_fwd") ? lstms_[l].first : lstms_[l].second;
            const int64_t gates = int64_t(4 * layer.hidden);
            layer.inputWeight = Neural::PackedWeights::fromFloats(
                files.values(prefix + "Wx", {gates, int64_t(layer.in)}).data(), size_t(gates), layer.in);
            // The file holds one row per gate unit; the step product multiplies the hidden state
            // as a row from the left and wants one row per hidden unit. With hidden 2 and 8 gate
            // rows, the value at row 5, column 1 moves from index 11 to index 13.
            const std::vector<float> wh = files.values(prefix + "Wh", {gates, int64_t(layer.hidden)});
            layer.recurrentWeightT.resize(wh.size());
            for (size_t r = 0; r < size_t(gates); ++r) {
                for (size_t c = 0; c < layer.hidden; ++c) {
                    layer.recurrentWeightT[c * size_t(gates) + r] = wh[r * layer.hidden + c];
                }
            }
            // This bias goes into the input products that run computes ahead of the recurrence, so
            // the step product must not add it again.
            layer.bias = optional(prefix + "bias", size_t(gates), 0.0f);
        }
    }
    for (size_t i = 0; i < linears_.size(); ++i) {
        Linear& l = linears_[i];
        l.weight = files.values(name("linear.#.weight", i), {int64_t(l.out), int64_t(l.in)});
        l.bias = optional(name("linear.#.bias", i), l.out, 0.0f);
    }
    classifier_.weight = files.values("classifier.weight", {int64_t(classes_), int64_t(classifier_.in)});
    classifier_.bias = optional("classifier.bias", classes_, 0.0f);
}

// Follows the length through each convolution and pooling, both rounding down. With kernel 5,
// stride 1 and pool 3, 100 samples give 96 positions and 32 frames; 98 samples give 94 positions
// and 31 frames, the last position being dropped. frontEnd repeats this formula for its buffers,
// so the two have to change together.
size_t SegmentationNetwork::frames(size_t samples) const {
    size_t t = samples;
    for (const Conv& conv : convs_) {
        // Must come before the subtraction, which is unsigned and would wrap round to a huge
        // length.
        if (t < conv.kernel) {
            return 0;
        }
        t = (t - conv.kernel) / conv.stride + 1;
        t /= conv.pool;
    }
    return t;
}

void SegmentationNetwork::runDirection(const Lstm& layer, const float* const* projections,
                                       float* const* outputs, size_t count, size_t frames, bool backward,
                                       size_t outputStride) const {
    const size_t hidden = layer.hidden, gates = 4 * hidden;
    // Each call starts from zero states, so nothing carries over from one window or layer to
    // another. The windows share the weights but each has its own slice of these buffers.
    std::vector<float> product(count * gates), c(count * hidden, 0.0f), h(count * hidden, 0.0f);
    for (size_t step = 0; step < frames; ++step) {
        // The backward direction walks from the last frame to the first but still reads and writes
        // at frame t, so both directions' results for one moment land in the same output row.
        const size_t t = backward ? frames - 1 - step : step;
        // Computes the products of all windows from the previous step's hidden states, before cell
        // overwrites them in the loop below.
        stepProducts(h.data(), layer.recurrentWeightT.data(), product.data(), count, gates, hidden);
        for (size_t b = 0; b < count; ++b) {
            float* hb = h.data() + b * hidden;
            cell(product.data() + b * gates, projections[b] + t * gates, c.data() + b * hidden, hb, hidden);
            // Writes `hidden` values and then skips to the next row by outputStride, leaving the
            // half that belongs to the other direction untouched.
            std::memcpy(outputs[b] + t * outputStride, hb, hidden * sizeof(float));
        }
    }
}

std::vector<float> SegmentationNetwork::logits(const std::vector<float>& window) const {
    // front() yields a reference into the temporary result; the move takes its buffer over instead
    // of copying it.
    return std::move(run({&window}).front());
}

std::vector<std::vector<float>>
SegmentationNetwork::logits(const std::vector<std::vector<float>>& windows) const {
    // Pointers spare a copy of the samples; they stay valid because the caller's windows outlive
    // the call. Results come back in the same order, and an empty list gives an empty one.
    std::vector<const std::vector<float>*> pointers;
    for (const std::vector<float>& window : windows) {
        pointers.push_back(&window);
    }
    return run(pointers);
}

// Requires a window for which frames is not 0, which run checks first. A shorter one would wrap
// the unsigned length calculation below, and an empty one would divide by zero.
std::vector<float> SegmentationNetwork::frontEnd(const std::vector<float>& window) const {
    // The waveform to zero mean and unit variance.
    std::vector<float> x(window.size());
    {
        double sum = 0;
        for (float v : window) {
            sum += v;
        }
        const double mean = sum / double(window.size());
        double squares = 0;
        for (float v : window) {
            squares += (v - mean) * (v - mean);
        }
        const double scale = waveGain_ / std::sqrt(squares / double(window.size()) + normEpsilon);
        for (size_t i = 0; i < window.size(); ++i) {
            x[i] = float((window[i] - mean) * scale + waveShift_);
        }
    }

    size_t length = window.size();
    for (size_t s = 0; s < convs_.size(); ++s) {
        const Conv& conv = convs_[s];
        // Positions that do not fill a whole pool are left out here and are not computed at all.
        const size_t pooled = ((length - conv.kernel) / conv.stride + 1) / conv.pool;
        // As the data lie frame by frame, the kernel's input is one unbroken stretch of memory.
        // The convolution thus becomes a matrix product of such stretches with weights flattened
        // to [out × kernel·in].
        const size_t row = conv.kernel * conv.in; // one output frame's receptive field, contiguous
        std::vector<float> y(pooled * conv.out);
        // Chunks of whole pools, each its own product over a copy of its receptive fields.
        const size_t chunk = std::max<size_t>(1, 256 / conv.pool);
        Neural::parallelFor((pooled + chunk - 1) / chunk, [&](size_t begin, size_t end) {
            // Each task range has its own scratch buffers, sized for a full chunk. Tasks share the
            // input for reading and write separate rows of y, so they need no lock.
            std::vector<float> columns(chunk * conv.pool * row), out(chunk * conv.pool * conv.out);
            for (size_t c = begin; c < end; ++c) {
                const size_t p0 = c * chunk, pools = std::min(chunk, pooled - p0);
                const size_t t0 = p0 * conv.pool, rows = pools * conv.pool;
                for (size_t r = 0; r < rows; ++r) {
                    // Neighbouring stretches overlap whenever the stride is smaller than the
                    // kernel, so each is copied into a row of its own. With stride 10 and one
                    // channel, position 2 starts at sample 20.
                    std::memcpy(columns.data() + r * row, x.data() + (t0 + r) * conv.stride * conv.in,
                                row * sizeof(float));
                }
                Neural::matmulTransposed(columns.data(), conv.weight.data(), out.data(), rows, conv.out, row,
                                         conv.bias.data());
                for (size_t p = 0; p < pools; ++p) {
                    float* target = y.data() + (p0 + p) * conv.out;
                    for (size_t o = 0; o < conv.out; ++o) {
                        float best = -INFINITY;
                        for (size_t j = 0; j < conv.pool; ++j) {
                            const float v = out[(p * conv.pool + j) * conv.out + o];
                            // After the first convolution the strength counts, not the sign: -5,
                            // 2, 1 pool to 5. Later layers take the plain maximum, 2. Starting
                            // from minus infinity keeps a pool of negative values correct.
                            best = std::max(best, s == 0 ? std::abs(v) : v);
                        }
                        target[o] = best;
                    }
                }
            }
        });
        // Needs the mean and variance over the whole window, so it can run only once all chunks
        // are finished.
        instanceNormLeaky(y.data(), pooled, conv.out, conv.gain.data(), conv.shift.data());
        x = std::move(y);
        length = pooled;
    }

    return x;
}

std::vector<std::vector<float>>
SegmentationNetwork::run(const std::vector<const std::vector<float>*>& windows) const {
    const size_t count = windows.size();
    std::vector<size_t> lengths(count);
    // All windows are measured before any is processed, so one that is too short fails the whole
    // batch at once. The lengths stay the same through all later layers.
    for (size_t w = 0; w < count; ++w) {
        lengths[w] = frames(windows[w]->size());
        if (lengths[w] == 0) {
            throw SesviraError::message(QStringLiteral("Das Fenster ist für die Segmentierung zu kurz."));
        }
    }
    // Our pool shares the work out; OpenBLAS stays on the calling thread.
    const Neural::SingleThreadedBlas singleThreaded;
    std::vector<std::vector<float>> xs(count);
    for (size_t w = 0; w < count; ++w) {
        xs[w] = frontEnd(*windows[w]);
    }

    for (const auto& [forward, backward] : lstms_) {
        const size_t hidden = forward.hidden, gates = 4 * hidden;
        std::vector<std::vector<float>> projections(count), ys(count);
        for (size_t w = 0; w < count; ++w) {
            // The input products of both directions at once, in row blocks over the pool. The
            // blocks are the same wherever the call runs, so are the results.
            const size_t length = lengths[w];
            const std::vector<float>& x = xs[w];
            std::vector<float>& projection = projections[w];
            // Holds the products of both directions in one buffer: `length` rows for forward, then
            // `length` rows for backward.
            projection.resize(2 * length * gates);
            constexpr size_t block = 64;
            const size_t blocks = (length + block - 1) / block;
            // The first half of the tasks is forward, the second backward. For 150 frames there
            // are 3 blocks per direction, and task 5 is the backward block from frame 128 with 22
            // rows.
            Neural::parallelFor(2 * blocks, [&](size_t begin, size_t end) {
                for (size_t task = begin; task < end; ++task) {
                    const size_t d = task / blocks, r0 = (task % blocks) * block,
                                 rows = std::min(block, length - r0);
                    const Lstm& layer = d == 0 ? forward : backward;
                    Neural::matmulPacked(x.data() + r0 * layer.in, layer.inputWeight,
                                         projection.data() + (d * length + r0) * gates, rows,
                                         layer.bias.data());
                }
            });
            ys[w].resize(length * 2 * hidden);
        }
        // Then the two directions' recurrences, those of neighbouring windows of one length together.
        Neural::parallelFor(2, [&](size_t begin, size_t end) {
            for (size_t d = begin; d < end; ++d) {
                for (size_t w = 0; w < count;) {
                    size_t next = w + 1;
                    // Only adjacent windows are grouped: lengths 100, 100, 80, 100 give groups of
                    // two, one and one.
                    while (next < count && lengths[next] == lengths[w]) {
                        ++next;
                    }
                    std::vector<const float*> inputs;
                    std::vector<float*> outputs;
                    for (size_t v = w; v < next; ++v) {
                        inputs.push_back(projections[v].data() + d * lengths[v] * gates);
                        // The forward output fills the first `hidden` values of each row and the
                        // backward output the rest, which is the 2 · hidden input the next layer
                        // expects.
                        outputs.push_back(ys[v].data() + d * hidden);
                    }
                    runDirection(d == 0 ? forward : backward, inputs.data(), outputs.data(), next - w,
                                 lengths[w], d == 1, 2 * hidden);
                    w = next;
                }
            }
        });
        // Both directions must be finished before this layer's output replaces its input, since
        // the next layer reads the two together.
        xs = std::move(ys);
    }

    std::vector<std::vector<float>> out(count);
    for (size_t w = 0; w < count; ++w) {
        out[w] = head(std::move(xs[w]), lengths[w]);
    }
    return out;
}

std::vector<float> SegmentationNetwork::head(std::vector<float> x, size_t length) const {
    for (const Linear& linear : linears_) {
        std::vector<float> y(length * linear.out);
        Neural::matmulTransposed(x.data(), linear.weight.data(), y.data(), length, linear.out, linear.in,
                                 linear.bias.data());
        // The leaky step follows each hidden linear layer but not the classifier, whose raw scores
        // go straight into the log-softmax below.
        for (float& v : y) {
            v = v < 0 ? v * leakySlope : v;
        }
        x = std::move(y);
    }

    std::vector<float> out(length * classes_);
    Neural::matmulTransposed(x.data(), classifier_.weight.data(), out.data(), length, classes_,
                             classifier_.in, classifier_.bias.data());
    for (size_t t = 0; t < length; ++t) {
        float* row = out.data() + t * classes_;
        // Subtracting the largest score first keeps each exponential at 1 or below and the sum at
        // 1 or above, so finite scores can neither overflow nor lead to the logarithm of zero. For
        // the scores 1000 and 1000, the sum is 2, logSum is about 1000.693, and both become about
        // -0.693.
        const float top = *std::max_element(row, row + classes_);
        double sum = 0;
        for (size_t k = 0; k < classes_; ++k) {
            sum += std::exp(double(row[k] - top));
        }
        const float logSum = top + float(std::log(sum));
        for (size_t k = 0; k < classes_; ++k) {
            row[k] -= logSum;
        }
    }
    return out;
}

} // namespace SesviraKit::Diarization
