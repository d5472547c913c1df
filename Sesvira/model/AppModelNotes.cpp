/*
 * Adds notes to a running recording, removes stored ones and converts session time into positions
 * in the audio.
 */
#include "Sesvira/model/AppModel.h"

#include "Sesvira/recording/RecordingSession.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"

namespace Sesvira {

void AppModel::addLiveNote(const QString& text, const QDateTime& at) {
    const QString trimmed = text.trimmed();
    if (!recorder_->session_ || trimmed.isEmpty()) {
        return;
    }
    // Milliseconds become seconds: a note 2500 ms after the start gets 2.5, and one dated before
    // the start gets 0.
    const double seconds = std::max(0.0, double(recorder_->session_->started().msecsTo(at)) / 1000.0);
    NoteList notes = recorder_->liveNotes_;
    notes.emplace_back(seconds, trimmed);
    recorder_->setLiveNotes(notes);
    try {
        // Writes the whole list each time, so a note whose saving failed is written again with the
        // next one.
        recorder_->session_->recording().saveNotes(recorder_->liveNotes_);
    } catch (const std::exception& error) {
        SV_LOG_ERROR()
            << QStringLiteral("Notiz speichern fehlgeschlagen: %1").arg(SesviraKit::describe(error));
    }
}

double AppModel::recordingSeconds(double sessionSeconds) const {
    if (!recorder_->session_) {
        return sessionSeconds;
    }
    // The audio may begin later than the session: with a delay of 1.5, second 12 becomes 10.5 and
    // second 1 becomes 0.
    return std::max(0.0, sessionSeconds - recorder_->session_->audioDelay().value_or(0.0));
}

void AppModel::deleteNote(const QUuid& id, const SesviraKit::Recording& recording) {
    NoteList kept;
    for (const auto& note : recording.loadNotes()) {
        if (note.id != id) {
            kept.push_back(note);
        }
    }
    try {
        recording.saveNotes(kept);
    } catch (const std::exception& error) {
        windows_->setLastError(SesviraKit::describe(error));
    }
}

} // namespace Sesvira
