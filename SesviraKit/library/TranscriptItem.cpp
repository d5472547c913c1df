#include "SesviraKit/library/TranscriptItem.h"

#include <algorithm>
#include <cmath>

namespace SesviraKit {

QUuid TranscriptItem::id() const {
    if (const auto* note = noteValue()) {
        return note->id;
    }
    return std::get<TranscriptSegment>(value).id;
}

double TranscriptItem::time() const {
    if (const auto* note = noteValue()) {
        return note->time;
    }
    return std::get<TranscriptSegment>(value).start;
}

std::vector<TranscriptItem> TranscriptItem::timeline(const std::vector<TranscriptSegment>& segments,
                                                     const std::vector<RecordingNote>& notes) {
    std::vector<TranscriptItem> items;
    items.reserve(notes.size() + segments.size());
    for (const RecordingNote& note : notes) {
        items.push_back(TranscriptItem::note(note));
    }
    for (const TranscriptSegment& segment : segments) {
        items.push_back(TranscriptItem::segment(segment));
    }
    // Notes go in first, so a stable sort puts them before segments at equal times. A NaN
    // (possible only for values made in memory) sorts last instead of breaking the ordering.
    std::stable_sort(items.begin(), items.end(), [](const TranscriptItem& a, const TranscriptItem& b) {
        const double x = a.time();
        const double y = b.time();
        return !std::isnan(x) && (std::isnan(y) || x < y);
    });
    return items;
}

} // namespace SesviraKit
