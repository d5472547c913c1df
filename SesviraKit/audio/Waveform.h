#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace SesviraKit::Waveform {

constexpr int64_t defaultBars = 600;

// The bars of one state of an audio file, cached as "waveform.json" in its sidecar folder.
struct Entry {
    int64_t size = 0;   // bytes of the audio file
    QDateTime modified; // its modification date
    int64_t bars = 0;   // requested resolution, not the length of `peaks`
    std::vector<float> peaks;

    bool operator==(const Entry&) const = default;
};

// Normalised bar heights (highest 1.0; a silent file stays all zero). Throws the reader's errors.
std::vector<float> peaks(const QString& audioPath, int64_t bars);

// An entry for the file as it is now, or nullopt when its size or date cannot be read.
std::optional<Entry> entry(const QString& audioPath, std::vector<float> peaks);

// Same size, modification date less than 1.0 s apart, and 600 bars.
bool isFresh(const Entry& entry, const QString& audioPath);

// The entry cached at `cachePath` when fresh, else computed, cached there (when the folder allows;
// never with an empty path) and returned. nullopt when no bars can be computed. Never throws.
std::optional<Entry> load(const QString& audioPath, const QString& cachePath);

// Compact JSON; "modified" is seconds since 2001-01-01 00:00:00 UTC, with fraction.
QByteArray encodeEntry(const Entry& entry);
std::optional<Entry> decodeEntry(const QByteArray& json);

} // namespace SesviraKit::Waveform
