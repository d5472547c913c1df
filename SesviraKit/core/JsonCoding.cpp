#include "SesviraKit/core/JsonCoding.h"

#include "SesviraKit/core/AppSupport.h"

#include <cmath>

namespace SesviraKit::Json {

namespace {

[[noreturn]] void fail(const char* key, const char* expected) {
    throw DecodeError(std::string("\"") + key + "\": expected " + expected);
}

QJsonValue require(const QJsonObject& object, const char* key) {
    const auto it = object.constFind(QLatin1String(key));
    if (it == object.constEnd() || it->isNull() || it->isUndefined()) {
        throw DecodeError(std::string("missing key \"") + key + "\"");
    }
    return *it;
}

std::optional<QJsonValue> optional(const QJsonObject& object, const char* key) {
    const auto it = object.constFind(QLatin1String(key));
    if (it == object.constEnd() || it->isNull() || it->isUndefined()) {
        return std::nullopt;
    }
    return *it;
}

QString stringOf(const QJsonValue& value, const char* key) {
    if (!value.isString()) {
        fail(key, "a string");
    }
    return value.toString();
}

double doubleOf(const QJsonValue& value, const char* key) {
    if (!value.isDouble() || !std::isfinite(value.toDouble())) {
        fail(key, "a finite number");
    }
    return value.toDouble();
}

int64_t intOf(const QJsonValue& value, const char* key) {
    const double number = doubleOf(value, key);
    if (number != std::floor(number) || std::fabs(number) > 9.0e15) {
        fail(key, "an integer");
    }
    return int64_t(number);
}

bool boolOf(const QJsonValue& value, const char* key) {
    if (!value.isBool()) {
        fail(key, "a Boolean");
    }
    return value.toBool();
}

QDateTime dateOf(const QJsonValue& value, const char* key) {
    const auto date = AppSupport::decodeDate(stringOf(value, key));
    if (!date) {
        fail(key, "an ISO 8601 date with whole seconds");
    }
    return *date;
}

QUuid uuidOf(const QJsonValue& value, const char* key) {
    const QString text = stringOf(value, key);
    // Only the plain 8-4-4-4-12 form, without braces.
    if (text.size() != 36) {
        fail(key, "a UUID");
    }
    const QUuid id = QUuid::fromString(text);
    if (id.isNull() && text != QLatin1String("00000000-0000-0000-0000-000000000000")) {
        fail(key, "a UUID");
    }
    return id;
}

} // namespace

QJsonObject object(const QJsonValue& value, const char* what) {
    if (!value.isObject()) {
        fail(what, "an object");
    }
    return value.toObject();
}

QJsonArray array(const QJsonValue& value, const char* what) {
    if (!value.isArray()) {
        fail(what, "an array");
    }
    return value.toArray();
}

QString requireString(const QJsonObject& o, const char* key) {
    return stringOf(require(o, key), key);
}
double requireDouble(const QJsonObject& o, const char* key) {
    return doubleOf(require(o, key), key);
}
int64_t requireInt(const QJsonObject& o, const char* key) {
    return intOf(require(o, key), key);
}
bool requireBool(const QJsonObject& o, const char* key) {
    return boolOf(require(o, key), key);
}
QDateTime requireDate(const QJsonObject& o, const char* key) {
    return dateOf(require(o, key), key);
}
QUuid requireUUID(const QJsonObject& o, const char* key) {
    return uuidOf(require(o, key), key);
}
QJsonArray requireArray(const QJsonObject& o, const char* key) {
    return array(require(o, key), key);
}
QJsonObject requireObject(const QJsonObject& o, const char* key) {
    return object(require(o, key), key);
}

std::optional<QString> optionalString(const QJsonObject& o, const char* key) {
    if (auto v = optional(o, key)) {
        return stringOf(*v, key);
    }
    return std::nullopt;
}

std::optional<double> optionalDouble(const QJsonObject& o, const char* key) {
    if (auto v = optional(o, key)) {
        return doubleOf(*v, key);
    }
    return std::nullopt;
}

std::optional<QJsonArray> optionalArray(const QJsonObject& o, const char* key) {
    if (auto v = optional(o, key)) {
        return array(*v, key);
    }
    return std::nullopt;
}

std::optional<QJsonObject> optionalObject(const QJsonObject& o, const char* key) {
    if (auto v = optional(o, key)) {
        return object(*v, key);
    }
    return std::nullopt;
}

QString toString(const QJsonValue& value) {
    return stringOf(value, "element");
}
double toDouble(const QJsonValue& value) {
    return doubleOf(value, "element");
}

std::vector<float> toFloats(const QJsonValue& value) {
    const QJsonArray items = array(value, "numbers");
    std::vector<float> result;
    result.reserve(size_t(items.size()));
    for (const QJsonValue& item : items) {
        result.push_back(float(doubleOf(item, "element")));
    }
    return result;
}

QString uuidText(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces).toUpper();
}

QJsonValue dateValue(const QDateTime& date) {
    return AppSupport::encodeDate(date);
}

QJsonArray floatsValue(const std::vector<float>& values) {
    QJsonArray result;
    for (float value : values) {
        result.append(double(value));
    }
    return result;
}

std::optional<int64_t> wholeWithin(const QJsonValue& value, int64_t low, int64_t high) {
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    if (d != std::floor(d) || d < double(low) || d > double(high))
        return std::nullopt;
    return int64_t(d);
}

std::optional<double> numberWithin(const QJsonValue& value, double low, double high) {
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    if (!(d >= low && d <= high))
        return std::nullopt;
    return d;
}

} // namespace SesviraKit::Json
