/*
 * Edits a stored transcript as one round trip: load it, change it in memory, save it, then raise
 * the transcript version. Speaker renames and merges differ only in the change they hand to
 * `updateTranscript`; a rename can also teach the voice store the new name.
 */
#include "Sesvira/model/AppModel.h"

#include "SesviraKit/core/Outcome.h"
#include "SesviraKit/transcription/VoiceStore.h"

namespace Sesvira {

using SesviraKit::Recording;
using SesviraKit::Transcript;

void AppModel::renameSpeaker(const Recording& recording, const QString& speaker, const QString& name) {
    // Capturing the arguments by reference is sound because `updateTranscript` runs the change
    // before it returns and doesn't keep it.
    updateTranscript(recording, [this, &speaker, &name](Transcript& transcript) {
        applySpeakerName(transcript, speaker, name);
    });
}

void AppModel::mergeSpeakers(const Recording& recording, const QString& remove, const QString& keep) {
    updateTranscript(recording,
                     [&remove, &keep](Transcript& transcript) { transcript.mergeSpeaker(remove, keep); });
}

void AppModel::updateTranscript(const Recording& recording, const std::function<void(Transcript&)>& change) {
    std::optional<Transcript> transcript = recording.loadTranscript();
    if (!transcript) {
        // Without a loadable transcript nothing is changed or saved, and the version stays as it
        // is.
        return;
    }
    change(*transcript);
    try {
        recording.saveTranscript(*transcript);
    } catch (...) {
        // A failed save shows up as the transcription error under this audio path.
        transcriptions_->setError(recording.audio(), SesviraKit::describe(std::current_exception()));
    }
    // Also after a failed save: the views reload whatever the files now hold.
    transcriptFiles_->setVersion(transcriptFiles_->version() + 1);
}

void AppModel::applySpeakerName(Transcript& transcript, const QString& speaker, const QString& name) {
    transcript.renameSpeaker(speaker, name);
    const QString trimmed = name.trimmed();
    // An empty or blank name still reaches the rename above, but no voice is learned under it.
    if (!settings_->recognizeVoices_ || trimmed.isEmpty() || !transcript.speakerEmbeddings) {
        return;
    }
    const auto embedding = transcript.speakerEmbeddings->constFind(speaker);
    if (embedding != transcript.speakerEmbeddings->cend()) {
        // Learned before the save, so a failing save still keeps the voice.
        voices_->remember(trimmed, *embedding);
    }
}

} // namespace Sesvira
