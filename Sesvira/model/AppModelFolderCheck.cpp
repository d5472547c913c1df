#include "Sesvira/model/AppModel.h"

#include "Sesvira/model/FlatpakImport.h"

#include <QDir>

namespace Sesvira {

// The folder rule: only a recordings folder in the sandboxed build's data is not the user's choice.
// The default folder is usable at once; a folder that is missing or cannot be written shows in the
// write errors of whatever needs it.
bool AppModel::folderInContainer() const {
    return inFlatpakData(settings_->folder_);
}

bool AppModel::inFlatpakData(const QString& path) const {
    const QString home = services_.flatpakHome.isEmpty() ? FlatpakImport::userHome() : services_.flatpakHome;
    if (home.isEmpty()) {
        return false;
    }
    const QString container = QDir::cleanPath(FlatpakImport::containerRoot(home));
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
    return int(SesviraKit::RecordingLibrary::recordings(settings_->folder_).size());
}

void AppModel::checkFolderOnLaunch() {
    if (!folderIsChosen() && !windows_->sheet_) {
        windows_->setSheet(Sheet::folder);
    }
}

bool AppModel::ensureFolder() {
    if (folderIsChosen()) {
        return true;
    }
    emit mainWindowWanted();
    windows_->setSheet(Sheet::folder);
    return false;
}

} // namespace Sesvira
