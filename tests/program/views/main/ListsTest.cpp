/*
 * Drives the main window's folder sidebar, empty-list placeholder and search field, and compares
 * what they show with literal German texts. Every test first gets its model from start(), then
 * adds recordings or picks settings, and open() builds the window that content() reaches into.
 * Tests that loop over layouts drop that window with window.reset() while the model lives on, so
 * each pass starts with a new view but with the recorder and library state the last one left.
 * Checks read the widgets, the stored settings and the window state in the model, because one
 * action often has to reach all three.
 */
#include "Sesvira/views/common/EmptyStateView.h"
#include "Sesvira/views/help/HelpView.h"
#include "Sesvira/views/main/RecordingListView.h"
#include "Sesvira/views/main/RowModel.h"
#include "Sesvira/views/main/SearchField.h"
#include "SesviraKit/core/JsonCoding.h"
#include "program/views/MainWindowFixture.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using Sesvira::AppModel;
using Sesvira::Folder;
using Sesvira::ListLayout;
using Sesvira::RowModel;

class ColumnsSidebarTest : public MainWindowTest {};

// The counts describe the library, not the filtered list. One loose recording, two in Alpha and
// none in Beta give 1 + 2 + 0 = 3 for the first entry.
TEST_F(ColumnsSidebarTest, EntriesCountEveryRecordingWhateverTheFilter) {
    start();
    const auto a = addProject(QStringLiteral("Alpha"));
    const auto b = addProject(QStringLiteral("Beta"));
    addRecording(folder(), QStringLiteral("Lose"));
    addRecording(a.folder, QStringLiteral("Eins"));
    addRecording(a.folder, QStringLiteral("Zwei"));
    setLayout(ListLayout::columns);
    open();
    RowModel* rows = content().folderRows();
    // Reads the rows anew on each call, so the second comparison sees the model as it is after the
    // filters were set.
    auto entries = [&] {
        QStringList result;
        for (int row = 0; row < rows->rowCount(); ++row) {
            const QModelIndex index = rows->index(row, 0);
            result << index.data().toString() + "=" + index.data(RowModel::CountRole).toString();
        }
        return result;
    };
    const QStringList expected{"Alle Aufnahmen=3", "Ohne Projekt=1", "Alpha=2", "Beta=0"};
    EXPECT_EQ(entries(), expected);
    // The search alone would match just one of the three recordings, so an entry that counted
    // filtered rows would change here.
    content().setSearch(QStringLiteral("Eins"));
    content().setPeriod(Sesvira::Period::yesterday);
    EXPECT_EQ(entries(), expected);
    shoot("lists-columns-counts");

    // Choosing an entry shows that folder; an empty choice shows all.
    content().folderList()->selectionModel()->select(rows->index(2, 0), QItemSelectionModel::ClearAndSelect);
    // Lets queued work run before the setting is read back.
    QCoreApplication::processEvents();
    // The setting holds the project's id as text, or the word "all" when nothing is chosen. Row 2
    // is Alpha, as the two fixed entries come first.
    EXPECT_EQ(appSettings().value("folder.shown").toString(), SesviraKit::Json::uuidText(a.id));
    EXPECT_EQ(content().currentProject(), a);
    content().folderList()->selectionModel()->clearSelection();
    QCoreApplication::processEvents();
    EXPECT_EQ(appSettings().value("folder.shown").toString(), QStringLiteral("all"));

    // Looked up by object name, so renaming the button in the view breaks this test.
    auto* add = content().findChild<QToolButton*>(QStringLiteral("newProjectButton"));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->toolTip(), QStringLiteral("Neues Projekt mit eigenem Ordner"));
    QTest::mouseClick(add, Qt::LeftButton);
    EXPECT_TRUE(content().newProject());
    (void)b;
}

// Shared by the tests that ask which placeholder, if any, stands in place of the rows.
class EmptyStateTest : public MainWindowTest {
protected:
    // No placeholder and a hidden one both give an empty string, so one comparison covers text and
    // visibility. A widget is visible in Qt only when its parents are, so a window must be open.
    QString shownPlaceholder() {
        auto* placeholder = content().listPlaceholder();
        return placeholder && placeholder->isVisible() ? placeholder->title() : QString();
    }
};

// An empty library says "Noch keine Aufnahmen" only while nothing is being recorded: the first
// recording is under way, then its finishing row stands in the list.
TEST_F(EmptyStateTest, TheEmptyLibraryFollowsTheRecorder) {
    start();
    // The recorder's state and its finishing row are set separately, so each step names both.
    struct Step {
        const char* name;
        Sesvira::RecorderState state;
        std::optional<Sesvira::Finishing> finishing;
        QString placeholder; // empty: none shown
    };
    // Order matters: the last step repeats the first to show that the text comes back once the
    // finishing row is gone. It also leaves the shared recorder idle for the next layout.
    const Step steps[] = {
        {"idle", Sesvira::RecorderState::idle(), std::nullopt, QStringLiteral("Noch keine Aufnahmen")},
        {"recording",
         Sesvira::RecorderState::recording(QDateTime::currentDateTime(), QStringLiteral("Teams")),
         std::nullopt, QStringLiteral("Aufnahme läuft")},
        {"finishing", Sesvira::RecorderState::finishing(),
         Sesvira::Finishing{folder(), QStringLiteral("2026-12-19 16.25 Teams"), 0.4}, QString()},
        {"idle again", Sesvira::RecorderState::idle(), std::nullopt, QStringLiteral("Noch keine Aufnahmen")},
    };
    for (ListLayout layout : ListLayout::allCases()) {
        setLayout(layout);
        open();
        for (const Step& step : steps) {
            SCOPED_TRACE(layout.rawValue().toStdString() + " " + step.name);
            // Both values are set before anything is checked, so a mix of the old row and the new
            // state is never compared.
            model->recorder().setState(step.state);
            model->recorder().setFinishing(step.finishing);
            QCoreApplication::processEvents();
            EXPECT_EQ(shownPlaceholder(), step.placeholder);
            if (step.state.isRecording()) {
                shoot(QStringLiteral("lists-empty-library-recording-") + layout.rawValue());
            }
        }
        window.reset();
    }
}

// Three reasons for an empty list compete, and the first that fits wins: no recordings at all,
// then no match for the search, then nothing in the shown folder.
TEST_F(EmptyStateTest, FirstMatchingPlaceholderInBothLayouts) {
    start();
    for (ListLayout layout : ListLayout::allCases()) {
        SCOPED_TRACE(layout.rawValue().toStdString());
        setLayout(layout);
        open();
        EXPECT_EQ(shownPlaceholder(), QStringLiteral("Noch keine Aufnahmen"));
        // Nothing can match "x", yet the library is empty as well, and that reason comes first.
        content().setSearch(QStringLiteral("x"));
        EXPECT_EQ(shownPlaceholder(), QStringLiteral("Noch keine Aufnahmen"));
        shoot(QStringLiteral("lists-empty-library-") + layout.rawValue());
        window.reset();
    }

    const auto project = addProject(QStringLiteral("Projekt"));
    addRecording(project.folder, QStringLiteral("Im Projekt"));
    // The model learns of the file here, so the library no longer counts as empty in the passes
    // below.
    model->reloadRecordings();
    for (ListLayout layout : ListLayout::allCases()) {
        SCOPED_TRACE(layout.rawValue().toStdString());
        setLayout(layout);
        // Stored before open(), so the new window starts out showing every folder.
        appSettings().setValue("folder.shown", "all");
        open();
        EXPECT_EQ(shownPlaceholder(), QString());
        content().setSearch(QStringLiteral("nirgends"));
        EXPECT_EQ(shownPlaceholder(), QStringLiteral("Keine Treffer"));
        shoot(QStringLiteral("lists-no-match-") + layout.rawValue());
        window.reset();
    }

    // The only recording lies in the project's folder. The inbox is therefore empty while the
    // library is not, which leads to the third text.
    setLayout(ListLayout::columns);
    appSettings().setValue("folder.shown", "inbox");
    open();
    EXPECT_EQ(shownPlaceholder(), QStringLiteral("Keine Aufnahmen im Projekt"));
    EXPECT_EQ(content().listPlaceholder()->description(),
              QStringLiteral("Aufnahmen hierher ziehen oder „Neue Aufnahmen hier ablegen“ wählen."));
    shoot("lists-empty-project");
    // The finishing recording belongs to the project's folder while the inbox is shown, and the
    // placeholder still goes. No events are processed in between, so the view has to react within
    // the call.
    model->recorder().setFinishing(Sesvira::Finishing{project.folder, QStringLiteral("Läuft"), 0.3});
    EXPECT_EQ(shownPlaceholder(), QString());
}

class SearchFieldTest : public MainWindowTest {};

// One field goes through the whole sequence, so each block depends on the text and the sheet left
// by the one before. Filtering uses the text as typed, the question uses it trimmed.
TEST_F(SearchFieldTest, ClearButtonAskRowAndTheQuestionHandedOn) {
    start();
    open();
    Sesvira::SearchField* field = content().searchField();
    QLineEdit* edit = field->edit();
    edit->setFocus();

    // Three spaces are text, so the list filters and can be cleared, but trimmed they leave no
    // question to offer.
    QTest::keyClicks(edit, QStringLiteral("   "));
    EXPECT_TRUE(field->clearButton()->isVisible());
    EXPECT_FALSE(field->askRow()->isVisible());
    EXPECT_TRUE(content().isFiltering());

    edit->clear();
    QTest::keyClicks(edit, QStringLiteral("  Budget "));
    EXPECT_TRUE(field->askRow()->isVisible());
    // The row repeats the typed text with its spaces; only the question handed on below is cut to
    // "Budget".
    EXPECT_EQ(field->askRow()->accessibleName(), QStringLiteral("„  Budget “ Sesvira fragen"));
    shoot("lists-ask-row");
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(model->windows().sheet(), Sesvira::Sheet::help);
    // The help window took the question and asked it.
    auto* help = window->findChild<Sesvira::HelpView*>();
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->asked(), QStringLiteral("Budget"));
    // Taking the question empties the slot, so it can't be asked twice.
    EXPECT_EQ(model->windows().askQuestion(), QString());

    // While help shows, asking again changes nothing.
    model->windows().setAskQuestion(QString());
    // The field still holds the same text, so the open help sheet is what sets this Return apart
    // from the first.
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(model->windows().askQuestion(), QString());

    QTest::keyClick(edit, Qt::Key_Escape);
    EXPECT_EQ(edit->text(), QString());
    EXPECT_EQ(content().search(), QString());
    EXPECT_FALSE(field->clearButton()->isVisible());
    EXPECT_FALSE(field->askRow()->isVisible());

    // With the sheet closed and the field empty, Return opens help again, and the waiting "alt"
    // must not remain in the slot.
    model->windows().setSheet(std::nullopt);
    model->windows().setAskQuestion(QStringLiteral("alt"));
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(model->windows().askQuestion(), QString());
    EXPECT_EQ(model->windows().sheet(), Sesvira::Sheet::help);

    // Every kind of space and tabs go, line breaks stay.
    EXPECT_EQ(Sesvira::SearchField::trimmedQuestion(QStringLiteral("\u00a0\t a b\u2003")),
              QStringLiteral("a b"));
    // The outermost characters are line breaks, so trimming stops at once and the inner spaces
    // stay too.
    EXPECT_EQ(Sesvira::SearchField::trimmedQuestion(QStringLiteral("\n a \n")), QStringLiteral("\n a \n"));
}

TEST_F(SearchFieldTest, ControlFFocusesTheFieldFromTheList) {
    start();
    addRecording(folder(), QStringLiteral("Eins"));
    open();
    // Qt gives keyboard focus only inside the active window.
    window->activateWindow();
    content().recordingList()->setFocus();
    // Without this starting point the last check could pass because the field had the focus all
    // along.
    ASSERT_TRUE(content().recordingList()->hasFocus());
    QTest::keyClick(content().recordingList(), Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(content().searchField()->edit()->hasFocus());
}

TEST_F(SearchFieldTest, PlaceholderNamesTheProjectOnlyInColumnsAwayFromAll) {
    start();
    const auto project = addProject(QStringLiteral("P"));
    struct Case {
        ListLayout layout;
        QString shown;
        const char* placeholder;
    };
    // The inbox counts as a project here. The last case has the same stored folder as the first,
    // so the layout alone makes the difference.
    const Case cases[] = {
        {ListLayout::columns, QStringLiteral("inbox"), "Im Projekt suchen oder Sesvira fragen"},
        {ListLayout::columns, SesviraKit::Json::uuidText(project.id),
         "Im Projekt suchen oder Sesvira fragen"},
        {ListLayout::columns, QStringLiteral("all"), "Titel suchen oder Sesvira fragen"},
        {ListLayout::tree, QStringLiteral("inbox"), "Titel suchen oder Sesvira fragen"},
    };
    for (const Case& c : cases) {
        setLayout(c.layout);
        appSettings().setValue("folder.shown", c.shown);
        open();
        EXPECT_EQ(content().searchField()->edit()->placeholderText(), QString::fromUtf8(c.placeholder));
        window.reset();
    }
}
