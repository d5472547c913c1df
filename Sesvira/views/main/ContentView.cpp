/*
 * Presents the library in a splitter, either as folder list, recording list and detail column or
 * as a grouped tree beside the detail column. Search text, period and dates are held here, the
 * selection belongs to the model's listing, and the shown folder and collapsed groups are kept in
 * QSettings. Changes to the data or the filters go through reloadRows, which refills the row
 * models from a fresh RecordingListing and applies the selection again; progress just repaints.
 * Refilling can raise the same view signals as a user's click, so applyingSelection_ marks changes
 * made by the code. buildLayout has to run before reloadRows, since it creates the widgets that
 * reloadRows fills.
 */
#include "Sesvira/views/main/ContentView.h"

#include "Sesvira/services/CommandLine.h"
#include "Sesvira/views/common/DetailColumn.h"
#include "Sesvira/views/common/EmptyStateView.h"
#include "Sesvira/views/main/ColumnsSidebar.h"
#include "Sesvira/views/main/HelpBanner.h"
#include "Sesvira/views/main/PeriodBar.h"
#include "Sesvira/views/main/RecorderBar.h"
#include "Sesvira/views/main/RowDelegate.h"
#include "Sesvira/views/main/RowModel.h"
#include "Sesvira/views/main/SearchField.h"
#include "Sesvira/views/main/TreeSidebar.h"
#include "SesviraKit/core/CanonicalPath.h"
#include "SesviraKit/core/Log.h"

#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QShowEvent>
#include <QSplitter>
#include <QVBoxLayout>

namespace Sesvira {

using SesviraKit::Project;
using SesviraKit::Recording;

namespace {

// Both values persist between runs: the first holds a folder's raw form, the second the raw forms
// of collapsed groups joined by commas.
const QString folderKey = QStringLiteral("folder.shown");
const QString collapsedKey = QStringLiteral("collapsedGroups");

} // namespace

// The detail column, both row models and the delegate are created once and survive a change of
// layout, while the splitter and its lists are replaced. The date range starts out as the seven
// days before construction.
ContentView::ContentView(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , from_(QDateTime::currentDateTime().addDays(-7))
    , to_(QDateTime::currentDateTime())
    , detail_(new DetailColumn(model, this))
    , rows_(new RowModel(this))
    , folderRows_(new RowModel(this))
    , delegate_(new RowDelegate(*this, this)) {
    setObjectName(QStringLiteral("contentView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* find = new QShortcut(QKeySequence::Find, this);
    // The shortcut fires while the focus is in this widget or one of its descendants, so other
    // windows keep their own find key.
    find->setContext(Qt::WidgetWithChildrenShortcut);
    connect(find, &QShortcut::activated, this, &ContentView::focusSearch);

    buildLayout();

    // The detail column is refreshed along with the rows because the recording behind an unchanged
    // selection may itself have changed.
    const auto reload = [this] {
        reloadRows();
        detail_->showRecording(model_.listing().selectedRecording());
    };
    connect(&model_.listing(), &Listing::recordingsChanged, this, reload);
    connect(&model_.settings(), &UserSettings::projectsChanged, this, reload);
    connect(&model_.settings(), &UserSettings::folderChanged, this, reload);
    connect(&model_.transcriptFiles(), &TranscriptFiles::versionChanged, this, reload);
    connect(&model_.recorder(), &Recorder::finishingChanged, this, [this] {
        // Progress alone repaints; a finishing row that comes, goes or moves rebuilds.
        const auto& finishing = model_.recorder().finishing();
        // Folder and name together identify the finishing row. As long as a recording "Talk" in
        // "/a" yields "/a/Talk" again, the signal is mere progress and a repaint will do; the last
        // value is remembered in a dynamic property.
        const QString where = finishing ? finishing->folder + QLatin1Char('/') + finishing->name : QString();
        if (where != property("finishingAt").toString()) {
            setProperty("finishingAt", where);
            reloadRows();
        } else {
            repaintRows();
        }
    });
    // The placeholder of an empty library follows the recorder.
    connect(&model_.recorder(), &Recorder::stateChanged, this, [this] {
        if (model_.listing().recordings().empty()) {
            reloadRows();
        }
    });
    connect(&model_.transcriptionJobs(), &TranscriptionJobs::runningChanged, this, &ContentView::repaintRows);
    connect(&model_.transcriptionJobs(), &TranscriptionJobs::progressChanged, this,
            &ContentView::repaintRows);
    connect(&model_.listing(), &Listing::projectSizesChanged, this, &ContentView::repaintRows);
    connect(&model_.settings(), &UserSettings::recordTargetChanged, this, &ContentView::repaintRows);
    connect(&model_.listing(), &Listing::selectionChanged, this, &ContentView::selectionChangedInModel);
    connect(&LayoutSetting::shared(), &LayoutSetting::layoutChanged, this, [this] {
        // The new lists come up without selection, expansion state or placeholder, so a reload has
        // to follow the rebuild.
        buildLayout();
        reloadRows();
    });
    reloadRows();
    detail_->showRecording(model_.listing().selectedRecording());
}

ContentView::~ContentView() = default;

// --- View state ----------------------------------------------------------------------------------

void ContentView::setRenaming(const std::optional<QString>& audio) {
    // The path is stored before the editor opens, because commitRename ignores a name for any
    // other path. If no row matches yet, the path stays set and reloadRows opens the editor once
    // the row turns up. A null value just ends the renaming state.
    renaming_ = audio;
    if (audio && list_) {
        const QModelIndex index = rows_->find(*audio);
        if (index.isValid()) {
            list_->scrollTo(index);
            list_->edit(index);
        }
    }
    repaintRows();
}

void ContentView::setSearch(const QString& search) {
    if (search == search_) {
        return;
    }
    search_ = search;
    // While the user types, the field already holds this text; writing it back would disturb the
    // cursor. The write is meant for changes from elsewhere, such as clearSearch.
    if (searchField_ && searchField_->text() != search) {
        searchField_->setText(search);
    }
    reloadRows();
}

// Called by the period bar's signal as well as directly, so the value is also written to the bar.
// The member is the lasting copy, from which buildLayout fills a new bar; the two date setters
// work the same way.
void ContentView::setPeriod(Period period) {
    period_ = period;
    if (periodBar_) {
        periodBar_->setPeriod(period);
    }
    reloadRows();
}

void ContentView::setFrom(const QDateTime& from) {
    from_ = from;
    if (periodBar_) {
        periodBar_->setFrom(from);
    }
    reloadRows();
}

void ContentView::setTo(const QDateTime& to) {
    to_ = to;
    if (periodBar_) {
        periodBar_->setTo(to);
    }
    reloadRows();
}

void ContentView::setNewProject(bool shown) {
    if (shown != newProject_) {
        newProject_ = shown;
        emit newProjectChanged(shown);
    }
}

// Read from the settings on each call, with no cached copy to keep in step. The text is
// unresolved; currentFolder matches it against the present library.
QString ContentView::folderRaw() const {
    return QSettings().value(folderKey, QStringLiteral("all")).toString();
}

void ContentView::setFolderRaw(const QString& raw) {
    // The comparison must come before the write, since folderRaw reads the same key and would
    // afterwards return the new value.
    const bool changed = raw != folderRaw();
    QSettings().setValue(folderKey, raw);
    if (changed) {
        reloadRows();
    }
}

ListLayout ContentView::layout() const {
    return LayoutSetting::shared().layout();
}

QString ContentView::collapsedRaw() const {
    return QSettings().value(collapsedKey, QString()).toString();
}

// --- Derived values ------------------------------------------------------------------------------

RecordingListing ContentView::listing() const {
    // Each call builds a new value from the current recordings and filters. The fill methods for
    // recordings therefore take one and reuse it, so that rows, groups and placeholder come from
    // the same state.
    return RecordingListing(model_.library(), model_.listing().recordings(), filter());
}

RecordingListing::Filter ContentView::filter() const {
    return RecordingListing::Filter{search_, period_, from_, to_};
}

std::optional<Project> ContentView::projectById(const QUuid& id) const {
    return listing().projectById(id);
}

Folder ContentView::currentFolder() const {
    return listing().resolve(folderRaw());
}

std::optional<Project> ContentView::currentProject() const {
    const Folder folder = currentFolder();
    return folder.kind == Folder::project ? projectById(folder.id) : std::nullopt;
}

std::optional<Project> ContentView::projectOf(const Recording& recording) const {
    return model_.library().project(recording.audio());
}

std::vector<Recording> ContentView::filteredRecordings(const Folder& folder) const {
    return listing().filtered(folder);
}

bool ContentView::isFiltering() const {
    return filter().isActive();
}

QSet<QString> ContentView::collapsedKeys() const {
    // Empty pieces are dropped, so "a,,b" gives the two keys a and b. The comma is the separator,
    // which means that a folder's raw form must not contain one.
    const QStringList pieces = collapsedRaw().split(QLatin1Char(','), Qt::SkipEmptyParts);
    return QSet<QString>(pieces.begin(), pieces.end());
}

void ContentView::setCollapsedKeys(const QSet<QString>& keys) {
    QStringList sorted(keys.begin(), keys.end());
    // QSet has no fixed order; sorting makes the same set produce the same stored text.
    sorted.sort();
    QSettings().setValue(collapsedKey, sorted.join(QLatin1Char(',')));
}

bool ContentView::isGroupExpanded(const Folder& folder) const {
    return listing().isExpanded(folder, collapsedKeys());
}

void ContentView::setGroupExpanded(const Folder& folder, bool expanded) {
    // The stored set names the collapsed groups, so expanding removes a key and collapsing adds
    // one. The set is read afresh each time, which keeps the entries of other groups.
    QSet<QString> keys = collapsedKeys();
    if (expanded) {
        keys.remove(folder.raw());
    } else {
        keys.insert(folder.raw());
    }
    setCollapsedKeys(keys);
}

std::vector<ContentView::TreeGroup> ContentView::treeGroups(const std::vector<Recording>& filtered) const {
    return listing().groups(filtered);
}

// Keeps the selected recording in view in the column layout: with project A shown, selecting a
// recording of project B switches to B, and one without a project switches to the inbox. The
// folder showing all recordings is left alone, and a path not found in the listing changes
// nothing. The switch goes through setFolderRaw and so refills the rows.
void ContentView::syncFolderToSelection(const std::optional<QString>& selection) {
    if (layout() != ListLayout::columns) {
        return;
    }
    const Folder current = currentFolder();
    if (current.kind == Folder::all || !selection) {
        return;
    }
    for (const Recording& recording : model_.listing().recordings()) {
        if (recording.audio() != *selection) {
            continue;
        }
        const auto project = projectOf(recording);
        const Folder target = project ? Folder::projectFolder(project->id) : Folder::inboxFolder();
        if (target != current) {
            setFolderRaw(target.raw());
        }
        return;
    }
}

bool ContentView::finishingInto(const std::optional<Project>& project) const {
    const auto& finishing = model_.recorder().finishing();
    if (!finishing) {
        return false;
    }
    // Both directories are compared in canonical form, as the recorder and the library may spell
    // the same one differently. A null project asks for the destination of recordings without a
    // project.
    return SesviraKit::canonicalPath(finishing->folder) ==
           SesviraKit::canonicalPath(model_.library().destination(project));
}

std::optional<ContentView::Placeholder> ContentView::emptyState(const std::vector<Recording>& shown,
                                                                bool columns) const {
    return listing().emptyState(shown, columns, model_.recorder().finishing().has_value(),
                                model_.recorder().state().isRecording());
}

bool ContentView::isRecordTarget(const Folder& folder) const {
    switch (folder.kind) {
    case Folder::inbox:
        // No stored target means that new recordings go to the inbox. The folder of all recordings
        // is a view and not a place to record into, so it is never the target.
        return !model_.settings().recordTarget().has_value();
    case Folder::project:
        return model_.settings().recordTarget() == folder.id;
    case Folder::all:
        return false;
    }
    return false;
}

QString ContentView::searchPlaceholder() const {
    if (layout() == ListLayout::columns && currentFolder().kind != Folder::all) {
        return QStringLiteral("Im Projekt suchen oder Sesvira fragen");
    }
    return QStringLiteral("Titel suchen oder Sesvira fragen");
}

// --- Actions -------------------------------------------------------------------------------------

void ContentView::ask() {
    const QString question = SearchField::trimmedQuestion(search_);
    // With the help sheet already open, the question in the window state is left as it is.
    if (model_.windows().sheet() == Sheet::help) {
        return;
    }
    // The question is stored first, so it is already there when the sheet changes.
    model_.windows().setAskQuestion(question);
    model_.windows().setSheet(Sheet::help);
}

void ContentView::clearSearch() {
    setSearch(QString());
}

void ContentView::focusSearch() {
    if (searchField_) {
        searchField_->edit()->setFocus(Qt::ShortcutFocusReason);
    }
}

// Splits a drop into recordings the library knows and files it does not. Known ones are moved to
// the project, or stay put if canMove is false; the rest are imported together. Dropping one known
// and two new files thus gives one move and a single import of two paths. A null project stands
// for recordings without one.
bool ContentView::handleDrop(const QList<QUrl>& urls, const std::optional<Project>& project, bool canMove) {
    setDropTarget(std::nullopt);
    QStringList paths;
    for (const QUrl& url : urls) {
        paths.append(localFileOf(url));
    }
    SV_LOG() << QStringLiteral("Ablegen auf %1: %2")
                    .arg(project ? project->name : QStringLiteral("Ohne Projekt"),
                         paths.join(QStringLiteral(", ")));
    QStringList imports;
    for (const QString& path : paths) {
        const QString canonical = SesviraKit::canonicalPath(path);
        std::optional<Recording> known;
        for (const Recording& recording : model_.listing().recordings()) {
            // Canonical paths are compared, so a recording dropped under a different spelling is
            // recognised and not imported a second time.
            if (SesviraKit::canonicalPath(recording.audio()) == canonical) {
                // The match is copied out of the listing, so the move does not depend on an
                // element of a list that it may change.
                known = recording;
                break;
            }
        }
        if (!known) {
            // The path goes on as it was dropped; the canonical form serves for the comparison
            // alone.
            imports.append(path);
        } else if (canMove) {
            model_.moveToProject(*known, project);
        }
    }
    if (!imports.isEmpty()) {
        model_.importFiles(imports, project);
    }
    return true;
}

// Leaving a folder clears the highlight only if that folder still holds it. When the pointer goes
// from A to B and B reports first, the late leave from A does not wipe out B.
void ContentView::updateDropTarget(bool hovering, const Folder& folder) {
    if (hovering) {
        setDropTarget(folder);
    } else if (dropTarget_ == folder) {
        setDropTarget(std::nullopt);
    }
}

bool ContentView::dropOnList(const QList<QUrl>& urls) {
    // The folder of all recordings names no project to move to, so known recordings stay where
    // they are there, and new files are imported without a project.
    return handleDrop(urls, currentProject(), currentFolder().kind != Folder::all);
}

void ContentView::setDropTarget(const std::optional<Folder>& folder) {
    if (folder != dropTarget_) {
        dropTarget_ = folder;
        repaintRows();
    }
}

void ContentView::startRenaming(const QStringList& selection) {
    // Just the first entry is renamed; an empty selection ends the renaming state.
    setRenaming(selection.isEmpty() ? std::nullopt : std::optional<QString>(selection.first()));
}

void ContentView::startRenamingProject(const QUuid& id) {
    renamingProject_ = id;
    // Project rows are in the folder list in the column layout and are group headers of the main
    // list in the tree, so view and row model must be chosen as a pair.
    RecordingListView* view = layout() == ListLayout::columns ? folders_ : list_;
    RowModel* rows = layout() == ListLayout::columns ? folderRows_ : rows_;
    const QModelIndex index = rows->findHeader(Folder::projectFolder(id).raw());
    if (view && index.isValid()) {
        view->edit(index);
    }
    repaintRows();
}

void ContentView::commitRename(const QString& audio, const QString& name) {
    // A name for a path that is not being renamed is dropped, which also covers a second commit
    // for the same editor, as the first one resets the state.
    if (renaming_ != audio) {
        return;
    }
    // Reset ahead of the queued call; otherwise the rebuild after the rename could find the path
    // still set and open the editor again.
    renaming_.reset();
    repaintRows();
    // After the editor has closed: the rename lists the library again, which rebuilds the rows.
    QMetaObject::invokeMethod(
        this,
        [this, audio, name] {
            // The recording is looked up by path when the queued call runs, because the listing
            // may have changed since. If it is gone, nothing is renamed.
            for (const Recording& recording : model_.listing().recordings()) {
                if (recording.audio() == audio) {
                    // The copy is captured by value, so the rename does not rely on an element of
                    // the listing while that is being replaced.
                    const Recording target = recording;
                    model_.moveRecording(target, [target, name](const SesviraKit::RecordingLibrary& library) {
                        return library.rename(target, name);
                    });
                    return;
                }
            }
        },
        Qt::QueuedConnection);
}

// --- Building ------------------------------------------------------------------------------------

void ContentView::buildLayout() {
    // The detail column must leave the old splitter first, or it would be deleted as that
    // splitter's child.
    detail_->setParent(this);
    if (split_) {
        split_->hide();
        // Deferred deletion lets a signal handler of a widget inside the old splitter finish
        // before that widget goes.
        split_->deleteLater();
    }
    // These point into the old splitter and must not be used again. In the tree layout folders_
    // stays null, which repaintRows and fillFolders test for; a null placeholder_ makes
    // showPlaceholder create one for the new list.
    folders_ = nullptr;
    list_ = nullptr;
    placeholder_ = nullptr;
    split_ = new QSplitter(Qt::Horizontal, this);
    split_->setObjectName(QStringLiteral("splitView"));
    split_->setChildrenCollapsible(false);
    split_->setHandleWidth(1);
    // The qualified call is needed because ContentView::layout() hides the QWidget method and
    // returns the list layout. The cast holds since the constructor installs a QVBoxLayout.
    static_cast<QVBoxLayout*>(QWidget::layout())->addWidget(split_);

    if (layout() == ListLayout::columns) {
        sidebar_ = buildColumnsSidebar();
        sidebar_->setMinimumWidth(170);
        sidebar_->setMaximumWidth(320);
        QWidget* content = buildRecordingColumn();
        content->setMinimumWidth(240);
        content->setMaximumWidth(460);
        split_->addWidget(sidebar_);
        split_->addWidget(content);
        split_->addWidget(detail_);
        split_->setStretchFactor(0, 0);
        split_->setStretchFactor(1, 0);
        split_->setStretchFactor(2, 1);
        // The detail column gets what the 210 and 290 pixels leave, but at least 300: a width of
        // 1200 gives it 700, while 640 would leave 140 and is raised to 300. The floor matters
        // when the view has not yet been given its real width.
        split_->setSizes({210, 290, std::max(300, width() - 500)});
        setTabOrder(folders_, searchField_->edit());
    } else {
        sidebar_ = buildTreeSidebar();
        sidebar_->setMinimumWidth(240);
        split_->addWidget(sidebar_);
        split_->addWidget(detail_);
        split_->setStretchFactor(0, 0);
        split_->setStretchFactor(1, 1);
        split_->setSizes({280, std::max(300, width() - 280)});
    }
    // Each call links one widget to the next, so focus runs from search to period, list and
    // detail, with the folder list ahead of them in the column layout.
    setTabOrder(searchField_->edit(), periodBar_->picker());
    setTabOrder(periodBar_->picker(), list_);
    setTabOrder(list_, detail_);
    detail_->show();

    // The new field and bar know nothing of the current filters, so the members are copied in and
    // a change of layout keeps them.
    searchField_->setText(search_);
    periodBar_->setPeriod(period_);
    periodBar_->setFrom(from_);
    periodBar_->setTo(to_);
}

RecordingListView* ContentView::makeList() {
    auto* list = new RecordingListView(this);
    list->setItemDelegate(delegate_);
    list->setModel(rows_);
    wireList(list);
    return list;
}

void ContentView::wireList(RecordingListView* list) {
    list->targetAt = [this, list](const QModelIndex& index) { return dropTargetAt(list, index); };
    list->hover = [this](bool hovering, const Folder& folder) { updateDropTarget(hovering, folder); };
    list->drop = [this, list](const QList<QUrl>& urls, const DropTarget& target) {
        // Asked at the time of the drop, because in buildRecordingColumn the list is wired before
        // list_ points to it. The recording list of the column layout takes drops for the shown
        // folder as a whole; the folder list and the tree use the target under the pointer.
        if (list == list_ && layout() == ListLayout::columns) {
            dropOnList(urls);
        } else {
            handleDrop(urls, target.project, target.canMove);
        }
    };
    connect(list, &RecordingListView::primaryAction, this, [this] {
        const auto& selection = model_.listing().selection();
        startRenaming(selection ? QStringList{*selection} : QStringList{});
    });
    connect(list, &QWidget::customContextMenuRequested, this,
            [this, list](const QPoint& position) { openContextMenu(list, position); });
}

void ContentView::wireFilters(const ListFilters& filters) {
    // Replaced with each layout; the connections made below end when the old widgets are deleted.
    banner_ = filters.banner;
    searchField_ = filters.searchField;
    periodBar_ = filters.periodBar;
    connect(searchField_, &SearchField::textEdited, this, &ContentView::setSearch);
    connect(searchField_, &SearchField::askRequested, this, &ContentView::ask);
    connect(searchField_, &SearchField::cleared, this, &ContentView::clearSearch);
    connect(periodBar_, &PeriodBar::periodChanged, this, &ContentView::setPeriod);
    connect(periodBar_, &PeriodBar::fromChanged, this, &ContentView::setFrom);
    connect(periodBar_, &PeriodBar::toChanged, this, &ContentView::setTo);
}

void ContentView::wireSidebar(Sidebar* sidebar) {
    recorderBar_ = sidebar->recorderBar();
    connect(sidebar, &Sidebar::notesPanelRequested, this, &ContentView::notesPanelRequested);
    connect(sidebar, &Sidebar::newProjectRequested, this, [this] { setNewProject(true); });
}

QWidget* ContentView::buildColumnsSidebar() {
    auto* sidebar = new ColumnsSidebar(model_, delegate_, folderRows_, this);
    wireSidebar(sidebar);
    folders_ = sidebar->folderList();
    wireList(folders_);
    // The selection model comes into being with setModel, which the sidebar's constructor has
    // already called. Changes made by fillFolders are masked by the flag, and an empty selection
    // falls back to all recordings.
    connect(folders_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (applyingSelection_) {
            return;
        }
        const QModelIndexList selected = folders_->selectionModel()->selectedIndexes();
        const QString raw = selected.isEmpty() ? QStringLiteral("all")
                                               : selected.first().data(RowModel::FolderRole).toString();
        // Defer: the rows are rebuilt by the write, which must not happen inside the selection signal.
        QMetaObject::invokeMethod(
            this, [this, raw] { setFolderRaw(raw); }, Qt::QueuedConnection);
    });
    return sidebar;
}

QWidget* ContentView::buildRecordingColumn() {
    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("recordingColumn"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    wireFilters(ListFilters::add(model_, column, content));
    list_ = makeList();
    list_->setParent(content);
    list_->setObjectName(QStringLiteral("recordingList"));
    list_->setRootIsDecorated(false);
    column->addWidget(list_, 1);
    return content;
}

QWidget* ContentView::buildTreeSidebar() {
    auto* sidebar = new TreeSidebar(model_, delegate_, rows_, this);
    wireSidebar(sidebar);
    wireFilters(sidebar->filters());
    list_ = sidebar->list();
    wireList(list_);
    connect(list_, &QTreeView::expanded, this, [this](const QModelIndex& index) {
        // fillTree expands groups too; without this test its changes would be stored as if the
        // user had made them.
        if (!applyingSelection_) {
            setGroupExpanded(Folder::fromRaw(index.data(RowModel::FolderRole).toString()), true);
        }
    });
    connect(list_, &QTreeView::collapsed, this, [this](const QModelIndex& index) {
        if (applyingSelection_) {
            return;
        }
        const Folder folder = Folder::fromRaw(index.data(RowModel::FolderRole).toString());
        setGroupExpanded(folder, false);
        if (isFiltering()) {
            // Stored, yet shown open until the filters are cleared.
            QMetaObject::invokeMethod(
                this,
                [this, folder] {
                    // The header is searched for again because the rows may have been rebuilt
                    // before the queued call runs, which would leave an earlier index stale.
                    const QModelIndex header = rows_->findHeader(folder.raw());
                    if (header.isValid() && list_) {
                        // With the flag set, reopening the group does not reach setGroupExpanded,
                        // so the collapse just stored is kept.
                        applyingSelection_ = true;
                        list_->expand(header);
                        applyingSelection_ = false;
                    }
                },
                Qt::QueuedConnection);
        }
    });
    return sidebar;
}

// --- Rows ----------------------------------------------------------------------------------------

namespace {

// Returns a new item that belongs to the caller until it is appended to a model or a header. The
// project name stays empty where the surrounding folder or group already tells it.
QStandardItem* recordingItem(const Recording& recording, const Folder& group, const QString& projectName) {
    QStandardItem* item = RowModel::recording(recording.audio(), recording.name(), group.raw(), projectName);
    item->setData(recording.created(), RowModel::CreatedRole);
    item->setData(recording.hasTranscript(), RowModel::HasTranscriptRole);
    return item;
}

} // namespace

void ContentView::reloadRows() {
    if (!list_) {
        return;
    }
    // Refilling the model loses the scroll position, so it is read first. It is restored after
    // applySelection, whose scrollTo would otherwise move the list on each reload.
    const int scroll = list_->verticalScrollBar()->value();
    if (layout() == ListLayout::columns) {
        fillFolders();
        fillColumns();
    } else {
        fillTree();
    }
    searchField_->setPlaceholder(searchPlaceholder());
    applySelection();
    list_->verticalScrollBar()->setValue(scroll);
    // An open editor goes with its row when the model is cleared, so a rename in progress is
    // opened again on the new row.
    if (renaming_) {
        const QModelIndex index = rows_->find(*renaming_);
        if (index.isValid()) {
            list_->edit(index);
        }
    }
}

void ContentView::fillColumns() {
    const RecordingListing listing = this->listing();
    const Folder folder = listing.resolve(folderRaw());
    const std::vector<Recording> filtered = listing.filtered(folder);
    rows_->clear();
    const auto& finishing = model_.recorder().finishing();
    // The finishing recording is not yet in the listing and gets a row of its own at the top, in
    // the folder of all recordings or in the one whose directory it is being written to.
    if (finishing && (folder.kind == Folder::all || finishingInto(currentProject()))) {
        rows_->appendRow(RowModel::finishing(finishing->name, folder.raw()));
    }
    for (const Recording& recording : filtered) {
        QString projectName;
        // A project name is added just where recordings of different projects are mixed.
        if (folder.kind == Folder::all) {
            if (const auto project = listing.projectOf(recording)) {
                projectName = project->name;
            }
        }
        rows_->appendRow(recordingItem(recording, folder, projectName));
    }
    showPlaceholder(
        listing.emptyState(filtered, true, finishing.has_value(), model_.recorder().state().isRecording()));
}

void ContentView::fillTree() {
    const RecordingListing listing = this->listing();
    // The filters run once over all recordings, and the groups are then formed from the result.
    const std::vector<Recording> filtered = listing.filtered(Folder::allRecordings());
    const std::vector<TreeGroup> groups = listing.groups(filtered);
    rows_->clear();
    for (const TreeGroup& group : groups) {
        // The count covers the group's recordings; a finishing row added below is not included.
        QStandardItem* header = RowModel::header(
            group.folder.raw(), group.project ? group.project->name : QStringLiteral("Ohne Projekt"),
            int(group.recordings.size()), true);
        // The group without a project has no name that could be changed, so its header must not
        // open an editor.
        if (!group.project) {
            header->setFlags(header->flags() & ~Qt::ItemIsEditable);
        }
        if (model_.recorder().finishing() && finishingInto(group.project)) {
            header->appendRow(RowModel::finishing(model_.recorder().finishing()->name, group.folder.raw()));
        }
        for (const Recording& recording : group.recordings) {
            header->appendRow(recordingItem(recording, group.folder, {}));
        }
        rows_->appendRow(header);
    }
    // Clearing the model also loses the expansion state, so it is set again here. setExpanded
    // emits the same signals as a click, and the flag keeps groups that are open merely because of
    // a filter from being stored as expanded.
    applyingSelection_ = true;
    const QSet<QString> collapsed = collapsedKeys();
    for (int row = 0; row < rows_->rowCount(); ++row) {
        const QModelIndex header = rows_->index(row, 0);
        list_->setExpanded(
            header,
            listing.isExpanded(Folder::fromRaw(header.data(RowModel::FolderRole).toString()), collapsed));
    }
    applyingSelection_ = false;
    showPlaceholder(listing.emptyState(filtered, false, model_.recorder().finishing().has_value(),
                                       model_.recorder().state().isRecording()));
}

void ContentView::fillFolders() {
    if (!folders_) {
        return;
    }
    folderRows_->clear();
    for (const RecordingListing::FolderEntry& entry : listing().folders()) {
        QStandardItem* item = RowModel::header(entry.folder.raw(), entry.title, entry.count, false);
        // Folder rows are picked by selecting them, so they need the selectable flag. Renaming is
        // then limited to projects, as the other folders have no project to rename.
        item->setFlags(item->flags() | Qt::ItemIsSelectable);
        if (entry.folder.kind != Folder::project) {
            item->setFlags(item->flags() & ~Qt::ItemIsEditable);
        }
        folderRows_->appendRow(item);
    }
    // Selecting the current row here would otherwise queue another setFolderRaw through the
    // selection handler.
    applyingSelection_ = true;
    const QString current = currentFolder().raw();
    for (int row = 0; row < folderRows_->rowCount(); ++row) {
        const QModelIndex index = folderRows_->index(row, 0);
        if (index.data(RowModel::FolderRole).toString() == current) {
            folders_->setCurrentIndex(index);
            folders_->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
        }
    }
    applyingSelection_ = false;
}

void ContentView::applySelection() {
    if (!list_) {
        return;
    }
    applyingSelection_ = true;
    const auto& selection = model_.listing().selection();
    const QModelIndex index = selection ? rows_->find(*selection) : QModelIndex();
    // A selected recording hidden by a filter or in another folder has no row. The highlight is
    // then cleared, while the model's selection and the detail column stay as they are.
    if (index.isValid()) {
        list_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
        list_->scrollTo(index);
    } else {
        list_->selectionModel()->clearSelection();
    }
    applyingSelection_ = false;
    // This method runs on each reload, so a property on the list records that the handler is
    // connected; a second connection would report each click twice. A list from a new layout lacks
    // the property and is wired on its first pass.
    if (!list_->property("selectionWired").toBool()) {
        list_->setProperty("selectionWired", true);
        connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this,
                [this](const QModelIndex& current) {
                    // An invalid index means that the view has lost its current row, not that the
                    // user chose nothing, so the model's selection is kept. Headers and finishing
                    // rows can become current as well, but do not alter it either.
                    if (applyingSelection_ || !current.isValid()) {
                        return;
                    }
                    if (current.data(RowModel::KindRole).toInt() == RowModel::recordingRow) {
                        model_.listing().setSelection(current.data(RowModel::AudioRole).toString());
                    }
                });
    }
}

void ContentView::showPlaceholder(const std::optional<Placeholder>& placeholder) {
    if (!placeholder_) {
        // Created once per list as a child of the viewport, so that it covers the area of the
        // rows. Layouts do not manage it there, which is why the event filter follows the
        // viewport's size.
        placeholder_ = new EmptyStateView(list_->viewport());
        list_->viewport()->installEventFilter(this);
    }
    if (placeholder) {
        placeholder_->setContent(placeholder->symbol, placeholder->title, placeholder->description);
    }
    placeholder_->setVisible(placeholder.has_value());
    placePlaceholder();
}

void ContentView::placePlaceholder() {
    if (placeholder_ && list_) {
        placeholder_->setGeometry(list_->viewport()->rect());
    }
}

bool ContentView::eventFilter(QObject* watched, QEvent* event) {
    // The test against the current list ignores events from the viewport of a replaced one. The
    // event is passed on, so the list handles its own resize.
    if (list_ && watched == list_->viewport() && event->type() == QEvent::Resize) {
        placePlaceholder();
    }
    return QWidget::eventFilter(watched, event);
}

void ContentView::selectionChangedInModel() {
    const auto selection = model_.listing().selection();
    // The folder has to change first: that refills the rows, and applySelection can then find the
    // row of the new selection.
    syncFolderToSelection(selection);
    applySelection();
    detail_->showRecording(model_.listing().selectedRecording());
}

void ContentView::repaintRows() {
    if (list_) {
        // A scroll area draws its rows on the viewport, so the update is addressed to that and not
        // to the list itself.
        list_->viewport()->update();
    }
    if (folders_) {
        folders_->viewport()->update();
    }
}

// Tells what a drop at this index would do; null refuses it. A finishing row takes nothing. In the
// column layout the recording list is a single target for the shown folder and names no folder to
// highlight. In the folder list, empty space and the row of all recordings refuse, while in the
// tree empty space accepts imports.
std::optional<DropTarget> ContentView::dropTargetAt(RecordingListView* list, const QModelIndex& index) const {
    const int kind = index.isValid() ? index.data(RowModel::KindRole).toInt() : -1;
    if (kind == RowModel::finishingRow) {
        return std::nullopt;
    }
    if (list == list_ && layout() == ListLayout::columns) {
        const Folder current = currentFolder();
        return DropTarget{currentProject(), current.kind != Folder::all, std::nullopt};
    }
    if (!index.isValid() && list == list_) {
        // Empty space of the tree imports as "Audiodatei hinzufügen" does; recordings stay put.
        return DropTarget{std::nullopt, false, std::nullopt};
    }
    if (!index.isValid() || kind == RowModel::allRow) {
        return std::nullopt;
    }
    const Folder folder = Folder::fromRaw(index.data(RowModel::FolderRole).toString());
    if (folder.kind == Folder::all) {
        return std::nullopt;
    }
    // The folder is read from the row, so a recording in the tree stands for its group. The inbox
    // gives a null project with moving allowed, which takes a dropped recording out of its
    // project.
    return DropTarget{folder.kind == Folder::project ? projectById(folder.id) : std::nullopt, true, folder};
}

void ContentView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Each time the window opens (also after closing to the tray): files may have come and gone
    // meanwhile. A window brought back from the task bar is a spontaneous show and lists nothing.
    if (!event->spontaneous()) {
        // The recordings are listed again before the folder check runs.
        model_.reloadRecordings();
        model_.checkFolderOnLaunch();
    }
}

} // namespace Sesvira
