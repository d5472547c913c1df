#pragma once

#include "Sesvira/views/main/Folder.h"
#include "Sesvira/views/main/Period.h"
#include "SesviraKit/library/Project.h"
#include "SesviraKit/library/Recording.h"
#include "SesviraKit/library/RecordingLibrary.h"

#include <QDateTime>
#include <QSet>
#include <QString>

#include <optional>
#include <vector>

namespace Sesvira {

// What the recordings list shows, without widgets: the recordings that the search and the period
// leave in a folder, the tree's project groups, the folder list's counts and the placeholder of an
// empty list. A snapshot of one listing; the main window makes one for each fill of its lists.
class RecordingListing {
public:
    // The list's filters as the user set them.
    struct Filter {
        QString search;
        Period period = Period::all;
        // The days of `custom`, in either order.
        QDateTime from;
        QDateTime to;

        // A search or a period is set; a search of spaces alone counts too.
        bool isActive() const { return !search.isEmpty() || period != Period::all; }
    };

    // A group of the tree.
    struct Group {
        Folder folder;
        std::optional<SesviraKit::Project> project; // none: the inbox
        std::vector<SesviraKit::Recording> recordings;
    };

    // A row of the folder list of the three columns.
    struct FolderEntry {
        Folder folder;
        QString title;
        int count = 0;
        friend bool operator==(const FolderEntry&, const FolderEntry&) = default;
    };

    // The placeholder over a list: symbol, title and description.
    struct Placeholder {
        QString symbol, title, description;
        friend bool operator==(const Placeholder&, const Placeholder&) = default;
    };

    // `recordings` in listing order (newest first); `now` places the periods.
    RecordingListing(SesviraKit::RecordingLibrary library, std::vector<SesviraKit::Recording> recordings,
                     Filter filter, QDateTime now = QDateTime::currentDateTime());

    const Filter& filter() const { return filter_; }
    bool isFiltering() const { return filter_.isActive(); }

    // The folder stored as `raw`; a project that no longer exists reads as `all`.
    Folder resolve(const QString& raw) const;
    std::optional<SesviraKit::Project> projectById(const QUuid& id) const;
    // The project whose folder directly holds the recording; none for the recordings folder.
    std::optional<SesviraKit::Project> projectOf(const SesviraKit::Recording& recording) const;

    // The recordings of `folder` that the filters leave, in listing order.
    std::vector<SesviraKit::Recording> filtered(const Folder& folder) const;
    // `shown` by project: the inbox first, then every project in the library's order. While filtering,
    // a project without a match is left out; the inbox always stays.
    std::vector<Group> groups(const std::vector<SesviraKit::Recording>& shown) const;
    // A tree group shows open while filtering, otherwise unless its folder is in `collapsed` (raw keys).
    bool isExpanded(const Folder& folder, const QSet<QString>& collapsed) const;
    // All recordings, those without a project, then each project, with their unfiltered counts.
    std::vector<FolderEntry> folders() const;

    // The placeholder over a list that shows `shown`, or none. `columns`: the recording column of the
    // three columns, which names an empty project unless a recording is being finished (`finishing`).
    // An empty library says that the first recording runs (`recording`), and says nothing while it is
    // being finished, since its row stands in the list.
    std::optional<Placeholder> emptyState(const std::vector<SesviraKit::Recording>& shown, bool columns,
                                          bool finishing, bool recording) const;

private:
    SesviraKit::RecordingLibrary library_;
    std::vector<SesviraKit::Recording> recordings_;
    Filter filter_;
    QDateTime now_;
};

} // namespace Sesvira
