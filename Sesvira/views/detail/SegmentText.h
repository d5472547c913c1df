#pragma once

#include "SesviraKit/library/TranscriptSegment.h"
#include "SesviraKit/library/TranscriptWord.h"

#include <QPalette>
#include <QString>
#include <QTextCharFormat>
#include <QUrl>

#include <optional>
#include <vector>

class QTextCursor;

namespace Sesvira {

// The text of one segment in the transcript list: word by word with a seek link each, uncertain
// words underlined in orange; plain text for a segment without word timings.
namespace SegmentText {

inline constexpr const char* seekScheme = "sesvira-seek";

// Where each word landed in the document.
struct WordRange {
    int position = 0;
    int length = 0;
};

// "sesvira-seek:" and the shortest text that reads back to the same time, with ".0" after a whole
// number ("12.5", "3.0"); nothing for a time that is not finite.
std::optional<QString> seekLink(double seconds);
// The time of a seek link; nothing for any other link or a rest that is not a number.
std::optional<double> seekTime(const QUrl& url);

// Appends the segment's text at the cursor in `base` and gives the ranges of its words (none for
// plain text). Words are joined by one blank without attributes.
std::vector<WordRange> append(QTextCursor& cursor, const SesviraKit::TranscriptSegment& segment,
                              const QTextCharFormat& base, const QPalette& palette);
// The format of one word.
QTextCharFormat wordFormat(const SesviraKit::TranscriptWord& word, const QTextCharFormat& base,
                           const QPalette& palette);

// Whether the word is playing at position t: start ≤ t < max(end, start + 0.15).
bool isPlayingWord(const SesviraKit::TranscriptWord& word, double t);
// Whether the segment is playing at t: start ≤ t < end.
bool isPlaying(const SesviraKit::TranscriptSegment& segment, double t);

} // namespace SegmentText

} // namespace Sesvira
