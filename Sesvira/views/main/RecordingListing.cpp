/*
 * Works out what the recording lists show from a fixed set of recordings, the filter and a given
 * time, without touching a widget. A caller usually resolves the stored folder, passes it to
 * `filtered`, and hands the result on to `groups` or `emptyState`. Ownership comes from the
 * library at each call through `projectOf`, whereas the recordings stay those given to the
 * constructor.
 */
#include "Sesvira/views/main/RecordingListing.h"

#include "Sesvira/views/main/SearchMatch.h"

#include <algorithm>

namespace Sesvira {

using SesviraKit::Project;
using SesviraKit::Recording;

RecordingListing::RecordingListing(SesviraKit::RecordingLibrary library, std::vector<Recording> recordings,
                                   Filter filter, QDateTime now)
    : library_(std::move(library))
    , recordings_(std::move(recordings))
    , filter_(std::move(filter))
    , now_(std::move(now)) {}

Folder RecordingListing::resolve(const QString& raw) const {
    const Folder folder = Folder::fromRaw(raw);
    // Only a project can vanish between sessions, so the other kinds pass unchecked. A stale id
    // falls back to the full list instead of an empty one.
    if (folder.kind == Folder::project && !projectById(folder.id)) {
        return Folder::allRecordings();
    }
    return folder;
}

std::optional<Project> RecordingListing::projectById(const QUuid& id) const {
    for (const Project& project : library_.projects()) {
        if (project.id == id) {
            return project;
        }
    }
    return std::nullopt;
}

std::optional<Project> RecordingListing::projectOf(const Recording& recording) const {
    return library_.project(recording.audio());
}

std::vector<Recording> RecordingListing::filtered(const Folder& folder) const {
    // The words and the range are the same for every recording, so they are worked out once before
    // the loop.
    const QStringList words = SearchMatch::words(filter_.search);
    const auto range = filter_.period.range(filter_.from, filter_.to, now_);
    std::vector<Recording> result;
    for (const Recording& recording : recordings_) {
        // The full list needs no owner, which saves the library lookup for each recording.
        if (folder.kind != Folder::all) {
            const auto project = projectOf(recording);
            // True means skip: the inbox skips whatever has a project, a project folder skips
            // recordings with no project or with another one.
            if (folder.kind == Folder::inbox ? project.has_value() : (!project || project->id != folder.id)) {
                continue;
            }
        }
        if (!SearchMatch::matches(recording.name(), words)) {
            continue;
        }
        // Without a range the period sets no limit.
        if (range && !range->contains(recording.created())) {
            continue;
        }
        result.push_back(recording);
    }
    return result;
}

std::vector<RecordingListing::Group> RecordingListing::groups(const std::vector<Recording>& shown) const {
    std::vector<Group> result;
    Group inbox{Folder::inboxFolder(), std::nullopt, {}};
    // `owners` runs parallel to `shown`, entry i belonging to recording i, so each owner is looked
    // up once and not again for each project.
    std::vector<std::optional<Project>> owners;
    owners.reserve(shown.size());
    for (const Recording& recording : shown) {
        owners.push_back(projectOf(recording));
        if (!owners.back()) {
            inbox.recordings.push_back(recording);
        }
    }
    result.push_back(std::move(inbox));
    for (const Project& project : library_.projects()) {
        Group group{Folder::projectFolder(project.id), project, {}};
        // Walking `shown` from the front keeps its order inside the group.
        for (std::size_t i = 0; i < shown.size(); ++i) {
            if (owners[i] && owners[i]->id == project.id) {
                group.recordings.push_back(shown[i]);
            }
        }
        // Without a filter an empty project keeps its header, so it can still be seen in the tree.
        if (isFiltering() && group.recordings.empty()) {
            continue;
        }
        result.push_back(std::move(group));
    }
    return result;
}

bool RecordingListing::isExpanded(const Folder& folder, const QSet<QString>& collapsed) const {
    // `collapsed` is only read here, so the groups fold back to their former state once the filter
    // is cleared.
    return isFiltering() || !collapsed.contains(folder.raw());
}

std::vector<RecordingListing::FolderEntry> RecordingListing::folders() const {
    std::vector<std::optional<Project>> owners;
    owners.reserve(recordings_.size());
    for (const Recording& recording : recordings_) {
        owners.push_back(projectOf(recording));
    }
    // Counts owners equal to the given project; nullopt counts recordings without one. With the
    // owners A, A, none, B, none the entries read 5 in total, 2 without a project, 2 for A and 1
    // for B.
    const auto count = [&](const std::optional<Project>& project) {
        return int(std::count(owners.begin(), owners.end(), project));
    };
    std::vector<FolderEntry> result{
        {Folder::allRecordings(), QStringLiteral("Alle Aufnahmen"), int(recordings_.size())},
        {Folder::inboxFolder(), QStringLiteral("Ohne Projekt"), count(std::nullopt)},
    };
    for (const Project& project : library_.projects()) {
        result.push_back({Folder::projectFolder(project.id), project.name, count(project)});
    }
    return result;
}

std::optional<RecordingListing::Placeholder> RecordingListing::emptyState(const std::vector<Recording>& shown,
                                                                          bool columns, bool finishing,
                                                                          bool recording) const {
    // Tests the unfiltered recordings, so an empty library is never reported as a search without
    // matches.
    if (recordings_.empty()) {
        if (recording) {
            return Placeholder{QStringLiteral("record.circle"), QStringLiteral("Aufnahme läuft"),
                               QStringLiteral("Sobald du sie stoppst, erscheint sie hier.")};
        }
        if (finishing) {
            return std::nullopt;
        }
        return Placeholder{QStringLiteral("waveform"), QStringLiteral("Noch keine Aufnahmen"),
                           QStringLiteral("Starte eine Aufnahme oder einen Teams-Anruf.")};
    }
    if (!shown.empty()) {
        return std::nullopt;
    }
    // Comes before the project text, since a filter may be what hides a project's recordings.
    if (isFiltering()) {
        return Placeholder{QStringLiteral("magnifyingglass"), QStringLiteral("Keine Treffer"),
                           QStringLiteral("Suche oder Zeitraum ändern.")};
    }
    if (columns && !finishing) {
        return Placeholder{
            QStringLiteral("folder"), QStringLiteral("Keine Aufnahmen im Projekt"),
            QStringLiteral("Aufnahmen hierher ziehen oder „Neue Aufnahmen hier ablegen“ wählen.")};
    }
    return std::nullopt;
}

} // namespace Sesvira
