#pragma once

#include "SesviraKit/library/TranscriptSegment.h"

#include <QMap>
#include <QString>

#include <optional>
#include <vector>

namespace SesviraKit {

// One speaker separation of one track: who talks when, and one voice embedding per speaker label.
struct SpeakerTurns {
    struct Turn {
        QString speaker;
        double start = 0;
        double end = 0;
    };

    // In the order separation delivered them; ties go to the earlier turn.
    std::vector<Turn> turns;
    QMap<QString, std::vector<float>> embeddings;

    SpeakerTurns shifted(double offset) const;

    // The turn overlapping the span most, else the one nearest its middle; absent only without turns.
    std::optional<QString> speaker(double start, double end) const;

    // Segments with words are rebuilt word by word and split wherever the speaker changes; segments
    // without words only get the speaker of their span.
    std::vector<TranscriptSegment> assign(const std::vector<TranscriptSegment>& segments) const;
};

} // namespace SesviraKit
