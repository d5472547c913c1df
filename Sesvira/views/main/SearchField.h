#pragma once

#include <QWidget>

class QLineEdit;
class QToolButton;
class QPushButton;

namespace Sesvira {

// The search field above a list: magnifying glass, the text, a clear button while there is text,
// and below the row that hands the text to the help window as a question.
class SearchField : public QWidget {
    Q_OBJECT
public:
    explicit SearchField(QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const;
    void setPlaceholder(const QString& placeholder);

    QLineEdit* edit() const { return edit_; }
    QToolButton* clearButton() const { return clear_; }
    QPushButton* askRow() const { return ask_; }

    // Blanks trimmed at both ends: spaces of every kind and tabs, not line breaks.
    static QString trimmedQuestion(const QString& text);

signals:
    void textEdited(const QString& text);
    // Return in the field, or a click on the ask row.
    void askRequested();
    void cleared();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateParts();

    QWidget* frame_;
    QLineEdit* edit_;
    QToolButton* clear_;
    QPushButton* ask_;
};

} // namespace Sesvira
