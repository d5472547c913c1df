/*
 * Reads settings by the type of the stored variant instead of letting QVariant convert, so a value
 * of the wrong kind is told apart from a real one. Callers get no value in that case and can apply
 * their own default.
 */
#include "Sesvira/services/SettingsValue.h"

#include <QMetaType>
#include <QVariant>

namespace Sesvira::SettingsValue {

std::optional<bool> readBool(const QSettings& settings, const QString& key) {
    const QVariant value = settings.value(key);
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool();
    }
    // The comparison is exact: "True", "1" and an empty text all read as absent.
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString();
        if (text == QLatin1String("true")) {
            return true;
        }
        if (text == QLatin1String("false")) {
            return false;
        }
    }
    return std::nullopt;
}

std::optional<QString> readText(const QSettings& settings, const QString& key) {
    const QVariant value = settings.value(key);
    // Qt reads an unquoted comma in an INI value as a list separator, so such a value arrives as a
    // list and is absent here.
    if (value.typeId() == QMetaType::QString) {
        return value.toString();
    }
    return std::nullopt;
}

std::optional<QStringList> readTextList(const QSettings& settings, const QString& key) {
    // A missing key and a stored empty list both give an invalid variant; asking for the key first
    // keeps them apart.
    if (!settings.contains(key)) {
        return std::nullopt;
    }
    const QVariant value = settings.value(key);
    switch (value.typeId()) {
    case QMetaType::QString:
        return QStringList{value.toString()};
    case QMetaType::QStringList:
        return value.toStringList();
    case QMetaType::QVariantList: {
        QStringList list;
        for (const QVariant& element : value.toList()) {
            // One element of another type rejects the whole list, so no shortened list is
            // returned.
            if (element.typeId() != QMetaType::QString) {
                return std::nullopt;
            }
            list.append(element.toString());
        }
        return list;
    }
    default:
        // An empty list is written as "@Invalid()".
        if (!value.isValid()) {
            return QStringList{};
        }
        return std::nullopt;
    }
}

std::optional<QByteArray> readBytes(const QSettings& settings, const QString& key) {
    const QVariant value = settings.value(key);
    if (value.typeId() == QMetaType::QByteArray) {
        return value.toByteArray();
    }
    // An absent key has neither type and falls through to no value, whereas an empty text gives an
    // empty byte array.
    if (value.typeId() == QMetaType::QString) {
        return value.toString().toUtf8();
    }
    return std::nullopt;
}

} // namespace Sesvira::SettingsValue
