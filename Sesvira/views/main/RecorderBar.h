#pragma once

#include "Sesvira/model/AppModel.h"

#include <QDateTime>
#include <QWidget>

#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QToolButton;

namespace Sesvira {

class LevelMeter;

// The recorder panel at the bottom of the sidebar: the model's last error, the progress of files
// being added, then the start button, the running recording with its two meters, or the progress of
// the finish step.
class RecorderBar : public QWidget {
    Q_OBJECT
public:
    explicit RecorderBar(AppModel& model, QWidget* parent = nullptr);

    // "m:ss" or "h:mm:ss" from `since` to `now`, then " · <app>" for a detected meeting.
    // The caption below "Aufnahme starten": automatic recording on or off, or a meeting that waits
    // for the user's consent.
    static QString captionText(bool autoRecord, const std::optional<MeetingApp>& pending);
    static QString elapsedText(const QDateTime& since, const std::optional<QString>& app,
                               const QDateTime& now);
    // The whole percent of the finish step, cut toward zero; 0 without a finishing recording.
    static int finishingPercent(const std::optional<Finishing>& finishing);
    // "Datei wird hinzugefügt … 45 %" for one file, "Dateien werden hinzugefügt … 2 von 2.001" for more.
    static QString importText(const Imports::Progress& importing);

    // Only while recording: asks for the notes panel. Elsewhere nothing happens.
    void showNotesPanel();
    // Puts the consent notice on the clipboard as plain text.
    void copyConsentNotice();

    QLabel* errorLabel() const { return error_; }
    QPushButton* startButton() const { return start_; }
    QLabel* autoCaption() const { return autoCaption_; }
    QLabel* elapsedLabel() const { return elapsed_; }
    QToolButton* notesButton() const { return notes_; }
    QToolButton* copyButton() const { return copy_; }
    QPushButton* stopButton() const { return stop_; }
    LevelMeter* micMeter() const { return mic_; }
    LevelMeter* systemMeter() const { return system_; }
    QLabel* finishingLabel() const { return finishingText_; }
    QProgressBar* finishingProgress() const { return progress_; }
    QWidget* idleSection() const { return idle_; }
    QWidget* recordingSection() const { return recording_; }
    QWidget* finishingSection() const { return finishing_; }
    QWidget* importSection() const { return import_; }
    QLabel* importLabel() const { return importText_; }
    QProgressBar* importProgress() const { return importProgress_; }

signals:
    // The notes panel should come to the front (only emitted while recording).
    void notesPanelRequested();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void updateError();
    void updateState();
    void updateLevels();
    void updateFinishing();
    void updateImport();
    void updateElapsed();

    AppModel& model_;
    QLabel* error_;
    QWidget* import_;
    QLabel* importText_;
    QProgressBar* importProgress_;
    QWidget* idle_;
    QPushButton* start_;
    QLabel* autoCaption_;
    QWidget* recording_;
    QLabel* elapsed_;
    QToolButton* notes_;
    QToolButton* copy_;
    QPushButton* stop_;
    LevelMeter* mic_;
    LevelMeter* system_;
    QWidget* finishing_;
    QLabel* finishingText_;
    QProgressBar* progress_;
    QTimer* clock_;
};

} // namespace Sesvira
