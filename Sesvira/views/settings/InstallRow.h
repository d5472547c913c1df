#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace SesviraKit {
class ModelInstalls;
}

namespace Sesvira {

class SelectionMark;

// The frame shared by the rows of the engines tab (speech engines, speaker separation, summary
// models): an optional selection circle, name, summary and caption, coloured notes, and one
// trailing control derived from the row's state on every refresh.
class InstallRow : public QWidget {
    Q_OBJECT
public:
    struct Note {
        QString text;
        QColor color;
        QString name; // object name of the label
    };

    // What the row shows now. The trailing control is the first that applies: the bar while a
    // progress entry exists, else a fixed caption when set, else the installed controls when
    // installed, else "Installieren".
    struct State {
        bool selected = false;
        std::optional<double> progress;
        bool indeterminate = false; // a busy indicator instead of the fraction
        std::optional<QString> fixedCaption;
        bool installed = false;
        bool hasUpdate = false;
        bool updateAllowed = true; // "Aktualisieren" is enabled
        bool removeAllowed = true; // "Entfernen" is enabled
        QList<Note> notes;
    };

    // `selectable` adds the selection circle.
    InstallRow(const QString& id, const QString& name, const QString& summary, const QString& caption,
               bool selectable, QWidget* parent = nullptr);

    SelectionMark* selector() const { return selector_; }
    QLabel* nameLabel() const { return name_; }
    QLabel* captionLabel() const { return caption_; }
    QProgressBar* progressBar() const { return bar_; }
    QLabel* installedLabel() const { return installedLabel_; }
    QLabel* fixedCaptionLabel() const { return fixed_; }
    QPushButton* updateButton() const { return update_; }
    QPushButton* removeButton() const { return remove_; }
    QPushButton* installButton() const { return install_; }
    // The note labels shown now, in order.
    QList<QLabel*> notes() const { return notes_; }
    // The note with that object name, or null.
    QLabel* note(const QString& name) const;

signals:
    void selectClicked();
    void installClicked();
    void updateClicked();
    void removeClicked();

protected:
    void apply(const State& state);
    // The red line of the last failed install of `id` (none without one) and its progress entry.
    static QList<Note> errorNote(const SesviraKit::ModelInstalls& manager, const QString& id);
    static std::optional<double> progressOf(const SesviraKit::ModelInstalls& manager, const QString& id);

private:
    SelectionMark* selector_ = nullptr;
    QLabel* name_;
    QLabel* caption_;
    QVBoxLayout* texts_;
    QList<QLabel*> notes_;
    QProgressBar* bar_;
    QLabel* installedLabel_;
    QLabel* fixed_;
    QPushButton* update_;
    QPushButton* remove_;
    QPushButton* install_;
};

} // namespace Sesvira
