#include "SesviraKit/library/RecordingMeta.h"

#include "SesviraKit/core/JsonCoding.h"

namespace SesviraKit {

QJsonObject RecordingMeta::toJSON() const {
    QJsonObject object;
    object.insert(QStringLiteral("started"), Json::dateValue(started));
    if (app) {
        object.insert(QStringLiteral("app"), *app);
    }
    object.insert(QStringLiteral("micOffset"), micOffset);
    object.insert(QStringLiteral("systemOffset"), systemOffset);
    object.insert(QStringLiteral("systemSilent"), systemSilent);
    return object;
}

RecordingMeta RecordingMeta::fromJSON(const QJsonValue& value) {
    const QJsonObject object = Json::object(value, "meta");
    RecordingMeta meta(Json::requireDate(object, "started"), Json::optionalString(object, "app"));
    meta.micOffset = Json::requireDouble(object, "micOffset");
    meta.systemOffset = Json::requireDouble(object, "systemOffset");
    meta.systemSilent = Json::requireBool(object, "systemSilent");
    return meta;
}

} // namespace SesviraKit
