#pragma once

#include <QString>

namespace SesviraKit {

// The text without spaces (any Unicode space separator) and tabs at both ends; line breaks stay.
QString trimBlanks(const QString& text);

// One line of summary Markdown as plain text: heading marks dropped, "- [ ]"/"- [x]" as "☐"/"☑",
// "- " and "* " as "• ", every "**" and "__" removed. Nothing else changes.
QString plainTextLine(const QString& line);

} // namespace SesviraKit
