#pragma once

#include "Sesvira/model/AppModel.h"
#include "Sesvira/views/common/ListLayout.h"
#include "Sesvira/views/main/Folder.h"
#include "Sesvira/views/main/Period.h"
#include "Sesvira/views/main/RecordingListView.h"
#include "Sesvira/views/main/RecordingListing.h"

#include <QDateTime>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QMenu;
class QSplitter;
class QVBoxLayout;

namespace Sesvira {

class DetailColumn;
class EmptyStateView;
class HelpBanner;
class PeriodBar;
class RecorderBar;
class RowDelegate;
class RowModel;
class SearchField;
class Sidebar;
struct ListFilters;

// The view of the main window: the recordings in a tree or in three columns, with search and
// period filters, the recorder bar and the detail of the selected recording. Keeps presentation
// state only; every change to recordings goes through the model.
class ContentView : public QWidget {
    Q_OBJECT
public:
    using TreeGroup = RecordingListing::Group;
    using Placeholder = RecordingListing::Placeholder;

    explicit ContentView(AppModel& model, QWidget* parent = nullptr);
    ~ContentView() override;

    AppModel& model() const { return model_; }

    // --- View state ------------------------------------------------------------------------------

    const std::optional<QString>& renaming() const { return renaming_; }
    void setRenaming(const std::optional<QString>& audio);
    const QString& search() const { return search_; }
    void setSearch(const QString& search);
    Period period() const { return period_; }
    void setPeriod(Period period);
    const QDateTime& from() const { return from_; }
    void setFrom(const QDateTime& from);
    const QDateTime& to() const { return to_; }
    void setTo(const QDateTime& to);
    bool newProject() const { return newProject_; }
    void setNewProject(bool shown);
    const std::optional<Folder>& dropTarget() const { return dropTarget_; }

    // Stored under "folder.shown", "listLayout" and "collapsedGroups".
    QString folderRaw() const;
    void setFolderRaw(const QString& raw);
    ListLayout layout() const;
    QString collapsedRaw() const;

    // --- Derived values --------------------------------------------------------------------------

    // The model's listing under the view's filters.
    RecordingListing listing() const;
    // The stored folder; a project that no longer exists reads as `all`.
    Folder currentFolder() const;
    std::optional<SesviraKit::Project> currentProject() const;
    // Where "Audiodatei hinzufügen" puts files: the project the three columns show, else none.
    std::optional<SesviraKit::Project> importTarget() const;
    // The project whose folder directly holds the recording; none for the recordings folder.
    std::optional<SesviraKit::Project> projectOf(const SesviraKit::Recording& recording) const;
    std::vector<SesviraKit::Recording> filteredRecordings(const Folder& folder) const;
    bool isFiltering() const;
    QSet<QString> collapsedKeys() const;
    void setCollapsedKeys(const QSet<QString>& keys);
    bool isGroupExpanded(const Folder& folder) const;
    void setGroupExpanded(const Folder& folder, bool expanded);
    std::vector<TreeGroup> treeGroups(const std::vector<SesviraKit::Recording>& filtered) const;
    void syncFolderToSelection(const std::optional<QString>& selection);
    // Whether the recording being finished lands in that project (none: the recordings folder).
    bool finishingInto(const std::optional<SesviraKit::Project>& project) const;
    // The placeholder over a list, or none.
    std::optional<Placeholder> emptyState(const std::vector<SesviraKit::Recording>& shown,
                                          bool columns) const;
    // Whether new recordings land in that folder (the inbox: no target set).
    bool isRecordTarget(const Folder& folder) const;
    // The search field's placeholder text.
    QString searchPlaceholder() const;

    // --- Actions ---------------------------------------------------------------------------------

    // Hands the trimmed search text to the help window as a question.
    void ask();
    void clearSearch();
    void focusSearch();
    // Drops: moves recordings of the library, imports everything else once, in drop order.
    bool handleDrop(const QList<QUrl>& urls, const std::optional<SesviraKit::Project>& project, bool canMove);
    void updateDropTarget(bool hovering, const Folder& folder);
    bool dropOnList(const QList<QUrl>& urls);
    // Sets `renaming` to the first of the selected paths, none for none.
    void startRenaming(const QStringList& selection);
    // The context menu of the selected recording, or null for none.
    QMenu* recordingMenu(const QStringList& selection, QWidget* parent);
    // The menu of a project header (none: the inbox).
    QMenu* headerMenu(const std::optional<SesviraKit::Project>& project, QWidget* parent);
    void startRenamingProject(const QUuid& id);
    void addAudioFiles();
    // Adds audio files as "Audiodatei hinzufügen" does: into the project the three-column list shows,
    // else into the recordings folder. Files from the command line and launchers come here too.
    void importFiles(const QStringList& files);

    // --- Parts -----------------------------------------------------------------------------------

    QSplitter* splitView() const { return split_; }
    // The folder list of the three columns (null in the tree).
    RecordingListView* folderList() const { return folders_; }
    // The list of recordings (columns) or the grouped list (tree).
    RecordingListView* recordingList() const { return list_; }
    QWidget* sidebar() const { return sidebar_; }
    SearchField* searchField() const { return searchField_; }
    PeriodBar* periodBar() const { return periodBar_; }
    RecorderBar* recorderBar() const { return recorderBar_; }
    HelpBanner* helpBanner() const { return banner_; }
    DetailColumn* detail() const { return detail_; }
    EmptyStateView* listPlaceholder() const { return placeholder_; }
    RowModel* rows() const { return rows_; }
    RowModel* folderRows() const { return folderRows_; }

    // Rebuilds the rows from the model (also after every change the view sees by itself).
    void reloadRows();

signals:
    void newProjectChanged(bool shown);
    void notesPanelRequested();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class RowDelegate;

    void buildLayout();
    // Takes the filter rows above a list and follows their edits.
    void wireFilters(const ListFilters& filters);
    void wireSidebar(Sidebar* sidebar);
    QWidget* buildColumnsSidebar();
    QWidget* buildRecordingColumn();
    QWidget* buildTreeSidebar();
    RecordingListView* makeList();
    void wireList(RecordingListView* list);
    void fillColumns();
    void fillTree();
    void fillFolders();
    void applySelection();
    void showPlaceholder(const std::optional<Placeholder>& placeholder);
    void placePlaceholder();
    void selectionChangedInModel();
    void openContextMenu(RecordingListView* list, const QPoint& position);
    void commitRename(const QString& audio, const QString& name);
    std::optional<DropTarget> dropTargetAt(RecordingListView* list, const QModelIndex& index) const;
    std::optional<SesviraKit::Project> projectById(const QUuid& id) const;
    RecordingListing::Filter filter() const;
    void setDropTarget(const std::optional<Folder>& folder);
    void repaintRows();

    AppModel& model_;
    std::optional<QString> renaming_;
    std::optional<QUuid> renamingProject_;
    QString search_;
    Period period_ = Period::all;
    QDateTime from_;
    QDateTime to_;
    bool newProject_ = false;
    std::optional<Folder> dropTarget_;

    QSplitter* split_ = nullptr;
    QWidget* sidebar_ = nullptr;
    RecordingListView* folders_ = nullptr;
    RecordingListView* list_ = nullptr;
    SearchField* searchField_ = nullptr;
    PeriodBar* periodBar_ = nullptr;
    RecorderBar* recorderBar_ = nullptr;
    HelpBanner* banner_ = nullptr;
    DetailColumn* detail_ = nullptr;
    EmptyStateView* placeholder_ = nullptr;
    RowModel* rows_ = nullptr;
    RowModel* folderRows_ = nullptr;
    RowDelegate* delegate_ = nullptr;
    bool applyingSelection_ = false;
    std::optional<QString> lastSelection_;
};

} // namespace Sesvira
