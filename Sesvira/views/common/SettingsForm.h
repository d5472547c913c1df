#pragma once

#include <QColor>
#include <QFrame>
#include <QLineEdit>
#include <QString>

class QBoxLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

// Building blocks shared by the tabs of the settings sheet and the other sheets of the program:
// grouped sections, caption and status texts, and buttons that never act on Return by themselves.
namespace Sesvira::SettingsForm {

QColor red();
QColor orange();
QColor green();
// The secondary text colour of the current palette.
QColor secondary();

// A label showing `text` as plain text, wrapping.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);
// Hint, footer and size texts: caption font, secondary colour.
QLabel* caption(const QString& text, QWidget* parent = nullptr);
// A plain-text label in a colour (errors red, warnings orange).
QLabel* coloured(const QString& text, const QColor& color, QWidget* parent = nullptr);
void setColour(QLabel* label, const QColor& color);
// One step smaller than the body font.
void useCaptionFont(QWidget* widget);
// Slightly smaller than the body font, for notices.
void useCalloutFont(QWidget* widget);

// A push button that is never auto-default, so Return in a dialog does not press it.
QPushButton* button(const QString& text, QWidget* parent = nullptr);
// A flat button that looks like a link.
QPushButton* linkButton(const QString& text, QWidget* parent = nullptr);
// A flat icon-only button with a tooltip.
QPushButton* iconButton(const QString& symbol, const QString& tooltip, QWidget* parent = nullptr,
                        const QColor& color = QColor());

// A single-line field whose Return submits it and goes no further (no dialog button fires).
class SubmitField : public QLineEdit {
    Q_OBJECT
public:
    explicit SubmitField(QWidget* parent = nullptr);

signals:
    void submitted(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// One group of a form: an optional header, a framed box of rows and an optional footer caption.
class Section : public QWidget {
    Q_OBJECT
public:
    explicit Section(const QString& header = QString(), const QString& footer = QString(),
                     QWidget* parent = nullptr);

    // Adds a row to the box; separators are drawn between rows.
    void addRow(QWidget* row);
    void addRow(QBoxLayout* layout);
    // Replaces the header text by a row of widgets (a title with buttons).
    QHBoxLayout* headerRow();
    QLabel* headerLabel() const { return header_; }
    QLabel* footerLabel() const { return footer_; }
    QFrame* box() const { return box_; }
    QVBoxLayout* rows() const { return rows_; }

private:
    QVBoxLayout* outer_;
    QHBoxLayout* headerRow_ = nullptr;
    QLabel* header_ = nullptr;
    QFrame* box_;
    QVBoxLayout* rows_;
    QLabel* footer_ = nullptr;
};

// A horizontal row of a form: a title on the left, `field` stretching to its right.
QWidget* labelledRow(const QString& title, QWidget* field, QWidget* parent = nullptr);

// The column that holds a tab's sections; the page is a scroll area so content never raises the
// sheet's minimum size.
QScrollArea* scrollPage(QWidget* content);

} // namespace Sesvira::SettingsForm
