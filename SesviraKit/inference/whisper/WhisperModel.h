#pragma once

#include "WhisperModelFile.h"
#include "WhisperVocabulary.h"

#include "SesviraKit/inference/neural/Memory.h"
#include "SesviraKit/inference/neural/PackedProducts.h"
#include "SesviraKit/inference/neural/ReducedProducts.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace SesviraKit {

// The Whisper network: convolutional stem and pre-norm transformer encoder, and a decoder with a
// self-attention cache and a cross-attention cache computed once per window. The linear layers'
// matrices and the token embedding of an f16 file stay as its halves (the decoder's become bytes
// with a scale per row where the plan multiplies in int8); convolutions, positional
// embeddings, norms and biases are float32. Read-only after loading (but for the packed
// matrices, see Packing), so one model serves any number of decoder states at once.
class WhisperModel {
    // The open file, the matrices packed from it and the holders of their Packing.
    struct Packed;

public:
    static WhisperModel load(const QString& path);
    explicit WhisperModel(WhisperModelFile file);
    WhisperModel(WhisperModel&&) noexcept;
    WhisperModel& operator=(WhisperModel&&) noexcept;
    ~WhisperModel();

    // The encoder's matrices and the cross-attention's keys and values, which only ever multiply
    // a window's frames, are read packed for that kernel. The packed copy exists only while a
    // Packing is held: the first of several at once reads the matrices from the file (kept open
    // since the load) and packs them, the last frees them, so a model kept between
    // transcriptions holds none. encode() and startDecoding() hold one for their call.
    class Packing {
    public:
        explicit Packing(const WhisperModel& model);

    private:
        Neural::PackedWhileUsed::Use use_;
    };
    // Bytes of packed matrices held now.
    size_t packedBytes() const;

    // What the encoder's products and attention run in, chosen at load for this processor (int8
    // products also put the decoder's matrices into bytes);
    // chosenEncoderPlan() is what a load now chooses.
    Neural::Precision encoderPrecision() const { return encoderPlan_.products; }
    const Neural::PrecisionPlan& encoderPlan() const { return encoderPlan_; }
    // The decoder's matrices as bytes (where the plan's products are int8) or as the file's numbers.
    bool decoderInBytes() const { return !tokenEmbedding.bytes.empty(); }
    static Neural::PrecisionPlan chosenEncoderPlan();
    const WhisperHyperparameters& hparams() const { return hparams_; }
    const WhisperVocabulary& vocabulary() const { return vocabulary_; }
    const std::vector<float>& melFilters() const { return melFilters_; }
    int melFrames() const { return 2 * hparams_.nAudioCtx; }

    // mel [nMels × melFrames()] → encoder output [nAudioCtx × nAudioState]. checkpoint, when
    // given, runs after every layer (and may throw to stop the work).
    std::vector<float> encode(const std::vector<float>& mel,
                              const std::function<void()>& checkpoint = {}) const;

    struct DecoderState {
        struct Layer {
            std::vector<float> selfKey, selfValue; // [length × nTextState], grown as tokens come
            // [heads × nAudioCtx × nTextState / heads] as halves: each head's keys and values
            // are one contiguous block that a step streams through, at half the bytes (the
            // largest read of a step after the weights).
            std::vector<uint16_t> crossKey, crossValue;
        };
        std::vector<Layer> layers;
        int length = 0; // tokens in the self-attention cache
    };
    DecoderState startDecoding(const std::vector<float>& encoded) const;

    // Feeds tokens at positions state.length…; returns logits [rows × nVocab] for every fed token
    // (allRows) or for the last one. crossScores, when given, receives the pre-softmax
    // cross-attention scores [layer][head][token][frame] of every layer and head.
    std::vector<float> decode(DecoderState& state, const std::vector<int32_t>& tokens, bool allRows = false,
                              std::vector<float>* crossScores = nullptr) const;

    // One token for each of several decoder states at once (one row each, states distinct):
    // the weights are read once for all of them. Logits [states × nVocab], the same values a
    // decode() of each alone gives.
    std::vector<float> decodeStep(const std::vector<DecoderState*>& states,
                                  const std::vector<int32_t>& tokens) const;

private:
    struct Linear {
        std::vector<float> weight;  // [out × in], empty when held as halves, bytes or packed
        std::vector<uint16_t> half; // [out × in] as the f16 file stores it
        // Instead of both, in the decoder when its plan multiplies in int8: each row as bytes
        // times its scale.
        std::vector<int8_t> bytes;
        std::vector<float> byteScale;
        std::vector<float> bias; // [out] or empty
        // Instead of both, for the products of a window's 1500 frames, while a Packing is held, in
        // `precision`.
        Neural::EncoderWeights packed;
        Neural::Precision precision = Neural::Precision::Float32;
        // Where the file holds the matrix `packed` is made from.
        int64_t offset = -1;
        size_t rows = 0, depth = 0;
        bool halves = false;
    };
    // out[m × n] = in[m × k] · weightᵀ on whichever form the layer holds.
    static void project(const Linear& l, const float* in, float* out, size_t m, size_t n, size_t k,
                        const float* bias = nullptr, size_t lda = 0, size_t ldb = 0, size_t ldc = 0,
                        bool accumulate = false);
    // out[nTextState] = embedding of token + position's embedding.
    void embed(int32_t token, size_t position, float* out) const;
    struct Norm {
        std::vector<float> gain, shift;
    };
    struct Attention {
        Linear query, key, value, out;
    };
    // Queries, keys and values of m rows [m × s] each (keys without bias), in one job for the pool
    // when the layer holds halves or bytes.
    static void projectQueryKeyValue(const Attention& a, const float* in, size_t m, size_t s, float* q,
                                     float* k, float* v);
    struct EncoderLayer {
        Norm attnNorm, mlpNorm;
        Attention attn;
        Linear mlpUp, mlpDown;
    };
    struct DecoderLayer {
        Norm attnNorm, crossNorm, mlpNorm;
        Attention attn, cross;
        Linear mlpUp, mlpDown;
    };

    // Takes the network's tensors out of the file at load.
    struct TensorReader;
    // Lets each first of several Packings at once read the packed matrices from the file again.
    void packAgainFromFile();

    WhisperHyperparameters hparams_;
    Neural::PrecisionPlan encoderPlan_;
    WhisperVocabulary vocabulary_;
    std::vector<float> melFilters_;
    std::vector<float> conv1Weight, conv1Bias, conv2Weight, conv2Bias; // weights tap-major
    std::vector<float> encoderPosition;
    std::vector<EncoderLayer> encoderLayers;
    Norm encoderNorm;
    Linear tokenEmbedding; // [nVocab × nTextState], also the logits' weights
    std::vector<float> decoderPosition;
    std::vector<DecoderLayer> decoderLayers;
    Norm decoderNorm;
    std::unique_ptr<Packed> packed_;
};

} // namespace SesviraKit
