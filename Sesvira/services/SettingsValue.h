#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>

#include <optional>

namespace Sesvira::SettingsValue {

// Typed reading of QSettings, whose INI files hold everything as text. A value in another form
// reads as absent.

// A bool, or exactly "true" / "false".
std::optional<bool> readBool(const QSettings& settings, const QString& key);
// A text (a list is not a text).
std::optional<QString> readText(const QSettings& settings, const QString& key);
// A list of texts, one text (Qt's INI form of a one-element list), or the INI form of an empty list;
// any element that is not a text makes the whole value absent.
std::optional<QStringList> readTextList(const QSettings& settings, const QString& key);
// Bytes, or a text as its UTF-8 bytes.
std::optional<QByteArray> readBytes(const QSettings& settings, const QString& key);

} // namespace Sesvira::SettingsValue
