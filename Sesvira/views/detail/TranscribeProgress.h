#pragma once

#include "SesviraKit/library/Recording.h"

#include <QTimer>
#include <QWidget>

class QLabel;
class QProgressBar;

namespace Sesvira {

class AppModel;
class BusyIndicator;

// How far the running transcription of a recording has come and how long it will still take:
// bar and percentage with the remaining time, or "Engine wird geladen …" before the first report.
// The text is worked out again every second, so the remaining time moves on between reports.
class TranscribeProgress : public QWidget {
    Q_OBJECT
public:
    TranscribeProgress(AppModel& model, SesviraKit::Recording recording, QWidget* parent = nullptr);

    // "42 %", with " · noch ca. " and the remaining time once an estimate exists.
    QString percentText(double progress) const;
    // Below a minute in steps of 5 s (never below 5 s), else whole minutes.
    static QString remainingTimeText(double seconds);

    QProgressBar* bar() const { return bar_; }
    QLabel* label() const { return label_; }
    BusyIndicator* spinner() const { return spinner_; }
    QLabel* waiting() const { return waiting_; }

    void refresh();

private:
    AppModel& model_;
    SesviraKit::Recording recording_;
    QProgressBar* bar_;
    QLabel* label_;
    BusyIndicator* spinner_;
    QLabel* waiting_;
    QTimer timer_;
};

} // namespace Sesvira
