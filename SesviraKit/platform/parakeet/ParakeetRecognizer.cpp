#include "ParakeetRecognizer.h"

#include "SesviraKit/platform/whisper/WhisperVoiceActivity.h"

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
    const size_t frame = WhisperVoiceActivity::frameLength;
    const auto frames = [&](double seconds) { return size_t(std::lround(seconds * sampleRate / double(frame))); };
    const size_t longPause = std::max<size_t>(1, frames(skippedPauseSeconds)), margin = frames(pauseMarginSeconds);
    const std::vector<bool> voiced = WhisperVoiceActivity::voicedFrames(samples);
    std::vector<std::pair<size_t, size_t>> out;
    for (const WhisperVoiceActivity::Chunk& chunk : WhisperVoiceActivity::chunks(samples, limit, earliest)) {
        // The voiced stretches of the window, joined over pauses shorter than a long one.
        const size_t first = chunk.begin / frame, last = std::min(voiced.size(), (chunk.end + frame - 1) / frame);
        std::vector<std::pair<size_t, size_t>> stretches;
        for (size_t f = first; f < last; ++f) {
            if (!voiced[f])
                continue;
            if (!stretches.empty() && f - stretches.back().second < longPause)
                stretches.back().second = f + 1;
            else
                stretches.push_back({f, f + 1});
        }
        if (stretches.empty())
            continue;
        // Without a long pause the window stays whole; a long pause is left out but for the margin
        // on either side of the voice.
        for (size_t i = 0; i < stretches.size(); ++i) {
            const auto [from, to] = stretches[i];
            const size_t begin = i == 0 && from - first < longPause ? chunk.begin : (from - margin) * frame;
            const size_t end = i + 1 == stretches.size() && last - to < longPause
                                   ? chunk.end
                                   : std::min(chunk.end, (to + margin) * frame);
            out.emplace_back(begin, end);
        }
    }
    return out;
}

ParakeetResult ParakeetRecognizer::transcribe(const std::vector<float>& samples, DecoderState& state,
                                              const Progress& progress, const CancelToken& cancel) const {
    const int rate = model_.config().sampleRate;
    ParakeetResult result;
    result.duration = double(samples.size()) / rate;
    const auto parts = windows(samples, rate);
    // Pieces that follow one another go into one window while it stays within the window length:
    // the pauses left out shorten what the encoder reads, never the windows it works on (a short
    // window keeps few cores busy).
    struct Piece {
        size_t begin, end, at; // on the file, and where it starts in the window
    };
    std::vector<std::vector<Piece>> grouped;
    const auto limit = size_t(windowSeconds * rate);
    size_t length = 0;
    for (const auto& [begin, end] : parts) {
        if (grouped.empty() || length + (end - begin) > limit) {
            grouped.emplace_back();
            length = 0;
        }
        grouped.back().push_back({begin, end, length});
        length += end - begin;
    }
    QString text;
    // The decoder of one window runs while the next one is encoded: the decoder waits on memory,
    // the encoder on arithmetic. Windows are decoded in order, the state passing from one to the next.
    std::future<std::vector<ParakeetModel::Token>> decoding;
    const auto collect = [&](size_t w) {
        const double step = model_.frameSeconds();
        const std::vector<Piece>& pieces = grouped[w];
        size_t p = 0;
        for (const ParakeetModel::Token& token : decoding.get()) {
            // Back on the file's clock through the piece the token starts in.
            const double at = token.frame * step;
            while (p + 1 < pieces.size() && at >= double(pieces[p + 1].at) / rate)
                ++p;
            const Piece& piece = pieces[p];
            const double start = double(piece.begin) / rate + at - double(piece.at) / rate;
            const QString& vocabularyPiece = model_.vocabulary()[token.id];
            result.tokens.push_back({vocabularyPiece, start, start + token.duration * step, token.confidence});
            text += vocabularyPiece;
        }
        if (progress)
            progress(double(w + 1) / double(grouped.size()));
    };
    std::vector<float> joined;
    for (size_t w = 0; w < grouped.size(); ++w) {
        cancel.throwIfCancelled();
        const std::vector<Piece>& pieces = grouped[w];
        const float* audio = samples.data() + pieces.front().begin;
        size_t count = pieces.front().end - pieces.front().begin;
        if (pieces.size() > 1) {
            joined.clear();
            for (const Piece& piece : pieces)
                joined.insert(joined.end(), samples.begin() + long(piece.begin), samples.begin() + long(piece.end));
            audio = joined.data();
            count = joined.size();
        }
        const std::vector<float> features = model_.mel(audio, count);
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
