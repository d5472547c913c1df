#include "SesviraKit/library/RecordingNote.h"

#include "SesviraKit/core/JsonCoding.h"
#include "SesviraKit/library/FloatCoding.h"

namespace SesviraKit {

RecordingNote::RecordingNote()
    : id(QUuid::createUuid()) {}

RecordingNote::RecordingNote(double time, QString text)
    : RecordingNote(QUuid::createUuid(), time, std::move(text)) {}

RecordingNote::RecordingNote(QUuid id, double time, QString text)
    : id(id)
    , time(time)
    , text(std::move(text)) {}

QJsonObject RecordingNote::toJSON() const {
    QJsonObject object;
    object.insert(QStringLiteral("id"), Json::uuidText(id));
    object.insert(QStringLiteral("time"), time);
    object.insert(QStringLiteral("text"), text);
    return object;
}

RecordingNote RecordingNote::fromJSON(const QJsonValue& value) {
    const QJsonObject object = Json::object(value, "note");
    return RecordingNote(Json::requireUUID(object, "id"), Json::requireDouble(object, "time"),
                         Json::requireString(object, "text"));
}

QJsonArray RecordingNote::listToJSON(const std::vector<RecordingNote>& notes) {
    QJsonArray list;
    for (const RecordingNote& note : notes) {
        list.append(note.toJSON());
    }
    return list;
}

std::vector<RecordingNote> RecordingNote::listFromJSON(const QJsonValue& value) {
    const QJsonArray list = Json::array(value, "notes");
    std::vector<RecordingNote> notes;
    notes.reserve(size_t(list.size()));
    for (const QJsonValue& item : list) {
        notes.push_back(fromJSON(item));
    }
    return notes;
}

size_t qHash(const RecordingNote& note, size_t seed) noexcept {
    return qHashMulti(seed, note.id, FloatCoding::hashable(note.time), note.text);
}

} // namespace SesviraKit
