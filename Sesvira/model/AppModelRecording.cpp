/*
 * Carries a recording from its start to the saved result. startRecording opens a session and sets
 * the recorder to recording; stopRecording takes the session out, sets finishing and runs the slow
 * finish step on a pool thread; a queued call brings the outcome back to finishRecording, which
 * moves the recording if needed, returns to idle and hands over to transcription. All of them
 * share recorder_, whose state decides what is accepted: a start needs idle, a stop needs
 * recording.
 */
#include "Sesvira/model/AppModel.h"

#include "Sesvira/recording/MeetingDetector.h"
#include "Sesvira/recording/RecordingSession.h"
#include "SesviraKit/audio/Player.h"
#include "SesviraKit/audio/TrackWriter.h"
#include "SesviraKit/core/CanonicalPath.h"
#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/transcription/EngineManager.h"

#include <QLocale>
#include <QMetaObject>
#include <QThreadPool>
#include <QTimer>

namespace Sesvira {

// A target id that matches no project falls through to the general folder, so a stale id still
// yields a usable path.
QString AppModel::recordingFolder() const {
    if (settings_->recordTarget_) {
        for (const auto& project : settings_->projects_) {
            if (project.id == *settings_->recordTarget_) {
                return project.folder;
            }
        }
    }
    return settings_->folder_;
}

// Does nothing unless the recorder is idle, so a call during recording or finishing changes
// nothing. Whatever can throw runs in the try block before session_ is set, which leaves the state
// idle after a failure.
void AppModel::startRecording(const std::optional<QString>& app) {
    if (!recorder_->state_.isIdle()) {
        return;
    }
    if (!ensureFolder()) {
        // The request is parked together with its automatic flag, and the flag is then cleared
        // because no recording is under way yet.
        recorder_->startAfterFolder_ = StartAfterFolder{app, recorder_->autoStarted_};
        recorder_->autoStarted_ = false;
        notify(QStringLiteral("Ordner für Aufnahmen wählen"),
               QStringLiteral("Sesvira nimmt auf, sobald du einen Ordner gewählt hast."));
        return;
    }
    windows_->setLastError(std::nullopt);
    std::shared_ptr<RecordingSession> started;
    try {
        const QString target = recordingFolder();
        SesviraKit::FileSystem::makeFolder(target);
        std::optional<QUuid> project;
        // The id is looked up among the projects instead of being copied from recordTarget_, so a
        // stale target gives no project and agrees with the folder that recordingFolder() returns.
        for (const auto& candidate : settings_->projects_) {
            if (settings_->recordTarget_ && candidate.id == *settings_->recordTarget_) {
                project = candidate.id;
                break;
            }
        }
        // Both values start equal. moveToChosenProject compares them at the end, and a difference
        // means the project was changed while recording.
        recorder_->recordingStartProject_ = project;
        recorder_->setRecordingProject(project);
        started = std::make_shared<RecordingSession>(target, app);
        started->start();
    } catch (const std::exception& error) {
        const QString description = SesviraKit::describe(error);
        SV_LOG_ERROR() << QStringLiteral("Aufnahme-Start fehlgeschlagen: %1").arg(description);
        windows_->setLastError(description);
        // A cause that stays would otherwise post this every 30 s for the whole call.
        const bool automatic = recorder_->autoStarted_;
        // A manual start reports each failure, an automatic one only while the flag is unset:
        // three automatic failures in a row give one notification. A manual failure leaves the
        // flag as it was.
        if (!automatic || !recorder_->startFailureNotified_) {
            notify(QStringLiteral("Aufnahme konnte nicht starten"), description);
            recorder_->startFailureNotified_ = recorder_->startFailureNotified_ || automatic;
        }
        if (automatic) {
            recorder_->autoStarted_ = false;
            QPointer<AppModel> weak(this);
            // The detector's current meeting is cleared only after this delay, which spaces out
            // automatic attempts. The QPointer covers a model that is gone by then.
            QTimer::singleShot(services_.autoStartRetryMs, this, [weak] {
                if (weak) {
                    weak->detector_->clearCurrent();
                }
            });
        }
        return;
    }

    // The start has succeeded from here on. The session has to be in place before setState below,
    // which takes the start time from it.
    recorder_->session_ = started;
    player_->pause();
    recorder_->setPendingMeeting(std::nullopt);
    emit consentWithdrawn();
    recorder_->setLiveNotes({});
    recorder_->setState(RecorderState::recording(recorder_->session_->started(), app));
    if (settings_->notesOnRecord_) {
        emit notesRequested();
    }
    recorder_->setStalled({});
    recorder_->setUnsaved({});
    // Counts left from the previous recording must not carry over into this one.
    recorder_->stalledChecks_ = 0;
    recorder_->unsavedChecks_ = 0;

    recorder_->levelTimer_ = std::make_unique<QTimer>();
    recorder_->levelTimer_->setInterval(100);
    QPointer<AppModel> weak(this);
    // The counter belongs to this connection and reaches levelTick by reference, so it keeps its
    // value between ticks and begins at 0 for each recording. At 100 ms there are about ten ticks
    // a second.
    connect(recorder_->levelTimer_.get(), &QTimer::timeout, this, [weak, counter = std::make_shared<int>(0)] {
        if (weak) {
            weak->levelTick(*counter);
        }
    });
    recorder_->levelTimer_->start();

    SV_LOG() << QStringLiteral("Aufnahme gestartet: %1").arg(recorder_->session_->recording().name());
    QString title = QStringLiteral("Aufnahme läuft");
    if (app) {
        title += QStringLiteral(" (%1)").arg(*app);
    }
    notify(title, QStringLiteral("Bitte informiere die Teilnehmer, dass du aufnimmst."));
}

// Returns at once on the model's thread: the sources are stopped here, while the finish step runs
// in the pool and reports back through queued calls.
void AppModel::stopRecording() {
    if (!recorder_->session_ || !recorder_->state_.isRecording()) {
        return;
    }
    // The live notes take the times the finish step gives them in the recording.
    NoteList notes = recorder_->liveNotes_;
    for (auto& note : notes) {
        note.time = recordingSeconds(note.time);
    }
    // Emptying session_ makes a second stop return at the guard above. The local pointer, copied
    // into the lambdas below, keeps the session alive until the result has been delivered.
    const std::shared_ptr<RecordingSession> running = std::exchange(recorder_->session_, nullptr);
    recorder_->setLiveNotes(notes);
    recorder_->autoStarted_ = false;
    emit notesWithdrawn();
    recorder_->levelTimer_.reset();
    recorder_->setLevels({});
    recorder_->setStalled({});
    recorder_->setUnsaved({});
    recorder_->setState(RecorderState::finishing());
    // The folder kept here is what isFinishing compares; the progress starts at 0 and is replaced
    // as reports come in.
    recorder_->setFinishing(Finishing{running->recording().folder(), running->recording().name(), 0});

    // Both sources stop before the writer is finished, so the system track is closed only after
    // its source has been told to stop.
    running->mic().stop();
    running->system().stop();
    if (const auto writer = running->system().writer()) {
        writer->finish();
    }

    QPointer<AppModel> model(this);
    // Priority 1 puts this ahead of pool tasks queued with the default priority 0.
    QThreadPool::globalInstance()->start(
        [running, model] {
            // Called during finish() on the pool thread, so it touches no model state itself but
            // queues each value to the model's thread. A report that arrives after finishing_ was
            // cleared is dropped.
            const auto progress = [model](double fraction) {
                QMetaObject::invokeMethod(
                    model.data(),
                    [model, fraction] {
                        if (model && model->recorder_->finishing_) {
                            auto updated = *model->recorder_->finishing_;
                            updated.progress = fraction;
                            model->recorder_->setFinishing(updated);
                        }
                    },
                    Qt::QueuedConnection);
            };
            std::optional<SesviraKit::Outcome<SesviraKit::Recording>> result;
            try {
                result.emplace(running->finish(progress));
            } catch (...) {
                // An exception is turned into a failed outcome, so finishRecording runs in either
                // case and the recorder does not stay in the finishing state.
                result.emplace(SesviraKit::Outcome<SesviraKit::Recording>::failure(std::current_exception()));
            }
            const QStringList lost = running->lostTracks();
            QMetaObject::invokeMethod(
                model.data(),
                [model, running, result = *result, lost] {
                    if (model) {
                        model->finishRecording(result, lost);
                    }
                },
                Qt::QueuedConnection);
        },
        1);
}

// Runs on the model's thread, once per stopped session. An outcome without a recording still
// resets the state before the error is shown.
void AppModel::finishRecording(const SesviraKit::Outcome<SesviraKit::Recording>& result,
                               const QStringList& lostTracks) {
    std::optional<SesviraKit::Recording> recording;
    if (result.ok()) {
        recording = result.value();
        // The move comes before the idle state and before the reply to a waiting quit, so the
        // recording is in its final folder when the application ends. If nothing was moved, the
        // recording stays valid at its first place.
        if (const auto moved = moveToChosenProject(*recording)) {
            recording = moved;
        }
    }
    recorder_->setState(RecorderState::idle());
    recorder_->setFinishing(std::nullopt);
    // With a quit waiting, only the reply is sent: no list reload, no error message and no
    // transcription start.
    if (recorder_->quitWhenFinished_) {
        emit terminateReply(true);
        return;
    }
    if (!recording) {
        const QString description = result.errorDescription();
        SV_LOG_ERROR() << QStringLiteral("Aufnahme-Stopp fehlgeschlagen: %1").arg(description);
        windows_->setLastError(description);
        return;
    }
    reloadRecordings();
    listing_->setSelection(recording->audio());
    if (const auto meta = recording->loadMeta(); meta && meta->systemSilent) {
        windows_->setLastError(
            QStringLiteral("Der Systemton war stumm. Wird gerade etwas über einen anderen Ausgang "
                           "abgespielt? Bitte in den Toneinstellungen das Ausgabegerät prüfen."));
    }
    // There is one last error, so when both conditions hold, this message replaces the one about
    // the silent system sound.
    if (!lostTracks.isEmpty()) {
        windows_->setLastError(QStringLiteral("Gespeichert ohne %1: die Spur war nicht lesbar.")
                                   .arg(QLocale(QLocale::German).createSeparatedList(lostTracks)));
    }
    notify(QStringLiteral("Aufnahme gespeichert"), recording->name());
    if (!settings_->autoTranscribe_) {
        return;
    }
    const auto engine = engines_->selected();
    // The recording waits only if an engine is selected, is not ready, and the manager reports
    // progress; the onInstalled callback then fetches it through transcribeWaiting. Otherwise
    // transcribe is called at once and returns by itself when there is no usable engine.
    if (!engine || engines_->isReady(*engine) || engines_->progress().isEmpty()) {
        transcribe(*recording);
        return;
    }
    transcriptions_->addWaiting(*recording);
    SV_LOG() << QStringLiteral("Transkription wartet auf Engine: %1").arg(recording->name());
}

// Returns the moved recording, or nothing if it stays where it is. Started in project A and now
// set to B, it goes to B; started in A and now without a project, it is moved with an empty
// target; A and still A means no move.
std::optional<SesviraKit::Recording> AppModel::moveToChosenProject(const SesviraKit::Recording& recording) {
    if (recorder_->recordingProject_ == recorder_->recordingStartProject_) {
        return std::nullopt;
    }
    std::optional<SesviraKit::Project> target;
    if (recorder_->recordingProject_) {
        for (const auto& project : settings_->projects_) {
            if (project.id == *recorder_->recordingProject_) {
                target = project;
            }
        }
        // The chosen project no longer exists. This must not pass as an empty target, which stands
        // for a deliberate choice of no project.
        if (!target) {
            return std::nullopt;
        }
    }
    try {
        return library().move(recording, target);
    } catch (const std::exception& error) {
        // A failed move does not fail the recording: the error is shown and the caller goes on
        // with the unmoved one.
        const QString description = SesviraKit::describe(error);
        SV_LOG_ERROR() << QStringLiteral("Verschieben ins Projekt fehlgeschlagen: %1").arg(description);
        windows_->setLastError(description);
        return std::nullopt;
    }
}

// Without a project the general folder is meant. Canonical paths are compared, so two spellings of
// one folder still match.
bool AppModel::isFinishing(const std::optional<SesviraKit::Project>& project) const {
    if (!recorder_->finishing_) {
        return false;
    }
    const QString folder = project ? project->folder : settings_->folder_;
    return SesviraKit::canonicalPath(recorder_->finishing_->folder) == SesviraKit::canonicalPath(folder);
}

} // namespace Sesvira
