/*
 * Covers what the main window lets the user do with recordings: the context menu and the state of
 * its entries, renaming, the trash, moving between projects, and drops onto lists, sidebar and
 * tree. The menu tests request a menu from the content view, read it as a list of strings and
 * trigger its actions. The drop tests send the drag events to a view one after another and then
 * look at the files on disk, the selection, the last error or the log. Recordings, projects and
 * layout are prepared between start() and open(), so that the window finds them when it comes up.
 */
#include "Sesvira/services/BuildInfo.h"
#include "Sesvira/views/common/ExportHint.h"
#include "Sesvira/views/common/NewProjectSheet.h"
#include "Sesvira/views/main/AboutView.h"
#include "Sesvira/views/main/RecordingListView.h"
#include "Sesvira/views/main/RowModel.h"
#include "Sesvira/views/main/SheetRouter.h"
#include "SesviraKit/core/JsonCoding.h"
#include "program/views/MainWindowFixture.h"
#include "support/LogCatcher.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

using Sesvira::AppModel;
using Sesvira::Folder;
using Sesvira::ListLayout;
using Sesvira::RowModel;

namespace {

// Turns a menu into strings that can be compared: a separator becomes a dash, and a disabled entry
// gets "(aus)" behind its title. Qt's iconText() leaves out the ampersand that marks a shortcut
// and reads a doubled one as a single sign, so a project called A&B appears under its real name.
QStringList items(QMenu* menu) {
    QStringList result;
    for (QAction* action : menu->actions()) {
        result << (action->isSeparator() ? QStringLiteral("—")
                                         : action->iconText() + (action->isEnabled() ? "" : " (aus)"));
    }
    return result;
}

// Compares the raw text() where item() compares iconText(), so an ampersand in the title would
// have to be given as the menu stores it. The result is null if no entry with this title has a
// submenu.
QMenu* submenu(QMenu* menu, const QString& title) {
    for (QAction* action : menu->actions()) {
        if (action->menu() && action->text() == title) {
            return action->menu();
        }
    }
    return nullptr;
}

// Returns the first match. Of two entries with the same title the second cannot be reached this
// way, so the test with equal project names goes by position.
QAction* item(QMenu* menu, const QString& title) {
    for (QAction* action : menu->actions()) {
        if (action->iconText() == title) {
            return action;
        }
    }
    return nullptr;
}

} // namespace

class RecordingMenuTest : public MainWindowTest {};

TEST_F(RecordingMenuTest, ItemsAndTheirStates) {
    start();
    const QString bare = addRecording(folder(), QStringLiteral("Ohne alles"));
    const QString transcribed = addRecording(folder(), QStringLiteral("Mit Transkript"), true);
    const QString summarised = addRecording(folder(), QStringLiteral("Mit Zusammenfassung"), true, true);
    open();

    // No selection and a path that is not in the library both give a null pointer and not an empty
    // menu, so a caller has to check before showing it.
    EXPECT_EQ(content().recordingMenu({}, nullptr), nullptr);
    EXPECT_EQ(content().recordingMenu({folder() + "/gibt es nicht.m4a"}, nullptr), nullptr);

    // No parent is passed, so the test owns the menu itself.
    std::unique_ptr<QMenu> menu(content().recordingMenu({bare}, nullptr));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(items(menu.get()),
              (QStringList{"Umbenennen", "Verschieben nach", "Exportieren (aus)",
                           "Transkript bereinigen (aus)", "Im Dateimanager zeigen", "In den Papierkorb"}));
    // Without projects: the library entry (off for a recording already there), one line, the new project.
    EXPECT_EQ(items(submenu(menu.get(), "Verschieben nach")),
              (QStringList{"Ohne Projekt (aus)", "—", "Neues Projekt …"}));

    menu.reset(content().recordingMenu({transcribed}, nullptr));
    // Positions 2 and 3 are the export and the cleaning, the two entries that need a transcript.
    EXPECT_EQ(items(menu.get()).mid(2, 2), (QStringList{"Exportieren", "Transkript bereinigen"}));
    EXPECT_EQ(items(submenu(menu.get(), "Exportieren")),
              (QStringList{"Text (.txt)", "PDF (.pdf)", "Beides", "—", "Zusammenfassung als PDF (aus)"}));
    EXPECT_EQ(item(menu.get(), "Exportieren")->toolTip(), Sesvira::exportMenuHint())
        << "the same tip as the detail's";
    EXPECT_EQ(
        item(menu.get(), "Transkript bereinigen")->toolTip(),
        QStringLiteral("Entfernt Sätze, die die Engine in Sprechpausen erfunden hat, z. B. „Vielen Dank.“"));

    // Marks the recording as being cleaned at the moment. The entry is off although there is a
    // transcript, so a second run cannot be started from the menu. The summary in turn enables the
    // last export entry.
    model->transcriptFiles().setCleaning({summarised});
    menu.reset(content().recordingMenu({summarised}, nullptr));
    EXPECT_EQ(items(menu.get()).mid(2, 2), (QStringList{"Exportieren", "Transkript bereinigen (aus)"}));
    EXPECT_EQ(items(submenu(menu.get(), "Exportieren")).last(), QStringLiteral("Zusammenfassung als PDF"));
}

TEST_F(RecordingMenuTest, MoveMenuOffersEveryProjectButTheCurrentOne) {
    start();
    const auto first = addProject(QStringLiteral("A&B"));
    // Both projects have the same name and differ in their folder, so each entry has to be tied to
    // its project and not to its title.
    QDir().mkpath(path("woanders"));
    const auto second = model->createProject(QStringLiteral("A&B"), path("woanders/A&B"));
    ASSERT_TRUE(second);
    const QString inside = addRecording(first.folder, QStringLiteral("Drinnen"));
    open();
    std::unique_ptr<QMenu> menu(content().recordingMenu({inside}, nullptr));
    QMenu* move = submenu(menu.get(), "Verschieben nach");
    ASSERT_NE(move, nullptr);
    const QStringList listed = items(move);
    EXPECT_EQ(listed, (QStringList{"Ohne Projekt", "—", "A&B (aus)", "A&B", "—", "Neues Projekt …"}));
    // Position 0 is the library entry, 1 a line, 2 the project the recording is in and 3 the
    // project of the same name.
    const QList<QAction*> actions = move->actions();
    // The one that is enabled is the other folder's project.
    actions[3]->trigger();
    // The file need not have arrived when trigger() returns, so the test waits for it.
    EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(second->folder + "/Drinnen.m4a"); }));

    move->actions().last()->trigger();
    // The request for a new project is noted at once, while the window creates the sheet for it
    // when events are processed. The same holds for the way back after reject().
    EXPECT_TRUE(content().newProject());
    QCoreApplication::processEvents();
    ASSERT_NE(window->newProjectSheet(), nullptr);
    window->newProjectSheet()->reject();
    QCoreApplication::processEvents();
    EXPECT_FALSE(content().newProject());
}

TEST_F(RecordingMenuTest, RenameTrashAndThePrimaryAction) {
    start();
    const QString audio = addRecording(folder(), QStringLiteral("Weg damit"), true);
    setLayout(ListLayout::columns);
    open();
    // Keyboard focus needs an active window, and the keys below rely on it.
    window->activateWindow();
    model->listing().setSelection(audio);

    content().startRenaming({});
    EXPECT_FALSE(content().renaming().has_value());
    // Of several recordings the first is renamed; the second path here does not even exist. An
    // empty list, as above, starts nothing.
    content().startRenaming({audio, folder() + "/x.m4a"});
    EXPECT_EQ(content().renaming(), audio);
    QTest::keyClick(openEditor(content().recordingList()), Qt::Key_Escape);
    EXPECT_FALSE(content().renaming().has_value());

    // Return on the selected row starts the rename.
    content().recordingList()->setFocus();
    QTest::keyClick(content().recordingList(), Qt::Key_Return);
    EXPECT_EQ(content().renaming(), audio);
    QTest::keyClick(openEditor(content().recordingList()), Qt::Key_Escape);

    // One menu serves both triggers below. Escape leaves the name as it was, so the path the menu
    // was built for still exists when the trash entry is used.
    std::unique_ptr<QMenu> menu(content().recordingMenu({audio}, nullptr));
    item(menu.get(), "Umbenennen")->trigger();
    EXPECT_EQ(content().renaming(), audio);
    QTest::keyClick(openEditor(content().recordingList()), Qt::Key_Escape);

    // The trash can be undone, so it needs no confirmation.
    item(menu.get(), "In den Papierkorb")->trigger();
    // Checked without waiting: when the action returns, the file is gone and the list has been
    // updated.
    EXPECT_FALSE(QFileInfo::exists(audio));
    EXPECT_TRUE(model->listing().recordings().empty());
}

TEST_F(RecordingMenuTest, ContextMenuPicture) {
    start();
    const auto project = addProject(QStringLiteral("Website"));
    const QString audio = addRecording(folder(), QStringLiteral("Kickoff"), true);
    setLayout(ListLayout::columns);
    open();
    model->listing().setSelection(audio);
    QMenu* menu = content().recordingMenu({audio}, content().recordingList());
    const QRect row = content().recordingList()->visualRect(content().rows()->find(audio));
    // popup() returns at once, unlike exec(), so the test can go on and picture the open menu.
    menu->popup(content().recordingList()->viewport()->mapToGlobal(row.center()));
    QCoreApplication::processEvents();
    // The menu is a window of its own: picture it over the main window.
    QPixmap picture = window->grab();
    QPainter painter(&picture);
    painter.drawPixmap(window->mapFromGlobal(menu->pos()), menu->grab());
    painter.end();
    // save() does not create folders, so this one has to exist first.
    QDir().mkpath(QCoreApplication::applicationDirPath() + "/../screenshots");
    picture.save(QCoreApplication::applicationDirPath() + "/../screenshots/actions-context-menu.png");
    menu->close();
    (void)project;
}

// Positions are in viewport coordinates throughout, because the events are sent to the viewport of
// the view.
class DropTest : public MainWindowTest {
protected:
    // Drags the URLs over the position and drops them; returns whether the drop was taken.
    bool drop(QAbstractItemView* view, const QPoint& position, const QList<QUrl>& urls) {
        // The events keep a bare pointer to the data, which therefore lives until the end of the
        // function.
        QMimeData data;
        data.setUrls(urls);
        QDragEnterEvent enter(position, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &enter);
        QDragMoveEvent move(position, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &move);
        // A view that refuses the hover gets a leave event and no drop, just as in a real drag,
        // and the result is false.
        if (!move.isAccepted()) {
            QDragLeaveEvent leave;
            QApplication::sendEvent(view->viewport(), &leave);
            return false;
        }
        QDropEvent dropped(QPointF(position), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton,
                           Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &dropped);
        // Dropped files are copied in the background.
        EXPECT_TRUE(importsDone(*model));
        return dropped.isAccepted();
    }

    // Finds the entry by its raw value, which is "all", "inbox" or the text of a project's id. An
    // unknown value leaves the index invalid and gives no usable point, so pass one that is in the
    // list.
    QPoint entryCentre(const QString& folderRaw) {
        QModelIndex index;
        for (int row = 0; row < content().folderRows()->rowCount(); ++row) {
            if (content().folderRows()->index(row, 0).data(RowModel::FolderRole).toString() == folderRaw) {
                index = content().folderRows()->index(row, 0);
            }
        }
        return content().folderList()->visualRect(index).center();
    }

    QPoint listPoint() { return content().recordingList()->viewport()->rect().center(); }

    // Lies outside the library folder, so dropping it means an import and not a move. The content
    // is the same for each name, which leaves the file ending to decide whether it is taken as
    // audio.
    QString outsideFile(const QString& name) {
        QDir().mkpath(path("draussen"));
        const QString file = path("draussen/" + name);
        writeFile(file, "audio");
        return file;
    }
};

TEST_F(DropTest, ListOfAllImportsOnlyOutsideFiles) {
    start();
    const QString known = addRecording(folder(), QStringLiteral("Bekannt"));
    setLayout(ListLayout::columns);
    // Set before open(), so that the window comes up with this entry shown.
    appSettings().setValue("folder.shown", "all");
    open();
    // A mark that an import would clear, as the second drop below shows. If it is still there, the
    // drop of a known recording has not started one.
    model->windows().setLastError(QStringLiteral("Marke"));
    EXPECT_TRUE(drop(content().recordingList(), listPoint(), {QUrl::fromLocalFile(known)}));
    EXPECT_EQ(model->windows().lastError(), QStringLiteral("Marke")); // no model call at all
    EXPECT_TRUE(QFileInfo::exists(known));

    const QString outside = outsideFile(QStringLiteral("Telefonat.mp3"));
    EXPECT_TRUE(drop(content().recordingList(), listPoint(), {QUrl::fromLocalFile(outside)}));
    EXPECT_TRUE(QFileInfo::exists(folder() + "/Telefonat.mp3"));
    EXPECT_EQ(model->windows().lastError(), std::nullopt);

    // Only local files: a web address is no drop.
    EXPECT_FALSE(
        drop(content().recordingList(), listPoint(), {QUrl(QStringLiteral("https://example.org/a.mp3"))}));
}

TEST_F(DropTest, ShownFolderTakesMovesAndImportsInDropOrder) {
    start();
    const auto p = addProject(QStringLiteral("P"));
    const auto q = addProject(QStringLiteral("Q"));
    const QString inP = addRecording(p.folder, QStringLiteral("Aus P"));
    const QString loose = addRecording(folder(), QStringLiteral("Lose"));
    const QString inQ = addRecording(q.folder, QStringLiteral("Aus Q"));
    setLayout(ListLayout::columns);
    appSettings().setValue("folder.shown", "inbox");
    open();

    // With the inbox shown, a recording from a project moves out into the library folder.
    EXPECT_TRUE(drop(content().recordingList(), listPoint(), {QUrl::fromLocalFile(inP)}));
    EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(folder() + "/Aus P.m4a"); }));

    content().setFolderRaw(SesviraKit::Json::uuidText(p.id));
    const QString outside = outsideFile(QStringLiteral("Extern.wav"));
    // The link lies outside the library but points to a recording inside it. It has to be resolved
    // first, or it would be imported as a new file under its own name.
    QFile::link(inQ, path("link-auf-q.m4a"));
    LogCatcher log;
    EXPECT_TRUE(drop(content().recordingList(), listPoint(),
                     {QUrl::fromLocalFile(loose), QUrl::fromLocalFile(outside),
                      QUrl::fromLocalFile(path("link-auf-q.m4a"))}));
    EXPECT_TRUE(QFileInfo::exists(p.folder + "/Lose.m4a"));
    EXPECT_TRUE(QFileInfo::exists(p.folder + "/Extern.wav"));
    EXPECT_TRUE(QFileInfo::exists(p.folder + "/Aus Q.m4a")); // the link stood for the recording
    EXPECT_FALSE(QFileInfo::exists(p.folder + "/link-auf-q.m4a"));
    // The selection goes to the imported file, although it stood between the two moved recordings
    // in the drop.
    EXPECT_EQ(model->listing().selection(), p.folder + "/Extern.wav");
    EXPECT_EQ(log.count(QStringLiteral("Ablegen auf P: ") + loose), 1)
        << log.lines().join('\n').toStdString();
}

TEST_F(DropTest, SidebarEntriesTakeDropsAndLightUpWhileHovered) {
    start();
    const auto a = addProject(QStringLiteral("A"));
    const auto b = addProject(QStringLiteral("B"));
    const QString inA = addRecording(a.folder, QStringLiteral("In A"));
    setLayout(ListLayout::columns);
    open();
    auto* folders = content().folderList();
    const QString aRaw = SesviraKit::Json::uuidText(a.id);
    const QString bRaw = SesviraKit::Json::uuidText(b.id);

    // Hover A, then B, then leave A: B stays lit.
    content().updateDropTarget(true, Folder::projectFolder(a.id));
    content().updateDropTarget(true, Folder::projectFolder(b.id));
    // The leave of A arrives after the enter of B, as can happen when the pointer crosses from one
    // entry to the next. A leave therefore clears the target only if it names the entry that is
    // lit.
    content().updateDropTarget(false, Folder::projectFolder(a.id));
    EXPECT_EQ(content().dropTarget(), Folder::projectFolder(b.id));
    QCoreApplication::processEvents();
    const QImage picture = folders->viewport()->grab().toImage();
    // Samples the colour away from the entry's name. In a viewport 240 pixels wide, the centre at
    // 120 moves by 80 to 200, which is 40 pixels from the right edge.
    const QPoint bPoint = entryCentre(bRaw) + QPoint(folders->viewport()->width() / 2 - 40, 0);
    const QPoint aPoint = entryCentre(aRaw) + QPoint(folders->viewport()->width() / 2 - 40, 0);
    const QColor lit = picture.pixelColor(bPoint);
    const QColor plain = picture.pixelColor(aPoint);
    EXPECT_NE(lit, plain);
    // The highlight has to be bluish; a mere difference in grey would pass the check before this
    // one.
    EXPECT_GT(lit.blueF() - lit.redF(), 0.1) << lit.name().toStdString();
    shoot("actions-drop-highlight");

    // "Alle Aufnahmen" takes nothing; the inbox entry moves there, and the log names it.
    EXPECT_FALSE(drop(folders, entryCentre("all"), {QUrl::fromLocalFile(inA)}));
    LogCatcher log;
    EXPECT_TRUE(drop(folders, entryCentre("inbox"), {QUrl::fromLocalFile(inA)}));
    // The end of the drop also clears the target that was set by hand above.
    EXPECT_EQ(content().dropTarget(), std::nullopt);
    EXPECT_TRUE(QFileInfo::exists(folder() + "/In A.m4a"));
    EXPECT_EQ(log.count(QStringLiteral("Ablegen auf Ohne Projekt: ")), 1);

    const QString text = outsideFile(QStringLiteral("x.txt"));
    // The drop is taken because it is a local file. That it holds no audio is found out during the
    // import, which reports it as the last error.
    EXPECT_TRUE(drop(folders, entryCentre(bRaw), {QUrl::fromLocalFile(text)}));
    EXPECT_TRUE(waitUntil([&] {
        return model->windows().lastError() == QStringLiteral("Nicht hinzugefügt: x.txt (keine Audiodatei)");
    })) << model->windows().lastError().value_or(QString()).toStdString();
}

TEST_F(DropTest, TreeGroupsTakeDropsOnHeaderAndRows) {
    start();
    const auto a = addProject(QStringLiteral("A"));
    const QString loose = addRecording(folder(), QStringLiteral("Lose"));
    const QString inA = addRecording(a.folder, QStringLiteral("In A"));
    const QString other = addRecording(folder(), QStringLiteral("Noch eine"));
    setLayout(ListLayout::tree);
    open();
    auto* tree = content().recordingList();
    const QPoint row = tree->visualRect(content().rows()->find(inA)).center();
    // A drop on a recording's row counts for the project whose group the row belongs to.
    EXPECT_TRUE(drop(tree, row, {QUrl::fromLocalFile(loose)}));
    EXPECT_TRUE(QFileInfo::exists(a.folder + "/Lose.m4a"));
    // Looked up after the first drop, because the tree has gained and lost a row by then.
    const QPoint header =
        tree->visualRect(content().rows()->findHeader(SesviraKit::Json::uuidText(a.id))).center();
    EXPECT_TRUE(drop(tree, header, {QUrl::fromLocalFile(other)}));
    EXPECT_TRUE(QFileInfo::exists(a.folder + "/Noch eine.m4a"));
    // Below the groups the tree takes a drop as the import menu would, but moves no recording of the
    // library (outside files are imported there: tests/program/views/main/OpenFilesTest).
    EXPECT_TRUE(drop(tree, QPoint(20, tree->viewport()->height() - 5), {QUrl::fromLocalFile(inA)}));
    // The drop was taken and yet nothing moved: accepting says that this spot takes drops, not
    // that a file changes its place.
    EXPECT_TRUE(QFileInfo::exists(inA)) << "stays in its project";
}
