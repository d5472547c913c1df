#include "Sesvira/views/main/TreeSidebar.h"

#include "Sesvira/views/main/RecordingListView.h"

#include <QVBoxLayout>

namespace Sesvira {

TreeSidebar::TreeSidebar(AppModel& model, QAbstractItemDelegate* delegate, QAbstractItemModel* rows,
                         QWidget* parent)
    : Sidebar(QStringLiteral("treeSidebar"), parent) {
    filters_ = ListFilters::add(model, column(), this, [this] { emit newProjectRequested(); });
    list_ = new RecordingListView(this);
    list_->setItemDelegate(delegate);
    list_->setModel(rows);
    list_->setObjectName(QStringLiteral("treeList"));
    list_->viewport()->setBackgroundRole(QPalette::Window);
    list_->setRootIsDecorated(true);
    column()->addWidget(list_, 1);
    addRecorderBar(model);
}

} // namespace Sesvira
