/*
 * Reads a model folder's JSON settings and stops at the first bad value by throwing, so a caller
 * never goes on with a half-checked number. A file is loaded and parsed into an object first; the
 * layout test and the value readers then work on that object. Wrong types and values out of range
 * end in the same exception as a missing required value, with the key named in its text.
 */
#include "SesviraKit/inference/parakeet/ParakeetConfig.h"

#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/JsonCoding.h"
#include "SesviraKit/core/SesviraError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <optional>

namespace SesviraKit::Parakeet {

[[noreturn]] void damaged(const QString& detail) {
    throw SesviraError::message(
        QCoreApplication::translate("SesviraKit", "Das Parakeet-Modell ist beschädigt: %1").arg(detail));
}

int intValue(const QJsonObject& object, const char* key, int fallback, int low, int high) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) {
        // A fallback outside the range marks the key as required: with fallback 0 and low 1, an
        // absent key throws instead of returning 0.
        if (fallback < low || fallback > high)
            damaged(QStringLiteral("„%1“ fehlt").arg(QLatin1String(key)));
        return fallback;
    }
    const auto number = Json::wholeWithin(value, low, high);
    if (!number)
        damaged(QStringLiteral("„%1“ ist ungültig").arg(QLatin1String(key)));
    return int(*number);
}

double numberValue(const QJsonObject& object, const char* key, double fallback, double low, double high) {
    const QJsonValue value = object.value(QLatin1String(key));
    // Unlike in intValue, the fallback is returned unchecked, so it may lie outside low to high.
    if (value.isUndefined() || value.isNull())
        return fallback;
    const auto number = Json::numberWithin(value, low, high);
    if (!number)
        damaged(QStringLiteral("„%1“ ist ungültig").arg(QLatin1String(key)));
    return *number;
}

QJsonObject readJsonObject(const QDir& dir, const QString& name, bool required) {
    const QString path = dir.filePath(name);
    // Only absence is forgiven: an optional file that exists but can't be read or parsed still
    // throws below.
    if (!QFile::exists(path) && !required)
        return {};
    FileSystem::ReadFailure failure{};
    const auto bytes = FileSystem::readRegular(path, 64 * 1024 * 1024, &failure);
    if (!bytes && failure == FileSystem::ReadFailure::tooLarge)
        damaged(QStringLiteral("%1 ist zu groß").arg(name));
    if (!bytes) {
        if (name == QLatin1String("config.json"))
            throw SesviraError::message(QCoreApplication::translate(
                "SesviraKit", "Die Einstellungen des Parakeet-Modells fehlen oder lassen sich nicht lesen."));
        damaged(QStringLiteral("„%1“ fehlt oder lässt sich nicht lesen").arg(name));
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &parseError);
    // A syntax error leaves a null document, so this one test catches broken JSON as well as a
    // top-level array.
    if (!document.isObject())
        damaged(QStringLiteral("%1 ist kein JSON-Objekt").arg(name));
    return document.object();
}

bool isTransformersLayout(const QJsonObject& root) {
    for (const QJsonValue& architecture : root.value(QStringLiteral("architectures")).toArray())
        if (architecture.toString() == QLatin1String("ParakeetForTDT"))
            return true;
    return root.value(QStringLiteral("encoder_config")).isObject();
}

void setDurations(ParakeetConfig& c, const QJsonArray& durations) {
    bool advancing = false;
    for (const QJsonValue& value : durations) {
        const std::optional<int64_t> d = Json::wholeWithin(value, 0, 100);
        if (!d)
            damaged(QStringLiteral("die Dauern sind ungültig"));
        // Appends to what c.durations already holds, and the limits below count those entries too.
        c.durations.push_back(int(*d));
        advancing = advancing || *d > 0;
    }
    // [0, 1, 2] passes; [] and [0, 0] throw, since no choice of duration could then move the
    // decoder forward.
    if (c.durations.empty() || c.durations.size() > 32 || !advancing)
        damaged(QStringLiteral("die Dauern sind ungültig"));
}

} // namespace SesviraKit::Parakeet
