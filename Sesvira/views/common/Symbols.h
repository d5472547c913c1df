#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

namespace Sesvira::Symbols {

// The icon for a symbol name of the design ("waveform", "folder.badge.plus", ...): the desktop
// theme's icon when the theme has one, else our own drawing. With a colour, our own drawing is
// always used, painted in that colour, so a red or orange symbol looks the same on every theme.
QIcon icon(const QString& symbol, const QColor& color = QColor());

// Our own drawing of the symbol in `color`; an unknown symbol gives a null icon.
QIcon drawn(const QString& symbol, const QColor& color);

// The program's icon: a white waveform on a warm rounded square (the installed one, see AppIcons).
QIcon appIcon();

// The freedesktop theme name used for a symbol, empty when there is none.
QString themeName(const QString& symbol);

} // namespace Sesvira::Symbols
