#pragma once

#include "SesviraKit/library/TranscriptSegment.h"

#include <QSet>
#include <QString>

#include <optional>
#include <vector>

namespace SesviraKit {

// Loudness of one track over time, used to drop segments an engine invented over quiet audio.
struct SilenceFilter {
    static constexpr double frameSeconds = 0.02;
    // Relative to `reference`: below silenceLimit a segment is silence; below hallucinationLimit a known
    // invented phrase is dropped.
    static constexpr float silenceLimit = -48.0f;
    static constexpr float hallucinationLimit = -20.0f;
    // Levels at or below this carry no sound at all (digital silence measures -120 dB).
    static constexpr float soundFloor = -110.0f;

    // Comparison forms of the texts engines invent over quiet audio.
    static const QSet<QString>& hallucinationPhrases();

    // One level in dB per frame; frame k covers track time from k / framesPerSecond on.
    std::vector<float> levels;
    double framesPerSecond = 0;
    // The 97th percentile of `levels`, 0 without levels.
    float reference = 0;

    SilenceFilter(std::vector<float> levels, double framesPerSecond);

    // Reads the whole file (call it off the main thread); nothing when it cannot be opened. A read that
    // fails part way keeps the levels measured so far.
    static std::optional<SilenceFilter> analyze(const QString& path);

    static float referenceLevel(const std::vector<float>& levels);

    // The span's 95th-percentile level (with 0.25 s on either side) relative to `reference`, in dB;
    // -120 where there is no audio.
    float loudness(double start, double end) const;

    // The segments that pass, in input order. `offset` is the track's start on the recording's clock.
    std::vector<TranscriptSegment> filter(const std::vector<TranscriptSegment>& segments,
                                          double offset) const;
};

// Sorted by start (stable), without a segment that repeats the text of the same speaker's latest kept
// segment while that one is still running.
std::vector<TranscriptSegment> removeDuplicates(const std::vector<TranscriptSegment>& segments);

} // namespace SesviraKit
