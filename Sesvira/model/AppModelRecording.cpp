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

QString AppModel::recordingFolder() const {
    if (recordTarget_) {
        for (const auto& project : projects_) {
            if (project.id == *recordTarget_) {
                return project.folder;
            }
        }
    }
    return folder_;
}

void AppModel::startRecording(const std::optional<QString>& app) {
    if (!state_.isIdle()) {
        return;
    }
    if (!ensureFolder()) {
        startAfterFolder_ = StartAfterFolder{app, autoStarted_};
        autoStarted_ = false;
        notify(QStringLiteral("Ordner für Aufnahmen wählen"),
               QStringLiteral("Sesvira nimmt auf, sobald du einen Ordner gewählt hast."));
        return;
    }
    setLastError(std::nullopt);
    std::shared_ptr<RecordingSession> started;
    try {
        const QString target = recordingFolder();
        SesviraKit::FileSystem::makeFolder(target);
        std::optional<QUuid> project;
        for (const auto& candidate : projects_) {
            if (recordTarget_ && candidate.id == *recordTarget_) {
                project = candidate.id;
                break;
            }
        }
        recordingStartProject_ = project;
        setRecordingProject(project);
        started = std::make_shared<RecordingSession>(target, app);
        started->start();
    } catch (const std::exception& error) {
        const QString description = SesviraKit::describe(error);
        SV_LOG_ERROR() << QStringLiteral("Aufnahme-Start fehlgeschlagen: %1").arg(description);
        setLastError(description);
        // A cause that stays would otherwise post this every 30 s for the whole call.
        const bool automatic = autoStarted_;
        if (!automatic || !startFailureNotified_) {
            notify(QStringLiteral("Aufnahme konnte nicht starten"), description);
            startFailureNotified_ = startFailureNotified_ || automatic;
        }
        if (automatic) {
            autoStarted_ = false;
            QPointer<AppModel> weak(this);
            QTimer::singleShot(services_.autoStartRetryMs, this, [weak] {
                if (weak) {
                    weak->detector_->clearCurrent();
                }
            });
        }
        return;
    }

    session_ = started;
    player_->pause();
    setPendingMeeting(std::nullopt);
    emit consentWithdrawn();
    setLiveNotes({});
    setState(RecorderState::recording(session_->started(), app));
    if (notesOnRecord_) {
        emit notesRequested();
    }
    setStalled({});
    setUnsaved({});
    stalledChecks_ = 0;
    unsavedChecks_ = 0;

    levelTimer_ = std::make_unique<QTimer>();
    levelTimer_->setInterval(100);
    QPointer<AppModel> weak(this);
    connect(levelTimer_.get(), &QTimer::timeout, this, [weak, counter = std::make_shared<int>(0)] {
        if (weak) {
            weak->levelTick(*counter);
        }
    });
    levelTimer_->start();

    SV_LOG() << QStringLiteral("Aufnahme gestartet: %1").arg(session_->recording().name());
    QString title = QStringLiteral("Aufnahme läuft");
    if (app) {
        title += QStringLiteral(" (%1)").arg(*app);
    }
    notify(title, QStringLiteral("Bitte informiere die Teilnehmer, dass du aufnimmst."));
}

void AppModel::stopRecording() {
    if (!session_ || !state_.isRecording()) {
        return;
    }
    // The live notes take the times the finish step gives them in the recording.
    NoteList notes = liveNotes_;
    for (auto& note : notes) {
        note.time = recordingSeconds(note.time);
    }
    const std::shared_ptr<RecordingSession> running = std::exchange(session_, nullptr);
    setLiveNotes(notes);
    autoStarted_ = false;
    emit notesWithdrawn();
    levelTimer_.reset();
    setLevels({});
    setStalled({});
    setUnsaved({});
    setState(RecorderState::finishing());
    setFinishing(Finishing{running->recording().folder(), running->recording().name(), 0});

    running->mic().stop();
    running->system().stop();
    if (const auto writer = running->system().writer()) {
        writer->finish();
    }

    QPointer<AppModel> model(this);
    QThreadPool::globalInstance()->start(
        [running, model] {
            const auto progress = [model](double fraction) {
                QMetaObject::invokeMethod(
                    model.data(),
                    [model, fraction] {
                        if (model && model->finishing_) {
                            auto updated = *model->finishing_;
                            updated.progress = fraction;
                            model->setFinishing(updated);
                        }
                    },
                    Qt::QueuedConnection);
            };
            std::optional<SesviraKit::Outcome<SesviraKit::Recording>> result;
            try {
                result.emplace(running->finish(progress));
            } catch (...) {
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

void AppModel::finishRecording(const SesviraKit::Outcome<SesviraKit::Recording>& result,
                               const QStringList& lostTracks) {
    std::optional<SesviraKit::Recording> recording;
    if (result.ok()) {
        recording = result.value();
        if (const auto moved = moveToChosenProject(*recording)) {
            recording = moved;
        }
    }
    setState(RecorderState::idle());
    setFinishing(std::nullopt);
    if (quitWhenFinished_) {
        emit terminateReply(true);
        return;
    }
    if (!recording) {
        const QString description = result.errorDescription();
        SV_LOG_ERROR() << QStringLiteral("Aufnahme-Stopp fehlgeschlagen: %1").arg(description);
        setLastError(description);
        return;
    }
    reloadRecordings();
    setSelection(recording->audio());
    if (const auto meta = recording->loadMeta(); meta && meta->systemSilent) {
        setLastError(QStringLiteral("Der Systemton war stumm. Wird gerade etwas über einen anderen Ausgang "
                                    "abgespielt? Bitte in den Toneinstellungen das Ausgabegerät prüfen."));
    }
    if (!lostTracks.isEmpty()) {
        setLastError(QStringLiteral("Gespeichert ohne %1: die Spur war nicht lesbar.")
                         .arg(QLocale(QLocale::German).createSeparatedList(lostTracks)));
    }
    notify(QStringLiteral("Aufnahme gespeichert"), recording->name());
    if (!autoTranscribe_) {
        return;
    }
    const auto engine = engines_->selected();
    if (!engine || engines_->isReady(*engine) || engines_->progress().isEmpty()) {
        transcribe(*recording);
        return;
    }
    RecordingTable waiting = waitingForEngine_;
    waiting.insert(recording->audio(), *recording);
    setWaitingForEngine(waiting);
    SV_LOG() << QStringLiteral("Transkription wartet auf Engine: %1").arg(recording->name());
}

std::optional<SesviraKit::Recording> AppModel::moveToChosenProject(const SesviraKit::Recording& recording) {
    if (recordingProject_ == recordingStartProject_) {
        return std::nullopt;
    }
    std::optional<SesviraKit::Project> target;
    if (recordingProject_) {
        for (const auto& project : projects_) {
            if (project.id == *recordingProject_) {
                target = project;
            }
        }
        if (!target) {
            return std::nullopt;
        }
    }
    try {
        return library().move(recording, target);
    } catch (const std::exception& error) {
        const QString description = SesviraKit::describe(error);
        SV_LOG_ERROR() << QStringLiteral("Verschieben ins Projekt fehlgeschlagen: %1").arg(description);
        setLastError(description);
        return std::nullopt;
    }
}

bool AppModel::isFinishing(const std::optional<SesviraKit::Project>& project) const {
    if (!finishing_) {
        return false;
    }
    const QString folder = project ? project->folder : folder_;
    return SesviraKit::canonicalPath(finishing_->folder) == SesviraKit::canonicalPath(folder);
}

} // namespace Sesvira
