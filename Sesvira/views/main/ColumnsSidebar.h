#pragma once

#include "Sesvira/views/main/Sidebar.h"

class QAbstractItemDelegate;
class QAbstractItemModel;

namespace Sesvira {

class RecordingListView;

// The first of the three columns: the folder list (all recordings, those without a project, each
// project), the new-project button and the recorder bar.
class ColumnsSidebar : public Sidebar {
    Q_OBJECT
public:
    // The folder list shows `folders` through `delegate`.
    ColumnsSidebar(AppModel& model, QAbstractItemDelegate* delegate, QAbstractItemModel* folders,
                   QWidget* parent = nullptr);

    RecordingListView* folderList() const { return folders_; }

private:
    RecordingListView* folders_ = nullptr;
};

} // namespace Sesvira
