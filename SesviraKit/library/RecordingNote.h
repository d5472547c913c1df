#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <vector>

namespace SesviraKit {

// A note typed during a recording; `time` is seconds from the start of the recording.
struct RecordingNote {
    QUuid id;
    double time = 0;
    QString text;

    // A fresh random id.
    RecordingNote();
    RecordingNote(double time, QString text);
    RecordingNote(QUuid id, double time, QString text);

    QJsonObject toJSON() const;
    // Throws Json::DecodeError.
    static RecordingNote fromJSON(const QJsonValue& value);

    // The form of "notes.json": an array of notes, in the given order.
    static QJsonArray listToJSON(const std::vector<RecordingNote>& notes);
    // Throws Json::DecodeError; one bad entry fails the whole list.
    static std::vector<RecordingNote> listFromJSON(const QJsonValue& value);

    friend bool operator==(const RecordingNote&, const RecordingNote&) = default;
};

size_t qHash(const RecordingNote& note, size_t seed = 0) noexcept;

} // namespace SesviraKit

template <> struct std::hash<SesviraKit::RecordingNote> {
    size_t operator()(const SesviraKit::RecordingNote& note) const noexcept { return qHash(note); }
};
