#pragma once

#include <QJsonArray>
#include <QJsonValue>

#include <cstddef>
#include <vector>

namespace SesviraKit::FloatCoding {

// 32-bit floats go into JSON in their shortest decimal form (0.49, not 0.49000000953674316).
QJsonValue value(float number);
QJsonArray values(const std::vector<float>& numbers);

// Throws Json::DecodeError for anything but a finite number within the 32-bit range.
float toFloat(const QJsonValue& value, const char* key);
std::vector<float> toFloats(const QJsonValue& value, const char* key);

// Hash input for a float or double that treats 0 and -0 alike.
inline double hashable(double number) {
    return number == 0 ? 0.0 : number;
}

} // namespace SesviraKit::FloatCoding
