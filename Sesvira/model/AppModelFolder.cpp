#include "Sesvira/model/AppModel.h"

#include "Sesvira/model/FolderAccess.h"
#include "SesviraKit/core/CanonicalPath.h"
#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/library/RecordingLibrary.h"

#include <QDir>
#include <QFileInfo>
#include <QPair>
#include <QSet>

namespace Sesvira {

namespace {

namespace FileSystem = SesviraKit::FileSystem;

bool liesIn(const QString& path, const QString& folder) {
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

// Moves the items of a recordings folder that was not the user's choice into the chosen one. Nothing
// is ever replaced: whatever meets a namesake at the target stays where it is.
class MoveOut {
public:
    MoveOut(const QString& from, const QString& to)
        : from_(from)
        , to_(to)
        , toCleaned_(FolderAccess::standardizedPath(to)) {}

    void run() {
        moveRecordings();
        const QStringList items =
            QDir(from_).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString& item : items) {
            if (!owned_.contains(item)) {
                moveItem(from_ + QLatin1Char('/') + item, to_ + QLatin1Char('/') + item);
            }
        }
        const QString fromSidecars = from_ + QStringLiteral("/.sesvira");
        const QString toSidecars = to_ + QStringLiteral("/.sesvira");
        try {
            FileSystem::makeFolder(toSidecars);
        } catch (const std::exception&) {
            // The moves into it then fail one by one and count as skipped.
        }
        const QStringList sidecars =
            QDir(fromSidecars)
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString& item : sidecars) {
            if (!ownedSidecars_.contains(item)) {
                moveItem(fromSidecars + QLatin1Char('/') + item, toSidecars + QLatin1Char('/') + item);
            }
        }
    }

    long moved() const { return moved_; }
    long skipped() const { return skipped_; }
    // Standardised source and target of every folder that moved.
    const QList<QPair<QString, QString>>& movedFolders() const { return movedFolders_; }

private:
    // A recording moves as a whole (audio file, sidecar folder, Markdown file, exports) or stays as a
    // whole, so a recording that stays never hands its transcript to a namesake in the new folder.
    void moveRecordings() {
        const SesviraKit::RecordingLibrary target(to_, {});
        for (const SesviraKit::Recording& recording : SesviraKit::RecordingLibrary::recordings(from_)) {
            const QString fileName = QFileInfo(recording.audio()).fileName();
            owned_.insert(fileName);
            for (const QString& file : recording.exportFiles()) {
                owned_.insert(QFileInfo(file).fileName());
            }
            ownedSidecars_.insert(recording.name());
            const QString audio = to_ + QLatin1Char('/') + fileName;
            if (FileSystem::exists(audio) || SesviraKit::RecordingLibrary::nameTaken(to_, recording.name())) {
                ++skipped_;
                continue;
            }
            try {
                target.relocate(recording, audio);
                ++moved_;
            } catch (const std::exception& error) {
                fail(fileName, error);
            }
        }
    }

    void moveItem(const QString& source, const QString& destination) {
        const QString cleaned = FolderAccess::standardizedPath(source);
        // The new folder itself, or a folder holding it, cannot move into it.
        if (FileSystem::exists(destination) || liesIn(toCleaned_, cleaned)) {
            ++skipped_;
            return;
        }
        const bool folder = FileSystem::isFolder(source);
        try {
            FileSystem::move(source, destination);
            ++moved_;
            if (folder) {
                movedFolders_.append({cleaned, FolderAccess::standardizedPath(destination)});
            }
        } catch (const std::exception& error) {
            fail(QFileInfo(source).fileName(), error);
        }
    }

    void fail(const QString& name, const std::exception& error) {
        ++skipped_;
        SV_LOG_ERROR()
            << QStringLiteral("Aufnahme nicht umgezogen: %1 %2").arg(name, SesviraKit::describe(error));
    }

    QString from_;
    QString to_;
    QString toCleaned_;
    QSet<QString> owned_;         // names in the old folder that belong to a recording there
    QSet<QString> ownedSidecars_; // sidecar folders of those recordings
    long moved_ = 0;
    long skipped_ = 0;
    QList<QPair<QString, QString>> movedFolders_;
};

} // namespace

void AppModel::refreshFolderAccess() {
    QStringList folders{settings_->folder_};
    for (const auto& project : settings_->projects_) {
        folders.append(project.folder);
    }
    for (const QString& folder : folders) {
        FolderAccess::storeFolderBookmark(*defaults_, folder);
    }
    FolderAccess::pruneFolderBookmarks(*defaults_, folders);
}

void AppModel::setFolder(const QString& value) {
    const QString old = settings_->folder_;
    const bool notChosen = folderInContainer();
    assignFolder(value);

    const bool sameFolder = FolderAccess::standardizedPath(old) == FolderAccess::standardizedPath(value) ||
                            SesviraKit::canonicalPath(old) == SesviraKit::canonicalPath(value);
    if (notChosen && !sameFolder) {
        MoveOut move(old, value);
        move.run();
        // A project folder that lay in the old folder moved with it; the project follows.
        ProjectList list = settings_->projects_;
        bool followed = false;
        for (auto& project : list) {
            const QString cleaned = FolderAccess::standardizedPath(project.folder);
            for (const auto& [from, to] : move.movedFolders()) {
                if (liesIn(cleaned, from)) {
                    project.folder = to + cleaned.mid(from.size());
                    followed = true;
                    break;
                }
            }
        }
        SV_LOG() << QStringLiteral("Aufnahmen aus dem Container umgezogen: %1 verschoben, %2 übersprungen")
                        .arg(move.moved())
                        .arg(move.skipped());
        if (followed) {
            setProjects(list);
        } else {
            reloadRecordings();
        }
    }

    if (recorder_->startAfterFolder_) {
        const StartAfterFolder waiting = *recorder_->startAfterFolder_;
        recorder_->startAfterFolder_.reset();
        recorder_->autoStarted_ = waiting.automatic;
        startRecording(waiting.app);
    }
}

void AppModel::dropStartAfterFolder() {
    if (recorder_->startAfterFolder_) {
        recorder_->autoStarted_ = false;
    }
    recorder_->startAfterFolder_.reset();
}

} // namespace Sesvira
