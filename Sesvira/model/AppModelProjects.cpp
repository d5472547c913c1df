#include "Sesvira/model/AppModel.h"

#include "Sesvira/model/FolderAccess.h"
#include "SesviraKit/core/CanonicalPath.h"
#include "SesviraKit/core/SesviraError.h"

#include <QCollator>
#include <QCoreApplication>
#include <QLocale>

#include <algorithm>

namespace Sesvira {

namespace {

bool within(const QString& path, const QString& folder) {
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

// Compared both as written and with links resolved: a folder that does not exist yet keeps its
// written form, while the recordings folder resolves.
bool liesInside(const QString& path, const QString& folder) {
    return within(FolderAccess::standardizedPath(path), FolderAccess::standardizedPath(folder)) ||
           within(SesviraKit::canonicalPath(path), SesviraKit::canonicalPath(folder));
}

} // namespace

std::optional<SesviraKit::Project> AppModel::createProject(const QString& name, const QString& folder) {
    // A project folder in a recordings folder that is not the user's choice would stay behind in it.
    if ((!folderIsChosen() && liesInside(folder, settings_->folder_)) || inFlatpakData(folder)) {
        windows_->setLastError(
            QCoreApplication::translate("Sesvira", "Bitte zuerst einen Ordner für Aufnahmen wählen."));
        ensureFolder();
        return std::nullopt;
    }
    try {
        const SesviraKit::Project project = library().makeProject(name, folder);
        ProjectList list = settings_->projects_;
        list.append(project);
        sortProjects(list);
        setProjects(list);
        windows_->setLastError(std::nullopt);
        return project;
    } catch (const std::exception& error) {
        windows_->setLastError(SesviraKit::describe(error));
        return std::nullopt;
    }
}

void AppModel::sortProjects(ProjectList& projects) {
    // Qt compares plainly in the C locale and ignores the numeric mode there; the texts are German.
    const QLocale locale =
        QLocale().language() == QLocale::C ? QLocale(QLocale::German, QLocale::Germany) : QLocale();
    QCollator collator(locale);
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(projects.begin(), projects.end(),
                     [&](const SesviraKit::Project& a, const SesviraKit::Project& b) {
                         return collator.compare(a.name, b.name) < 0;
                     });
}

void AppModel::renameProject(const QUuid& id, const QString& name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) {
        return;
    }
    ProjectList list = settings_->projects_;
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const SesviraKit::Project& project) { return project.id == id; });
    if (found == list.end()) {
        return;
    }
    found->name = trimmed;
    setProjects(list);
}

void AppModel::removeProject(const QUuid& id) {
    ProjectList list = settings_->projects_;
    list.removeIf([&](const SesviraKit::Project& project) { return project.id == id; });
    setProjects(list);
    if (settings_->recordTarget_ == id) {
        settings_->setRecordTarget(std::nullopt);
    }
    if (recorder_->recordingProject_ == id) {
        recorder_->setRecordingProject(std::nullopt);
    }
}

} // namespace Sesvira
