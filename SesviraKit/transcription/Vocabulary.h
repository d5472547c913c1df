#pragma once

#include "SesviraKit/library/TranscriptSegment.h"

#include <QString>

#include <vector>

namespace SesviraKit {

// The user's terms and corrections from the settings text, one "wrong => right" or bare term per line.
// It only rewrites engine results; it never steers an engine.
struct Vocabulary {
    struct Replacement {
        QString wrong;
        QString right;
        bool operator==(const Replacement&) const = default;
    };

    std::vector<Replacement> replacements;

    static Vocabulary parse(const QString& text);

    // Every pair in order, each on the result of the one before: whole-word, case-insensitive, literal.
    QString apply(const QString& text) const;
    // Texts as above; each word takes only the first pair matching its stem. A multi-word term found in a
    // segment drops that segment's words, which can no longer line up with its text.
    std::vector<TranscriptSegment> apply(const std::vector<TranscriptSegment>& segments) const;
};

} // namespace SesviraKit
