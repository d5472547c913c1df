#pragma once

#include <QDateTime>
#include <QWidget>

#include <optional>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QTimer;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace Sesvira {

class AppModel;

// The notes window's content: header with the recording clock, project picker, note field, hint
// and the last five notes.
class NotesPanelView : public QWidget {
    Q_OBJECT

public:
    explicit NotesPanelView(AppModel& model, QWidget* parent = nullptr);

    void focusNoteField();

    QPlainTextEdit* noteField() const { return field_; }
    QComboBox* projectPicker() const { return picker_; }
    QWidget* projectRow() const { return projectRow_; }
    QLabel* clockLabel() const { return clock_; }
    QToolButton* closeButton() const { return close_; }
    // The texts of the notes shown, oldest first.
    QStringList shownNotes() const;
    const std::optional<QDateTime>& typingBegan() const { return typingBegan_; }

    // Submits the field's text (Enter).
    void submitNote();
    // The clock's text for the seconds since the start.
    static QString clockText(double seconds);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateClock();
    void updateProjects();
    void updateNotes();
    void textChanged();

    AppModel& model_;
    QLabel* clock_ = nullptr;
    QToolButton* close_ = nullptr;
    QWidget* projectRow_ = nullptr;
    QComboBox* picker_ = nullptr;
    QPlainTextEdit* field_ = nullptr;
    QWidget* notesBox_ = nullptr;
    QVBoxLayout* notesLayout_ = nullptr;
    QTimer* clockTimer_ = nullptr;
    std::optional<QDateTime> typingBegan_;
    bool updatingPicker_ = false;
};

} // namespace Sesvira
