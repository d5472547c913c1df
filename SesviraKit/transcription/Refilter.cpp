// Cleaning a stored transcript of invented segments without transcribing again.
#include "SesviraKit/transcription/Transcriber.h"

#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/transcription/SilenceFilter.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

namespace SesviraKit {

namespace {

// The German text is itself the lookup key; QCoreApplication::translate returns it unchanged when
// no translation is installed.
QString localized(const char* text) {
    return QCoreApplication::translate("SesviraKit", text);
}

struct FilterTrack {
    QString audio;
    double offset = 0;
    std::optional<bool> microphone; // which speakers it judges: "Ich", the others, or all
};

} // namespace

// Keeps a single backup, the state just before the latest change. Without a transcript there is
// nothing to save and it returns quietly; a failed remove or copy throws, so the caller stops
// before it overwrites the transcript.
void backupTranscript(const Recording& recording) {
    const QString transcript = recording.transcriptPath();
    const QString backup = recording.transcriptBackupPath();
    if (!QFileInfo::exists(transcript)) {
        return;
    }
    QFile old(backup);
    // QFileInfo::exists() follows links and is false for a dangling one, so links are tested
    // separately. The old entry goes first because QFile::copy does not overwrite.
    if (QFileInfo(backup).exists() || QFileInfo(backup).isSymLink()) {
        if (!old.remove()) {
            throw SesviraError::message(
                localized("Die alte Sicherung „transcript-backup.json“ lässt sich nicht entfernen: %1")
                    .arg(old.errorString()));
        }
    }
    QFile source(transcript);
    if (!source.copy(backup)) {
        throw SesviraError::message(
            localized("Das Transkript lässt sich nicht sichern: %1").arg(source.errorString()));
    }
}

int refilterTranscript(const Recording& recording) {
    std::optional<Transcript> transcript = recording.loadTranscript();
    if (!transcript) {
        throw SesviraError::message(localized("Kein Transkript vorhanden"));
    }
    std::vector<FilterTrack> tracks;
    const std::optional<RecordingMeta> meta = recording.hasTracks() ? recording.loadMeta() : std::nullopt;
    if (meta) {
        // A silent system track still judges the other speakers' segments.
        tracks = {{recording.micTrackPath(), meta->micOffset, true},
                  {recording.systemTrackPath(), meta->systemOffset, false}};
    } else {
        tracks = {{recording.audio(), 0.0, std::nullopt}};
    }

    std::vector<TranscriptSegment> kept;
    for (const FilterTrack& track : tracks) {
        std::vector<TranscriptSegment> selected;
        for (const TranscriptSegment& segment : transcript->segments) {
            // "Ich" is the label chooseTracks gives the microphone track, so with two tracks each
            // segment is judged exactly once: against the microphone if its speaker is "Ich",
            // otherwise against the system track.
            if (!track.microphone || *track.microphone == (segment.speaker == QLatin1String("Ich"))) {
                selected.push_back(segment);
            }
        }
        const std::optional<SilenceFilter> filter = SilenceFilter::analyze(track.audio);
        // Unlike a fresh transcription, which goes on unfiltered here, an unreadable track aborts;
        // nothing has been written yet.
        if (!filter) {
            throw SesviraError::message(
                localized("Audiospur nicht lesbar: %1").arg(QFileInfo(track.audio).fileName()));
        }
        const std::vector<TranscriptSegment> passed = filter->filter(selected, track.offset);
        kept.insert(kept.end(), passed.begin(), passed.end());
    }
    kept = removeDuplicates(kept);
    const int removed = int(transcript->segments.size()) - int(kept.size());
    // Ten segments with eight kept give 2. With nothing removed the files stay untouched, and no
    // new backup replaces the previous one.
    if (removed <= 0) {
        return 0;
    }
    backupTranscript(recording);
    Transcriber::sortByStart(kept);
    transcript->segments = std::move(kept);
    recording.writeTranscript(*transcript, recording.transcriptPath());
    recording.writeMarkdown(*transcript);
    return removed;
}

} // namespace SesviraKit
