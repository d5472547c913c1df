/*
 * Writes 32-bit floats to JSON as doubles with short decimals and reads them back with checks of
 * type and range. The array functions run the single-number ones on each item, so one bad item
 * makes toFloats throw without a partial result.
 */
#include "SesviraKit/library/FloatCoding.h"

#include "SesviraKit/core/JsonCoding.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace SesviraKit::FloatCoding {

QJsonValue value(float number) {
    if (!std::isfinite(number)) {
        // Left for the encoder to reject.
        return QJsonValue(double(number));
    }
    // The shortest digits that identify the float are read again as a double: 0.49f gives "0.49"
    // and then the double 0.49, where a plain cast would carry the float's rounding error along.
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, number);
    double shortest = double(number);
    std::from_chars(text, written.ptr, shortest);
    return QJsonValue(shortest);
}

QJsonArray values(const std::vector<float>& numbers) {
    QJsonArray result;
    for (float number : numbers) {
        result.append(value(number));
    }
    return result;
}

float toFloat(const QJsonValue& value, const char* key) {
    if (!value.isDouble()) {
        throw Json::DecodeError(std::string("\"") + key + "\": expected a number");
    }
    const double number = value.toDouble();
    // Checked before the cast, since converting a double beyond the float range is undefined.
    if (!std::isfinite(number) || std::fabs(number) > double(std::numeric_limits<float>::max())) {
        throw Json::DecodeError(std::string("\"") + key + "\": number out of range");
    }
    return float(number);
}

std::vector<float> toFloats(const QJsonValue& value, const char* key) {
    if (!value.isArray()) {
        throw Json::DecodeError(std::string("\"") + key + "\": expected an array");
    }
    const QJsonArray items = value.toArray();
    std::vector<float> result;
    result.reserve(size_t(items.size()));
    for (const QJsonValue& item : items) {
        result.push_back(toFloat(item, key));
    }
    return result;
}

} // namespace SesviraKit::FloatCoding
