#include "Sesvira/model/AppModel.h"

#include "Sesvira/model/StoreImport.h"

#include <QDir>

namespace Sesvira {

// The folder rule: only a recordings folder in the sandboxed build's data is not the user's choice.
// The default folder is usable at once; a folder that is missing or cannot be written shows in the
// write errors of whatever needs it.
bool AppModel::folderInContainer() const {
    return inStoreData(folder_);
}

bool AppModel::inStoreData(const QString& path) const {
    const QString home = services_.storeHome.isEmpty() ? StoreImport::userHome() : services_.storeHome;
    if (home.isEmpty()) {
        return false;
    }
    const QString container = QDir::cleanPath(StoreImport::containerRoot(home));
    const QString cleaned = QDir::cleanPath(QDir(path).absolutePath());
    return cleaned == container || cleaned.startsWith(container + QLatin1Char('/'));
}

bool AppModel::folderIsChosen() const {
    return !folderInContainer();
}

int AppModel::containerRecordingCount() const {
    if (!folderInContainer()) {
        return 0;
    }
    return int(SesviraKit::RecordingLibrary::recordings(folder_).size());
}

void AppModel::checkFolderOnLaunch() {
    if (!folderIsChosen() && !sheet_) {
        setSheet(Sheet::folder);
    }
}

bool AppModel::ensureFolder() {
    if (folderIsChosen()) {
        return true;
    }
    emit mainWindowWanted();
    setSheet(Sheet::folder);
    return false;
}

} // namespace Sesvira
