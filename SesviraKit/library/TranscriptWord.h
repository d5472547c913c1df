#pragma once

#include <QHashFunctions>
#include <QJsonObject>
#include <QString>

#include <cstddef>
#include <functional>
#include <optional>

namespace SesviraKit {

// One recognised word with its timing in seconds from the start of the recording.
struct TranscriptWord {
    static constexpr float lowConfidence = 0.5f;

    QString text;
    double start = 0;
    double end = 0;
    std::optional<float> confidence;

    // Uncertain only with a confidence strictly below lowConfidence.
    bool isUncertain() const { return confidence && *confidence < lowConfidence; }

    QJsonObject toJSON() const;
    // Throws Json::DecodeError.
    static TranscriptWord fromJSON(const QJsonValue& value);

    friend bool operator==(const TranscriptWord&, const TranscriptWord&) = default;
};

size_t qHash(const TranscriptWord& word, size_t seed = 0) noexcept;

} // namespace SesviraKit

template <> struct std::hash<SesviraKit::TranscriptWord> {
    size_t operator()(const SesviraKit::TranscriptWord& word) const noexcept { return qHash(word); }
};
