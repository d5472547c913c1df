#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace SesviraKit::AppSupport {

// "<GenericDataLocation>/Sesvira" (usually ~/.local/share/Sesvira). Not created here.
QString folder();

// Pretty-printed JSON with sorted keys. Throws SesviraError when the value holds a NaN or an
// infinite number, which JSON cannot represent.
QByteArray encode(const QJsonValue& value);

// Parses JSON text; throws SesviraError on malformed text.
QJsonValue decode(const QByteArray& text);

// ISO 8601 internet date-time in UTC with whole seconds: "2024-05-01T09:30:00Z".
QString encodeDate(const QDateTime& date);

// Reads exactly the internet date-time form with whole seconds ("Z" or "±hh:mm" zone);
// fractional seconds and every other form give nullopt.
std::optional<QDateTime> decodeDate(const QString& text);

// Writes the encoded value atomically (temporary file, then rename). Creates no folders.
void writeJSON(const QString& path, const QJsonValue& value);

// Reads and parses a JSON file; nullopt when missing, unreadable or malformed.
std::optional<QJsonValue> readJSON(const QString& path);

} // namespace SesviraKit::AppSupport
