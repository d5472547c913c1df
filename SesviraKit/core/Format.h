#pragma once

#include <QDateTime>
#include <QString>

namespace SesviraKit::Format {

// Seconds as "m:ss" below one hour, else "h:mm:ss", whole seconds rounded down.
// Negative, infinite and NaN values give "0:00"; huge values clamp.
QString time(double seconds);

// The numeric date with the full year and the short time of the current locale, in local time
// ("18.12.2026, 14:03" in German).
QString dateTime(const QDateTime& value);

// A count with its noun in German: "1 Notiz", "3 Notizen", "1.234 Notizen".
QString count(qint64 n, const QString& one, const QString& many);

} // namespace SesviraKit::Format
