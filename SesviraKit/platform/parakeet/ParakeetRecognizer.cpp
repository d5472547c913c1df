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
    QString text;
    // The decoder of one window runs while the next one is encoded: the decoder waits on memory,
    // the encoder on arithmetic. Windows are decoded in order, the state passing from one to the next.
    std::future<std::vector<ParakeetModel::Token>> decoding;
    const auto collect = [&](size_t w) {
        const double shift = double(parts[w].first) / rate;
        const double step = model_.frameSeconds();
        for (const ParakeetModel::Token& token : decoding.get()) {
            const QString& piece = model_.vocabulary()[token.id];
            result.tokens.push_back({piece, shift + token.frame * step,
                                     shift + (token.frame + token.duration) * step, token.confidence});
            text += piece;
        }
        if (progress)
            progress(double(w + 1) / double(parts.size()));
    };
    for (size_t w = 0; w < parts.size(); ++w) {
        cancel.throwIfCancelled();
        const auto [begin, end] = parts[w];
        const std::vector<float> features = model_.mel(samples.data() + begin, end - begin);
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
        collect(parts.size() - 1);
    result.text = text.replace(QChar(0x2581), QLatin1Char(' ')).trimmed();
    return result;
}

} // namespace SesviraKit
