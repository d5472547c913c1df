#pragma once

#include "Sesvira/model/ModelTypes.h"
#include "Sesvira/recording/MeetingApp.h"

#include <QObject>
#include <QStringList>

#include <memory>
#include <optional>

class QTimer;

namespace Sesvira {

class RecordingSession;

// The recorder's state: what the recorder bar, the tray and the panels show, and the model's
// bookkeeping of the running recording. The model's recording control runs it. Every setter stores
// the value; an equal value announces nothing, except for `levels`, `stalled`, `unsaved`,
// `finishing` and `lastMeeting`, which announce every assignment.
class Recorder final : public QObject {
    Q_OBJECT

public:
    explicit Recorder(QObject* parent = nullptr);
    ~Recorder() override;

    const RecorderState& state() const { return state_; }
    void setState(const RecorderState& value);
    // The project chosen for the running recording; not persisted.
    const std::optional<QUuid>& recordingProject() const { return recordingProject_; }
    void setRecordingProject(const std::optional<QUuid>& value);
    // Meter levels, renewed every 0.1 s while recording.
    const Levels& levels() const { return levels_; }
    void setLevels(const Levels& value);
    const SourceFlags& stalled() const { return stalled_; }
    void setStalled(const SourceFlags& value);
    const SourceFlags& unsaved() const { return unsaved_; }
    void setUnsaved(const SourceFlags& value);
    const std::optional<Finishing>& finishing() const { return finishing_; }
    void setFinishing(const std::optional<Finishing>& value);
    // Notes of the running recording.
    const NoteList& liveNotes() const { return liveNotes_; }
    void setLiveNotes(const NoteList& value);
    // Detected meeting waiting for consent.
    const std::optional<MeetingApp>& pendingMeeting() const { return pendingMeeting_; }
    void setPendingMeeting(const std::optional<MeetingApp>& value);
    // Apps that used an audio input at the detector's last poll.
    const QStringList& activeInputs() const { return activeInputs_; }
    void setActiveInputs(const QStringList& value);
    // Last meeting the detector reported.
    const std::optional<LastMeeting>& lastMeeting() const { return lastMeeting_; }
    void setLastMeeting(const std::optional<LastMeeting>& value);

    // Bookkeeping; changes announce nothing.
    // The running recording's session; none while idle and while finishing.
    const std::shared_ptr<RecordingSession>& session() const { return session_; }
    // Whether the running recording, or the start waiting for a folder, began for a detected meeting;
    // such a recording stops when the meeting ends.
    bool autoStarted() const { return autoStarted_; }
    // The user's answer to the consent panel for the current meeting.
    bool callConfirmed() const { return callConfirmed_; }
    bool callDeclined() const { return callDeclined_; }
    // A start that waits until the user has chosen a recordings folder.
    const std::optional<StartAfterFolder>& startAfterFolder() const { return startAfterFolder_; }
    // A quit waits for the recording being finished; it follows once that one is saved.
    bool quitWhenFinished() const { return quitWhenFinished_; }
    // Health checks of the unwritten tracks run so far on the running recording.
    int unsavedChecks() const { return unsavedChecks_; }

    // Test seams: state a test sets up without running a recording.
    void setSessionForTesting(std::shared_ptr<RecordingSession> session) { session_ = std::move(session); }
    void setAutoStartedForTesting(bool value) { autoStarted_ = value; }
    void setCallAnswersForTesting(bool confirmed, bool declined) {
        callConfirmed_ = confirmed;
        callDeclined_ = declined;
    }
    void setStartAfterFolderForTesting(const std::optional<StartAfterFolder>& value) {
        startAfterFolder_ = value;
    }
    void setQuitWhenFinishedForTesting(bool value) { quitWhenFinished_ = value; }
    void setRecordingStartProjectForTesting(const std::optional<QUuid>& value) {
        recordingStartProject_ = value;
    }

signals:
    void stateChanged();
    void recordingProjectChanged();
    void levelsChanged();
    void stalledChanged();
    void unsavedChanged();
    void finishingChanged();
    void liveNotesChanged();
    void pendingMeetingChanged();
    void activeInputsChanged();
    void lastMeetingChanged();

private:
    // The model's recording control keeps the bookkeeping.
    friend class AppModel;

    RecorderState state_;
    std::optional<QUuid> recordingProject_;
    Levels levels_;
    SourceFlags stalled_;
    SourceFlags unsaved_;
    std::optional<Finishing> finishing_;
    NoteList liveNotes_;
    std::optional<MeetingApp> pendingMeeting_;
    QStringList activeInputs_;
    std::optional<LastMeeting> lastMeeting_;
    std::optional<QUuid> recordingStartProject_; // the project the running recording started in
    std::shared_ptr<RecordingSession> session_;
    std::unique_ptr<QTimer> levelTimer_;
    int stalledChecks_ = 0;
    int unsavedChecks_ = 0;
    bool autoStarted_ = false;
    bool callDeclined_ = false;
    bool callConfirmed_ = false;
    bool startFailureNotified_ = false; // "Aufnahme konnte nicht starten" once per meeting
    std::optional<StartAfterFolder> startAfterFolder_;
    bool quitWhenFinished_ = false;
};

} // namespace Sesvira
