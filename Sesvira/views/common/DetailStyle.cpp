/*
 * Supplies the fonts, colours and small widget builders for the detail views. Fonts are scaled
 * from a base font the caller passes; colours come from the palette's active group or are fixed.
 * Nothing here keeps state between calls.
 */
#include "Sesvira/views/common/DetailStyle.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>

namespace Sesvira {

WrappingLabel::WrappingLabel(QWidget* parent)
    : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

// The width is that of the whole text on one line plus 2 pixels of slack; the height is the one
// QLabel needs at that width.
QSize WrappingLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    return QSize(metrics.horizontalAdvance(text()) + 2,
                 heightForWidth(metrics.horizontalAdvance(text()) + 2));
}

// Caps the minimum at 120 pixels: a text 300 wide may shrink to 120 and wraps there, while one 80
// wide keeps its 82.
QSize WrappingLabel::minimumSizeHint() const {
    const int width = std::min(sizeHint().width(), 120);
    return QSize(width, heightForWidth(width));
}

} // namespace Sesvira

namespace Sesvira::DetailStyle {

namespace {

QFont scaled(const QFont& base, double factor) {
    QFont font = base;
    // A font sized in pixels reports a point size of -1, so its pixel size is scaled instead,
    // rounded and kept at 1 or more: 13 times 0.85 is 11.05, giving 11.
    if (base.pointSizeF() > 0) {
        font.setPointSizeF(base.pointSizeF() * factor);
    } else {
        font.setPixelSize(std::max(1, int(base.pixelSize() * factor + 0.5)));
    }
    return font;
}

} // namespace

QFont captionFont(const QFont& base) {
    return scaled(base, 0.85);
}
QFont calloutFont(const QFont& base) {
    return scaled(base, 0.95);
}

QFont headlineFont(const QFont& base) {
    QFont font = scaled(base, 1.1);
    font.setBold(true);
    return font;
}

QFont title2Font(const QFont& base) {
    QFont font = scaled(base, 1.5);
    font.setBold(true);
    return font;
}

// Takes over only the point size of `base`; family and weight are those of the system's fixed
// font.
QFont monospacedDigits(const QFont& base) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (base.pointSizeF() > 0) {
        font.setPointSizeF(base.pointSizeF());
    }
    return font;
}

// Reads the active group in every window state, so the colour does not change when the window
// loses focus.
QColor accent(const QPalette& palette) {
    return palette.color(QPalette::Active, QPalette::Highlight);
}
QColor primary(const QPalette& palette) {
    return palette.color(QPalette::Active, QPalette::WindowText);
}
QColor secondary(const QPalette& palette) {
    return withAlpha(primary(palette), 0.6);
}
QColor orange() {
    return QColor(255, 149, 0);
}
QColor red() {
    return QColor(220, 38, 38);
}

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(float(alpha));
    return color;
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

void setPickerItems(QComboBox* picker, const QList<QPair<QString, QString>>& items, const QString& selected) {
    bool same = picker->count() == items.size();
    for (int i = 0; same && i < items.size(); ++i) {
        same = picker->itemText(i) == items[i].first && picker->itemData(i).toString() == items[i].second;
    }
    if (!same) {
        picker->clear();
        for (const auto& [title, id] : items) {
            picker->addItem(title, id);
        }
    }
    // Rebuilding moves the current index, so the selection is set last. findData gives -1 for an
    // unknown id, which clears it.
    picker->setCurrentIndex(picker->findData(selected));
}

// The layout makes `box` the parent of the widgets, so they are deleted with it.
QWidget* row(QWidget* parent, std::initializer_list<QWidget*> widgets, int spacing) {
    auto* box = new QWidget(parent);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* widget : widgets) {
        layout->addWidget(widget);
    }
    return box;
}

} // namespace Sesvira::DetailStyle
