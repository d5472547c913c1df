#pragma once

#include <QString>

namespace SesviraKit {

// One line of summary Markdown as plain text: heading marks dropped, "- [ ]"/"- [x]" as "☐"/"☑",
// "- " and "* " as "• ", every "**" and "__" removed. Nothing else changes.
QString plainTextLine(const QString& line);

} // namespace SesviraKit
