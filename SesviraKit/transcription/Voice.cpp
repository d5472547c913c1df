/*
 * Converts a voice to and from its JSON object. Decoding is the strict side: a value that would
 * upset later averaging is refused with an exception rather than repaired.
 */
#include "SesviraKit/transcription/Voice.h"

#include "SesviraKit/core/JsonCoding.h"
#include "SesviraKit/library/FloatCoding.h"

#include <limits>

namespace SesviraKit {

QJsonObject Voice::toJSON() const {
    QJsonObject object;
    object.insert(QStringLiteral("id"), Json::uuidText(id));
    object.insert(QStringLiteral("name"), name);
    object.insert(QStringLiteral("embedding"), Json::floatsValue(embedding));
    // int64_t may be a `long`, which fits several QJsonValue constructors equally well; the cast
    // selects the qint64 one.
    object.insert(QStringLiteral("samples"), qint64(samples));
    object.insert(QStringLiteral("updated"), Json::dateValue(updated));
    return object;
}

Voice Voice::fromJSON(const QJsonValue& value) {
    const QJsonObject object = Json::object(value, "voice");
    Voice voice;
    voice.id = Json::requireUUID(object, "id");
    voice.name = Json::requireString(object, "name");
    voice.embedding = FloatCoding::toFloats(Json::requireArray(object, "embedding"), "embedding");
    voice.samples = Json::requireInt(object, "samples");
    // The count is the weight n in VoiceStore::remember, which divides by n + 1; a stored -1 would
    // make that zero.
    if (voice.samples < 1) {
        throw Json::DecodeError("\"samples\": expected a positive integer");
    }
    // Stored embeddings are unit length; one whose length does not even fit a float would
    // overflow every later average.
    double squares = 0;
    for (float value : voice.embedding) {
        squares += double(value) * double(value);
    }
    // Negated so that a NaN sum is refused too.
    if (!(squares <= double(std::numeric_limits<float>::max()))) {
        throw Json::DecodeError("\"embedding\": expected values of a length within the float range");
    }
    voice.updated = Json::requireDate(object, "updated");
    return voice;
}

} // namespace SesviraKit
