/*
 * Turns drag, key and double-click events of a tree into callbacks and one signal, and leaves it
 * to the owner where files may land. A drag of local files is checked on enter and on each move;
 * the folder under it is reported through `hover` until a leave or a drop ends the drag.
 * `hovered_` holds the folder last reported, so an unchanged one is not announced again. Dragging
 * out works for recording rows only, as a copy.
 */
#include "Sesvira/views/main/RecordingListView.h"

#include "Sesvira/views/main/RowModel.h"

#include <QDrag>
#include <QDragEnterEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>

namespace Sesvira {

RecordingListView::RecordingListView(QWidget* parent)
    : QTreeView(parent) {
    setHeaderHidden(true);
    // Recording rows hold two lines of text and headers one, so the view has to ask for the height
    // of each row.
    setUniformRowHeights(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // No click or key opens an editor by itself; a rename has to be started from code.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(false);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::CopyAction);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setFrameShape(QFrame::NoFrame);
    setExpandsOnDoubleClick(false);
    setAnimated(false);
    setIndentation(14);
    setMouseTracking(true);
    connect(this, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) {
        if (index.data(RowModel::KindRole).toInt() == RowModel::recordingRow) {
            emit primaryAction(index);
        }
    });
}

// Null data or data without URLs gives an empty list, which the drag handlers treat as nothing to
// accept.
QList<QUrl> RecordingListView::localFiles(const QMimeData* data) {
    QList<QUrl> files;
    if (!data || !data->hasUrls()) {
        return files;
    }
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile()) {
            files.append(url);
        }
    }
    return files;
}

std::optional<DropTarget> RecordingListView::targetAtPosition(const QPoint& position) const {
    if (!targetAt) {
        return std::nullopt;
    }
    // Below the last row `indexAt` gives an invalid index; it is passed on, so `targetAt` has to
    // cope with it.
    return targetAt(indexAt(position));
}

void RecordingListView::enterAt(const QPoint& position) {
    const auto target = targetAtPosition(position);
    const std::optional<Folder> folder = target ? target->hover : std::nullopt;
    // Move events arrive for every few pixels; without this check the highlight would be switched
    // off and on again within the same folder.
    if (folder == hovered_) {
        return;
    }
    if (hovered_ && hover) {
        hover(false, *hovered_);
    }
    hovered_ = folder;
    if (hovered_ && hover) {
        hover(true, *hovered_);
    }
}

void RecordingListView::leave() {
    if (hovered_ && hover) {
        hover(false, *hovered_);
    }
    hovered_.reset();
}

void RecordingListView::dragEnterEvent(QDragEnterEvent* event) {
    if (localFiles(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    // Accepted even if no target lies under the pointer yet, because Qt sends move events only
    // after an accepted enter.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    enterAt(event->position().toPoint());
}

void RecordingListView::dragMoveEvent(QDragMoveEvent* event) {
    const QPoint position = event->position().toPoint();
    if (localFiles(event->mimeData()).isEmpty() || !targetAtPosition(position)) {
        leave();
        event->ignore();
        return;
    }
    enterAt(position);
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void RecordingListView::dragLeaveEvent(QDragLeaveEvent* event) {
    leave();
    event->accept();
}

void RecordingListView::dropEvent(QDropEvent* event) {
    const QList<QUrl> files = localFiles(event->mimeData());
    const auto target = targetAtPosition(event->position().toPoint());
    hovered_.reset();
    if (files.isEmpty() || !target) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    // The base handler is not called, so the model never receives the drop; the files go to the
    // callback alone.
    event->accept();
    if (drop) {
        drop(files, *target);
    }
}

void RecordingListView::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && state() != EditingState) {
        const QModelIndex index = currentIndex();
        if (index.isValid() && index.data(RowModel::KindRole).toInt() == RowModel::recordingRow) {
            emit primaryAction(index);
            return;
        }
    }
    QTreeView::keyPressEvent(event);
}

void RecordingListView::startDrag(Qt::DropActions) {
    const QModelIndexList indexes = selectedIndexes();
    if (indexes.isEmpty() || indexes.first().data(RowModel::KindRole).toInt() != RowModel::recordingRow) {
        return;
    }
    QMimeData* data = model()->mimeData(indexes);
    if (!data) {
        return;
    }
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    // The drag takes over the data and Qt deletes the drag itself afterwards. The base version,
    // which removes the rows after a move, is bypassed.
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

} // namespace Sesvira
