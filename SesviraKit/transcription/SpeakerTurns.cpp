/*
 * Decides which speaker a stretch of time belongs to and relabels transcript segments accordingly.
 * Turns and segments must share one clock, so a track's turns go through shifted before assign,
 * which asks speaker for each word or, without words, for the whole segment.
 */
#include "SesviraKit/transcription/SpeakerTurns.h"

#include <QStringList>

#include <algorithm>

namespace SesviraKit {

SpeakerTurns SpeakerTurns::shifted(double offset) const {
    SpeakerTurns result = *this;
    for (Turn& turn : result.turns) {
        turn.start += offset;
        turn.end += offset;
    }
    return result;
}

// Turns S1 0–4 and S2 4–10 give S2 for the span 3–6, with overlaps of 1 and 2.
std::optional<QString> SpeakerTurns::speaker(double start, double end) const {
    if (turns.empty()) {
        return std::nullopt;
    }
    const Turn* choice = nullptr;
    double best = 0;
    for (const Turn& turn : turns) {
        const double overlap = std::min(turn.end, end) - std::max(turn.start, start);
        if (overlap > 0 && (!choice || overlap > best)) {
            choice = &turn;
            best = overlap;
        }
    }
    if (choice) {
        return choice->speaker;
    }
    // Reached when nothing overlaps, as with a zero-length span. With S1 0–2 and S2 8–10, the span
    // 4–5 has its middle 2.5 from S1 and 3.5 from S2, so S1 is chosen.
    const double middle = (start + end) * 0.5;
    auto distance = [middle](const Turn& turn) {
        if (middle < turn.start) {
            return turn.start - middle;
        }
        if (middle > turn.end) {
            return middle - turn.end;
        }
        return 0.0;
    };
    choice = &turns.front();
    best = distance(*choice);
    for (const Turn& turn : turns) {
        const double d = distance(turn);
        if (d < best) {
            choice = &turn;
            best = d;
        }
    }
    return choice->speaker;
}

std::vector<TranscriptSegment> SpeakerTurns::assign(const std::vector<TranscriptSegment>& segments) const {
    // speaker returns a value whenever there are turns, so the dereferences below rely on this
    // check.
    if (turns.empty()) {
        return segments;
    }
    std::vector<TranscriptSegment> result;
    result.reserve(segments.size());
    for (const TranscriptSegment& segment : segments) {
        if (!segment.words || segment.words->empty()) {
            TranscriptSegment copy = segment;
            copy.speaker = *speaker(segment.start, segment.end);
            result.push_back(std::move(copy));
            continue;
        }
        std::vector<TranscriptWord> run;
        QString runSpeaker;
        // Makes one segment of the collected words; run must not be empty, as its front and back
        // are read.
        auto close = [&] {
            QStringList texts;
            for (const TranscriptWord& word : run) {
                texts.append(word.text);
            }
            result.emplace_back(run.front().start, run.back().end, runSpeaker, texts.join(u' '), run);
            run.clear();
        };
        for (const TranscriptWord& word : *segment.words) {
            const QString wordSpeaker = *speaker(word.start, word.end);
            if (!run.empty() && wordSpeaker != runSpeaker) {
                close();
            }
            if (run.empty()) {
                runSpeaker = wordSpeaker;
            }
            run.push_back(word);
        }
        close();
    }
    return result;
}

} // namespace SesviraKit
