/*
 * Turns symbol names into icons, either from the desktop theme or from small SVG drawings kept in
 * a table. icon() makes the choice: a valid colour goes straight to drawn(), otherwise a theme
 * icon is tried first and the drawing in the window text colour is the fallback. drawn() looks the
 * symbol up and has render() paint it at several sizes. Both the theme name and the drawing come
 * from the same table entry, so a new symbol needs only one addition there. A QApplication must
 * exist, since the palette and pixmaps depend on it.
 */
#include "Sesvira/views/common/Symbols.h"

#include "Sesvira/services/AppIcons.h"

#include <QApplication>
#include <QHash>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QSvgRenderer>

namespace Sesvira::Symbols {

namespace {

// Holds bare pointers, which works because the table fills them with string literals that live as
// long as the program.
struct Entry {
    const char* theme;
    // The placeholder must be a whole attribute value, as in stroke="C" or fill="C", for render()
    // to find it. Parts with a fixed "#ffffff", such as the tick on a filled circle, stay white in
    // every colour.
    const char* svg; // 16 × 16 drawing; "C" stands for the colour
};

// Small drawings of our own for every symbol the window uses.
const QHash<QString, Entry>& table() {
    // Built once, on first use, and constant after that, so references and iterators into it stay
    // valid. "gear" and "gearshape" carry the same drawing and theme name in two separate entries;
    // a change to one does not reach the other.
    static const QHash<QString, Entry> entries{
        {QStringLiteral("plus"),
         {"list-add", R"(<path d="M8 2v12M2 8h12" stroke="C" stroke-width="1.8" stroke-linecap="round"/>)"}},
        {QStringLiteral("arrow.clockwise"),
         {"view-refresh",
          R"(<path d="M13 8a5 5 0 1 1-1.6-3.7" fill="none" stroke="C" stroke-width="1.6" stroke-linecap="round"/><path d="M12.5 1.5v3.4H9.1" fill="none" stroke="C" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round"/>)"}},
        {QStringLiteral("sparkles"),
         {"",
          R"(<path d="M6 1.5l1.2 3.3 3.3 1.2-3.3 1.2L6 10.5 4.8 7.2 1.5 6l3.3-1.2z" fill="C"/><path d="M11.5 8.5l.8 2.2 2.2.8-2.2.8-.8 2.2-.8-2.2-2.2-.8 2.2-.8z" fill="C"/>)"}},
        {QStringLiteral("gearshape"),
         {"preferences-system",
          R"(<circle cx="8" cy="8" r="4.6" fill="none" stroke="C" stroke-width="1.6"/><circle cx="8" cy="8" r="1.6" fill="C"/><path d="M8 1v2.2M8 12.8V15M1 8h2.2M12.8 8H15M3 3l1.6 1.6M11.4 11.4L13 13M3 13l1.6-1.6M11.4 4.6L13 3" stroke="C" stroke-width="1.6" stroke-linecap="round"/>)"}},
        {QStringLiteral("waveform"),
         {"",
          R"(<path d="M2 7v2M4.5 5v6M7 2.5v11M9.5 4.5v7M12 6v4M14.5 7.2v1.6" stroke="C" stroke-width="1.5" stroke-linecap="round"/>)"}},
        {QStringLiteral("magnifyingglass"),
         {"edit-find",
          R"(<circle cx="6.8" cy="6.8" r="4.3" fill="none" stroke="C" stroke-width="1.6"/><path d="M10 10l4 4" stroke="C" stroke-width="1.8" stroke-linecap="round"/>)"}},
        {QStringLiteral("xmark.circle.fill"),
         {"",
          R"(<circle cx="8" cy="8" r="6.5" fill="C"/><path d="M5.6 5.6l4.8 4.8M10.4 5.6l-4.8 4.8" stroke="#ffffff" stroke-width="1.5" stroke-linecap="round"/>)"}},
        {QStringLiteral("tray"),
         {"",
          R"(<path d="M2 9l2-6h8l2 6v4H2z" fill="none" stroke="C" stroke-width="1.4" stroke-linejoin="round"/><path d="M2 9h3.5l1 1.6h3l1-1.6H14" fill="none" stroke="C" stroke-width="1.4" stroke-linejoin="round"/>)"}},
        {QStringLiteral("tray.2"),
         {"",
          R"(<path d="M2 6.5l1.5-4.5h9L14 6.5" fill="none" stroke="C" stroke-width="1.3" stroke-linejoin="round"/><path d="M2 6.5h12V9H2zM2 9v5h12V9" fill="none" stroke="C" stroke-width="1.3" stroke-linejoin="round"/><path d="M6 11.3h4" stroke="C" stroke-width="1.3" stroke-linecap="round"/>)"}},
        {QStringLiteral("folder"),
         {"",
          R"(<path d="M1.5 4V13h13V5.5H7.2L5.8 3.5H2z" fill="none" stroke="C" stroke-width="1.4" stroke-linejoin="round"/>)"}},
        {QStringLiteral("folder.badge.plus"),
         {"folder-new",
          R"(<path d="M1.5 4V13h8M14.5 8V5.5H7.2L5.8 3.5H2" fill="none" stroke="C" stroke-width="1.4" stroke-linejoin="round"/><path d="M12.5 9.5v5M10 12h5" stroke="C" stroke-width="1.5" stroke-linecap="round"/>)"}},
        {QStringLiteral("record.circle"),
         {"",
          R"(<circle cx="8" cy="8" r="6.3" fill="none" stroke="C" stroke-width="1.4"/><circle cx="8" cy="8" r="3.4" fill="C"/>)"}},
        {QStringLiteral("record.circle.fill"),
         {"", R"(<circle cx="8" cy="8" r="6.8" fill="C"/><circle cx="8" cy="8" r="3" fill="#ffffff"/>)"}},
        {QStringLiteral("square.and.pencil"),
         {"document-edit",
          R"(<path d="M8 2.5H2.5v11h11V8" fill="none" stroke="C" stroke-width="1.4" stroke-linejoin="round"/><path d="M6.5 9.5l.4-2L12.7 1.7l1.6 1.6L8.5 9.1z" fill="C"/>)"}},
        {QStringLiteral("doc.on.doc"),
         {"edit-copy", R"(<rect x="5" y="1.5" width="8.5" height="10" rx="1.2" fill="none" stroke="C" stroke-width="1.3"/><path d="M3.5 4.5h-1v10h8v-1" fill="none" stroke="C" stroke-width="1.3" stroke-linejoin="round"/>)"}},
        {QStringLiteral("doc.richtext"),
         {"",
          R"(<path d="M3 1.5h6.5l3.5 3.5v9.5H3z" fill="none" stroke="C" stroke-width="1.3" stroke-linejoin="round"/><path d="M9.5 1.5V5H13" fill="none" stroke="C" stroke-width="1.2" stroke-linejoin="round"/><path d="M5.3 8h5.4M5.3 10.3h5.4M5.3 12.5h3.4" stroke="C" stroke-width="1.2" stroke-linecap="round"/>)"}},
        {QStringLiteral("xmark"),
         {"window-close",
          R"(<path d="M4 4l8 8M12 4l-8 8" stroke="C" stroke-width="1.7" stroke-linecap="round"/>)"}},
        {QStringLiteral("checkmark"),
         {"",
          R"(<path d="M2.5 8.5l3.5 3.5 7.5-8" fill="none" stroke="C" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/>)"}},
        {QStringLiteral("hourglass"),
         {"",
          R"(<path d="M4 1.5h8M4 14.5h8M4.8 1.5c0 4 6.4 4.5 6.4 6.5s-6.4 2.5-6.4 6.5M11.2 1.5c0 4-6.4 4.5-6.4 6.5s6.4 2.5 6.4 6.5" fill="none" stroke="C" stroke-width="1.3" stroke-linecap="round"/>)"}},
        {QStringLiteral("text.alignleft"),
         {"format-justify-left",
          R"(<path d="M2 3.5h12M2 6.5h8M2 9.5h12M2 12.5h8" stroke="C" stroke-width="1.5" stroke-linecap="round"/>)"}},
        {QStringLiteral("gear"),
         {"preferences-system",
          R"(<circle cx="8" cy="8" r="4.6" fill="none" stroke="C" stroke-width="1.6"/><circle cx="8" cy="8" r="1.6" fill="C"/><path d="M8 1v2.2M8 12.8V15M1 8h2.2M12.8 8H15M3 3l1.6 1.6M11.4 11.4L13 13M3 13l1.6-1.6M11.4 4.6L13 3" stroke="C" stroke-width="1.6" stroke-linecap="round"/>)"}},
        {QStringLiteral("cpu"),
         {"",
          R"(<rect x="3.5" y="3.5" width="9" height="9" rx="1.3" fill="none" stroke="C" stroke-width="1.4"/><rect x="6" y="6" width="4" height="4" fill="C"/><path d="M6 1v2.5M10 1v2.5M6 12.5V15M10 12.5V15M1 6h2.5M1 10h2.5M12.5 6H15M12.5 10H15" stroke="C" stroke-width="1.3" stroke-linecap="round"/>)"}},
        {QStringLiteral("network"),
         {"",
          R"(<circle cx="8" cy="8" r="6.3" fill="none" stroke="C" stroke-width="1.3"/><ellipse cx="8" cy="8" rx="2.8" ry="6.3" fill="none" stroke="C" stroke-width="1.2"/><path d="M1.7 8h12.6M2.8 4.7h10.4M2.8 11.3h10.4" stroke="C" stroke-width="1.1"/>)"}},
        {QStringLiteral("circle"),
         {"", R"(<circle cx="8" cy="8" r="6.3" fill="none" stroke="C" stroke-width="1.4"/>)"}},
        {QStringLiteral("checkmark.circle.fill"),
         {"",
          R"(<circle cx="8" cy="8" r="7" fill="C"/><path d="M4.8 8.3l2.2 2.2 4.3-4.6" fill="none" stroke="#ffffff" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"/>)"}},
        {QStringLiteral("minus.circle"),
         {"",
          R"(<circle cx="8" cy="8" r="6.3" fill="none" stroke="C" stroke-width="1.4"/><path d="M5 8h6" stroke="C" stroke-width="1.6" stroke-linecap="round"/>)"}},
        {QStringLiteral("trash"), {"", R"(<path d="M2.5 4h11M6 4V2.5h4V4M4 4l.8 10h6.4L12 4" fill="none" stroke="C" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round"/><path d="M6.6 6.5v5M9.4 6.5v5" stroke="C" stroke-width="1.2" stroke-linecap="round"/>)"}},
        {QStringLiteral("exclamationmark.triangle.fill"),
         {"",
          R"(<path d="M8 1.5l7 12.5H1z" fill="C" stroke="C" stroke-width="1" stroke-linejoin="round"/><path d="M8 6v4" stroke="#ffffff" stroke-width="1.6" stroke-linecap="round"/><circle cx="8" cy="12" r=".9" fill="#ffffff"/>)"}},
    };
    return entries;
}

// Works in three steps: put the colour into the SVG text, wrap it as a document, and paint that
// onto a transparent pixmap. `size` is the edge length in logical pixels and `dpr` the device
// pixels for each of them, so 16 at a ratio of 2.0 gives a pixmap of 32 by 32.
QPixmap render(const Entry& entry, const QColor& color, int size, qreal dpr) {
    QString body = QString::fromUtf8(entry.svg);
    // The quotes are part of the search text, so only whole attribute values are replaced and a
    // letter C within path data would be left alone. For the colour (0xd7, 0x26, 0x1e), stroke="C"
    // becomes stroke="#d7261e".
    body.replace(QStringLiteral("\"C\""), QStringLiteral("\"%1\"").arg(color.name(QColor::HexRgb)));
    const QString svg = QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\" "
                                       "width=\"16\" height=\"16\">%1</svg>")
                            .arg(body);
    QSvgRenderer renderer(svg.toUtf8());
    QPixmap pixmap(QSize(size, size) * dpr);
    // A new pixmap has undefined content, so it has to be filled before painting.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    // HexRgb leaves out the alpha value, so transparency is applied here. A colour with alpha 0.6
    // is painted in its opaque form at 60 percent opacity.
    painter.setOpacity(color.alphaF());
    renderer.render(&painter);
    // Painting must be finished before the pixmap is changed again below.
    painter.end();
    // Set only after painting, so the drawing above fills the pixmap in device pixels.
    pixmap.setDevicePixelRatio(dpr);
    return pixmap;
}

} // namespace

// Nothing is cached: each call parses and paints the drawing four times, so code that needs an
// icon often should keep it.
QIcon drawn(const QString& symbol, const QColor& color) {
    const auto found = table().constFind(symbol);
    // An unknown name yields a null icon without any message, so a misspelt symbol shows up as an
    // empty place.
    if (found == table().constEnd()) {
        return {};
    }
    QIcon result;
    // QIcon scales pixmaps down but not up, so several sizes are supplied. A 16 pixel icon on a
    // screen with ratio 2 can use the 32 pixel version; 48 is the largest size available.
    for (int size : {16, 24, 32, 48}) {
        result.addPixmap(render(*found, color, size, 1.0));
    }
    return result;
}

// The program's own icon, as launchers and panels show it.
QIcon appIcon() {
    return AppIcons::app();
}

QString themeName(const QString& symbol) {
    const auto found = table().constFind(symbol);
    // An unknown symbol gives an empty name, which makes icon() skip the theme and end in drawn()
    // with its null icon.
    return found == table().constEnd() ? QString() : QString::fromLatin1(found->theme);
}

QIcon icon(const QString& symbol, const QColor& color) {
    // QColor() is invalid and means that no colour was asked for; black or a transparent colour is
    // valid and selects the drawing.
    if (color.isValid()) {
        return drawn(symbol, color);
    }
    // Taken from the palette now, so an icon drawn earlier does not follow a later palette change.
    const QColor text = QApplication::palette().color(QPalette::WindowText);
    const QString name = themeName(symbol);
    // hasThemeIcon() is asked first because fromTheme() gives a null icon for a name the theme
    // lacks, and the drawing would then never be used.
    if (!name.isEmpty() && QIcon::hasThemeIcon(name)) {
        return QIcon::fromTheme(name);
    }
    return drawn(symbol, text);
}

} // namespace Sesvira::Symbols
