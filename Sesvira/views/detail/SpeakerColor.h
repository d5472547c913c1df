#pragma once

#include <QColor>
#include <QPalette>
#include <QString>

#include <array>

namespace Sesvira {

// The eight fixed speaker colours, readable on light and dark palettes: purple, teal, pink, brown,
// indigo, green, orange, cyan.
const std::array<QColor, 8>& speakerPalette();

// The colour of a speaker id: "Ich" the accent, "Andere" and "Sprecher" the text colour, any other
// id the palette entry of the number after its first character (none or no number: purple). It
// looks only at the id, never at the stored name.
QColor speakerColor(const QString& speaker, const QPalette& palette);

} // namespace Sesvira
