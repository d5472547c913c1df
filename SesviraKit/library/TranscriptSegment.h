#pragma once

#include "SesviraKit/library/TranscriptWord.h"

#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <optional>
#include <vector>

namespace SesviraKit {

// One stretch of speech by one speaker. `speaker` is a speaker id ("Ich", "Andere", "S1", ...).
struct TranscriptSegment {
    QUuid id;
    double start = 0;
    double end = 0;
    QString speaker;
    QString text;
    // Absent when the engine gave no word timings; absent and empty stay distinct.
    std::optional<std::vector<TranscriptWord>> words;

    // A fresh random id.
    TranscriptSegment();
    TranscriptSegment(double start, double end, QString speaker, QString text,
                      std::optional<std::vector<TranscriptWord>> words = std::nullopt);
    TranscriptSegment(QUuid id, double start, double end, QString speaker, QString text,
                      std::optional<std::vector<TranscriptWord>> words = std::nullopt);

    QJsonObject toJSON() const;
    // Throws Json::DecodeError.
    static TranscriptSegment fromJSON(const QJsonValue& value);

    friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};

size_t qHash(const TranscriptSegment& segment, size_t seed = 0) noexcept;

} // namespace SesviraKit

template <> struct std::hash<SesviraKit::TranscriptSegment> {
    size_t operator()(const SesviraKit::TranscriptSegment& segment) const noexcept { return qHash(segment); }
};
