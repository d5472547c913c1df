#include "Sesvira/AppModel.h"

#include "Sesvira/FolderAccess.h"

namespace Sesvira {

void AppModel::refreshFolderAccess()
{
    QStringList folders{folder_};
    for (const auto& project : projects_) {
        folders.append(project.folder);
    }
    for (const QString& folder : folders) {
        FolderAccess::storeFolderBookmark(*defaults_, folder);
    }
    FolderAccess::pruneFolderBookmarks(*defaults_, folders);
}

void AppModel::setFolder(const QString& value)
{
    // The move out of the sandboxed data comes with the folder sheet.
    assignFolder(value);
    if (startAfterFolder) {
        const StartAfterFolder waiting = *startAfterFolder;
        startAfterFolder.reset();
        autoStarted = waiting.automatic;
        startRecording(waiting.app);
    }
}

} // namespace Sesvira
