#include "SesviraKit/inference/voice/VoiceActivity.h"

#include <algorithm>
#include <cmath>

namespace SesviraKit {

namespace {

constexpr size_t frame = VoiceActivity::frameLength;
constexpr size_t clearPause = 5; // frames: half a second

std::vector<float> frameLevels(const std::vector<float>& samples) {
    const size_t n = (samples.size() + frame - 1) / frame;
    std::vector<float> levels(n);
    for (size_t f = 0; f < n; ++f) {
        const size_t begin = f * frame;
        const size_t end = std::min(samples.size(), begin + frame);
        double sum = 0;
        for (size_t i = begin; i < end; ++i)
            sum += double(samples[i]) * samples[i];
        levels[f] = float(std::sqrt(sum / double(std::max<size_t>(1, end - begin))));
    }
    return levels;
}

std::vector<bool> voicedLevels(const std::vector<float>& levels, float* threshold) {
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

// Frame ranges [begin, end) of at most maxFrames that hold a voiced frame, cut in a pause.
std::vector<std::pair<size_t, size_t>> cutFrames(const std::vector<float>& levels,
                                                 const std::vector<bool>& voiced, size_t maxLength,
                                                 size_t minLength) {
    const size_t maxFrames = std::max<size_t>(1, maxLength / frame);
    const size_t minFrames = std::min(maxFrames, std::max<size_t>(1, minLength / frame));
    std::vector<std::pair<size_t, size_t>> out;
    size_t start = 0;
    while (start < levels.size()) {
        size_t end = levels.size();
        if (end - start > maxFrames) {
            // Cut at the middle of the latest pause of half a second or more in the allowed range,
            // so that windows are as full as the voice allows, else of its longest unvoiced run,
            // else at the quietest frame. Pauses before the preferred minimum count when there are
            // none after it.
            const auto longestPause = [&](size_t from, size_t& cut) {
                size_t best = 0, run = 0, bestCut = 0, latestCut = 0;
                for (size_t f = from; f < start + maxFrames; ++f) {
                    run = voiced[f] ? 0 : run + 1;
                    if (run > best) {
                        best = run;
                        bestCut = f + 1 - run / 2;
                    }
                    if (run >= clearPause)
                        latestCut = f + 1 - run / 2;
                }
                cut = latestCut ? latestCut : bestCut;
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
            out.emplace_back(start, end);
        start = end;
    }
    return out;
}

} // namespace

std::vector<bool> VoiceActivity::voicedFrames(const std::vector<float>& samples, float* threshold) {
    return voicedLevels(frameLevels(samples), threshold);
}

std::vector<VoiceActivity::Chunk> VoiceActivity::chunks(const std::vector<float>& samples, size_t maxLength,
                                                        size_t minLength) {
    const std::vector<float> levels = frameLevels(samples);
    std::vector<Chunk> out;
    for (const auto& [begin, end] : cutFrames(levels, voicedLevels(levels, nullptr), maxLength, minLength))
        out.push_back({begin * frame, std::min(samples.size(), end * frame)});
    return out;
}

std::vector<VoiceActivity::Window> VoiceActivity::windows(const std::vector<float>& samples, int sampleRate,
                                                          size_t maxLength, size_t minLength) {
    const std::vector<float> levels = frameLevels(samples);
    const std::vector<bool> voiced = voicedLevels(levels, nullptr);
    const auto frames = [&](double seconds) {
        return size_t(std::lround(seconds * sampleRate / double(frame)));
    };
    const size_t longPause = std::max<size_t>(1, frames(skippedPauseSeconds)),
                 margin = frames(pauseMarginSeconds);

    // The voiced stretches of the file, joined over pauses shorter than a long one, each with the
    // margin on either side that is left of its pauses (all of a pause at either end of the file
    // shorter than a long one). Long pauses are at least twice the margin, so what is kept never
    // overlaps. In frames; the last may end in the file's last, shorter frame.
    std::vector<std::pair<size_t, size_t>> stretches;
    for (size_t f = 0; f < voiced.size(); ++f) {
        if (!voiced[f])
            continue;
        if (!stretches.empty() && f - stretches.back().second < longPause)
            stretches.back().second = f + 1;
        else
            stretches.push_back({f, f + 1});
    }
    for (size_t i = 0; i < stretches.size(); ++i) {
        auto& [from, to] = stretches[i];
        from = i == 0 && from < longPause ? 0 : from - margin;
        to = i + 1 == stretches.size() && voiced.size() - to < longPause
                 ? voiced.size()
                 : std::min(voiced.size(), to + margin);
    }

    // The stretches read one after another, cut into windows in their pauses as a file without
    // long pauses is: a window is as full as its pauses allow, and a seam between two stretches is
    // a pause like any other.
    std::vector<float> keptLevels;
    std::vector<bool> keptVoiced;
    for (const auto& [from, to] : stretches) {
        keptLevels.insert(keptLevels.end(), levels.begin() + long(from), levels.begin() + long(to));
        keptVoiced.insert(keptVoiced.end(), voiced.begin() + long(from), voiced.begin() + long(to));
    }
    std::vector<Window> out;
    size_t s = 0, keptStart = 0; // the stretch holding kept frame keptStart
    for (const auto& [begin, end] : cutFrames(keptLevels, keptVoiced, maxLength, minLength)) {
        Window window;
        size_t length = 0;
        while (s < stretches.size() && keptStart + (stretches[s].second - stretches[s].first) <= begin) {
            keptStart += stretches[s].second - stretches[s].first;
            ++s;
        }
        for (size_t t = s, at = keptStart; t < stretches.size() && at < end; ++t) {
            const size_t count = stretches[t].second - stretches[t].first;
            const size_t from = std::max(begin, at) - at, to = std::min(end, at + count) - at;
            if (to > from) {
                const size_t first = (stretches[t].first + from) * frame;
                const size_t last = std::min(samples.size(), (stretches[t].first + to) * frame);
                window.pieces.push_back({first, last, length});
                length += last - first;
            }
            at += count;
        }
        if (!window.pieces.empty())
            out.push_back(std::move(window));
    }
    return out;
}

size_t VoiceActivity::Window::pieceAt(double seconds, int sampleRate) const {
    size_t p = 0;
    while (p + 1 < pieces.size() && seconds >= double(pieces[p + 1].at) / sampleRate)
        ++p;
    return p;
}

double VoiceActivity::Window::onFile(size_t piece, double seconds, int sampleRate) const {
    const Piece& p = pieces[piece];
    const double from = double(p.at) / sampleRate;
    const double inside = std::clamp(seconds - from, 0.0, double(p.end - p.begin) / sampleRate);
    return double(p.begin) / sampleRate + inside;
}

const float* VoiceActivity::Window::audio(const std::vector<float>& samples,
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
