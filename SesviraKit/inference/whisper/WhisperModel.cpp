/*
 * Runs an encoder-decoder speech network from a model file. The constructor sorts the file's
 * tensors into layers; encode() turns one window of mel values into rows of features,
 * startDecoding() projects these to the cross-attention keys and values of a DecoderState, and
 * decode() or decodeStep() feed tokens to such states and return logits. Both append to the
 * state's self-attention cache at its current length and then advance it, so tokens must be fed in
 * their order. Matrices are stored packed, as bytes, halves or floats, and project() picks the
 * kernel by the form present. The packed ones are used under a Packing, which encode() and
 * startDecoding() hold.
 */
#include "WhisperModel.h"

#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/neural/Kernels.h"
#include "SesviraKit/inference/neural/Memory.h"
#include "SesviraKit/inference/neural/ReducedProducts.h"

#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(Q_OS_UNIX)
#include <unistd.h>
#endif

namespace SesviraKit {

namespace {

// Scaled dot-product attention over heads. q [n × s] must already carry the 1/√d scale; k and v
// are [m × s] with row stride s. Row i of q sees keys j <= i + causalOffset (all when negative).
// Heads and blocks of query rows run in parallel, each with a single-threaded product: the
// narrow per-head shapes are far slower through OpenBLAS's own threading.
void attend(const float* q, const float* k, const float* v, size_t n, size_t m, size_t s, size_t heads,
            float* out, long causalOffset, float* capture) {
    // Each head owns d neighbouring columns of a row, and a task is one head with one block of
    // rows. n = 300 gives 3 blocks of 128, 128 and 44 rows; task 7 is then head 2, block 1,
    // starting at row 128.
    const size_t d = s / heads;
    // At least 1, so that n = 0 gives no blocks instead of a division by zero.
    const size_t blockRows = std::max<size_t>(1, std::min<size_t>(n, 128));
    const size_t blocks = (n + blockRows - 1) / blockRows;
    const auto body = [&](size_t begin, size_t end) {
        // Allocated per range, not shared: ranges run at the same time, and each overwrites its
        // scores from task to task.
        std::vector<float> scores(blockRows * m);
        for (size_t task = begin; task < end; ++task) {
            const size_t h = task / blocks, r0 = (task % blocks) * blockRows,
                         rows = std::min(blockRows, n - r0);
            Neural::matmulTransposed(q + r0 * s + h * d, k + h * d, scores.data(), rows, m, d, nullptr, s, s,
                                     m);
            // The kernels count rows from the start of the block, so the block's first row is
            // added to the offset: with causalOffset 4, the block at row 128 lets its row 0 see
            // keys up to 132. A negative offset stays −1, since adding r0 would turn "no mask"
            // into a mask.
            const long offset = causalOffset >= 0 ? causalOffset + long(r0) : -1;
            if (capture) {
                if (offset >= 0) {
                    for (size_t i = 0; i < rows; ++i)
                        for (size_t j = size_t(long(i) + offset + 1); j < m; ++j)
                            scores[i * m + j] = -INFINITY;
                }
                // Copied before the softmax replaces the scores in place, so the capture [heads ×
                // n × m] holds the raw scores, with hidden keys at −∞.
                std::memcpy(capture + (h * n + r0) * m, scores.data(), rows * m * sizeof(float));
            }
            Neural::softmaxRows(scores.data(), rows, m, m, offset);
            Neural::matmul(scores.data(), v + h * d, out + r0 * s + h * d, rows, d, m, m, s, s);
        }
    };
    // For example 16 queries on 100 keys with s = 512 make 819200, below 1048576, and stay on the
    // calling thread.
    if (n * m * s < (1u << 20)) {
        body(0, heads * blocks); // too little work to share
        return;
    }
    if (n <= 8) {
        // Decoder steps: the products of so few rows are our own kernels, no OpenBLAS involved.
        Neural::parallelFor(heads * blocks, body);
        return;
    }
    const Neural::SingleThreadedBlas singleThreaded;
    Neural::parallelFor(heads * blocks, body);
}

// The self-attention cache grows with the tokens fed (geometrically, up to the text context), so
// a short window does not hold the whole context's memory in every layer.
void growSelfCache(WhisperModel::DecoderState::Layer& cache, size_t rows, size_t s, size_t contextRows) {
    // With a context of 448 rows, a cache of 4 rows that needs 5 reserves 8, and one of 300 that
    // needs 301 reserves 448 rather than 600. Growing may move the data, so pointers into the
    // cache have to be taken after this call.
    for (std::vector<float>* v : {&cache.selfKey, &cache.selfValue}) {
        if (v->size() >= rows * s)
            continue;
        if (v->capacity() < rows * s)
            v->reserve(std::min(contextRows, std::max(rows, 2 * (v->size() / s))) * s);
        v->resize(rows * s);
    }
}

// [rows × heads·d] → halves [heads × rows × d].
std::vector<uint16_t> headMajorHalves(const std::vector<float>& x, size_t rows, size_t heads, size_t d) {
    // Row r of head h goes to slot h · rows + r. With 2 heads, 3 rows and d = 4, row 1 of head 1
    // moves from index 12 to 16. The workers divide the rows among them, so no two write the same
    // slot.
    std::vector<uint16_t> out(x.size());
    Neural::parallelFor(rows, [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r)
            for (size_t h = 0; h < heads; ++h)
                Neural::floatToHalf(x.data() + (r * heads + h) * d, out.data() + (h * rows + r) * d, d);
    });
    return out;
}

void scale(float* x, size_t count, float factor) {
    for (size_t i = 0; i < count; ++i)
        x[i] *= factor;
}

// bytes at offset of an open file into out; the pieces by the pool's workers, so that the copies
// out of the page cache and the first touch of out run on every core.
bool readAt(QFile& file, int64_t offset, char* out, size_t bytes) {
#if defined(Q_OS_UNIX)
    const int descriptor = file.handle();
    if (descriptor >= 0) {
        constexpr size_t piece = size_t(1) << 20;
        // Set to false by the first piece that fails, which also ends the loops of the others.
        std::atomic<bool> complete = true;
        Neural::parallelFor((bytes + piece - 1) / piece, [&](size_t begin, size_t end) {
            // pread takes its own offset, so the workers share one descriptor without moving a
            // common file position. It may return fewer bytes than asked, hence the loop; an
            // interrupted call is repeated, while the end of the file or another error makes the
            // whole read fail.
            for (size_t at = begin * piece, until = std::min(bytes, end * piece); at < until && complete;) {
                const ssize_t read = ::pread(descriptor, out + at, until - at, off_t(offset + int64_t(at)));
                if (read > 0)
                    at += size_t(read);
                else if (read == 0 || errno != EINTR)
                    complete = false;
            }
        });
        return complete;
    }
#endif
    return file.seek(offset) && file.read(out, qint64(bytes)) == qint64(bytes);
}

} // namespace

// What is needed to pack matrices again: the open file, a buffer for each stored form, and the
// list of matrices with their packing functions. It is held by pointer because the functions
// registered with `matrices` keep its address, which must stay the same when the model is moved.
struct WhisperModel::Packed {
    QFile file;
    // The file form of the matrix being packed, kept from one matrix to the next while they are.
    Neural::UninitialisedVector<uint16_t> halves;
    Neural::UninitialisedVector<float> floats;
    // Declared last, so it is destroyed before the buffers that its callback releases.
    Neural::PackedWhileUsed matrices{[this] { release(); }};

    void release() {
        halves = Neural::UninitialisedVector<uint16_t>();
        floats = Neural::UninitialisedVector<float>();
    }
    // The pointer returned points into the shared buffer of type T and holds until the next read
    // of that type or release(). The buffer may be longer than `count`, as a smaller matrix reuses
    // the space of a larger one.
    template <typename T> const T* read(int64_t offset, size_t count) {
        auto& values = [this]() -> Neural::UninitialisedVector<T>& {
            if constexpr (std::is_same_v<T, float>)
                return floats;
            else
                return halves;
        }();
        // A new vector instead of a resize: the old contents are about to be overwritten and need
        // no copying.
        if (values.size() < count)
            values = Neural::UninitialisedVector<T>(count);
        if (!readAt(file, offset, reinterpret_cast<char*>(values.data()), count * sizeof(T))) {
            release();
            throw SesviraError::message(
                QStringLiteral("Die Whisper-Modelldatei „%1“ lässt sich nicht mehr lesen.")
                    .arg(QFileInfo(file.fileName()).fileName()));
        }
        return values.data();
    }
};

// packed_ is null in a model that has been moved from; its Packing then refers to nothing.
WhisperModel::Packing::Packing(const WhisperModel& model)
    : use_(model.packed_ ? &model.packed_->matrices : nullptr) {}

size_t WhisperModel::packedBytes() const {
    return packed_ ? packed_->matrices.bytes() : 0;
}

// int8 where the processor runs it: twice bfloat16's speed, within the bar of the tests. Its attention
// has an int16 path (attendAllReduced).
Neural::PrecisionPlan WhisperModel::chosenEncoderPlan() {
    return Neural::choosePlan({Neural::Precision::Int8, Neural::Precision::BFloat16}, true);
}

WhisperModel WhisperModel::load(const QString& path) {
    return WhisperModel(WhisperModelFile::read(path));
}

// Defaulted here, below the definition of Packed, because destroying a unique_ptr needs the
// complete type.
WhisperModel::WhisperModel(WhisperModel&&) noexcept = default;
WhisperModel& WhisperModel::operator=(WhisperModel&&) noexcept = default;
WhisperModel::~WhisperModel() = default;

// Takes the network's tensors out of the file. The encoder's matrices are packed in the plan's
// precision; the decoder's stay as the file's halves, or become bytes where the plan multiplies in
// int8: a decoder step reads every weight once, so fewer bytes are close to less time.
struct WhisperModel::TensorReader {
    WhisperModelFile& file;
    const WhisperHyperparameters& h;
    Neural::Precision encoderPrecision;
    bool fromFile; // the packed matrices can be read from the file again

    // Leaves the weights in the form the file holds: `half` is filled for halves and `weight`
    // otherwise. The callers tell the two apart by half.empty().
    Linear linear(const std::string& name, int64_t out, int64_t in, bool bias) {
        Linear l;
        WhisperTensor w = file.takeHalf(name + ".weight", {out, in});
        l.weight = std::move(w.data);
        l.half = std::move(w.halves);
        if (bias)
            l.bias = file.take(name + ".bias", {out}).data;
        return l;
    }

    // Packed here for the first Packing, afterwards read from the file again by each first of
    // several at once (a model not read from a file keeps them packed).
    Linear packed(const std::string& name, int64_t out, int64_t in, bool bias, Neural::Precision precision) {
        const auto stored = file.tensors.find(name + ".weight");
        // Looked up before linear() takes the tensor out of the file.
        const int64_t offset = stored == file.tensors.end() ? -1 : stored->second.offset;
        Linear l = linear(name, out, in, bias);
        l.rows = size_t(out);
        l.depth = size_t(in);
        // Recorded now because `half` is emptied below, and a later packing must still know which
        // type to read from the file.
        l.halves = !l.half.empty();
        l.precision = precision;
        // packAgainFromFile() registers the matrices whose offset is not negative, so this
        // assignment decides whether a matrix can be packed anew.
        if (fromFile)
            l.offset = offset;
        l.packed = l.halves ? Neural::EncoderWeights::fromHalves(l.half.data(), l.rows, l.depth, precision)
                            : Neural::EncoderWeights::fromFloats(l.weight.data(), l.rows, l.depth, precision);
        // Freed, not only emptied: `= {}` would keep the capacity.
        std::vector<float>().swap(l.weight);
        std::vector<uint16_t>().swap(l.half);
        return l;
    }

    Norm norm(const std::string& name, int64_t n) {
        Norm l;
        l.gain = file.take(name + ".weight", {n}).data;
        l.shift = file.take(name + ".bias", {n}).data;
        return l;
    }

    // The encoder's attention: all four matrices multiply a window's frames and are read packed.
    Attention attention(const std::string& name, int64_t s) {
        Attention a;
        a.query = packed(name + ".query", s, s, true, encoderPrecision);
        // Keys have no bias, unlike the other three; the products in encode(), startDecoding() and
        // projectQueryKeyValue() rely on it and pass none for them.
        a.key = packed(name + ".key", s, s, false, encoderPrecision);
        a.value = packed(name + ".value", s, s, true, encoderPrecision);
        a.out = packed(name + ".out", s, s, true, encoderPrecision);
        return a;
    }

    // [out × in × 3] → [out × 3 × in].
    static std::vector<float> tapMajor(const std::vector<float>& w, int64_t out, int64_t in) {
        std::vector<float> r(w.size());
        // Brings the input channels of one tap next to each other, as they lie in the time-major
        // rows that encode() convolves. With 80 inputs, the weight of output 0, input 1, tap 2
        // moves from index 5 to 161.
        for (int64_t o = 0; o < out; ++o)
            for (int64_t i = 0; i < in; ++i)
                for (int64_t t = 0; t < 3; ++t)
                    r[size_t((o * 3 + t) * in + i)] = w[size_t((o * in + i) * 3 + t)];
        return r;
    }

    void encoder(WhisperModel& m) {
        const int64_t as = h.nAudioState;
        m.conv1Weight = tapMajor(file.take("encoder.conv1.weight", {as, h.nMels, 3}).data, as, h.nMels);
        m.conv1Bias = file.take("encoder.conv1.bias", {as}).data;
        m.conv2Weight = tapMajor(file.take("encoder.conv2.weight", {as, as, 3}).data, as, as);
        m.conv2Bias = file.take("encoder.conv2.bias", {as}).data;
        m.encoderPosition = file.take("encoder.positional_embedding", {h.nAudioCtx, as}).data;
        for (int i = 0; i < h.nAudioLayer; ++i) {
            const std::string p = "encoder.blocks." + std::to_string(i);
            EncoderLayer l;
            l.attnNorm = norm(p + ".attn_ln", as);
            l.attn = attention(p + ".attn", as);
            l.mlpNorm = norm(p + ".mlp_ln", as);
            l.mlpUp = packed(p + ".mlp.0", 4 * as, as, true, encoderPrecision);
            l.mlpDown = packed(p + ".mlp.2", as, 4 * as, true, encoderPrecision);
            m.encoderLayers.push_back(std::move(l));
        }
        m.encoderNorm = norm("encoder.ln_post", as);
    }

    // Where the plan multiplies in int8 the decoder reads its matrices as bytes: a step reads every
    // weight once, so it takes about half the time of halves.
    Linear decoding(const std::string& name, int64_t out, int64_t in, bool bias) {
        Linear l = linear(name, out, in, bias);
        // Under another precision the matrix stays in its file form, and project() and embed()
        // handle halves as well as floats.
        if (encoderPrecision != Neural::Precision::Int8)
            return l;
        // Each output row gets its own scale, so a row of small weights does not lose its
        // resolution to a row of large ones. Once the bytes exist the file form is freed; from
        // then on the non-empty `bytes` selects the kernel.
        l.bytes.resize(size_t(out * in));
        l.byteScale.resize(size_t(out));
        if (l.half.empty())
            Neural::quantizeRows(l.weight.data(), size_t(out), size_t(in), l.bytes.data(),
                                 l.byteScale.data());
        else
            Neural::quantizeRows(l.half.data(), size_t(out), size_t(in), l.bytes.data(), l.byteScale.data());
        std::vector<float>().swap(l.weight);
        std::vector<uint16_t>().swap(l.half);
        return l;
    }

    // The decoder's: in the cross-attention the keys and values multiply the frames, packed.
    Attention decoderAttention(const std::string& name, int64_t s, bool cross) {
        // Queries and output are multiplied in every decoder step, the cross-attention's keys and
        // values just once per window in startDecoding(). Only these two are therefore packed and
        // need a Packing.
        Attention a;
        a.query = decoding(name + ".query", s, s, true);
        a.key = cross ? packed(name + ".key", s, s, false, encoderPrecision)
                      : decoding(name + ".key", s, s, false);
        a.value = cross ? packed(name + ".value", s, s, true, encoderPrecision)
                        : decoding(name + ".value", s, s, true);
        a.out = decoding(name + ".out", s, s, true);
        return a;
    }

    void decoder(WhisperModel& m) {
        const int64_t ts = h.nTextState;
        // Also the logits' weights: the largest single read of a decoder step.
        m.tokenEmbedding = decoding("decoder.token_embedding", h.nVocab, ts, false);
        m.decoderPosition = file.take("decoder.positional_embedding", {h.nTextCtx, ts}).data;
        for (int i = 0; i < h.nTextLayer; ++i) {
            const std::string p = "decoder.blocks." + std::to_string(i);
            DecoderLayer l;
            l.attnNorm = norm(p + ".attn_ln", ts);
            l.attn = decoderAttention(p + ".attn", ts, false);
            l.crossNorm = norm(p + ".cross_attn_ln", ts);
            l.cross = decoderAttention(p + ".cross_attn", ts, true);
            l.mlpNorm = norm(p + ".mlp_ln", ts);
            l.mlpUp = decoding(p + ".mlp.0", 4 * ts, ts, true);
            l.mlpDown = decoding(p + ".mlp.2", ts, 4 * ts, true);
            m.decoderLayers.push_back(std::move(l));
        }
        m.decoderNorm = norm("decoder.ln", ts);
    }
};

// Checks the mel filters and the vocabulary before the tensors are touched, so a file that does
// not fit is refused before the long work of packing. The parts of `file` are moved out as they
// are used.
WhisperModel::WhisperModel(WhisperModelFile file)
    : hparams_(file.hparams)
    , encoderPlan_(chosenEncoderPlan())
    , packed_(std::make_unique<Packed>()) {
    const auto& h = hparams_;
    // The 201 bins are those of WhisperMel, 400 / 2 + 1; filters of another width would be read
    // with the wrong row length there.
    if (file.melBands != h.nMels || file.melBins != 201)
        throw SesviraError::message(
            QStringLiteral("Die Mel-Filter der Whisper-Modelldatei passen nicht zum Modell."));
    melFilters_ = std::move(file.melFilters);
    vocabulary_ = WhisperVocabulary(std::move(file.vocabulary), h.nVocab);
    // A multilingual vocabulary must have room for 1501 ids from timestampBegin on; any other must
    // have exactly 51864 entries. The vocabulary is built first because it answers which case
    // applies.
    if (vocabulary_.isMultilingual() ? h.nVocab < vocabulary_.timestampBegin + 1501 : h.nVocab != 51864)
        throw SesviraError::message(QStringLiteral("Das Vokabular der Whisper-Modelldatei ist unbekannt."));

    packed_->file.setFileName(file.path);
    const int packedFd = file.path.isEmpty() ? -1 : FileSystem::openRegular(file.path);
    // AutoCloseHandle hands the descriptor to the QFile, which closes it together with the file.
    // If the open fails, it is closed by hand below.
    const bool fromFile =
        packedFd >= 0 && packed_->file.open(packedFd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    if (packedFd >= 0 && !fromFile)
        ::close(packedFd);
    TensorReader reader{file, h, encoderPlan_.products, fromFile};
    reader.encoder(*this);
    reader.decoder(*this);
    packAgainFromFile();
}

// Registers the matrices that came from the file, each with a function that packs it again. The
// functions keep pointers to the Linears inside the layer vectors, so this runs after both are
// filled, and no layer may be added or removed later. Moving the model keeps the pointers valid: a
// moved vector hands over its storage, and packed_ its object.
void WhisperModel::packAgainFromFile() {
    std::vector<Linear*> fromTheFile;
    for (EncoderLayer& l : encoderLayers)
        fromTheFile.insert(fromTheFile.end(),
                           {&l.attn.query, &l.attn.key, &l.attn.value, &l.attn.out, &l.mlpUp, &l.mlpDown});
    for (DecoderLayer& l : decoderLayers)
        fromTheFile.insert(fromTheFile.end(), {&l.cross.key, &l.cross.value});
    Packed* const store = packed_.get();
    for (Linear* m : fromTheFile)
        if (m->offset >= 0)
            store->matrices.add(&m->packed, [store, m] {
                // The count is in elements, not bytes; read() multiplies by the size of the type
                // chosen below. Type and precision are those of the first packing, so the matrix
                // comes back in the same form.
                const size_t count = m->rows * m->depth;
                return m->halves ? Neural::EncoderWeights::fromHalves(store->read<uint16_t>(m->offset, count),
                                                                      m->rows, m->depth, m->precision)
                                 : Neural::EncoderWeights::fromFloats(store->read<float>(m->offset, count),
                                                                      m->rows, m->depth, m->precision);
            });
    store->matrices.packedAlready();
}

// Returns [nAudioCtx × nAudioState] features. x carries the running sum through the layers: each
// sublayer normalises a copy of it, computes on the copy and adds its result back to x.
std::vector<float> WhisperModel::encode(const std::vector<float>& mel,
                                        const std::function<void()>& checkpoint) const {
    const size_t bands = size_t(hparams_.nMels), frames = size_t(melFrames());
    const size_t s = size_t(hparams_.nAudioState), n = size_t(hparams_.nAudioCtx);
    const size_t heads = size_t(hparams_.nAudioHead);
    if (mel.size() != bands * frames)
        throw SesviraError::message(QStringLiteral("Das Mel-Spektrogramm hat die falsche Größe."));
    const Packing packing(*this);

    // The convolutions want one row per frame. With 80 bands and 3000 frames, band 2 of frame 5
    // moves from index 6005 to 402.
    std::vector<float> timeMajor(frames * bands);
    for (size_t b = 0; b < bands; ++b)
        for (size_t t = 0; t < frames; ++t)
            timeMajor[t * bands + b] = mel[b * frames + t];
    std::vector<float> stem(frames * s);
    Neural::conv1dK3(timeMajor.data(), frames, bands, conv1Weight.data(), conv1Bias.data(), s, 1,
                     stem.data());
    Neural::gelu(stem.data(), stem.size());
    std::vector<float> x(n * s);
    // The stride of 2 leaves half as many rows as frames, for example 1500 of 3000. That has to
    // equal nAudioCtx, for which x and the position table are sized.
    Neural::conv1dK3(stem.data(), frames, s, conv2Weight.data(), conv2Bias.data(), s, 2, x.data());
    Neural::gelu(x.data(), x.size());
    Neural::add(x.data(), encoderPosition.data(), x.size());

    std::vector<float> normed(n * s), q(n * s), k(n * s), v(n * s), attn(n * s), hidden(n * 4 * s);
    // The attention scale 1/√d is put on the queries, as the attention kernels expect it there: s
    // = 512 with 8 heads gives d = 64 and a factor of 1/8.
    const float qScale = 1.0f / std::sqrt(float(s / heads));
    const Neural::Precision attention = encoderPlan_.attention;
    for (const EncoderLayer& l : encoderLayers) {
        Neural::layerNorm(x.data(), normed.data(), n, s, l.attnNorm.gain.data(), l.attnNorm.shift.data());
        // The three products read the same normalised rows, so they are handed over together. The
        // query's entry also carries qScale; keys and values stay unscaled.
        const Neural::EncoderProduct queryKeyValue[] = {
            {&l.attn.query.packed, q.data(), l.attn.query.bias.data(), qScale},
            {&l.attn.key.packed, k.data(), nullptr},
            {&l.attn.value.packed, v.data(), l.attn.value.bias.data()}};
        Neural::matmulEncoderTogether(normed.data(), n, queryKeyValue, 3);
        Neural::attendAllReduced(q.data(), k.data(), v.data(), n, n, s, heads, attn.data(), attention);
        // The final `true` adds the product to x instead of replacing it, which is the residual
        // connection; without it the input of the layer would be lost. The zeros stand for tightly
        // packed rows.
        project(l.attn.out, attn.data(), x.data(), n, s, s, l.attn.out.bias.data(), 0, 0, 0, true);
        Neural::layerNorm(x.data(), normed.data(), n, s, l.mlpNorm.gain.data(), l.mlpNorm.shift.data());
        Neural::matmulEncoderGelu(normed.data(), l.mlpUp.packed, hidden.data(), n, l.mlpUp.bias.data());
        project(l.mlpDown, hidden.data(), x.data(), n, s, 4 * s, l.mlpDown.bias.data(), 0, 0, 0, true);
        // Called between layers on the calling thread. If it throws, encode() is left at once: the
        // buffers are local and the model is const, so there is no state to restore.
        if (checkpoint)
            checkpoint();
    }
    Neural::layerNorm(x.data(), x.data(), n, s, encoderNorm.gain.data(), encoderNorm.shift.data());
    return x;
}

// Computes in [m × k] times the transposed weights [n × k], giving [m × n], plus the bias if there
// is one. The forms are tried in the order packed, bytes, halves, floats. A packed Linear has had
// its other forms freed, so callers must hold a Packing; otherwise the choice could fall through
// to empty weights.
void WhisperModel::project(const Linear& l, const float* in, float* out, size_t m, size_t n, size_t k,
                           const float* bias, size_t lda, size_t ldb, size_t ldc, bool accumulate) {
    if (!l.packed.empty()) {
        assert(l.packed.rows() == n && l.packed.depth() == k && (ldb == 0 || ldb == k));
        return Neural::matmulEncoder(in, l.packed, out, m, bias, lda, ldc, accumulate);
    }
    if (!l.bytes.empty()) {
        assert(ldb == 0 || ldb == k);
        return Neural::matmulBytesTransposed(in, {l.bytes.data(), l.byteScale.data()}, out, m, n, k, bias,
                                             lda, ldc, accumulate);
    }
    if (l.half.empty())
        return Neural::matmulTransposed(in, l.weight.data(), out, m, n, k, bias, lda, ldb, ldc, accumulate);
    assert(ldb == 0 || ldb == k); // halves are packed [n × k]
    (void)ldb;
    Neural::matmulHalfTransposed(in, l.half.data(), out, m, n, k, bias, lda, ldc, accumulate);
}

// Writes the token's row of the embedding plus the row of its position. Neither index is checked
// here: decode() and decodeStep() test the token against the vocabulary and the position against
// the text context beforehand.
void WhisperModel::embed(int32_t token, size_t position, float* out) const {
    const size_t s = size_t(hparams_.nTextState);
    if (!tokenEmbedding.bytes.empty()) {
        const int8_t* row = tokenEmbedding.bytes.data() + size_t(token) * s;
        // Undoes the quantisation with the row's scale: a byte of 50 at a scale of 0.01 becomes
        // 0.5.
        const float scale = tokenEmbedding.byteScale[size_t(token)];
        for (size_t j = 0; j < s; ++j)
            out[j] = float(row[j]) * scale;
    } else if (tokenEmbedding.half.empty())
        std::copy_n(tokenEmbedding.weight.data() + size_t(token) * s, s, out);
    else
        Neural::halfToFloat(tokenEmbedding.half.data() + size_t(token) * s, out, s);
    const float* where = decoderPosition.data() + position * s;
    for (size_t j = 0; j < s; ++j)
        out[j] += where[j];
}

// Computes once per window what would otherwise be repeated for each token: the cross-attention
// keys and values of all frames, for every layer. The projections read the encoder's rows with the
// decoder's width, hence the demand that both widths are equal. The self-attention caches start
// empty and grow with the tokens.
WhisperModel::DecoderState WhisperModel::startDecoding(const std::vector<float>& encoded) const {
    const size_t s = size_t(hparams_.nTextState), n = size_t(hparams_.nAudioCtx);
    if (encoded.size() != n * size_t(hparams_.nAudioState) || hparams_.nAudioState != hparams_.nTextState)
        throw SesviraError::message(QStringLiteral("Die Encoder-Ausgabe passt nicht zum Decoder."));
    const Packing packing(*this);
    const size_t heads = size_t(hparams_.nTextHead);
    DecoderState state;
    std::vector<float> key(n * s), value(n * s);
    for (const DecoderLayer& l : decoderLayers) {
        DecoderState::Layer cache;
        project(l.cross.key, encoded.data(), key.data(), n, s, s);
        project(l.cross.value, encoded.data(), value.data(), n, s, s, l.cross.value.bias.data());
        cache.crossKey = headMajorHalves(key, n, heads, s / heads);
        cache.crossValue = headMajorHalves(value, n, heads, s / heads);
        state.layers.push_back(std::move(cache));
    }
    return state;
}

// Feeds n tokens behind the state.length already there and returns logits for all of them or just
// the last. The size and token checks come before the first write to a cache, so a call they
// refuse leaves the state as it was.
std::vector<float> WhisperModel::decode(DecoderState& state, const std::vector<int32_t>& tokens, bool allRows,
                                        std::vector<float>* crossScores) const {
    const size_t s = size_t(hparams_.nTextState), n = tokens.size(), heads = size_t(hparams_.nTextHead);
    const size_t frames = size_t(hparams_.nAudioCtx), vocab = size_t(hparams_.nVocab);
    const size_t p = size_t(state.length);
    if (n == 0)
        return {};
    // With a context of 448 and 440 tokens fed, 8 more fit and 9 are refused.
    if (p + n > size_t(hparams_.nTextCtx))
        throw SesviraError::message(
            QStringLiteral("Der Whisper-Decoder hat keinen Platz mehr für weitere Tokens."));

    std::vector<float> x(n * s);
    for (size_t i = 0; i < n; ++i) {
        const int32_t t = tokens[i];
        if (t < 0 || size_t(t) >= vocab)
            throw SesviraError::message(QStringLiteral("Ungültiges Token für den Whisper-Decoder."));
        embed(t, p + i, x.data() + i * s);
    }
    // One block of [heads × n × frames] per layer; layer li begins at li · heads · n · frames.
    if (crossScores)
        crossScores->assign(decoderLayers.size() * heads * n * frames, 0.0f);

    std::vector<float> normed(n * s), q(n * s), attn(n * s), hidden(n * 4 * s);
    const float qScale = 1.0f / std::sqrt(float(s / heads));
    for (size_t li = 0; li < decoderLayers.size(); ++li) {
        const DecoderLayer& l = decoderLayers[li];
        DecoderState::Layer& cache = state.layers[li];
        growSelfCache(cache, p + n, s, size_t(hparams_.nTextCtx));
        // Taken after growSelfCache(), which may have moved the vectors. The new keys and values
        // are projected straight into the cache, behind the p rows of earlier tokens.
        float* key = cache.selfKey.data() + p * s;
        float* value = cache.selfValue.data() + p * s;

        Neural::layerNorm(x.data(), normed.data(), n, s, l.attnNorm.gain.data(), l.attnNorm.shift.data());
        projectQueryKeyValue(l.attn, normed.data(), n, s, q.data(), key, value);
        scale(q.data(), q.size(), qScale);
        if (n == 1) {
            // The same attention as a batched step's, so that both give the same logits.
            const Neural::CachedAttention self{q.data(), cache.selfKey.data(), cache.selfValue.data(),
                                               attn.data(), 1};
            Neural::attendCached(&self, 1, p + 1, s, heads);
        } else {
            // The offset p lets a new token see the cached rows, itself and the new ones before
            // it. With p = 3 and n = 2, row 0 sees keys 0 to 3 and row 1 keys 0 to 4. A single
            // token needs no mask, as no key lies after it.
            attend(q.data(), cache.selfKey.data(), cache.selfValue.data(), n, p + n, s, heads, attn.data(),
                   long(p), nullptr);
        }
        project(l.attn.out, attn.data(), x.data(), n, s, s, l.attn.out.bias.data(), 0, 0, 0, true);

        Neural::layerNorm(x.data(), normed.data(), n, s, l.crossNorm.gain.data(), l.crossNorm.shift.data());
        project(l.cross.query, normed.data(), q.data(), n, s, s, l.cross.query.bias.data());
        scale(q.data(), q.size(), qScale);
        // The float keys and values are null because startDecoding() stored them as head-major
        // halves, passed at the end. No causal mask applies: a token may look at all frames.
        const Neural::CachedAttention cross{q.data(),
                                            nullptr,
                                            nullptr,
                                            attn.data(),
                                            n,
                                            crossScores ? crossScores->data() + li * heads * n * frames
                                                        : nullptr,
                                            0,
                                            true,
                                            cache.crossKey.data(),
                                            cache.crossValue.data()};
        Neural::attendCached(&cross, 1, frames, s, heads);
        project(l.cross.out, attn.data(), x.data(), n, s, s, l.cross.out.bias.data(), 0, 0, 0, true);

        Neural::layerNorm(x.data(), normed.data(), n, s, l.mlpNorm.gain.data(), l.mlpNorm.shift.data());
        project(l.mlpUp, normed.data(), hidden.data(), n, 4 * s, s, l.mlpUp.bias.data());
        Neural::gelu(hidden.data(), hidden.size());
        project(l.mlpDown, hidden.data(), x.data(), n, s, 4 * s, l.mlpDown.bias.data(), 0, 0, 0, true);
    }
    // Set after the last layer. Until then the new cache rows lie beyond the recorded length, and
    // the next call would overwrite them.
    state.length = int(p + n);

    // Without allRows only the last token is normalised and multiplied with the vocabulary: for n
    // = 4, `from` points at row 3. This spares the large product for prompt tokens whose logits
    // are not wanted.
    const size_t rows = allRows ? n : 1;
    const float* from = x.data() + (n - rows) * s;
    Neural::layerNorm(from, normed.data(), rows, s, decoderNorm.gain.data(), decoderNorm.shift.data());
    std::vector<float> logits(rows * vocab);
    // The embedding matrix has one row per token, so the same rows that embed() looks up serve
    // here as output weights, without a bias.
    project(tokenEmbedding, normed.data(), logits.data(), rows, vocab, s);
    return logits;
}

// Multiplies the three self-attention matrices in one joint call if all are bytes or all are
// halves. q, k and v each receive [m × s]; in decode(), k and v point directly into the cache.
void WhisperModel::projectQueryKeyValue(const Attention& a, const float* in, size_t m, size_t s, float* q,
                                        float* k, float* v) {
    if (!a.query.bytes.empty() && !a.key.bytes.empty() && !a.value.bytes.empty()) {
        const Neural::ByteProduct products[] = {
            {{a.query.bytes.data(), a.query.byteScale.data()}, q, s, a.query.bias.data()},
            {{a.key.bytes.data(), a.key.byteScale.data()}, k, s, nullptr},
            {{a.value.bytes.data(), a.value.byteScale.data()}, v, s, a.value.bias.data()}};
        return Neural::matmulBytesTransposedTogether(in, m, s, products, 3);
    }
    // Floats or a mix of forms have no joint kernel here, so project() chooses one for each
    // matrix.
    if (a.query.half.empty() || a.key.half.empty() || a.value.half.empty()) {
        project(a.query, in, q, m, s, s, a.query.bias.data());
        project(a.key, in, k, m, s, s);
        project(a.value, in, v, m, s, s, a.value.bias.data());
        return;
    }
    const Neural::HalfProduct products[] = {{a.query.half.data(), q, s, a.query.bias.data()},
                                            {a.key.half.data(), k, s, nullptr},
                                            {a.value.half.data(), v, s, a.value.bias.data()}};
    Neural::matmulHalfTransposedTogether(in, m, s, products, 3);
}

// Feeds one token to each of several states and returns [b × vocab] logits, row i for states[i].
// The states may differ in length but must be distinct: one listed twice would write the same
// cache row twice and advance its length by two. All tokens and lengths are checked before any
// cache changes, so one bad entry refuses the whole batch without altering a state.
std::vector<float> WhisperModel::decodeStep(const std::vector<DecoderState*>& states,
                                            const std::vector<int32_t>& tokens) const {
    const size_t s = size_t(hparams_.nTextState), b = states.size(), heads = size_t(hparams_.nTextHead);
    const size_t frames = size_t(hparams_.nAudioCtx), vocab = size_t(hparams_.nVocab);
    if (b == 0)
        return {};
    if (tokens.size() != b)
        throw SesviraError::message(QStringLiteral("Ungültiges Token für den Whisper-Decoder."));
    std::vector<float> x(b * s);
    for (size_t i = 0; i < b; ++i) {
        const int32_t t = tokens[i];
        const size_t p = size_t(states[i]->length);
        if (t < 0 || size_t(t) >= vocab)
            throw SesviraError::message(QStringLiteral("Ungültiges Token für den Whisper-Decoder."));
        if (p + 1 > size_t(hparams_.nTextCtx))
            throw SesviraError::message(
                QStringLiteral("Der Whisper-Decoder hat keinen Platz mehr für weitere Tokens."));
        embed(t, p, x.data() + i * s);
    }

    // Unlike in decode(), keys and values need buffers of their own: the joint product writes b
    // consecutive rows, while each row belongs in a different state's cache.
    std::vector<float> normed(b * s), q(b * s), key(b * s), value(b * s), attn(b * s), hidden(b * 4 * s);
    std::vector<Neural::CachedAttention> self(b), cross(b);
    const float qScale = 1.0f / std::sqrt(float(s / heads));
    for (size_t li = 0; li < decoderLayers.size(); ++li) {
        const DecoderLayer& l = decoderLayers[li];
        Neural::layerNorm(x.data(), normed.data(), b, s, l.attnNorm.gain.data(), l.attnNorm.shift.data());
        projectQueryKeyValue(l.attn, normed.data(), b, s, q.data(), key.data(), value.data());
        scale(q.data(), q.size(), qScale);
        // Puts each state's new row at its own position p and describes its attention. The cache
        // pointers are stored after the growth, and the caches belong to different states, so
        // growing one does not invalidate the entries made before.
        for (size_t i = 0; i < b; ++i) {
            DecoderState::Layer& cache = states[i]->layers[li];
            const size_t p = size_t(states[i]->length);
            growSelfCache(cache, p + 1, s, size_t(hparams_.nTextCtx));
            std::copy_n(key.data() + i * s, s, cache.selfKey.data() + p * s);
            std::copy_n(value.data() + i * s, s, cache.selfValue.data() + p * s);
            self[i] = {q.data() + i * s,
                       cache.selfKey.data(),
                       cache.selfValue.data(),
                       attn.data() + i * s,
                       1,
                       nullptr,
                       p + 1};
        }
        // The common key count is 0 because the states can differ in length; each entry carries
        // its own, p + 1. Below, all states share the same number of frames, and the count is
        // given once for the call.
        Neural::attendCached(self.data(), b, 0, s, heads);
        project(l.attn.out, attn.data(), x.data(), b, s, s, l.attn.out.bias.data(), 0, 0, 0, true);

        Neural::layerNorm(x.data(), normed.data(), b, s, l.crossNorm.gain.data(), l.crossNorm.shift.data());
        project(l.cross.query, normed.data(), q.data(), b, s, s, l.cross.query.bias.data());
        scale(q.data(), q.size(), qScale);
        // Each state brings its own cross-attention keys and values, so the batch may mix states
        // started from different encoder outputs.
        for (size_t i = 0; i < b; ++i) {
            const DecoderState::Layer& cache = states[i]->layers[li];
            cross[i] = {q.data() + i * s, nullptr, nullptr, attn.data() + i * s,   1,
                        nullptr,          0,       true,    cache.crossKey.data(), cache.crossValue.data()};
        }
        Neural::attendCached(cross.data(), b, frames, s, heads);
        project(l.cross.out, attn.data(), x.data(), b, s, s, l.cross.out.bias.data(), 0, 0, 0, true);

        Neural::layerNorm(x.data(), normed.data(), b, s, l.mlpNorm.gain.data(), l.mlpNorm.shift.data());
        project(l.mlpUp, normed.data(), hidden.data(), b, 4 * s, s, l.mlpUp.bias.data());
        Neural::gelu(hidden.data(), hidden.size());
        project(l.mlpDown, hidden.data(), x.data(), b, s, 4 * s, l.mlpDown.bias.data(), 0, 0, 0, true);
    }
    // Advanced after the layer loop, because every layer reads length again to find its row. An
    // increment inside the loop would shift the later layers by one position.
    for (DecoderState* state : states)
        ++state->length;
    Neural::layerNorm(x.data(), normed.data(), b, s, decoderNorm.gain.data(), decoderNorm.shift.data());
    std::vector<float> logits(b * vocab);
    project(tokenEmbedding, normed.data(), logits.data(), b, vocab, s);
    return logits;
}

} // namespace SesviraKit
