#include "Sesvira/AppModel.h"

#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/library/Recording.h"
#include "SesviraKit/transcription/VoiceStore.h"

#include <QCoreApplication>

#include <algorithm>

namespace Sesvira {

const std::vector<AppModel::TranscriptionLanguage>& AppModel::transcriptionLanguages() {
    static const std::vector<TranscriptionLanguage> languages = {
        {QStringLiteral("de"), QCoreApplication::translate("Sesvira", "Deutsch")},
        {QStringLiteral("en"), QCoreApplication::translate("Sesvira", "Englisch")},
        {QStringLiteral("auto"),
         QCoreApplication::translate("Sesvira", "Automatisch erkennen (nur Whisper)")},
    };
    return languages;
}

void AppModel::updateTranscript(const SesviraKit::Recording& recording,
                                const std::function<void(SesviraKit::Transcript&)>& change) {
    std::optional<SesviraKit::Transcript> transcript = recording.loadTranscript();
    if (!transcript) {
        return;
    }
    change(*transcript);
    try {
        recording.saveTranscript(*transcript);
    } catch (const std::exception& error) {
        TextTable errors = transcriptErrors();
        errors.insert(recording.audio(), SesviraKit::describe(error));
        setTranscriptErrors(errors);
        SV_LOG_ERROR() << "Transkript nicht gesichert:" << SesviraKit::describe(error);
    }
    setTranscriptVersion(transcriptVersion() + 1);
}

void AppModel::renameSpeaker(const SesviraKit::Recording& recording, const QString& speaker,
                             const QString& name) {
    updateTranscript(recording, [&](SesviraKit::Transcript& transcript) {
        const QString trimmed = name.trimmed();
        if (recognizeVoices() && !trimmed.isEmpty() && transcript.speakerEmbeddings) {
            const auto embedding = transcript.speakerEmbeddings->constFind(speaker);
            if (embedding != transcript.speakerEmbeddings->constEnd()) {
                voices().remember(trimmed, *embedding);
            }
        }
        transcript.renameSpeaker(speaker, name);
    });
}

void AppModel::mergeSpeakers(const SesviraKit::Recording& recording, const QString& from,
                             const QString& into) {
    updateTranscript(recording,
                     [&](SesviraKit::Transcript& transcript) { transcript.mergeSpeaker(from, into); });
}

void AppModel::deleteNote(const QUuid& id, const SesviraKit::Recording& recording) {
    std::vector<SesviraKit::RecordingNote> notes = recording.loadNotes();
    std::erase_if(notes, [&](const SesviraKit::RecordingNote& note) { return note.id == id; });
    try {
        recording.saveNotes(std::move(notes));
    } catch (const std::exception& error) {
        setLastError(SesviraKit::describe(error));
    }
}

} // namespace Sesvira
