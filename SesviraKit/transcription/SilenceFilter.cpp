/*
 * Measures how loud an audio track is over time and drops transcript segments that lie over
 * near-silence. analyze decodes the file block by block into one dB level per short frame, the
 * constructor derives the track's reference level from them, and filter compares each segment's
 * span with that reference through loudness. Results are relative, so a quietly recorded track is
 * judged by its own loud passages. removeDuplicates needs no audio and works on text, speaker and
 * times alone.
 */
#include "SesviraKit/transcription/SilenceFilter.h"

#include "SesviraKit/audio/AudioFile.h"
#include "SesviraKit/transcription/NormalizedText.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace SesviraKit {

namespace {

constexpr float noAudio = -120.0f;

// Picks by truncated rank without interpolating: ten values at 0.95 give index 9, the largest.
// values must not be empty, or n - 1 wraps around; both callers check first.
float percentile(std::vector<float> values, double fraction) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return values[std::min(n - 1, size_t(double(n) * fraction))];
}

} // namespace

const QSet<QString>& SilenceFilter::hallucinationPhrases() {
    static const QSet<QString> phrases = [] {
        QSet<QString> set;
        for (const char* phrase :
             {"vielen dank", "danke", "danke schön", "dankeschön", "amen", "tschüss", "bis zum nächsten mal",
              "untertitel im auftrag des zdf", "untertitel im auftrag des zdf 2017",
              "untertitel im auftrag des zdf 2020", "untertitel der amaraorg-community",
              "untertitelung des zdf", "thank you", "thanks for watching"}) {
            // filter looks up comparisonForm(text) in this set, but the entries do not pass
            // through that function, so a new phrase has to be typed in the form it yields.
            set.insert(QString::fromUtf8(phrase).normalized(QString::NormalizationForm_C));
        }
        return set;
    }();
    return phrases;
}

// reference reads this->levels because the parameter of the same name has been moved from; this
// relies on levels being declared before reference.
SilenceFilter::SilenceFilter(std::vector<float> levels, double framesPerSecond)
    : levels(std::move(levels))
    , framesPerSecond(framesPerSecond)
    , reference(referenceLevel(this->levels)) {}

std::optional<SilenceFilter> SilenceFilter::analyze(const QString& path) {
    std::unique_ptr<AudioFile> file;
    try {
        file = std::make_unique<AudioFile>(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const double rate = file->sampleRate();
    const uint32_t channels = file->channelCount();
    if (!(rate > 0) || channels == 0) {
        return std::nullopt;
    }
    // At 16000 Hz a frame is 320 samples per channel. A fractional product is cut, 11025 Hz giving
    // 220, so the frame rate passed on at the end is rate / samplesPerFrame, here about 50.11
    // instead of 50.
    const int64_t samplesPerFrame = std::max<int64_t>(1, int64_t(rate * frameSeconds));
    const int64_t blockFrames = samplesPerFrame * 50;

    std::vector<float> levels;
    try {
        // Bounded so that a container stating an absurd length cannot ask for gigabytes.
        const int64_t expected = file->length() / samplesPerFrame + 1;
        levels.reserve(size_t(std::clamp<int64_t>(expected, 0, int64_t(50 * 3600 * 24))));
    } catch (const std::exception&) {
    }
    std::vector<float> block;
    block.reserve(size_t(blockFrames) * channels);
    std::vector<float> squares(channels);
    for (;;) {
        block.clear();
        int64_t delivered = 0;
        try {
            delivered = file->read(block, blockFrames);
        } catch (const std::exception&) {
            break; // keep what was measured up to the damage
        }
        if (delivered <= 0) {
            break;
        }
        for (int64_t first = 0; first < delivered; first += samplesPerFrame) {
            const int64_t count = std::min(samplesPerFrame, delivered - first);
            std::fill(squares.begin(), squares.end(), 0.0f);
            const float* sample = block.data() + size_t(first) * channels;
            for (int64_t i = 0; i < count; ++i) {
                for (uint32_t c = 0; c < channels; ++c, ++sample) {
                    squares[c] += *sample * *sample;
                }
            }
            float sum = 0.0f;
            for (uint32_t c = 0; c < channels; ++c) {
                sum += squares[c] / float(count);
            }
            // 1e-12 keeps log10 away from zero and puts digital silence at -120 dB, the value of
            // noAudio. Mean squares of 0.01 and 0 in two channels average to 0.005, about -23 dB.
            levels.push_back(10.0f * std::log10(sum / float(channels) + 1e-12f));
        }
    }
    return SilenceFilter(std::move(levels), rate / double(samplesPerFrame));
}

float SilenceFilter::referenceLevel(const std::vector<float>& levels) {
    return levels.empty() ? 0.0f : percentile(levels, 0.97);
}

float SilenceFilter::loudness(double start, double end) const {
    if (!std::isfinite(start) || !std::isfinite(end) || !std::isfinite(framesPerSecond)) {
        return noAudio;
    }
    // Clamped in floating point first so that far-off times cannot overflow the index.
    const double count = double(levels.size());
    // At 50 frames per second, a segment from 1.0 to 2.0 s is widened to 0.75 to 2.25 s: lower is
    // 37 and upper 113, one past the last frame taken.
    const double lower = std::clamp(std::trunc((start - 0.25) * framesPerSecond), 0.0, count);
    const double upper = std::clamp(std::trunc((end + 0.25) * framesPerSecond) + 1.0, 0.0, count);
    if (upper <= lower) {
        return noAudio;
    }
    const float level = percentile(
        std::vector<float>(levels.begin() + ptrdiff_t(lower), levels.begin() + ptrdiff_t(upper)), 0.95);
    // Against a track that is silent almost throughout (a muted microphone) every quiet span would
    // measure 0 dB and pass; such spans are silence.
    if (reference <= soundFloor && level <= soundFloor) {
        return noAudio;
    }
    return level - reference;
}

std::vector<TranscriptSegment> SilenceFilter::filter(const std::vector<TranscriptSegment>& segments,
                                                     double offset) const {
    std::vector<TranscriptSegment> kept;
    for (const TranscriptSegment& segment : segments) {
        const QString form = comparisonForm(segment.text);
        if (form.isEmpty()) {
            continue;
        }
        // Segment times run on the recording's clock, levels on the track's: 12 s with an offset
        // of 2 s is looked up at 10 s. A span without audio yields -120 and so counts as silence.
        const float level = loudness(segment.start - offset, segment.end - offset);
        if (level < silenceLimit) {
            continue;
        }
        // At -25 dB a listed phrase goes while any other sentence stays; from -20 dB up both stay.
        if (level < hallucinationLimit && hallucinationPhrases().contains(form)) {
            continue;
        }
        kept.push_back(segment);
    }
    return kept;
}

std::vector<TranscriptSegment> removeDuplicates(const std::vector<TranscriptSegment>& segments) {
    // NaN starts sort last instead of breaking the ordering.
    auto key = [](double start) {
        return std::isnan(start) ? std::numeric_limits<double>::infinity() : start;
    };
    std::vector<TranscriptSegment> sorted = segments;
    std::stable_sort(
        sorted.begin(), sorted.end(),
        [&](const TranscriptSegment& a, const TranscriptSegment& b) { return key(a.start) < key(b.start); });
    std::vector<TranscriptSegment> kept;
    std::vector<QString> keptForms;
    for (TranscriptSegment& segment : sorted) {
        const QString form = comparisonForm(segment.text);
        bool repeat = false;
        // Only the same speaker's latest kept segment counts, and a dropped repeat does not extend
        // it: with one text at 0–5, 3–6 and 5.5–7 s, the second goes and the third stays.
        for (size_t i = kept.size(); i-- > 0;) {
            if (kept[i].speaker == segment.speaker) {
                repeat = keptForms[i] == form && kept[i].end > segment.start;
                break;
            }
        }
        if (!repeat) {
            kept.push_back(std::move(segment));
            keptForms.push_back(form);
        }
    }
    return kept;
}

} // namespace SesviraKit
