#pragma once

#include "Sesvira/views/main/Folder.h"
#include "SesviraKit/library/Project.h"

#include <QTreeView>
#include <QUrl>

#include <functional>
#include <optional>

namespace Sesvira {

// Where dropped files go: a project (none: the recordings folder), whether recordings already in
// the library may be moved there, and the folder that lights up while a drag hovers.
struct DropTarget {
    std::optional<SesviraKit::Project> project;
    bool canMove = true;
    std::optional<Folder> hover;
};

// The lists of the main window. Drops of local files ask `targetAt` where they would land; the view
// reports hovering and the drop itself and never moves rows on its own.
class RecordingListView : public QTreeView {
    Q_OBJECT
public:
    explicit RecordingListView(QWidget* parent = nullptr);

    std::function<std::optional<DropTarget>(const QModelIndex&)> targetAt;
    std::function<void(bool hovering, const Folder& folder)> hover;
    std::function<void(const QList<QUrl>& urls, const DropTarget& target)> drop;

    // The local file URLs of a drag; other URLs are left out.
    static QList<QUrl> localFiles(const QMimeData* data);

    // The drop handling, also used by tests with synthesized events.
    void enterAt(const QPoint& position);
    void leave();

signals:
    // Return on a recording row, as a double-click: the primary action.
    void primaryAction(const QModelIndex& index);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;

private:
    std::optional<DropTarget> targetAtPosition(const QPoint& position) const;

    std::optional<Folder> hovered_;
};

} // namespace Sesvira
