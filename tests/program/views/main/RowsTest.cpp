/*
 * Checks what the recording list and the folder sidebar show and how they react: row texts and
 * their order, inline renaming, header menus, counts and tooltips, and at the end how a path is
 * revealed in the file manager. The window tests share one order of calls: start the model, create
 * projects and recordings, set the layout, then open the window. To switch layouts they drop the
 * window first and open a new one. Expected lists come from flattening the row model into marked
 * strings, so one comparison covers order, nesting, counts and labels.
 */
#include "Sesvira/services/FileManager.h"
#include "Sesvira/views/main/RecordingListView.h"
#include "Sesvira/views/main/RowDelegate.h"
#include "Sesvira/views/main/RowModel.h"
#include "Sesvira/views/main/SearchField.h"
#include "SesviraKit/core/JsonCoding.h"
#include "program/views/DesktopFakes.h"
#include "program/views/MainWindowFixture.h"
#include "support/TestEnvironment.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDesktopServices>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QThread>
#include <QThreadPool>

using Sesvira::AppModel;
using Sesvira::Folder;
using Sesvira::ListLayout;
using Sesvira::RowDelegate;
using Sesvira::RowModel;

namespace {

// Walks the model depth first, so a header is followed directly by its own children. A tree with
// one recording in one project gives "[Website 1]", "Mit Transkript".
QStringList rowTexts(const RowModel& rows, const QModelIndex& parent = {}) {
    QStringList texts;
    for (int row = 0; row < rows.rowCount(parent); ++row) {
        const QModelIndex index = rows.index(row, 0, parent);
        const int kind = index.data(RowModel::KindRole).toInt();
        QString text = index.data().toString();
        // This check comes first, so a finishing row gets its "…" mark and never a project label,
        // even if it carries a project name.
        if (kind == RowModel::finishingRow) {
            text = "…" + text;
        } else if (kind == RowModel::headerRow) {
            // The number is the one the model reports in CountRole, not the count of child rows,
            // so the two can differ.
            text = "[" + text + " " + index.data(RowModel::CountRole).toString() + "]";
        } else if (!index.data(RowModel::ProjectNameRole).toString().isEmpty()) {
            // A row without a project name stays bare, which lets the tests tell labelled from
            // unlabelled recordings.
            text += "@" + index.data(RowModel::ProjectNameRole).toString();
        }
        texts << text;
        // Rows without children return an empty list here, so a flat list passes through
        // unchanged.
        texts << rowTexts(rows, index);
    }
    return texts;
}

} // namespace

class RecordingRowTest : public MainWindowTest {
protected:
    // The cast is unchecked and relies on the list having a RowDelegate installed. It is looked up
    // on each call, since tests replace the window.
    RowDelegate& delegate() { return *static_cast<RowDelegate*>(content().recordingList()->itemDelegate()); }

    // Fetched anew on each call, because every rename has its own editor and an old pointer may be
    // gone.
    QLineEdit* editor() { return openEditor(content().recordingList()); }

    // True only if both the audio file and its entry under .sesvira carry the name, so a rename
    // that moved just one of them is noticed.
    bool exists(const QString& where, const QString& name) {
        return QFileInfo::exists(QDir(where).filePath(name + ".m4a")) &&
               QFileInfo::exists(QDir(where).filePath(".sesvira/" + name));
    }
};

TEST_F(RecordingRowTest, SecondLineShowsDateTranscriptStateAndProject) {
    start();
    const auto project = addProject(QStringLiteral("Website"));
    const QString plain = addRecording(folder(), QStringLiteral("Ohne Transkript"));
    // Creation times count whole milliseconds: the second must be newer, not equal.
    QThread::msleep(5);
    const QString done = addRecording(project.folder, QStringLiteral("Mit Transkript"), true);
    setLayout(ListLayout::columns);
    open();

    // Seconds are cut off, not rounded: 14:03:27 gives 14:03. The month is the German short form.
    EXPECT_EQ(RowDelegate::dateText(QDateTime(QDate(2026, 12, 18), QTime(14, 3, 27))),
              QStringLiteral("18. Dez. 2026, 14:03"));
    // With neither a transcript nor a running job the state is empty.
    EXPECT_EQ(delegate().transcriptState(plain, false), QString());
    EXPECT_EQ(delegate().transcriptState(done, true), QStringLiteral("Transkript"));
    // Both jobs run, but no progress is known yet, which is what the loading text stands for.
    model->transcriptionJobs().setRunning({plain, done});
    EXPECT_EQ(delegate().transcriptState(plain, false), QStringLiteral("Engine lädt …"));
    struct Case {
        double progress;
        const char* text;
    };
    // Percentages are cut, not rounded: 0.999 gives 99 %, so 100 % appears only when 1.0 is
    // reached. 0.29 times 100 is 28.999… in floating point and therefore gives 28 %.
    for (const Case& c : {Case{0.999, "transkribiert … 99 %"}, Case{1.0, "transkribiert … 100 %"},
                          Case{0.29, "transkribiert … 28 %"}}) {
        // The recording already has a transcript, yet the running progress takes precedence over
        // "Transkript".
        model->transcriptionJobs().setProgressTable({{done, c.progress}});
        EXPECT_EQ(delegate().transcriptState(done, true), QString::fromUtf8(c.text));
    }
    model->transcriptionJobs().setProgressTable({{done, 0.42}});
    shoot("lists-rows-states");

    // Project labels only under "Alle Aufnahmen".
    QStringList underAll = rowTexts(*content().rows());
    // Sorted, because this check is about the labels and not about the order of the rows.
    underAll.sort();
    EXPECT_EQ(underAll, (QStringList{"Mit Transkript@Website", "Ohne Transkript"}));
    // The choice is written straight to the settings, so the rows must be reloaded before they are
    // read. With a single project shown, the "@Website" label is gone.
    appSettings().setValue("folder.shown", SesviraKit::Json::uuidText(project.id));
    content().reloadRows();
    EXPECT_EQ(rowTexts(*content().rows()), (QStringList{"Mit Transkript"}));
    window.reset();
    setLayout(ListLayout::tree);
    open();
    // In the tree, recordings without a project come first under their own header. The headers
    // name the project, so the rows need no label.
    EXPECT_EQ(rowTexts(*content().rows()),
              (QStringList{"[Ohne Projekt 1]", "Ohne Transkript", "[Website 1]", "Mit Transkript"}));
}

TEST_F(RecordingRowTest, FinishingRowStandsWhereTheRecordingWillLand) {
    start();
    const auto p = addProject(QStringLiteral("P"));
    const auto q = addProject(QStringLiteral("Q"));
    addRecording(p.folder, QStringLiteral("Alt in P"));
    addRecording(folder(), QStringLiteral("Lose"));
    // The finishing recording is given by its target folder, its name and a progress value. The
    // target folder decides under which selection the row appears.
    model->recorder().setFinishing(Sesvira::Finishing{p.folder, QStringLiteral("Neu"), 0.5});
    setLayout(ListLayout::columns);
    open();
    const QString pRaw = SesviraKit::Json::uuidText(p.id);
    struct Case {
        QString shown;
        bool finishing;
    };
    // Only the target project and the list of all recordings show the row; the inbox and the other
    // project do not.
    for (const Case& c : {Case{pRaw, true}, Case{"all", true}, Case{"inbox", false},
                          Case{SesviraKit::Json::uuidText(q.id), false}}) {
        content().setFolderRaw(c.shown);
        EXPECT_EQ(rowTexts(*content().rows()).contains("…Neu"), c.finishing) << c.shown.toStdString();
    }
    content().setFolderRaw(pRaw);
    // The search matches no recording, so "Alt in P" disappears, while the finishing row stays in
    // the list of its project.
    content().setSearch(QStringLiteral("nirgends"));
    EXPECT_EQ(rowTexts(*content().rows()), (QStringList{"…Neu"}));
    shoot("lists-finishing-row");
    content().clearSearch();

    // The finishing row takes no selection.
    const QModelIndex finishing = content().rows()->index(0, 0);
    // Row 0 is the finishing row, because it stands above the finished recordings of its folder.
    EXPECT_FALSE(finishing.flags().testFlag(Qt::ItemIsSelectable));
    EXPECT_FALSE(finishing.flags().testFlag(Qt::ItemIsDragEnabled));
    window.reset();

    setLayout(ListLayout::tree);
    open();
    // The count leaves the finishing row out: P has two rows below it but still says 1. Without a
    // search, the empty project Q keeps its header.
    EXPECT_EQ(rowTexts(*content().rows()),
              (QStringList{"[Ohne Projekt 1]", "Lose", "[P 1]", "…Neu", "Alt in P", "[Q 0]"}));
    // In the tree a search removes headers without a match, and the finishing row under P goes
    // with its header.
    content().setSearch(QStringLiteral("Lose"));
    EXPECT_EQ(rowTexts(*content().rows()), (QStringList{"[Ohne Projekt 1]", "Lose"}));
    content().clearSearch();

    // The open window follows the recorder without a reload. The target is now the library folder,
    // so the row moves below "Ohne Projekt", whose count stays 1.
    model->recorder().setFinishing(Sesvira::Finishing{folder(), QStringLiteral("Neu"), 0.5});
    EXPECT_EQ(rowTexts(*content().rows()),
              (QStringList{"[Ohne Projekt 1]", "…Neu", "Lose", "[P 1]", "Alt in P", "[Q 0]"}));
    window.reset();
    setLayout(ListLayout::columns);
    open();
    // A finishing recording without a project leads both the inbox and the list of all recordings.
    for (const QString& shown : {QStringLiteral("inbox"), QStringLiteral("all")}) {
        content().setFolderRaw(shown);
        EXPECT_EQ(rowTexts(*content().rows()).first(), QStringLiteral("…Neu"));
    }
}

TEST_F(RecordingRowTest, InlineRenameCommitsOnReturnAndFocusLossOnly) {
    start();
    const QString first = addRecording(folder(), QStringLiteral("Erste"), true);
    // Keeps the creation times of the two recordings apart.
    QTest::qWait(10);
    const QString other = addRecording(folder(), QStringLiteral("Andere"));
    setLayout(ListLayout::columns);
    open();
    // The window has to be active, or the editor could not hold the keyboard focus that the last
    // part of this test takes away.
    window->activateWindow();
    // Selected up front so that the test can later see the selection move to the new path.
    model->listing().setSelection(first);

    // Unchanged, empty or hidden names and Escape leave the files alone.
    struct Case {
        QString typed;
        int key;
    };
    // Each case needs its own editor: Return with an unchanged, empty or dot-led name and Escape
    // after a valid one must all end the rename without touching the disk.
    for (const Case& c : {Case{"Erste", Qt::Key_Return}, Case{"", Qt::Key_Return}, Case{".x", Qt::Key_Return},
                          Case{"Weg", Qt::Key_Escape}}) {
        SCOPED_TRACE(c.typed.toStdString());
        content().setRenaming(first);
        ASSERT_NE(editor(), nullptr);
        // The editor starts with the name alone, without the .m4a extension.
        EXPECT_EQ(editor()->text(), QStringLiteral("Erste"));
        editor()->setText(c.typed);
        QTest::keyClick(editor(), Qt::Key(c.key));
        // Files are renamed with a delay, so a wrongly started rename gets time to reach the disk
        // before the check.
        QTest::qWait(30);
        EXPECT_FALSE(content().renaming().has_value());
        EXPECT_TRUE(exists(folder(), "Erste"));
    }

    // Starting another rename leaves the first name as it was.
    content().setRenaming(first);
    editor()->setText(QStringLiteral("Nicht so"));
    // Moving the rename to another row takes the first editor away while it holds changed text.
    // Unlike an ordinary focus loss, this must discard the text.
    content().setRenaming(other);
    QTest::qWait(30);
    EXPECT_TRUE(exists(folder(), "Erste"));
    EXPECT_FALSE(QFileInfo::exists(folder() + "/Nicht so.m4a"));
    shoot("lists-rename-recording");
    QTest::keyClick(editor(), Qt::Key_Escape);

    content().setRenaming(first);
    editor()->setText(QStringLiteral("Kickoff"));
    QTest::keyClick(editor(), Qt::Key_Return);
    // The rename does not have to be done when the key press returns, so the disk is polled for up
    // to three seconds.
    EXPECT_TRUE(waitUntil([&] { return exists(folder(), "Kickoff"); }, 3000));
    // The transcript has to move along with the audio file.
    EXPECT_TRUE(QFileInfo::exists(folder() + "/.sesvira/Kickoff/transcript.json"));
    EXPECT_FALSE(QFileInfo::exists(first));
    // The selection is a file path, so it must be changed to the new name or it would point to a
    // file that is gone.
    EXPECT_EQ(model->listing().selection(), folder() + "/Kickoff.m4a");

    // Focus loss commits too.
    content().setRenaming(other);
    ASSERT_NE(editor(), nullptr);
    editor()->setText(QStringLiteral("Anders"));
    // If the editor had no focus, moving the focus below would prove nothing.
    EXPECT_EQ(QApplication::focusWidget(), editor());
    content().searchField()->edit()->setFocus();
    EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(folder() + "/Anders.m4a"); }, 3000));
    EXPECT_FALSE(QFileInfo::exists(other));
}

class ProjectHeaderTest : public MainWindowTest {
protected:
    // Lets the size task of the last listing publish, so it cannot overwrite sizes the test sets.
    void settleSizes() {
        // The order matters: first the workers finish, then the results they queued for the main
        // thread are delivered. The other way round, a late result could still arrive after the
        // test has set its sizes.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
    }

    // Turns a menu into comparable texts: a separator becomes "—" and a disabled item gets "
    // (aus)", so one comparison covers order and enabled state.
    QStringList menuItems(QMenu* menu) {
        QStringList items;
        for (QAction* action : menu->actions()) {
            items << (action->isSeparator() ? QStringLiteral("—")
                                            : action->text() + (action->isEnabled() ? "" : " (aus)"));
        }
        return items;
    }
};

TEST_F(ProjectHeaderTest, TargetMarkerMenuCountAndToolTip) {
    start();
    const auto project = addProject(QStringLiteral("Website"));
    for (const QString& name : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}) {
        addRecording(project.folder, name);
    }
    setLayout(ListLayout::tree);
    open();
    const Folder inbox = Folder::inboxFolder();
    const Folder folderOfProject = Folder::projectFolder(project.id);
    // Without a stored choice, new recordings go to the inbox.
    EXPECT_TRUE(content().isRecordTarget(inbox));
    EXPECT_FALSE(content().isRecordTarget(folderOfProject));

    // No project stands for the inbox header. Its menu offers neither renaming nor removal, and
    // the target item is off because the inbox is the target already. The caller owns the menu.
    std::unique_ptr<QMenu> inboxMenu(content().headerMenu(std::nullopt, nullptr));
    EXPECT_EQ(menuItems(inboxMenu.get()),
              (QStringList{"Neue Aufnahmen hier ablegen (aus)", "Im Dateimanager zeigen"}));
    std::unique_ptr<QMenu> projectMenu(content().headerMenu(project, nullptr));
    EXPECT_EQ(menuItems(projectMenu.get()),
              (QStringList{"Neue Aufnahmen hier ablegen", "Im Dateimanager zeigen", "—", "Umbenennen",
                           "Projekt entfernen (Dateien bleiben)"}));
    // Choosing the item stores the project's id in the settings and moves the marker, so exactly
    // one of the two folders is the target at any time here.
    projectMenu->actions().first()->trigger();
    EXPECT_EQ(model->settings().recordTarget(), project.id);
    EXPECT_FALSE(content().isRecordTarget(inbox));
    EXPECT_TRUE(content().isRecordTarget(folderOfProject));
    // A new menu is built to read the item's state after the target has changed.
    inboxMenu.reset(content().headerMenu(std::nullopt, nullptr));
    EXPECT_TRUE(inboxMenu->actions().first()->isEnabled());

    auto& delegate = *static_cast<RowDelegate*>(content().recordingList()->itemDelegate());
    const QModelIndex header = content().rows()->findHeader(folderOfProject.raw());
    ASSERT_TRUE(header.isValid());
    settleSizes();
    // Without an entry for the project, the header shows the bare count and the tooltip only the
    // folder path.
    model->listing().setProjectSizes({});
    EXPECT_EQ(delegate.countText(header), QStringLiteral("3"));
    EXPECT_EQ(delegate.headerToolTip(header).toStdString(), project.folder.toStdString());
    settleSizes();
    // Sizes use decimal units and a German comma: 1,500,000 bytes give "1,5 MB". The entry without
    // a project belongs to the inbox; its zero is shown as "Null Bytes", unlike a missing entry,
    // which shows nothing.
    model->listing().setProjectSizes({{project.id, 1'500'000}, {std::nullopt, 0}});
    EXPECT_EQ(delegate.countText(header).toStdString(), "3 · 1,5 MB");
    EXPECT_EQ(delegate.headerToolTip(header).toStdString(),
              (project.folder + QStringLiteral(" · 1,5 MB")).toStdString());
    EXPECT_EQ(delegate.countText(content().rows()->findHeader("inbox")), QStringLiteral("0 · Null Bytes"));
    shoot("lists-tree-headers");

    // Tree counts follow the filter.
    content().setSearch(QStringLiteral("a"));
    EXPECT_EQ(content().rows()->findHeader(folderOfProject.raw()).data(RowModel::CountRole).toInt(), 1);
    window.reset();

    // The sidebar shows no size, yet its tooltip still carries it.
    setLayout(ListLayout::columns);
    open();
    settleSizes();
    model->listing().setProjectSizes({{project.id, 1'500'000}});
    RowModel* folders = content().folderRows();
    // The sidebar has a row model and a delegate of its own, but finds its headers by the same raw
    // folder value.
    const QModelIndex entry = folders->findHeader(folderOfProject.raw());
    ASSERT_TRUE(entry.isValid());
    auto& sideDelegate = *static_cast<RowDelegate*>(content().folderList()->itemDelegate());
    EXPECT_EQ(sideDelegate.countText(entry), QStringLiteral("3"));
    EXPECT_EQ(sideDelegate.headerToolTip(entry).toStdString(),
              (project.folder + QStringLiteral(" · 1,5 MB")).toStdString());
    shoot("lists-columns-target-marker");
}

TEST_F(ProjectHeaderTest, ProjectRenameTakesReturnOnlyAndIgnoresBlanks) {
    start();
    const auto project = addProject(QStringLiteral("Alt"));
    setLayout(ListLayout::columns);
    open();
    window->activateWindow();
    // Project names are edited in the folder sidebar, so the editor is looked up there and not in
    // the recording list.
    auto editor = [&] { return openEditor(content().folderList()); };

    content().startRenamingProject(project.id);
    ASSERT_NE(editor(), nullptr);
    EXPECT_EQ(editor()->text(), QStringLiteral("Alt"));
    // Three spaces count as no name at all, so Return keeps the old one.
    editor()->setText(QStringLiteral("   "));
    QTest::keyClick(editor(), Qt::Key_Return);
    EXPECT_EQ(model->settings().projects().first().name, QStringLiteral("Alt"));

    content().startRenamingProject(project.id);
    editor()->setText(QStringLiteral("Verworfen"));
    QTest::keyClick(editor(), Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_EQ(model->settings().projects().first().name, QStringLiteral("Alt"));

    content().startRenamingProject(project.id);
    editor()->setText(QStringLiteral("Neu"));
    shoot("lists-rename-project");
    QTest::keyClick(editor(), Qt::Key_Return);
    EXPECT_EQ(model->settings().projects().first().name, QStringLiteral("Neu"));
    // Renaming a project changes only its name in the settings; the folder keeps its path on disk.
    EXPECT_TRUE(QFileInfo(project.folder).isDir());
}

class RevealTest : public MainWindowTest {};

TEST_F(RevealTest, AsksTheFileManagerElseOpensTheFolder) {
    SV_REQUIRE_SERVICE(SesviraTest::sessionBusMissing());
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString folderPath = path(QStringLiteral("Ordner mit Ä"));
    QDir().mkpath(folderPath);
    const QString audio = addRecording(folderPath, QStringLiteral("Datei"));

    FolderOpener opener;
    // Catches file addresses, so that no real folder window opens. The handler applies to the
    // whole application and points to a local object, so it must be removed before the test ends.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "open");
    // The fallback can be observed only while no program on the bus offers the file manager
    // service.
    if (!bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.FileManager1")).value()) {
        Sesvira::FileManager::reveal(audio);
        ASSERT_EQ(opener.opened.size(), 1);
        // The fallback opens the folder that contains the file, not the file itself.
        EXPECT_EQ(opener.opened.first(), QUrl::fromLocalFile(folderPath));
    }

    FakeFileManager manager;
    // The object is registered before the service name, so whoever finds the name can already
    // reach the object.
    ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                                   QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    // Emptied so that the later check sees only addresses opened by the second call.
    opener.opened.clear();
    Sesvira::FileManager::reveal(folderPath);
    // The address is sent fully encoded: the space becomes %20 and "Ä" becomes %C3%84.
    EXPECT_EQ(manager.shown, (QStringList{QUrl::fromLocalFile(folderPath).toString(QUrl::FullyEncoded)}));
    EXPECT_TRUE(opener.opened.isEmpty());
    bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}
