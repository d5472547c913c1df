#pragma once

#include <QString>

namespace SesviraKit::Format {

// Seconds as "m:ss" below one hour, else "h:mm:ss", whole seconds rounded down.
// Negative, infinite and NaN values give "0:00"; huge values clamp.
QString time(double seconds);

} // namespace SesviraKit::Format
