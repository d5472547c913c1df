#pragma once

#include "SesviraKit/core/CancelToken.h"
#include "SesviraKit/inference/parakeet/ParakeetModel.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace SesviraKit {

struct ParakeetTokenTiming {
    QString text; // the vocabulary piece, "▁" starting a word
    double start = 0;
    double end = 0;
    float confidence = 0;
};

struct ParakeetResult {
    QString text;
    double duration = 0; // seconds of audio
    std::vector<ParakeetTokenTiming> tokens;
};

// Transcribes audio files with a loaded Parakeet model. Long files run in windows of at most 90 s,
// cut in a pause near the end of each; long pauses are left out as VoiceActivity finds them
// (a microphone track is silent for most of a meeting), the pieces between them joined into
// windows of up to 90 s and the token times put back on the file's clock; the decoder state
// carries on from window to window. Loading
// reads from a folder and never downloads; the recogniser is read-only afterwards, so several
// calls may run at once, each with its own decoder state.
class ParakeetRecognizer {
public:
    using DecoderState = ParakeetModel::DecoderState;
    using Progress = std::function<void(double)>;

    static constexpr double windowSeconds = 90.0;
    static constexpr double cutSearchSeconds = 10.0;

    static std::shared_ptr<ParakeetRecognizer> load(const QString& folder);

    DecoderState makeDecoderState() const { return model_.makeDecoderState(); }
    const ParakeetModel& model() const { return model_; }

    // Mono samples at the model's rate; the model finds the language itself. Progress is the fraction
    // of windows done (pieces joined count as one). Throws CancellationError when cancelled.
    ParakeetResult transcribe(const std::vector<float>& samples, DecoderState& state,
                              const Progress& progress, const CancelToken& cancel) const;

    // The windows [begin, end) in samples that a signal is cut into, in order; stretches without
    // voice lie between them.
    static std::vector<std::pair<size_t, size_t>> windows(const std::vector<float>& samples, int sampleRate);

private:
    explicit ParakeetRecognizer(ParakeetModel model)
        : model_(std::move(model)) {}
    ParakeetModel model_;
};

} // namespace SesviraKit
