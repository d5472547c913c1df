#include "SesviraKit/transcription/Voice.h"

#include "SesviraKit/core/JsonCoding.h"
#include "SesviraKit/library/FloatCoding.h"

namespace SesviraKit {

QJsonObject Voice::toJSON() const {
    QJsonObject object;
    object.insert(QStringLiteral("id"), Json::uuidText(id));
    object.insert(QStringLiteral("name"), name);
    object.insert(QStringLiteral("embedding"), Json::floatsValue(embedding));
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
    voice.updated = Json::requireDate(object, "updated");
    return voice;
}

} // namespace SesviraKit
