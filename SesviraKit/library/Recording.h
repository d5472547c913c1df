#pragma once

#include "SesviraKit/audio/TrackEntry.h"
#include "SesviraKit/library/RecordingMeta.h"
#include "SesviraKit/library/RecordingNote.h"
#include "SesviraKit/library/Summary.h"
#include "SesviraKit/library/Transcript.h"

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace SesviraKit {

class ExportFormat;
class StyledText;

// One recording: its audio file (absolute path, the identity) and its creation date. Everything
// else lies in the hidden sidecar folder "<folder>/.sesvira/<name>/" or beside the audio file.
// Holds no open file and no cache; every load reads the disk again.
class Recording {
public:
    Recording(QString audio, QDateTime created);

    const QString& audio() const { return audio_; }
    const QDateTime& created() const { return created_; }
    void setCreated(const QDateTime& created) { created_ = created; }

    // The file name without its last extension ("a.b.m4a" gives "a.b").
    QString name() const;
    // The folder that holds the audio file.
    QString folder() const;

    // Lower-case extensions that count as audio recordings.
    static const QSet<QString>& audioExtensions();

    QString sidecarFolder() const;
    QString sidecarFile(const QString& fileName) const;
    QString micTrackPath() const { return sidecarFile(QStringLiteral("ich.m4a")); }
    QString systemTrackPath() const { return sidecarFile(QStringLiteral("andere.m4a")); }
    QString mixPath() const { return sidecarFile(QStringLiteral("mix.m4a")); }
    QString metaPath() const { return sidecarFile(QStringLiteral("meta.json")); }
    QString transcriptPath() const { return sidecarFile(QStringLiteral("transcript.json")); }
    QString transcriptBackupPath() const { return sidecarFile(QStringLiteral("transcript-backup.json")); }
    QString notesPath() const { return sidecarFile(QStringLiteral("notes.json")); }
    QString summaryPath() const { return sidecarFile(QStringLiteral("summary.json")); }
    QString waveformPath() const { return sidecarFile(QStringLiteral("waveform.json")); }
    // "<folder>/<name>.md".
    QString markdownPath() const;

    // Loaders never throw: missing, unreadable or undecodable means absent (notes: empty).
    std::optional<RecordingMeta> loadMeta() const;
    std::optional<Transcript> loadTranscript() const;
    std::optional<Summary> loadSummary() const;
    std::vector<RecordingNote> loadNotes() const;
    bool hasTranscript() const;
    // Both tracks open as audio and hold at least one frame.
    bool hasTracks() const;
    // The sidecar tracks with the offsets of "meta.json" (both 0 without a readable one),
    // microphone first; a track is listed only when its size reads as more than zero. An offset that
    // is not finite, negative or longer than the longer track counts as 0 (logged). Never throws.
    TrackList tracks() const;

    // Savers throw the first failure (SesviraError). They create the sidecar folder only while the
    // audio file exists; with both gone they fail with "„<name>“ gibt es nicht mehr ...".
    void saveMeta(const RecordingMeta& meta) const;
    void writeMeta(const RecordingMeta& meta, const QString& target) const;
    void writeTranscript(const Transcript& transcript, const QString& target) const;
    // Writes "transcript.json", then the Markdown file.
    void saveTranscript(const Transcript& transcript) const;
    // These two rewrite the Markdown file only when a transcript loads.
    void saveSummary(const Summary& summary) const;
    // Sorts by time (stable). An undecodable "notes.json" is first kept as "notes-damaged.json".
    void saveNotes(std::vector<RecordingNote> notes) const;
    // Saves that rewrite the Markdown copy mark the sidecar ("markdown.pending") before their JSON
    // file and clear the mark after the copy; a mark a kill left tells the next start to write the
    // copy again (file times are too coarse to tell).
    bool markdownPending() const;
    void clearMarkdownPending() const;
    // Saves of this process are counted as they begin. The start's tidying takes the count when it
    // begins and leaves a recording saved after that to its save, which writes the Markdown copy
    // itself (the files' times cannot tell: a save and the start can share a clock tick).
    static quint64 saveCount();
    bool savedSince(quint64 count) const;
    // Moves an undecodable "meta.json" aside as "meta-damaged.json" (then "-2", ...) before a
    // fresh one replaces it. Throws when it cannot be moved.
    void keepDamagedMeta() const;

    // Allocated bytes of the audio file, the Markdown file and everything in the sidecar folder.
    int64_t totalSize() const;

    // The Markdown copy of the transcript with header, summary and notes.
    QString markdown(const Transcript& transcript) const;
    void writeMarkdown(const Transcript& transcript) const;
    // One line per segment or note, for summaries, text export and search.
    QString transcriptText(const Transcript& transcript) const;

    // Exports (RecordingExport.cpp).
    // The files beside the audio that move, rename and go to the trash with it: the Markdown file,
    // the summary report, the text and the PDF export. They need not exist.
    QStringList exportFiles() const;
    // Writes the export of the current transcript, replacing an earlier one; returns its path.
    // Throws SesviraError "Noch kein Transkript zum Exportieren." without a transcript.
    QString exportTranscript(ExportFormat format) const;
    // "Aufnahme: <date>", then "App: <name>" when the meta names one.
    QStringList exportHeaderLines() const;
    QString exportText(const Transcript& transcript) const;
    StyledText exportAttributedText(const Transcript& transcript) const;

    friend bool operator==(const Recording& a, const Recording& b) {
        return a.audio_ == b.audio_ && a.created_ == b.created_;
    }

private:
    // The sidecar folder exists, or is made while the audio file exists; else throws.
    void requireSidecar() const;
    void writeSidecar(const QJsonValue& value, const QString& target) const;
    QString markdownPendingPath() const;
    void markMarkdownPending() const;
    void boundOffsets(TrackList& tracks) const;
    void keepDamagedNotes() const;
    void keepDamaged(const QString& path) const;
    void noteSave() const;

    QString audio_;
    QDateTime created_;
};

size_t qHash(const Recording& recording, size_t seed = 0) noexcept;

} // namespace SesviraKit

template <> struct std::hash<SesviraKit::Recording> {
    size_t operator()(const SesviraKit::Recording& recording) const noexcept { return qHash(recording); }
};
