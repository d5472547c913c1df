/*
 * Checks which recordings and groups the main window's list shows for a stored folder, a search
 * and a period, in both the column and the tree layout. A test fills the library, sets the layout
 * and opens the window; then it changes one input at a time and asks the content view for its
 * answer. The shown folder and the collapsed groups live in the application settings, so many
 * checks compare what is shown with what is stored. While a filter is active the two may differ:
 * groups stand open although they are stored as collapsed.
 */
#include "Sesvira/views/main/Folder.h"
#include "Sesvira/views/main/RecordingListView.h"
#include "Sesvira/views/main/RowModel.h"
#include "SesviraKit/core/JsonCoding.h"
#include "program/views/MainWindowFixture.h"

#include <QTest>

using Sesvira::ContentView;
using Sesvira::Folder;
using Sesvira::ListLayout;
using Sesvira::Period;
using Sesvira::RowModel;

class FolderFilter : public MainWindowTest {
protected:
    // Sorts the names, so the comparison does not depend on the order in which the filter returns
    // the recordings.
    std::vector<QString> names(const std::vector<SesviraKit::Recording>& recordings) {
        std::vector<QString> result;
        for (const auto& recording : recordings) {
            result.push_back(recording.name());
        }
        std::sort(result.begin(), result.end());
        return result;
    }
};

TEST_F(FolderFilter, StoredFolderTextsReadAsTheirFolderElseAll) {
    start();
    const auto kept = addProject(QStringLiteral("Kept"));
    // Added and removed again, so its id is well formed but belongs to no project. That is another
    // case than "x", which is no id at all.
    const auto gone = addProject(QStringLiteral("Gone"));
    model->removeProject(gone.id);
    setLayout(ListLayout::columns);
    open();
    struct Case {
        QString stored;
        Folder shown;
    };
    // The id of the kept project appears in upper case from uuidText() and in lower case from
    // toString(); both have to lead to the same folder.
    const Case cases[] = {
        {QStringLiteral("inbox"), Folder::inboxFolder()},
        {QStringLiteral("all"), Folder::allRecordings()},
        {SesviraKit::Json::uuidText(kept.id), Folder::projectFolder(kept.id)},
        {kept.id.toString(QUuid::WithoutBraces), Folder::projectFolder(kept.id)},
        {SesviraKit::Json::uuidText(gone.id), Folder::allRecordings()},
        {QString(), Folder::allRecordings()},
        {QStringLiteral("x"), Folder::allRecordings()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.toStdString());
        // The setting is written past the view and no reload follows, so currentFolder() has to go
        // by the stored text at the time of the call.
        appSettings().setValue("folder.shown", c.stored);
        EXPECT_EQ(content().currentFolder(), c.shown);
        // Falling back to all recordings must not rewrite the setting: "x" shows everything and is
        // still "x" afterwards.
        EXPECT_EQ(appSettings().value("folder.shown").toString(), c.stored);
    }
    // Whichever form was stored, raw() gives the upper case one without braces. The group keys in
    // the tree use this form too.
    EXPECT_EQ(Folder::projectFolder(kept.id).raw(), kept.id.toString(QUuid::WithoutBraces).toUpper());
}

TEST_F(FolderFilter, WordsAreSplitAtSpacesAndMatchWithoutCaseOrAccents) {
    start();
    addRecording(folder(), QStringLiteral("Müllabfuhr Termin"));
    addRecording(folder(), QStringLiteral("a\tb Sitzung"));
    addRecording(folder(), QStringLiteral("Budget m4a"));
    addRecording(folder(), QStringLiteral("Budget"));
    open();
    struct Case {
        QString search;
        std::vector<QString> found;
    };
    // Every word has to occur, in any order, and the double space adds no word of its own. A tab
    // does not split: "a\tsitzung" would find "a\tb Sitzung" as two words, but as one it finds
    // nothing. "m4a" finds "Budget m4a" and not "Budget", so a file ending does not count as part
    // of the name.
    const std::vector<Case> cases{
        {QStringLiteral("MÜLL"), {QStringLiteral("Müllabfuhr Termin")}},
        {QStringLiteral("mull  termin"), {QStringLiteral("Müllabfuhr Termin")}},
        {QStringLiteral("termin  mull"), {QStringLiteral("Müllabfuhr Termin")}},
        {QStringLiteral("a\tb"), {QStringLiteral("a\tb Sitzung")}},
        {QStringLiteral("a\tsitzung"), {}},
        {QStringLiteral("m4a"), {QStringLiteral("Budget m4a")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.search.toStdString());
        content().setSearch(c.search);
        EXPECT_EQ(names(content().filteredRecordings(Folder::allRecordings())), c.found);
        EXPECT_TRUE(content().isFiltering());
    }
}

TEST_F(FolderFilter, BlankSearchRestrictsNothingButCountsAsFiltering) {
    start();
    const auto empty = addProject(QStringLiteral("Leer"));
    const auto full = addProject(QStringLiteral("Voll"));
    addRecording(full.folder, QStringLiteral("Planung"));
    setLayout(ListLayout::tree);
    open();
    // Both groups start out collapsed, so finding them open later can only come from the filter.
    content().setCollapsedKeys({QStringLiteral("inbox"), SesviraKit::Json::uuidText(full.id)});
    content().reloadRows();

    // Filters and groups afresh at each call, so it follows the search and period set just before.
    auto groupKeys = [&] {
        QStringList keys;
        for (const auto& group :
             content().treeGroups(content().filteredRecordings(Folder::allRecordings()))) {
            keys << group.folder.raw();
        }
        return keys;
    };
    const QString fullKey = SesviraKit::Json::uuidText(full.id);
    const QString emptyKey = SesviraKit::Json::uuidText(empty.id);
    // Without a filter, the empty project has its group too.
    EXPECT_EQ(groupKeys(), (QStringList{"inbox", emptyKey, fullKey}));
    EXPECT_FALSE(content().isGroupExpanded(Folder::inboxFolder()));

    // Three spaces contain no word, so the one recording stays. The search still counts as a
    // filter: the empty project loses its group and the collapsed groups open. The inbox group
    // stays although it holds no recording.
    content().setSearch(QStringLiteral("   "));
    EXPECT_TRUE(content().isFiltering());
    EXPECT_EQ(content().filteredRecordings(Folder::allRecordings()).size(), 1u);
    EXPECT_EQ(groupKeys(), (QStringList{"inbox", fullKey}));
    EXPECT_TRUE(content().isGroupExpanded(Folder::inboxFolder()));
    EXPECT_TRUE(content().recordingList()->isExpanded(content().rows()->findHeader(fullKey)));

    // Nothing matches: the inbox group stays, the project groups go.
    content().setSearch(QStringLiteral("nichts"));
    EXPECT_EQ(groupKeys(), (QStringList{"inbox"}));
    // The search is emptied first, so the period alone is at work. The recording was made just
    // now: yesterday drops it and its project group, today brings both back.
    content().setSearch(QString());
    content().setPeriod(Period::yesterday);
    EXPECT_EQ(groupKeys(), (QStringList{"inbox"}));
    content().setPeriod(Period::today);
    EXPECT_EQ(groupKeys(), (QStringList{"inbox", fullKey}));
}

TEST_F(FolderFilter, CollapsingWhileFilteringIsStoredAndShownOnceTheFilterIsCleared) {
    start();
    // B is added and collapsed before A, so neither the order of adding nor that of collapsing
    // gives the alphabetical order of the names.
    const auto b = addProject(QStringLiteral("B"));
    const auto a = addProject(QStringLiteral("A"));
    addRecording(a.folder, QStringLiteral("Runde"));
    addRecording(b.folder, QStringLiteral("Runde zwei"));
    setLayout(ListLayout::tree);
    open();
    content().setSearch(QStringLiteral("Runde"));
    auto* tree = content().recordingList();
    for (const auto& project : {b, a}) {
        tree->collapse(content().rows()->findHeader(SesviraKit::Json::uuidText(project.id)));
        // Lets queued work run, so the view can settle before the next header is looked up.
        QCoreApplication::processEvents();
    }
    QStringList sorted{SesviraKit::Json::uuidText(a.id), SesviraKit::Json::uuidText(b.id)};
    // The ids are new in each run, so the expected text is sorted here. The setting lists them by
    // their text, joined with commas.
    sorted.sort();
    EXPECT_EQ(appSettings().value("collapsedGroups").toString(), sorted.join(','));
    // The collapse is stored, but the group is open as long as the search is set.
    EXPECT_TRUE(tree->isExpanded(content().rows()->findHeader(SesviraKit::Json::uuidText(a.id))));

    content().clearSearch();
    EXPECT_FALSE(tree->isExpanded(content().rows()->findHeader(SesviraKit::Json::uuidText(a.id))));
    EXPECT_FALSE(tree->isExpanded(content().rows()->findHeader(SesviraKit::Json::uuidText(b.id))));
    EXPECT_TRUE(tree->isExpanded(content().rows()->findHeader(QStringLiteral("inbox"))));

    // Without a filter, expanding takes just this id out of the setting; B stays and no comma is
    // left over.
    tree->expand(content().rows()->findHeader(SesviraKit::Json::uuidText(a.id)));
    EXPECT_EQ(appSettings().value("collapsedGroups").toString(), SesviraKit::Json::uuidText(b.id));
}

TEST_F(FolderFilter, ShownFolderFollowsTheSelectionOnlyInColumnsAndOnlyAwayFromAll) {
    start();
    const auto project = addProject(QStringLiteral("Projekt"));
    const QString inside = addRecording(project.folder, QStringLiteral("Drinnen"));
    const QString loose = addRecording(folder(), QStringLiteral("Lose"));
    const QString projectRaw = SesviraKit::Json::uuidText(project.id);

    setLayout(ListLayout::columns);
    appSettings().setValue("folder.shown", projectRaw);
    open();
    model->listing().setSelection(inside);
    EXPECT_EQ(appSettings().value("folder.shown").toString(), projectRaw);
    // The recording lies outside the shown project, so its row would be missing. The shown folder
    // changes to the inbox, and the row exists and can be selected.
    model->listing().setSelection(loose);
    EXPECT_EQ(appSettings().value("folder.shown").toString(), QStringLiteral("inbox"));
    EXPECT_TRUE(content().rows()->find(loose).isValid());
    EXPECT_TRUE(content().recordingList()->selectionModel()->isSelected(content().rows()->find(loose)));

    // "All" already contains every recording, so a selection gives no reason to leave it.
    appSettings().setValue("folder.shown", "all");
    content().reloadRows();
    model->listing().setSelection(inside);
    EXPECT_EQ(appSettings().value("folder.shown").toString(), QStringLiteral("all"));
    // The first window goes before the layout changes, so the second one is built for the tree
    // from the start.
    window.reset();

    setLayout(ListLayout::tree);
    appSettings().setValue("folder.shown", projectRaw);
    open();
    // The selection still stood on the recording inside the project, so both calls are real
    // changes. The tree shows all groups at once and leaves the stored folder alone.
    model->listing().setSelection(loose);
    model->listing().setSelection(std::nullopt);
    EXPECT_EQ(appSettings().value("folder.shown").toString(), projectRaw);
}

TEST_F(FolderFilter, PeriodsKeepRecordingsMadeToday) {
    start();
    addRecording(folder(), QStringLiteral("Heute"));
    open();
    struct Case {
        Period period;
        std::size_t shown;
    };
    // Custom has to stay last: the range set after the loop counts only while that period is
    // chosen. Before a range is set, custom includes a recording made today.
    const Case cases[] = {{Period::all, 1},  {Period::today, 1}, {Period::yesterday, 0},
                          {Period::week, 1}, {Period::month, 1}, {Period::custom, 1}};
    for (const Case& c : cases) {
        content().setPeriod(c.period);
        EXPECT_EQ(content().filteredRecordings(Folder::allRecordings()).size(), c.shown)
            << c.period.rawValue().toStdString();
    }
    // From nine to two days ago leaves out the recording made just now.
    content().setFrom(QDateTime::currentDateTime().addDays(-9));
    content().setTo(QDateTime::currentDateTime().addDays(-2));
    EXPECT_TRUE(content().filteredRecordings(Folder::allRecordings()).empty());
}
