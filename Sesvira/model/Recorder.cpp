#include "Sesvira/model/Recorder.h"

#include "Sesvira/model/Assign.h"
#include "Sesvira/recording/RecordingSession.h"

#include <QTimer>

namespace Sesvira {

Recorder::Recorder(QObject* parent)
    : QObject(parent) {}

Recorder::~Recorder() = default;

void Recorder::setState(const RecorderState& value) {
    assignField(this, state_, value, &Recorder::stateChanged);
}

void Recorder::setRecordingProject(const std::optional<QUuid>& value) {
    assignField(this, recordingProject_, value, &Recorder::recordingProjectChanged);
}

void Recorder::setLevels(const Levels& value) {
    levels_ = value;
    emit levelsChanged();
}

void Recorder::setStalled(const SourceFlags& value) {
    stalled_ = value;
    emit stalledChanged();
}

void Recorder::setUnsaved(const SourceFlags& value) {
    unsaved_ = value;
    emit unsavedChanged();
}

void Recorder::setFinishing(const std::optional<Finishing>& value) {
    finishing_ = value;
    emit finishingChanged();
}

void Recorder::setLiveNotes(const NoteList& value) {
    assignField(this, liveNotes_, value, &Recorder::liveNotesChanged);
}

void Recorder::setPendingMeeting(const std::optional<MeetingApp>& value) {
    assignField(this, pendingMeeting_, value, &Recorder::pendingMeetingChanged);
}

void Recorder::setActiveInputs(const QStringList& value) {
    assignField(this, activeInputs_, value, &Recorder::activeInputsChanged);
}

void Recorder::setLastMeeting(const std::optional<LastMeeting>& value) {
    lastMeeting_ = value;
    emit lastMeetingChanged();
}

} // namespace Sesvira
