#pragma once

#include "SesviraKit/library/Project.h"
#include "SesviraKit/library/Recording.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace SesviraKit {

// The library folder with the projects; built afresh for every operation. Scans never fail;
// moves and renames either happen completely or are undone; nothing ever replaces a file.
class RecordingLibrary {
public:
    struct ImportResult {
        QStringList added;    // paths of the copies made, in input order
        QStringList notAdded; // file names of the inputs that were not added
        QStringList reasons;  // why, in German, one for each of notAdded ("nicht gefunden", …)
    };

    RecordingLibrary(QString folder, QList<Project> projects);

    const QString& folder() const { return folder_; }
    const QList<Project>& projects() const { return projects_; }

    // The library folder, then each project folder, each folder once (by canonical path).
    QStringList folders() const;
    // The library folder and every project folder (each once), newest first, stable.
    std::vector<Recording> allRecordings() const;
    // The recordings directly in one folder, newest first; empty when the folder cannot be listed.
    static std::vector<Recording> recordings(const QString& folder);
    // The project whose folder directly holds the audio file.
    std::optional<Project> project(const QString& audio) const;
    // The project's folder, or the library folder.
    QString destination(const std::optional<Project>& project) const;
    // Validates the name and the folder and creates the folder; does not add the project anywhere.
    Project makeProject(const QString& name, const QString& folder) const;

    // Whether a new recording called `name` would collide in `folder`: an audio file "<name>.<any
    // audio extension>", the sidecar folder "<name>", "<name>.md" or an export of that name exists.
    // Names that differ only in their extension would share one sidecar folder; the Markdown copy
    // and the exports would replace a file of the user's.
    static bool nameTaken(const QString& folder, const QString& name);

    // Why the file cannot be imported, as far as that is known without copying ("keine Audiodatei",
    // "nicht gefunden", "kein Zugriff"); empty when its copy may go ahead. Quick: no file is read.
    static QString refusal(const QString& file);
    // Hears the files of an import done so far and the bytes of all its copies; false stops it.
    using ImportProgress = std::function<bool(qsizetype done, qint64 copied)>;
    // Copies audio files into the destination under free names ("Talk (2).MP3"), each with its
    // modification time. A false from `progress` stops the import: the copy under way and the files
    // after it are not added. Never throws.
    ImportResult importFiles(const QStringList& files, const std::optional<Project>& project,
                             const ImportProgress& progress = {}) const;
    // None when the cleaned name is empty, starts with "." or is the current name.
    std::optional<Recording> rename(const Recording& recording, const QString& name) const;
    // None when the recording already lies in that folder.
    std::optional<Recording> move(const Recording& recording, const std::optional<Project>& project) const;
    // Moves the audio file and its companions to the new audio path; undoes on failure.
    Recording relocate(const Recording& recording, const QString& audio) const;
    // Moves every companion item that exists to the trash, the audio file last; never throws. When
    // an item stays behind (no trash reachable) the ones already trashed are put back, nothing is
    // deleted, and the result is the text to show.
    std::optional<QString> trash(const Recording& recording) const;
    // Relocate and trash write an intent record ("<folder>/.sesvira/.<hash of the name>.intent")
    // before their first step. At the next start this finishes each change a record names (a kill
    // or a crash cut it short), or undoes it where it cannot be finished, touching only what the
    // change itself made; a record that contradicts the files changes nothing, one another running
    // program holds is left alone. The records it is done with are removed; when there are many and
    // `leftovers` is given, they are added there instead, for clearRecords() off this thread. Never
    // throws; returns how many changes it took up.
    int finishInterruptedChanges(QStringList* leftovers = nullptr) const;
    static void clearRecords(const QStringList& records);
    // What an interrupted save left, for every recording: temporary files of atomic saves in its
    // sidecar folder and beside its Markdown copy and exports (only those changed before `before`),
    // and a Markdown copy that is older than the sidecar files it is made from, or missing beside a
    // transcript, which is written afresh, unless this process saved the recording since it counted
    // `savesBefore` (Recording::saveCount). Never throws; returns how many copies it rewrote.
    int tidySaves(const QDateTime& before, quint64 savesBefore) const;

    // Sidecar folders across folders() that hold a non-empty track but whose recording has no audio
    // file under any audio extension: interrupted recordings. Folder order, then listing order.
    // `created` is the stored start time, else the sidecar folder's creation time. Never throws.
    std::vector<Recording> unfinishedRecordings() const;
    // Mixes the readable tracks into the missing audio file and writes a minimal "meta.json" when
    // none decodes. Throws SesviraError ("Keine Spur von „<name>“ ist lesbar." without a usable
    // track); a failed mix leaves everything as it was for the next try.
    void recover(const Recording& recording) const;

private:
    // Audio files "<name>.<audio extension>" in the folder, any letter case of the extension.
    static QStringList audioNamed(const QString& folder, const QString& name);
    // nameTaken without the audio files: the sidecar folder, the Markdown copy or an export.
    static bool companionTaken(const QString& folder, const QString& name);

    QString folder_;
    QList<Project> projects_;
};

} // namespace SesviraKit
