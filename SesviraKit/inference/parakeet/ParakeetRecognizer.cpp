#include "ParakeetRecognizer.h"

#include "SesviraKit/inference/neural/Memory.h"
#include "SesviraKit/inference/voice/VoiceActivity.h"

#include <algorithm>
#include <cmath>
#include <future>

namespace SesviraKit {

std::shared_ptr<ParakeetRecognizer> ParakeetRecognizer::load(const QString& folder) {
    return std::shared_ptr<ParakeetRecognizer>(new ParakeetRecognizer(ParakeetModel::load(folder)));
}

std::vector<std::pair<size_t, size_t>> ParakeetRecognizer::windows(const std::vector<float>& samples,
                                                                   int sampleRate) {
    const auto limit = size_t(windowSeconds * sampleRate);
    const auto earliest = size_t((windowSeconds - cutSearchSeconds) * sampleRate);
    std::vector<std::pair<size_t, size_t>> out;
    for (const auto& window : VoiceActivity::windows(samples, sampleRate, limit, earliest))
        for (const auto& piece : window.pieces)
            out.emplace_back(piece.begin, piece.end);
    return out;
}

ParakeetResult ParakeetRecognizer::transcribe(const std::vector<float>& samples, DecoderState& state,
                                              const Progress& progress, const CancelToken& cancel) const {
    const Neural::FreeMemoryAtEnd freeAtEnd;
    // Packed once for all windows, freed when the call ends.
    const ParakeetModel::Packing packing(model_);
    const int rate = model_.config().sampleRate;
    ParakeetResult result;
    result.duration = double(samples.size()) / rate;
    // The pauses left out shorten what the encoder reads, never the windows it works on (a short
    // window keeps few cores busy): pieces that follow one another share a window.
    const auto limit = size_t(windowSeconds * rate);
    const std::vector<VoiceActivity::Window> grouped =
        VoiceActivity::windows(samples, rate, limit, size_t((windowSeconds - cutSearchSeconds) * rate));
    QString text;
    // The decoder of one window runs while the next one is encoded: the decoder waits on memory,
    // the encoder on arithmetic. Windows are decoded in order, the state passing from one to the next.
    std::future<std::vector<ParakeetModel::Token>> decoding;
    const auto collect = [&](size_t w) {
        const double step = model_.frameSeconds();
        const VoiceActivity::Window& window = grouped[w];
        for (const ParakeetModel::Token& token : decoding.get()) {
            // Back on the file's clock through the piece the token starts in.
            const double at = token.frame * step;
            const double start = window.onFile(window.pieceAt(at, rate), at, rate);
            const QString& vocabularyPiece = model_.vocabulary()[token.id];
            result.tokens.push_back(
                {vocabularyPiece, start, start + token.duration * step, token.confidence});
            text += vocabularyPiece;
        }
        if (progress)
            progress(double(w + 1) / double(grouped.size()));
    };
    std::vector<float> joined;
    for (size_t w = 0; w < grouped.size(); ++w) {
        cancel.throwIfCancelled();
        const std::vector<float> features =
            model_.mel(grouped[w].audio(samples, joined), grouped[w].length());
        const size_t melFrames = features.size() / size_t(model_.config().melBands);
        size_t frames = 0;
        std::vector<float> encoded = model_.encode(features, melFrames, &frames);
        if (decoding.valid())
            collect(w - 1);
        cancel.throwIfCancelled();
        decoding = std::async(std::launch::async, [this, encoded = std::move(encoded), frames, &state] {
            return model_.decode(encoded, frames, state);
        });
    }
    if (decoding.valid())
        collect(grouped.size() - 1);
    result.text = text.replace(QChar(0x2581), QLatin1Char(' ')).trimmed();
    return result;
}

} // namespace SesviraKit
