/*
 * Fills the column supplied by the Sidebar base from top to bottom, so the order of the addWidget
 * calls is the order on screen. The list displays what the caller's model holds, and the button
 * passes its click on as a Sidebar signal; selection and drops are left to whoever fetches the
 * list.
 */
#include "Sesvira/views/main/ColumnsSidebar.h"

#include "Sesvira/views/common/Symbols.h"
#include "Sesvira/views/main/RecordingListView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace Sesvira {

ColumnsSidebar::ColumnsSidebar(AppModel& model, QAbstractItemDelegate* delegate, QAbstractItemModel* folders,
                               QWidget* parent)
    : Sidebar(QStringLiteral("columnsSidebar"), parent) {
    auto* section = new QLabel(QStringLiteral("Aufnahmen"), this);
    QFont small = section->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    small.setBold(true);
    section->setFont(small);
    section->setForegroundRole(QPalette::PlaceholderText);
    section->setContentsMargins(12, 10, 12, 4);
    column()->addWidget(section);

    folders_ = new RecordingListView(this);
    folders_->setObjectName(QStringLiteral("folderList"));
    // Qt views do not take ownership of a delegate or model, so the caller must keep both alive as
    // long as the list.
    folders_->setItemDelegate(delegate);
    folders_->setModel(folders);
    folders_->setRootIsDecorated(false);
    folders_->setDragEnabled(false);
    folders_->viewport()->setBackgroundRole(QPalette::Window);
    // The stretch factor gives spare height to the list, which pushes the button and recorder bar
    // to the bottom.
    column()->addWidget(folders_, 1);

    auto* add = new QToolButton(this);
    add->setObjectName(QStringLiteral("newProjectButton"));
    add->setText(QStringLiteral("Neues Projekt"));
    add->setIcon(Symbols::icon(QStringLiteral("folder.badge.plus")));
    add->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    add->setAutoRaise(true);
    add->setToolTip(QStringLiteral("Neues Projekt mit eigenem Ordner"));
    // The button spans the column inside its 14 pixel margins; the style sheet then keeps its
    // label at the left edge.
    add->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    add->setStyleSheet(QStringLiteral("QToolButton { text-align: left; }"));
    connect(add, &QToolButton::clicked, this, &Sidebar::newProjectRequested);
    auto* addHolder = new QWidget(this);
    auto* addLayout = new QHBoxLayout(addHolder);
    addLayout->setContentsMargins(14, 8, 14, 8);
    addLayout->addWidget(add);
    column()->addWidget(addHolder);
    addRecorderBar(model);
}

} // namespace Sesvira
