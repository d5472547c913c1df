/*
 * Supplies the widgets from which forms are put together, all styled through a few shared helpers.
 * Labels start in plainLabel() and get their colour from paintText() and their size from
 * scaleFont(); the link and icon buttons start in button(), which keeps them from reacting to
 * Return in a dialog. Section stacks header, framed box and footer in one column and places rows
 * inside the box. labelledRow() builds a row for it, and scrollPage() wraps finished content.
 */
#include "Sesvira/views/common/SettingsForm.h"

#include "Sesvira/views/common/Symbols.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace Sesvira::SettingsForm {

QColor red() {
    return QColor(0xd7, 0x26, 0x1e);
}
QColor orange() {
    return QColor(0xc2, 0x5e, 0x00);
}
QColor green() {
    return QColor(0x1e, 0x8e, 0x3e);
}

// Reads the palette at the moment of the call; a label painted with the result keeps that colour
// until setColour() is called again.
QColor secondary() {
    QColor color = QApplication::palette().color(QPalette::WindowText);
    color.setAlphaF(0.6);
    return color;
}

namespace {

// Changes a copy of the widget's palette, so its other colour roles stay as they were.
void paintText(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

void scaleFont(QWidget* widget, double factor) {
    QFont font = widget->font();
    // Scales from the application font, not the widget's own, so repeated calls do not add up: 10
    // points at 0.85 give 8.5 every time. A font sized in pixels reports -1 points, and then the
    // size is left alone.
    const qreal size = QApplication::font().pointSizeF();
    if (size > 0) {
        font.setPointSizeF(size * factor);
    }
    widget->setFont(font);
}

} // namespace

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Set before the text, so that markup in it is shown literally and not detected as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(text);
    return label;
}

void useCaptionFont(QWidget* widget) {
    scaleFont(widget, 0.85);
}
void useCalloutFont(QWidget* widget) {
    scaleFont(widget, 0.93);
}

QLabel* caption(const QString& text, QWidget* parent) {
    QLabel* label = plainLabel(text, parent);
    useCaptionFont(label);
    paintText(label, secondary());
    return label;
}

void setColour(QLabel* label, const QColor& color) {
    paintText(label, color);
}

QLabel* coloured(const QString& text, const QColor& color, QWidget* parent) {
    QLabel* label = plainLabel(text, parent);
    paintText(label, color);
    return label;
}

QPushButton* button(const QString& text, QWidget* parent) {
    auto* result = new QPushButton(text, parent);
    // Inside a QDialog push buttons are auto-default unless told otherwise.
    result->setAutoDefault(false);
    result->setDefault(false);
    return result;
}

QPushButton* linkButton(const QString& text, QWidget* parent) {
    QPushButton* result = button(text, parent);
    result->setFlat(true);
    result->setCursor(Qt::PointingHandCursor);
    QPalette palette = result->palette();
    palette.setColor(QPalette::ButtonText, QApplication::palette().color(QPalette::Link));
    result->setPalette(palette);
    result->setStyleSheet(
        QStringLiteral("QPushButton { border: none; padding: 2px 4px; color: palette(link); }"));
    return result;
}

QPushButton* iconButton(const QString& symbol, const QString& tooltip, QWidget* parent, const QColor& color) {
    QPushButton* result = button(QString(), parent);
    result->setFlat(true);
    // An invalid colour, the default argument, lets Symbols::icon() prefer the desktop theme's
    // icon.
    result->setIcon(Symbols::icon(symbol, color));
    result->setIconSize(QSize(16, 16));
    result->setToolTip(tooltip);
    // The button has no text, so the tooltip also serves as its name for screen readers.
    result->setAccessibleName(tooltip);
    result->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 3px; }"));
    return result;
}

SubmitField::SubmitField(QWidget* parent)
    : QLineEdit(parent) {}

void SubmitField::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // The base class runs first, so its own Return signals come before submitted(). It leaves
        // the event ignored, which would pass Return on to the dialog; accept() therefore has to
        // follow it.
        QLineEdit::keyPressEvent(event);
        emit submitted(text());
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

// rows_ is built on box_, so box_ must stay declared before rows_ in the class.
Section::Section(const QString& header, const QString& footer, QWidget* parent)
    : QWidget(parent)
    , outer_(new QVBoxLayout(this))
    , box_(new QFrame(this))
    , rows_(new QVBoxLayout(box_)) {
    outer_->setContentsMargins(0, 0, 0, 0);
    outer_->setSpacing(6);
    if (!header.isEmpty()) {
        header_ = plainLabel(header, this);
        QFont font = header_->font();
        font.setBold(true);
        header_->setFont(font);
        outer_->addWidget(header_);
    }
    box_->setObjectName(QStringLiteral("settingsSectionBox"));
    // The rule is tied to the object name because QLabel is a QFrame too; a plain QFrame rule
    // would frame every label in the box.
    box_->setStyleSheet(QStringLiteral("QFrame#settingsSectionBox { background: palette(base); "
                                       "border: 1px solid palette(midlight); border-radius: 8px; }"));
    rows_->setContentsMargins(12, 8, 12, 8);
    rows_->setSpacing(8);
    outer_->addWidget(box_);
    if (!footer.isEmpty()) {
        footer_ = caption(footer, this);
        footer_->setContentsMargins(4, 0, 4, 0);
        outer_->addWidget(footer_);
    }
}

void Section::addRow(QWidget* row) {
    rows_->addWidget(row);
}

void Section::addRow(QBoxLayout* layout) {
    rows_->addLayout(layout);
}

// Creates the row on the first call and returns the same one afterwards, so callers can keep
// adding to it. Without a header text the row starts empty.
QHBoxLayout* Section::headerRow() {
    if (!headerRow_) {
        headerRow_ = new QHBoxLayout;
        headerRow_->setContentsMargins(0, 0, 0, 0);
        if (header_) {
            header_->setWordWrap(false);
            // The label moves from the column into the row but stays the same object, so
            // headerLabel() remains valid.
            outer_->removeWidget(header_);
            headerRow_->addWidget(header_);
        }
        outer_->insertLayout(0, headerRow_);
    }
    return headerRow_;
}

QWidget* labelledRow(const QString& title, QWidget* field, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    QLabel* label = plainLabel(title, row);
    label->setWordWrap(false);
    // A shared minimum width lines up the fields of successive rows.
    label->setMinimumWidth(200);
    label->setBuddy(field);
    layout->addWidget(label);
    // The row becomes the parent of the field and deletes it along with itself.
    field->setParent(row);
    layout->addWidget(field, 1);
    return row;
}

// The area takes ownership of the content, but has no parent itself, so the caller must give it
// one.
QScrollArea* scrollPage(QWidget* content) {
    auto* area = new QScrollArea;
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setWidget(content);
    return area;
}

} // namespace Sesvira::SettingsForm
