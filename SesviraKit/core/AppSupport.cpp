#include "SesviraKit/core/AppSupport.h"

#include "SesviraKit/core/FileError.h"

#include "SesviraKit/core/SaveFile.h"
#include "SesviraKit/core/SesviraError.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cmath>

namespace SesviraKit::AppSupport {

namespace {

bool allFinite(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Double:
        return std::isfinite(value.toDouble());
    case QJsonValue::Array:
        for (const QJsonValue& item : value.toArray()) {
            if (!allFinite(item)) {
                return false;
            }
        }
        return true;
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!allFinite(it.value())) {
                return false;
            }
        }
        return true;
    }
    default:
        return true;
    }
}

} // namespace

QString folder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Sesvira");
}

QByteArray encode(const QJsonValue& value) {
    if (!allFinite(value)) {
        throw SesviraError::message(QStringLiteral("Die Daten enthalten eine ungültige Zahl."));
    }
    // QJsonObject keeps its keys sorted, so the output is sorted at every level.
    QJsonDocument document;
    if (value.isArray()) {
        document.setArray(value.toArray());
    } else if (value.isObject()) {
        document.setObject(value.toObject());
    } else {
        // A bare scalar: wrap and unwrap keeps Qt's number and string formatting.
        QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        return wrapped.mid(1, wrapped.size() - 2);
    }
    return document.toJson(QJsonDocument::Indented);
}

QJsonValue decode(const QByteArray& text) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError) {
        throw SesviraError::message(
            QStringLiteral("Die Datei ist kein gültiges JSON (%1).").arg(error.errorString()));
    }
    if (document.isArray()) {
        return document.array();
    }
    return document.object();
}

QString encodeDate(const QDateTime& date) {
    return date.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

std::optional<QDateTime> decodeDate(const QString& text) {
    static const QRegularExpression form(
        QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})(Z|([+-])(\\d{2}):(\\d{2}))$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const QDate day(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    const QTime clock(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt());
    if (!day.isValid() || !clock.isValid()) {
        return std::nullopt;
    }
    int offset = 0;
    if (match.captured(7) != QLatin1String("Z")) {
        const int hours = match.captured(9).toInt();
        const int minutes = match.captured(10).toInt();
        if (hours > 23 || minutes > 59) {
            return std::nullopt;
        }
        offset = (hours * 3600 + minutes * 60) * (match.captured(8) == QLatin1String("-") ? -1 : 1);
    }
    QDateTime date(day, clock, Qt::OffsetFromUTC, offset);
    return date.toUTC();
}

void writeJSON(const QString& path, const QJsonValue& value) {
    const QByteArray bytes = encode(value);
    SaveFile file(path);
    if (!writeWhole(file, bytes)) {
        throw SesviraError::message(
            QStringLiteral("„%1“ kann nicht geschrieben werden: %2").arg(path, fileErrorText(file)));
    }
}

std::optional<QJsonValue> readJSON(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError) {
        return std::nullopt;
    }
    if (document.isArray()) {
        return QJsonValue(document.array());
    }
    return QJsonValue(document.object());
}

} // namespace SesviraKit::AppSupport
