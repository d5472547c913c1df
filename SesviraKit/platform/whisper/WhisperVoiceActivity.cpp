#include "WhisperVoiceActivity.h"

#include <algorithm>
#include <cmath>

namespace SesviraKit {

namespace {

std::vector<float> frameLevels(const std::vector<float>& samples) {
    const size_t n =
        (samples.size() + WhisperVoiceActivity::frameLength - 1) / WhisperVoiceActivity::frameLength;
    std::vector<float> levels(n);
    for (size_t f = 0; f < n; ++f) {
        const size_t begin = f * WhisperVoiceActivity::frameLength;
        const size_t end = std::min(samples.size(), begin + WhisperVoiceActivity::frameLength);
        double sum = 0;
        for (size_t i = begin; i < end; ++i)
            sum += double(samples[i]) * samples[i];
        levels[f] = float(std::sqrt(sum / double(std::max<size_t>(1, end - begin))));
    }
    return levels;
}

} // namespace

std::vector<bool> WhisperVoiceActivity::voicedFrames(const std::vector<float>& samples, float* threshold) {
    const std::vector<float> levels = frameLevels(samples);
    std::vector<float> sorted = levels;
    float loud = 0;
    if (!sorted.empty()) {
        const size_t index = std::min(sorted.size() - 1, sorted.size() * 95 / 100);
        std::nth_element(sorted.begin(), sorted.begin() + long(index), sorted.end());
        loud = sorted[index];
    }
    // Relative to the loud end of the file, so quiet recordings still count, with a floor below
    // which nothing is voice.
    const float limit = std::clamp(0.1f * loud, 0.003f, 0.02f);
    if (threshold)
        *threshold = limit;
    std::vector<bool> voiced(levels.size());
    for (size_t f = 0; f < levels.size(); ++f)
        voiced[f] = levels[f] > limit;
    return voiced;
}

std::vector<WhisperVoiceActivity::Chunk> WhisperVoiceActivity::chunks(const std::vector<float>& samples,
                                                                      size_t maxLength, size_t minLength) {
    const std::vector<float> levels = frameLevels(samples);
    const std::vector<bool> voiced = voicedFrames(samples);
    const size_t maxFrames = std::max<size_t>(1, maxLength / frameLength);
    const size_t minFrames = std::min(maxFrames, std::max<size_t>(1, minLength / frameLength));
    std::vector<Chunk> out;
    size_t start = 0;
    while (start < levels.size()) {
        size_t end = levels.size();
        if (end - start > maxFrames) {
            // Cut at the middle of the longest unvoiced run in the allowed range, else at the
            // quietest frame. Pauses before the preferred minimum count when there are none after it.
            const auto longestPause = [&](size_t from, size_t& cut) {
                size_t best = 0, run = 0;
                for (size_t f = from; f < start + maxFrames; ++f) {
                    run = voiced[f] ? 0 : run + 1;
                    if (run > best) {
                        best = run;
                        cut = f + 1 - run / 2;
                    }
                }
                return best;
            };
            size_t cut = 0;
            if (longestPause(start + minFrames, cut) == 0 &&
                longestPause(start + std::min<size_t>(10, minFrames), cut) == 0) {
                float quietest = 1e30f;
                cut = start + maxFrames;
                for (size_t f = start + minFrames; f < start + maxFrames; ++f) {
                    if (levels[f] < quietest) {
                        quietest = levels[f];
                        cut = f + 1;
                    }
                }
            }
            end = cut;
        }
        if (std::any_of(voiced.begin() + long(start), voiced.begin() + long(end), [](bool v) { return v; }))
            out.push_back({start * frameLength, std::min(samples.size(), end * frameLength)});
        start = end;
    }
    return out;
}

std::vector<WhisperVoiceActivity::Chunk> WhisperVoiceActivity::voicedStretches(const std::vector<float>& samples,
                                                                               int sampleRate, size_t maxLength,
                                                                               size_t minLength) {
    const size_t frame = frameLength;
    const auto frames = [&](double seconds) { return size_t(std::lround(seconds * sampleRate / double(frame))); };
    const size_t longPause = std::max<size_t>(1, frames(skippedPauseSeconds)), margin = frames(pauseMarginSeconds);
    const std::vector<bool> voiced = voicedFrames(samples);
    std::vector<Chunk> out;
    for (const Chunk& chunk : chunks(samples, maxLength, minLength)) {
        // The voiced stretches of the chunk, joined over pauses shorter than a long one.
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
        // Long pauses of two stretches are at least twice the margin, so what is kept never overlaps.
        for (size_t i = 0; i < stretches.size(); ++i) {
            const auto [from, to] = stretches[i];
            const size_t begin = i == 0 && from - first < longPause ? chunk.begin : (from - margin) * frame;
            const size_t end = i + 1 == stretches.size() && last - to < longPause
                                   ? chunk.end
                                   : std::min(chunk.end, (to + margin) * frame);
            out.push_back({begin, end});
        }
    }
    return out;
}

std::vector<WhisperVoiceActivity::Window> WhisperVoiceActivity::pack(const std::vector<Chunk>& stretches,
                                                                     size_t limit) {
    std::vector<Window> out;
    size_t length = 0;
    for (const Chunk& stretch : stretches) {
        if (stretch.end <= stretch.begin)
            continue;
        if (out.empty() || length + (stretch.end - stretch.begin) > limit) {
            out.emplace_back();
            length = 0;
        }
        std::vector<Window::Piece>& pieces = out.back().pieces;
        if (!pieces.empty() && pieces.back().end == stretch.begin)
            pieces.back().end = stretch.end;
        else
            pieces.push_back({stretch.begin, stretch.end, length});
        length += stretch.end - stretch.begin;
    }
    return out;
}

size_t WhisperVoiceActivity::Window::pieceAt(double seconds, int sampleRate) const {
    size_t p = 0;
    while (p + 1 < pieces.size() && seconds >= double(pieces[p + 1].at) / sampleRate)
        ++p;
    return p;
}

double WhisperVoiceActivity::Window::onFile(size_t piece, double seconds, int sampleRate) const {
    const Piece& p = pieces[piece];
    const double from = double(p.at) / sampleRate;
    const double inside = std::clamp(seconds - from, 0.0, double(p.end - p.begin) / sampleRate);
    return double(p.begin) / sampleRate + inside;
}

const float* WhisperVoiceActivity::Window::audio(const std::vector<float>& samples,
                                                std::vector<float>& joined) const {
    if (pieces.size() == 1)
        return samples.data() + pieces.front().begin;
    joined.clear();
    joined.reserve(length());
    for (const Piece& piece : pieces)
        joined.insert(joined.end(), samples.begin() + long(piece.begin), samples.begin() + long(piece.end));
    return joined.data();
}

} // namespace SesviraKit
