// Finding and recovering recordings whose finish step never ran (members of RecordingLibrary), and
// the launch task that runs it.

#include "SesviraKit/library/RecordingRecovery.h"

#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SaveFile.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/library/RecordingMixdown.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

namespace SesviraKit {

namespace {

const QDir::Filters everyEntry = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;

// Names that have an audio file in the folder, under any audio extension in any letter case: a file
// system that tells letter cases apart must not take "Talk.WAV" for missing.
QSet<QString> namesWithAudio(const QString& folder) {
    QSet<QString> names;
    for (const QString& entry : QDir(folder).entryList(everyEntry, QDir::Unsorted)) {
        const qsizetype dot = entry.lastIndexOf(QLatin1Char('.'));
        if (dot > 0 && Recording::audioExtensions().contains(entry.mid(dot + 1).toLower())) {
            names.insert(entry.left(dot));
        }
    }
    return names;
}

QStringList sidecarJSONFiles() {
    return {QStringLiteral("meta.json"),
            QStringLiteral("transcript.json"),
            QStringLiteral("transcript-backup.json"),
            QStringLiteral("notes.json"),
            QStringLiteral("summary.json"),
            QStringLiteral("waveform.json")};
}

// The Markdown copy is made from the transcript, the notes, the summary and the meta file; it is
// current when it is not older than any of them. Without a transcript there is none to make.
bool markdownIsCurrent(const Recording& recording) {
    if (!recording.hasTranscript()) {
        return true;
    }
    const QFileInfo markdown(recording.markdownPath());
    if (!markdown.exists()) {
        return false;
    }
    for (const QString& source :
         {recording.transcriptPath(), recording.notesPath(), recording.summaryPath(), recording.metaPath()}) {
        const QFileInfo info(source);
        if (info.exists() && info.lastModified() > markdown.lastModified()) {
            return false;
        }
    }
    return true;
}

QDateTime sidecarCreated(const Recording& recording) {
    const QFileInfo info(recording.sidecarFolder());
    QDateTime created = info.birthTime();
    if (!created.isValid()) {
        created = info.lastModified();
    }
    return created.isValid() ? created.toUTC() : QDateTime::currentDateTimeUtc();
}

} // namespace

std::vector<Recording> RecordingLibrary::unfinishedRecordings() const {
    std::vector<Recording> result;
    for (const QString& listed : folders()) {
        const QString folder = QDir::cleanPath(QFileInfo(listed).absoluteFilePath());
        const QDir sidecarRoot(folder + QStringLiteral("/.sesvira"));
        if (!sidecarRoot.exists()) {
            continue;
        }
        const QStringList entries = sidecarRoot.entryList(everyEntry, QDir::Unsorted);
        if (entries.isEmpty()) {
            continue;
        }
        const QSet<QString> finished = namesWithAudio(folder);
        for (const QString& name : entries) {
            if (name.startsWith(QLatin1Char('.')) || finished.contains(name)) {
                continue;
            }
            Recording candidate(folder + QLatin1Char('/') + name + QStringLiteral(".m4a"),
                                QDateTime::currentDateTimeUtc());
            if (candidate.tracks().empty()) {
                continue;
            }
            const auto meta = candidate.loadMeta();
            candidate.setCreated(meta ? meta->started : sidecarCreated(candidate));
            result.push_back(std::move(candidate));
        }
    }
    return result;
}

void RecordingLibrary::recover(const Recording& recording) const {
    const TrackList tracks = Mixdown::readableTracks(recording.tracks());
    if (tracks.empty()) {
        throw SesviraError::message(
            QCoreApplication::translate("SesviraKit", "Keine Spur von „%1“ ist lesbar.")
                .arg(recording.name()));
    }
    Mixdown::mixdown(recording, tracks);
    if (!recording.loadMeta()) {
        recording.keepDamagedMeta();
        recording.writeMeta(RecordingMeta(recording.created(), std::nullopt), recording.metaPath());
    }
}

int RecordingLibrary::tidySaves(const QDateTime& before, quint64 savesBefore) const {
    int rewritten = 0;
    for (const QString& folder : folders()) {
        const std::vector<Recording> found = recordings(folder);
        QStringList markdownFiles;
        for (const Recording& recording : found) {
            markdownFiles.append(QFileInfo(recording.markdownPath()).fileName());
        }
        // The recordings folder is the user's: only what a save of a Markdown copy leaves there goes,
        // a file that is empty or begins with the copy's heading.
        QStringList removed =
            FileSystem::removeSaveLeftovers(folder, markdownFiles, before, [](const QString& path) {
                QFile file(path);
                if (!file.open(QIODevice::ReadOnly)) {
                    return false;
                }
                if (file.size() == 0) {
                    return true;
                }
                // The heading names the recording; a long name's save is under the front of it.
                const QByteArray head = file.read(1024);
                const qsizetype end = head.indexOf('\n');
                return head.startsWith("# ") && end > 0 &&
                       SaveFile::temporaryBase(QString::fromUtf8(head.mid(2, end - 2)) +
                                               QStringLiteral(".md")) ==
                           QFileInfo(path).fileName().chopped(7);
            });
        for (const Recording& recording : found) {
            removed += FileSystem::removeSaveLeftovers(recording.sidecarFolder(), sidecarJSONFiles(), before);
            const bool pending = recording.markdownPending();
            // A save of this run is under way or done: it writes the Markdown copy itself.
            if ((!pending && markdownIsCurrent(recording)) || recording.savedSince(savesBefore)) {
                continue;
            }
            // The JSON file was saved, the Markdown copy not: a kill between the two steps.
            const auto transcript = recording.loadTranscript();
            try {
                if (transcript) {
                    recording.writeMarkdown(*transcript);
                    ++rewritten;
                }
                recording.clearMarkdownPending();
                if (transcript) {
                    SV_LOG() << QStringLiteral("Markdown-Datei erneuert: %1").arg(recording.name());
                }
            } catch (const std::exception& error) {
                SV_LOG_ERROR() << QStringLiteral("Markdown-Datei nicht erneuert: %1 %2")
                                      .arg(recording.name(), describe(error));
            }
        }
        for (const QString& path : removed) {
            SV_LOG() << QStringLiteral("Rest einer unterbrochenen Speicherung entfernt: %1").arg(path);
        }
    }
    return rewritten;
}

std::vector<Recording> RecordingRecovery::run(std::vector<RecordingStage> stages,
                                              const RecordingLibrary& library) {
    // Saves of this run start after this moment; only older leftovers are an earlier run's.
    const QDateTime started = QDateTime::currentDateTimeUtc();
    const quint64 saves = Recording::saveCount();
    for (const RecordingStage& stage : stages) {
        const QString name = stage.recording().name();
        try {
            stage.finalize();
            SV_LOG() << QStringLiteral("Spuren übergeben: %1").arg(name);
        } catch (const std::exception& error) {
            SV_LOG_ERROR() << QStringLiteral("Spuren nicht übergeben: %1 %2").arg(name, describe(error));
        }
    }
    // Handed over or not, the stages are free again for a later start.
    stages.clear();
    std::vector<Recording> restored;
    for (const Recording& recording : library.unfinishedRecordings()) {
        try {
            library.recover(recording);
            restored.push_back(recording);
            SV_LOG() << QStringLiteral("Aufnahme wiederhergestellt: %1").arg(recording.name());
        } catch (const std::exception& error) {
            SV_LOG_ERROR() << QStringLiteral("Aufnahme nicht wiederherstellbar: %1 %2")
                                  .arg(recording.name(), describe(error));
        }
    }
    library.tidySaves(started, saves);
    return restored;
}

} // namespace SesviraKit
