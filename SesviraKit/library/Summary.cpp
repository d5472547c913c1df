#include "SesviraKit/library/Summary.h"

#include "SesviraKit/core/JsonCoding.h"

namespace SesviraKit {

QJsonObject Summary::toJSON() const {
    QJsonObject object;
    object.insert(QStringLiteral("model"), model);
    object.insert(QStringLiteral("created"), Json::dateValue(created));
    object.insert(QStringLiteral("seconds"), seconds);
    object.insert(QStringLiteral("text"), text);
    return object;
}

Summary Summary::fromJSON(const QJsonValue& value) {
    const QJsonObject object = Json::object(value, "summary");
    Summary summary;
    summary.model = Json::requireString(object, "model");
    summary.created = Json::requireDate(object, "created");
    summary.seconds = Json::requireDouble(object, "seconds");
    summary.text = Json::requireString(object, "text");
    return summary;
}

} // namespace SesviraKit
