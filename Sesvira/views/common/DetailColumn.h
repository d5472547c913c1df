#pragma once

#include "SesviraKit/library/Recording.h"

#include <QWidget>

#include <functional>
#include <optional>

namespace Sesvira {

class AppModel;
class EmptyStateView;

// Makes the detail pane of one recording. The detail views register theirs; until then a plain
// pane with the recording's name stands in.
using RecordingDetailFactory =
    std::function<QWidget*(AppModel&, const SesviraKit::Recording&, QWidget* parent)>;
void setRecordingDetailFactory(RecordingDetailFactory factory);

// The detail column: "Aufnahme wählen" without a selection, else the pane of the selected
// recording. A pane belongs to one audio path; another selection makes a fresh pane.
class DetailColumn : public QWidget {
    Q_OBJECT
public:
    explicit DetailColumn(AppModel& model, QWidget* parent = nullptr);

    void showRecording(const std::optional<SesviraKit::Recording>& recording);

    // The pane shown, or null while the placeholder shows.
    QWidget* pane() const { return pane_; }
    EmptyStateView* placeholder() const { return placeholder_; }
    const QString& shownAudio() const { return audio_; }

private:
    AppModel& model_;
    EmptyStateView* placeholder_;
    QWidget* pane_ = nullptr;
    QString audio_;
};

} // namespace Sesvira
