#pragma once

#include "Sesvira/views/main/ListFilters.h"
#include "Sesvira/views/main/Sidebar.h"

class QAbstractItemDelegate;
class QAbstractItemModel;

namespace Sesvira {

class RecordingListView;

// The sidebar of the tree: the filter rows with the new-project button, the recordings grouped by
// project and the recorder bar.
class TreeSidebar : public Sidebar {
    Q_OBJECT
public:
    // The tree shows `rows` through `delegate`.
    TreeSidebar(AppModel& model, QAbstractItemDelegate* delegate, QAbstractItemModel* rows,
                QWidget* parent = nullptr);

    const ListFilters& filters() const { return filters_; }
    RecordingListView* list() const { return list_; }

private:
    ListFilters filters_;
    RecordingListView* list_ = nullptr;
};

} // namespace Sesvira
