#pragma once

#include "SesviraKit/library/RecordingNote.h"
#include "SesviraKit/library/TranscriptSegment.h"

#include <QUuid>

#include <variant>
#include <vector>

namespace SesviraKit {

// One entry of the time line of segments and notes. Never stored.
struct TranscriptItem {
    std::variant<TranscriptSegment, RecordingNote> value;

    static TranscriptItem segment(TranscriptSegment segment) { return {std::move(segment)}; }
    static TranscriptItem note(RecordingNote note) { return {std::move(note)}; }

    bool isSegment() const { return std::holds_alternative<TranscriptSegment>(value); }
    bool isNote() const { return std::holds_alternative<RecordingNote>(value); }
    const TranscriptSegment* segmentValue() const { return std::get_if<TranscriptSegment>(&value); }
    const RecordingNote* noteValue() const { return std::get_if<RecordingNote>(&value); }

    QUuid id() const;
    // The note's time or the segment's start.
    double time() const;

    // Sorted by time; at equal times notes come first, and each kind keeps its given order.
    static std::vector<TranscriptItem> timeline(const std::vector<TranscriptSegment>& segments,
                                                const std::vector<RecordingNote>& notes);
};

} // namespace SesviraKit
