#pragma once

#include "SesviraKit/ai/AskContext.h"
#include "SesviraKit/library/Recording.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <optional>
#include <vector>

namespace SesviraKit::RecordingSearch {

// One searchable piece of a recording: a chunk of its summary or transcript, or its notes.
struct Passage {
    Recording recording;
    QString label; // "Zusammenfassung", "Auszug aus dem Transkript" or "Notizen"
    QString text;  // trimmed, never empty
    QSet<QString> stems;
};

// The passages that best match the question within `budget` characters (the best one always),
// grouped by recording and numbered; nothing when no passage or name matches. Reads the files;
// for a background thread.
std::optional<AskContext> askContext(const QString& question, const std::vector<Recording>& recordings,
                                     qsizetype budget);

// Summary chunks, then transcript chunks, or the notes when there is no transcript.
std::vector<Passage> passages(const Recording& recording);

// ln(n / (df + 1)) + 0.1 for every stem.
QHash<QString, double> termWeights(const QSet<QString>& stems, const QHash<QString, int>& documentFrequency,
                                   double n);

// The header date: numeric date and short time of the user's locale and time zone.
QString headerDate(const QDateTime& created);

} // namespace SesviraKit::RecordingSearch
