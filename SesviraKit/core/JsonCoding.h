#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUuid>

#include <optional>
#include <stdexcept>
#include <vector>

namespace SesviraKit::Json {

// Strict reading of the program's value types: a missing required key or a value of the wrong
// kind throws DecodeError, which fails the whole file. Optional members read as absent when
// missing or null. Unknown keys are never looked at.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

QJsonObject object(const QJsonValue& value, const char* what = "object");
QJsonArray array(const QJsonValue& value, const char* what = "array");

QString requireString(const QJsonObject& object, const char* key);
double requireDouble(const QJsonObject& object, const char* key); // finite only
int64_t requireInt(const QJsonObject& object, const char* key);   // integral values only
bool requireBool(const QJsonObject& object, const char* key);
QDateTime requireDate(const QJsonObject& object, const char* key); // AppSupport date form
QUuid requireUUID(const QJsonObject& object, const char* key);     // any letter case
QJsonArray requireArray(const QJsonObject& object, const char* key);
QJsonObject requireObject(const QJsonObject& object, const char* key);

std::optional<QString> optionalString(const QJsonObject& object, const char* key);
std::optional<double> optionalDouble(const QJsonObject& object, const char* key);
std::optional<QJsonArray> optionalArray(const QJsonObject& object, const char* key);
std::optional<QJsonObject> optionalObject(const QJsonObject& object, const char* key);

// Element conversions for arrays.
QString toString(const QJsonValue& value);
double toDouble(const QJsonValue& value);
std::vector<float> toFloats(const QJsonValue& value);

// Range checks of model settings, which each model reports in its own words: the value when it is
// a number within [low, high] (whole, for the first), else nullopt (also for non-numbers and NaN).
std::optional<int64_t> wholeWithin(const QJsonValue& value, int64_t low, int64_t high);
std::optional<double> numberWithin(const QJsonValue& value, double low, double high);

// Writing: UUIDs in upper case without braces, dates through AppSupport.
QString uuidText(const QUuid& id);
QJsonValue dateValue(const QDateTime& date);
QJsonArray floatsValue(const std::vector<float>& values);

template <typename T> void putOptional(QJsonObject& object, const char* key, const std::optional<T>& value) {
    if (value) {
        object.insert(QLatin1String(key), QJsonValue(*value));
    }
}

} // namespace SesviraKit::Json
