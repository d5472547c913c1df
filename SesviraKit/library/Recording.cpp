/*
 * Derives the paths of a recording's companion files from its audio path, loads and saves the JSON
 * files in the sidecar folder, and renders transcript, summary and notes as Markdown or plain
 * lines. Saves run in a fixed order: make sure of the sidecar folder, set the pending mark, write
 * the JSON file, rebuild the Markdown copy, clear the mark. The rebuild reads summary and notes
 * from disk, so the JSON file has to be written first. A process-wide log under a mutex records
 * when each sidecar folder was last saved.
 */
#include "SesviraKit/library/Recording.h"

#include "SesviraKit/audio/AudioFile.h"
#include "SesviraKit/core/AppSupport.h"
#include "SesviraKit/core/FileError.h"
#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/Format.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SaveFile.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/library/TranscriptItem.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QMutex>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

namespace SesviraKit {

namespace {

// A leading dot does not start an extension (".m4a" is a name without one).
qsizetype extensionDot(const QString& fileName) {
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? dot : -1;
}

// T needs a static fromJSON that throws on a bad value. The result does not tell a damaged file
// from a missing one, so keepDamagedMeta also checks that the file exists.
template <typename T> std::optional<T> loadSidecar(const QString& path) {
    const auto value = AppSupport::readJSON(path);
    if (!value) {
        return std::nullopt;
    }
    try {
        return T::fromJSON(*value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Gives no value for a missing or damaged file, unlike an empty list that decoded well. loadNotes
// merges the two cases; keepDamagedNotes needs them apart.
std::optional<std::vector<RecordingNote>> decodeNotes(const QString& path) {
    const auto value = AppSupport::readJSON(path);
    if (!value) {
        return std::nullopt;
    }
    try {
        return RecordingNote::listFromJSON(*value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The count of saves begun in this process, and the count at each sidecar folder's last save.
struct SaveLog {
    // Guards both fields below; hold it for every access.
    QMutex mutex;
    quint64 count = 0;
    // Keyed by sidecar folder path. A folder not saved in this process has no entry and reads as
    // 0.
    QHash<QString, quint64> last;
};

SaveLog& saveLog() {
    static SaveLog log;
    return log;
}

void writeText(const QString& path, const QString& text) {
    SaveFile file(path);
    if (!writeWhole(file, text.toUtf8())) {
        throw SesviraError::message(
            QCoreApplication::translate("SesviraKit", "„%1“ kann nicht geschrieben werden: %2")
                .arg(QFileInfo(path).fileName(), fileErrorText(file)));
    }
}

} // namespace

Recording::Recording(QString audio, QDateTime created)
    : audio_(std::move(audio))
    , created_(std::move(created)) {}

QString Recording::name() const {
    const QString fileName = QFileInfo(audio_).fileName();
    const qsizetype dot = extensionDot(fileName);
    return dot < 0 ? fileName : fileName.left(dot);
}

QString Recording::folder() const {
    return QFileInfo(audio_).absolutePath();
}

const QSet<QString>& Recording::audioExtensions() {
    static const QSet<QString> extensions{
        QStringLiteral("m4a"),  QStringLiteral("wav"), QStringLiteral("mp3"), QStringLiteral("caf"),
        QStringLiteral("aiff"), QStringLiteral("aif"), QStringLiteral("aac"), QStringLiteral("flac")};
    return extensions;
}

QString Recording::sidecarFolder() const {
    // Built from the name without extension, so "a.m4a" and "a.wav" in one folder share a sidecar
    // folder and a Markdown file.
    return folder() + QStringLiteral("/.sesvira/") + name();
}

QString Recording::sidecarFile(const QString& fileName) const {
    return sidecarFolder() + QLatin1Char('/') + fileName;
}

QString Recording::markdownPath() const {
    return folder() + QLatin1Char('/') + name() + QStringLiteral(".md");
}

std::optional<RecordingMeta> Recording::loadMeta() const {
    return loadSidecar<RecordingMeta>(metaPath());
}

std::optional<Transcript> Recording::loadTranscript() const {
    return loadSidecar<Transcript>(transcriptPath());
}

std::optional<Summary> Recording::loadSummary() const {
    return loadSidecar<Summary>(summaryPath());
}

std::vector<RecordingNote> Recording::loadNotes() const {
    return decodeNotes(notesPath()).value_or(std::vector<RecordingNote>());
}

bool Recording::hasTranscript() const {
    // Tests for the file alone. A damaged transcript counts here although loadTranscript gives
    // nothing for it, so callers still have to check the load.
    return QFileInfo::exists(transcriptPath());
}

bool Recording::hasTracks() const {
    // Opens the file, since a size on disk does not prove that it can be read as audio; a throw
    // while opening or measuring counts as not usable.
    const auto usable = [](const QString& path) {
        try {
            AudioFile file(path);
            return file.length() > 0;
        } catch (const std::exception&) {
            return false;
        }
    };
    return usable(micTrackPath()) && usable(systemTrackPath());
}

TrackList Recording::tracks() const {
    const std::optional<RecordingMeta> meta = loadMeta();
    TrackList result;
    for (TrackEntry track : {TrackEntry{micTrackPath(), meta ? meta->micOffset : 0.0},
                             TrackEntry{systemTrackPath(), meta ? meta->systemOffset : 0.0}}) {
        const QFileInfo info(track.path);
        // Cheaper than the test in hasTracks: the file is not opened, so one that is not valid
        // audio can still be listed.
        if (info.isFile() && info.size() > 0) {
            result.push_back(track);
        }
    }
    boundOffsets(result);
    return result;
}

// A damaged "meta.json" must not make a mix run for hours: an offset that is not finite, negative
// or beyond the end of the longer track is taken as 0.
void Recording::boundOffsets(TrackList& tracks) const {
    const auto needsCheck = [](const TrackEntry& track) { return track.offset != 0.0; };
    // With all offsets 0 there is nothing to bound, and no audio file has to be opened. NaN
    // differs from 0.0, so it does reach the checks below.
    if (std::none_of(tracks.begin(), tracks.end(), needsCheck)) {
        return;
    }
    // Stays empty when no track's length can be read; the offsets are then checked for sign and
    // finiteness but have no upper limit.
    std::optional<double> longest;
    for (const TrackEntry& track : tracks) {
        try {
            AudioFile file(track.path);
            if (file.sampleRate() > 0) {
                // Frames divided by the rate give seconds: 480000 frames at 48000 per second are
                // 10 s. The test above avoids a division by 0.
                longest = std::max(longest.value_or(0.0), double(file.length()) / file.sampleRate());
            }
        } catch (const std::exception&) {
            // an unreadable track is left out of the mix anyway
        }
    }
    for (TrackEntry& track : tracks) {
        if (!needsCheck(track)) {
            continue;
        }
        // The limit is the longer track, whichever track the offset belongs to: with tracks of 600
        // s and 580 s an offset of 590 is kept for both, while 601 becomes 0.
        const bool usable =
            std::isfinite(track.offset) && track.offset > 0 && (!longest || track.offset <= *longest);
        if (!usable) {
            SV_LOG_ERROR() << QStringLiteral("Ungültiger Versatz %1 s für %2 in „%3“, wird als 0 genommen")
                                  .arg(track.offset)
                                  .arg(QFileInfo(track.path).fileName(), name());
            track.offset = 0.0;
        }
    }
}

void Recording::requireSidecar() const {
    const QString sidecar = sidecarFolder();
    // An existing sidecar folder is enough, even without the audio file; the audio file matters
    // just when the folder would have to be made.
    if (!FileSystem::isFolder(sidecar)) {
        // Without the audio file the recording was renamed or deleted; recreating its sidecar
        // folder would leave a stray one behind.
        if (!QFileInfo::exists(audio_)) {
            throw SesviraError::message(
                QCoreApplication::translate("SesviraKit",
                                            "„%1“ gibt es nicht mehr (umbenannt oder gelöscht).")
                    .arg(name()));
        }
        FileSystem::makeFolder(sidecar);
    }
}

quint64 Recording::saveCount() {
    QMutexLocker lock(&saveLog().mutex);
    return saveLog().count;
}

bool Recording::savedSince(quint64 count) const {
    QMutexLocker lock(&saveLog().mutex);
    // With a count of 5 taken earlier, the next save is number 6 and 6 > 5 gives true. The default
    // 0 is never greater than a count, so a folder without saves gives false.
    return saveLog().last.value(sidecarFolder(), 0) > count;
}

void Recording::noteSave() const {
    QMutexLocker lock(&saveLog().mutex);
    // Counts up before storing, so the first save is number 1 and stays distinct from the default
    // 0. Counting and storing share one lock, which keeps the numbers unique and in order.
    saveLog().last.insert(sidecarFolder(), ++saveLog().count);
}

void Recording::writeSidecar(const QJsonValue& value, const QString& target) const {
    // Counted before the disk is touched, so savedSince already gives true while the save is
    // running. A save that then fails stays counted.
    noteSave();
    requireSidecar();
    AppSupport::writeJSON(target, value);
}

QString Recording::markdownPendingPath() const {
    return sidecarFile(QStringLiteral("markdown.pending"));
}

bool Recording::markdownPending() const {
    return FileSystem::exists(markdownPendingPath());
}

void Recording::markMarkdownPending() const {
    noteSave();
    FileSystem::step(QStringLiteral("vormerken ") + name());
    // The mark is an empty file whose existence is the whole message. Without O_EXCL a mark left
    // from before is simply kept. open makes no folders, so callers run requireSidecar first.
    const int fd =
        ::open(QFile::encodeName(markdownPendingPath()).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        FileSystem::fail(QCoreApplication::translate("SesviraKit", "kann nicht geschrieben werden"),
                         markdownPendingPath(), errno);
    }
    ::close(fd);
}

void Recording::clearMarkdownPending() const {
    FileSystem::removeItem(markdownPendingPath());
}

void Recording::saveMeta(const RecordingMeta& meta) const {
    writeSidecar(meta.toJSON(), metaPath());
}

// Writes to a path of the caller's choice and leaves the Markdown copy alone, as does
// writeTranscript; a caller that needs the copy renewed calls writeMarkdown itself.
void Recording::writeMeta(const RecordingMeta& meta, const QString& target) const {
    writeSidecar(meta.toJSON(), target);
}

void Recording::writeTranscript(const Transcript& transcript, const QString& target) const {
    writeSidecar(transcript.toJSON(), target);
}

// A save whose Markdown copy follows its JSON file marks the sidecar first and clears the mark only
// once the copy is written: a kill in between leaves the mark for the next start.
void Recording::saveTranscript(const Transcript& transcript) const {
    // The mark lies in the sidecar folder, so the folder must exist before it is set. If a write
    // below throws, clearing is skipped and the mark stays.
    requireSidecar();
    markMarkdownPending();
    writeSidecar(transcript.toJSON(), transcriptPath());
    writeMarkdown(transcript);
    clearMarkdownPending();
}

void Recording::saveSummary(const Summary& summary) const {
    requireSidecar();
    // Asked once, so that setting and clearing the mark follow the same answer. A transcript that
    // exists but does not load sets and clears the mark without a new Markdown copy.
    const bool withMarkdown = hasTranscript();
    if (withMarkdown) {
        markMarkdownPending();
    }
    writeSidecar(summary.toJSON(), summaryPath());
    // After the summary is on disk, because markdown reads it back through loadSummary; done
    // earlier, the copy would show the old summary.
    if (const auto transcript = loadTranscript()) {
        writeMarkdown(*transcript);
    }
    if (withMarkdown) {
        clearMarkdownPending();
    }
}

void Recording::keepDamaged(const QString& path) const {
    // Reading treats a damaged file as absent; keep it so the next save does not destroy it.
    const QString kept = FileSystem::keepDamaged(path);
    SV_LOG_ERROR() << QStringLiteral("Beschädigte Datei aufbewahrt: %1").arg(kept);
}

void Recording::keepDamagedNotes() const {
    // The existence test keeps a missing file, which has nothing to keep, apart from one that does
    // not decode.
    if (FileSystem::exists(notesPath()) && !decodeNotes(notesPath())) {
        keepDamaged(notesPath());
    }
}

void Recording::keepDamagedMeta() const {
    if (FileSystem::exists(metaPath()) && !loadMeta()) {
        keepDamaged(metaPath());
    }
}

void Recording::saveNotes(std::vector<RecordingNote> notes) const {
    // Puts NaN times last: 5, NaN, 2 becomes 2, 5, NaN. A plain a.time < b.time would not be a
    // valid ordering with NaN, which std::stable_sort requires.
    std::stable_sort(notes.begin(), notes.end(), [](const RecordingNote& a, const RecordingNote& b) {
        return !std::isnan(a.time) && (std::isnan(b.time) || a.time < b.time);
    });
    const QJsonArray value = RecordingNote::listToJSON(notes);
    // Fail on an unencodable value before anything is moved.
    AppSupport::encode(value);
    // Must come before the write below, which replaces the old file. Without a sidecar folder
    // there are no old notes to keep.
    if (FileSystem::isFolder(sidecarFolder())) {
        keepDamagedNotes();
    }
    requireSidecar();
    const bool withMarkdown = hasTranscript();
    if (withMarkdown) {
        markMarkdownPending();
    }
    writeSidecar(value, notesPath());
    // The new notes have to be on disk by now, as markdown takes them from loadNotes and not from
    // this call's argument.
    if (const auto transcript = loadTranscript()) {
        writeMarkdown(*transcript);
    }
    if (withMarkdown) {
        clearMarkdownPending();
    }
}

// The text and PDF exports beside the audio file are not part of the sum.
int64_t Recording::totalSize() const {
    return FileSystem::allocatedSize(audio_) + FileSystem::allocatedSize(markdownPath()) +
           FileSystem::allocatedTreeSize(sidecarFolder());
}

// Takes the transcript from the caller but meta, summary and notes from disk, so the result
// depends on what is saved at the time of the call.
QString Recording::markdown(const Transcript& transcript) const {
    QStringList lines;
    lines << QStringLiteral("# ") + name();
    lines << QString();
    lines << QCoreApplication::translate("SesviraKit", "- Aufnahme: %1")
                 .arg(QLocale().toString(created_.toLocalTime(), QLocale::ShortFormat));
    if (const auto meta = loadMeta(); meta && meta->app) {
        lines << QStringLiteral("- App: ") + *meta->app;
    }
    lines << QStringLiteral("- Engine: ") + transcript.engine;
    lines << QString();
    // The transcript gets a heading of its own just when a summary comes before it; otherwise it
    // follows the header lines directly.
    if (const auto summary = loadSummary()) {
        lines << QCoreApplication::translate("SesviraKit", "## Zusammenfassung (%1)").arg(summary->model);
        lines << QString();
        lines << summary->text;
        lines << QString();
        lines << QCoreApplication::translate("SesviraKit", "## Transkript");
    }
    // A speaker line is written when the speaker changes, so consecutive segments of one speaker
    // share it.
    QString lastSpeaker;
    for (const TranscriptItem& item : TranscriptItem::timeline(transcript.segments, loadNotes())) {
        if (const RecordingNote* note = item.noteValue()) {
            lines << QString();
            lines << QCoreApplication::translate("SesviraKit", "> 📝 Notiz (%1): %2")
                         .arg(Format::time(note->time), note->text);
            // Makes the next segment name its speaker again even if it is the same one: A, A,
            // note, A gives two speaker lines for A.
            lastSpeaker.clear();
            continue;
        }
        const TranscriptSegment& segment = *item.segmentValue();
        if (segment.speaker != lastSpeaker) {
            lines << QString();
            lines << QStringLiteral("**") + transcript.displayName(segment.speaker) + QStringLiteral("** (") +
                         Format::time(segment.start) + QStringLiteral(")");
            lastSpeaker = segment.speaker;
        }
        lines << segment.text;
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

void Recording::writeMarkdown(const Transcript& transcript) const {
    // Counts for itself because this is also called on its own after a rename. One saveTranscript
    // therefore raises the count three times, which does no harm as savedSince compares order, not
    // amounts.
    noteSave();
    writeText(markdownPath(), markdown(transcript));
}

// Unlike markdown, repeats time and speaker on every line, so each line can be understood by
// itself. Notes carry a fixed label in place of a speaker, and no line feed follows the last line.
QString Recording::transcriptText(const Transcript& transcript) const {
    QStringList lines;
    for (const TranscriptItem& item : TranscriptItem::timeline(transcript.segments, loadNotes())) {
        if (const RecordingNote* note = item.noteValue()) {
            lines << QStringLiteral("[") + Format::time(note->time) +
                         QStringLiteral("] NOTIZ DES NUTZERS: ") + note->text;
        } else {
            const TranscriptSegment& segment = *item.segmentValue();
            lines << QStringLiteral("[") + Format::time(segment.start) + QStringLiteral("] ") +
                         transcript.displayName(segment.speaker) + QStringLiteral(": ") + segment.text;
        }
    }
    return lines.join(QLatin1Char('\n'));
}

size_t qHash(const Recording& recording, size_t seed) noexcept {
    // Uses the fields operator== compares. setCreated changes the hash, so a recording must not be
    // altered while it is a key in a hash container.
    return qHashMulti(seed, recording.audio(), recording.created());
}

} // namespace SesviraKit
