#pragma once

#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace SesviraKit {

struct WhisperHyperparameters {
    int32_t nVocab = 0;
    int32_t nAudioCtx = 0;
    int32_t nAudioState = 0;
    int32_t nAudioHead = 0;
    int32_t nAudioLayer = 0;
    int32_t nTextCtx = 0;
    int32_t nTextState = 0;
    int32_t nTextHead = 0;
    int32_t nTextLayer = 0;
    int32_t nMels = 0;
    int32_t ftype = 0;
};

// One named tensor. `shape` lists the dimensions outermost first (the reverse of the file's
// order), so a linear layer's weight is {out, in} and data is row-major. f16 tensors stay as the
// file's halves until taken; take() widens them, takeHalf() keeps them.
struct WhisperTensor {
    std::vector<int64_t> shape;
    std::vector<float> data;
    std::vector<uint16_t> halves; // the file's IEEE halves, instead of data
    int64_t offset = -1;          // where the file holds the values
};

// A single-file GGML Whisper model: magic, hyperparameters, mel filters, vocabulary and named
// tensors in f32 or f16. The file is outside input: every size and count is checked against the
// bytes left and against sane limits before anything is allocated; damage ends in a German
// SesviraError, never a crash.
class WhisperModelFile {
public:
    static constexpr uint32_t magic = 0x67676d6c; // "ggml"

    // Without `readData` the tensors keep their shapes but no values (a header check of a large
    // file).
    static WhisperModelFile read(const QString& path, bool readData = true);

    // "openai_whisper-large-v3-v20240930_turbo" → "ggml-large-v3-turbo.bin" and the like; a
    // variant that already names a ggml file is taken as it is.
    static std::optional<QString> fileName(const QString& variant);
    // The model file of a variant inside a downloaded model folder (directly in it or in a
    // sub-folder named like the variant); nullopt when none exists.
    static std::optional<QString> locate(const QString& folder, const QString& variant);

    QString path; // the file read
    WhisperHyperparameters hparams;
    int32_t melBands = 0;
    int32_t melBins = 0;
    std::vector<float> melFilters; // [melBands × melBins]
    std::vector<std::string> vocabulary;
    std::map<std::string, WhisperTensor> tensors;

    // Moves a tensor out, checking its shape (outermost first); throws when missing or different.
    // An expected shape of {n} also accepts the file's {n, 1} layout of convolution biases.
    WhisperTensor take(const std::string& name, const std::vector<int64_t>& shape);
    // As take(), but an f16 tensor keeps its halves (data stays empty); f32 tensors come as floats.
    WhisperTensor takeHalf(const std::string& name, const std::vector<int64_t>& shape);
};

} // namespace SesviraKit
