// Stand-ins for model operations whose own units have not landed yet; the main window calls them.
// Each one goes when its real implementation lands (the linker reports the pair). The file
// operations follow the library's rules already; recording control, the folder check and the
// exports do nothing yet.
#include "Sesvira/AppModel.h"

#include "SesviraKit/audio/Player.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"

#include <QCollator>

#include <algorithm>

namespace Sesvira {

// --- Self-diagnosis ------------------------------------------------------------------------------

// The checks that need nothing beyond the settings; the others come with the self-diagnosis.
QList<HelpFinding> AppModel::helpFindings() const
{
    QList<HelpFinding> findings;
    const auto& known = MeetingApp::knownApps();
    const bool anyWatched = std::any_of(known.begin(), known.end(), [&](const MeetingApp& app) {
        return watchedApps_.contains(app.bundlePrefix);
    });
    const HelpFinding::Action general{HelpFinding::Action::Kind::settings, SettingsTab::general};
    if (autoRecord_ && !anyWatched) {
        findings.append({QStringLiteral("no-apps"), HelpFinding::Level::warning,
                         QStringLiteral("Keine Meeting-App ausgewählt"),
                         QStringLiteral("Die automatische Aufnahme ist an, aber keine App ist angehakt."),
                         HelpFinding::LabelledAction{QStringLiteral("Einstellungen öffnen"), general}});
    }
    if (!autoRecord_) {
        findings.append({QStringLiteral("auto-off"), HelpFinding::Level::info,
                         QStringLiteral("Automatische Aufnahme ist ausgeschaltet"),
                         QStringLiteral("Meetings startest du so selbst."),
                         HelpFinding::LabelledAction{QStringLiteral("Einstellungen öffnen"), general}});
    }
    return findings;
}

// --- Projects ------------------------------------------------------------------------------------

std::optional<SesviraKit::Project> AppModel::createProject(const QString& name, const QString& folder)
{
    if (folder.contains(QStringLiteral("/Library/Containers/"))) {
        setLastError(QStringLiteral("Bitte zuerst einen Ordner für Aufnahmen wählen."));
        ensureFolder();
        return std::nullopt;
    }
    try {
        const SesviraKit::Project project = library().makeProject(name, folder);
        ProjectList list = projects_;
        list.append(project);
        sortProjects(list);
        setProjects(list);
        setLastError(std::nullopt);
        return project;
    } catch (const std::exception& error) {
        setLastError(SesviraKit::describe(error));
        return std::nullopt;
    }
}

void AppModel::sortProjects(ProjectList& projects)
{
    QCollator collator;
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(projects.begin(), projects.end(),
                     [&](const SesviraKit::Project& a, const SesviraKit::Project& b) {
                         return collator.compare(a.name, b.name) < 0;
                     });
}

void AppModel::renameProject(const QUuid& id, const QString& name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) {
        return;
    }
    ProjectList list = projects_;
    for (auto& project : list) {
        if (project.id == id) {
            project.name = trimmed;
            setProjects(list);
            return;
        }
    }
}

void AppModel::removeProject(const QUuid& id)
{
    ProjectList list = projects_;
    list.removeIf([&](const SesviraKit::Project& project) { return project.id == id; });
    setProjects(list);
    if (recordTarget_ == id) {
        setRecordTarget(std::nullopt);
    }
    if (recordingProject_ == id) {
        setRecordingProject(std::nullopt);
    }
}

// --- Operations on recordings --------------------------------------------------------------------

bool AppModel::checkNotBusy(const QString& audio)
{
    if (transcribing_.contains(audio) || summarizing_.contains(audio) || cleaning_.contains(audio)) {
        setLastError(QStringLiteral("Bitte warten, bis Transkription, Zusammenfassung bzw. Bereinigung fertig ist."));
        return false;
    }
    return true;
}

void AppModel::moveRecording(
    const SesviraKit::Recording& recording,
    const std::function<std::optional<SesviraKit::Recording>(const SesviraKit::RecordingLibrary&)>& operation)
{
    if (!checkNotBusy(recording.audio())) {
        return;
    }
    if (player().url() == recording.audio()) {
        player().unload();
    }
    try {
        const auto moved = operation(library());
        if (moved && selection_ == recording.audio()) {
            setSelection(moved->audio());
        }
        setLastError(std::nullopt);
    } catch (const std::exception& error) {
        SV_LOG_ERROR() << "Verschieben fehlgeschlagen:" << error.what();
        setLastError(SesviraKit::describe(error));
    }
    reloadRecordings();
}

void AppModel::moveToProject(const SesviraKit::Recording& recording, const std::optional<SesviraKit::Project>& project)
{
    moveRecording(recording, [recording, project](const SesviraKit::RecordingLibrary& lib) {
        return lib.move(recording, project);
    });
}

void AppModel::deleteRecording(const SesviraKit::Recording& recording)
{
    if (!checkNotBusy(recording.audio())) {
        return;
    }
    if (player().url() == recording.audio()) {
        player().unload();
    }
    if (const auto left = library().trash(recording)) {
        setLastError(*left);
    }
    reloadRecordings();
}

void AppModel::importFiles(const QStringList& files, const std::optional<SesviraKit::Project>& project)
{
    if (!project && !ensureFolder()) {
        return;
    }
    const auto result = library().importFiles(files, project);
    if (!result.notAdded.isEmpty()) {
        setLastError(QStringLiteral("Nicht hinzugefügt: %1").arg(result.notAdded.join(QStringLiteral(", "))));
    } else {
        setLastError(std::nullopt);
    }
    reloadRecordings();
    if (!result.added.isEmpty()) {
        setSelection(result.added.last());
    }
}

// --- Clean-up -------------------------------------------------------------------------------------

void AppModel::cleanTranscript(const SesviraKit::Recording&) {}

} // namespace Sesvira
