#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QList>
#include <QPair>
#include <QPalette>

#include <initializer_list>

class QComboBox;
class QWidget;

namespace Sesvira {

// Plain text that asks for the width of its whole line and wraps only when it gets less, so what
// follows it in a row stays right behind the text.
class WrappingLabel : public QLabel {
    Q_OBJECT
public:
    explicit WrappingLabel(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
};

} // namespace Sesvira

namespace Sesvira::DetailStyle {

// Text roles of the detail views, derived from the application font so a larger system font
// scales everything alike.
QFont captionFont(const QFont& base);
QFont calloutFont(const QFont& base);
QFont headlineFont(const QFont& base);
QFont title2Font(const QFont& base);
// Digits of equal width for times and percentages.
QFont monospacedDigits(const QFont& base);

// The accent marks what is selected, playing or played.
QColor accent(const QPalette& palette);
QColor primary(const QPalette& palette);
QColor secondary(const QPalette& palette);
QColor orange();
QColor red();
QColor withAlpha(QColor color, double alpha);

// A label for data: plain text only, never rich text.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);
void setTextColor(QWidget* widget, const QColor& color);
// Sets a picker's entries (title, id) and selects `selected` (none when not listed). The entries are
// replaced only when they differ, so an open popup stays open while the model reports progress.
void setPickerItems(QComboBox* picker, const QList<QPair<QString, QString>>& items, const QString& selected);
// A plain horizontal row of widgets, `spacing` apart, without margins.
QWidget* row(QWidget* parent, std::initializer_list<QWidget*> widgets, int spacing);

} // namespace Sesvira::DetailStyle
