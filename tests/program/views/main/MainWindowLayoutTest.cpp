/*
 * Checks the main window's structure: its columns and their widths, its minimum size, the detail
 * pane and the way the keyboard moves through it. Settings and selection are changed from outside,
 * through the shared layout setting or the model's listing, and the tests then look at how the
 * open window followed. Recordings are added before open(), since opening is what lists the folder
 * again.
 */
#include "Sesvira/views/common/DetailColumn.h"
#include "Sesvira/views/common/EmptyStateView.h"
#include "Sesvira/views/main/PeriodBar.h"
#include "Sesvira/views/main/RecordingListView.h"
#include "Sesvira/views/main/RowModel.h"
#include "Sesvira/views/main/SearchField.h"
#include "program/views/MainWindowFixture.h"

#include <QComboBox>
#include <QLineEdit>
#include <QSplitter>
#include <QTest>

using Sesvira::ListLayout;
using Sesvira::RowModel;

class MainWindowLayout : public MainWindowTest {};

TEST_F(MainWindowLayout, SharedLayoutSettingSwitchesAnOpenWindowAndKeepsTheViewState) {
    start();
    addRecording(folder(), QStringLiteral("Budget Runde"));
    setLayout(ListLayout::tree);
    open();
    // The tree has no separate folder list, so the splitter holds just the sidebar and the detail
    // column.
    EXPECT_EQ(content().folderList(), nullptr);
    EXPECT_EQ(content().splitView()->count(), 2);
    EXPECT_EQ(content().sidebar()->minimumWidth(), 240);
    // Qt's value for no upper limit: in the tree the sidebar may grow freely.
    EXPECT_EQ(content().sidebar()->maximumWidth(), QWIDGETSIZE_MAX);
    EXPECT_EQ(content().splitView()->sizes().first(), 280);

    // Search text and period are the view state that has to survive the switch below.
    content().searchField()->edit()->setFocus();
    QTest::keyClicks(content().searchField()->edit(), QStringLiteral("Bud"));
    content().setPeriod(Sesvira::Period::week);
    shoot("main-tree");

    // Changed while the window is open; nothing is reopened before the new columns are checked.
    setLayout(ListLayout::columns);
    QCoreApplication::processEvents();
    EXPECT_EQ(appSettings().value("listLayout").toString(), QStringLiteral("columns"));
    ASSERT_NE(content().folderList(), nullptr);
    // Stops here if the column is missing, because the widgets are fetched by position next.
    ASSERT_EQ(content().splitView()->count(), 3);
    EXPECT_EQ(content().searchField()->text(), QStringLiteral("Bud"));
    EXPECT_EQ(content().search(), QStringLiteral("Bud"));
    EXPECT_EQ(content().periodBar()->picker()->currentText(), QStringLiteral("Letzte 7 Tage"));
    QWidget* sidebar = content().splitView()->widget(0);
    QWidget* list = content().splitView()->widget(1);
    EXPECT_EQ(sidebar->minimumWidth(), 170);
    EXPECT_EQ(sidebar->maximumWidth(), 320);
    EXPECT_EQ(list->minimumWidth(), 240);
    EXPECT_EQ(list->maximumWidth(), 460);
    // Only the first two widths are fixed; the detail column gets what remains of the window.
    EXPECT_EQ(content().splitView()->sizes().mid(0, 2), (QList<int>{210, 290}));
    // "Budget Runde" matches "Bud" and was added just now, so it passes both filters that were
    // carried over.
    EXPECT_EQ(content().rows()->rowCount(), 1);
    shoot("main-columns");

    // Any other stored text reads as the tree.
    appSettings().setValue("listLayout", "grid");
    EXPECT_EQ(Sesvira::LayoutSetting::shared().layout(), ListLayout::tree);
}

TEST_F(MainWindowLayout, NeverSmallerThanTheMinimum) {
    open();
    // Asks for less than the minimum in both directions, which Qt raises to the limit.
    window->resize(600, 400);
    QCoreApplication::processEvents();
    EXPECT_GE(window->width(), 820);
    EXPECT_GE(window->height(), 520);
    shoot("main-minimum");
}

// The file arrives after start(), so the model doesn't know it until the window's first show reads
// the folder.
TEST_F(MainWindowLayout, FirstShowListsTheLibraryAgain) {
    start();
    const QString late = addRecording(folder(), QStringLiteral("Nach dem Start"));
    EXPECT_TRUE(model->listing().recordings().empty());
    open();
    // front() on an empty list is undefined, so the size has to be right first.
    ASSERT_EQ(model->listing().recordings().size(), 1u);
    EXPECT_EQ(model->listing().recordings().front().audio(), late);
}

TEST_F(MainWindowLayout, DetailFollowsTheSelectionWithAFreshPanePerRecording) {
    start();
    const QString first = addRecording(folder(), QStringLiteral("Eins"));
    const QString second = addRecording(folder(), QStringLiteral("Zwei"));
    setLayout(ListLayout::columns);
    open();
    Sesvira::DetailColumn* detail = content().detail();
    EXPECT_EQ(detail->pane(), nullptr);
    EXPECT_EQ(detail->placeholder()->title(), QStringLiteral("Aufnahme wählen"));
    EXPECT_EQ(detail->placeholder()->symbol(), QStringLiteral("waveform"));

    model->listing().setSelection(first);
    // Kept to tell a reused pane from a new one; it is only compared later, never used, as the old
    // pane may be gone by then.
    QWidget* pane = detail->pane();
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(detail->shownAudio(), first);
    // Selecting the same recording again must keep the pane, or whatever it currently shows would
    // be built anew.
    model->listing().setSelection(first);
    EXPECT_EQ(detail->pane(), pane);
    model->listing().setSelection(second);
    EXPECT_NE(detail->pane(), pane);
    EXPECT_EQ(detail->shownAudio(), second);

    // A path no longer listed shows the placeholder and leaves the folder alone.
    model->listing().setSelection(folder() + QStringLiteral("/weg.m4a"));
    EXPECT_EQ(detail->pane(), nullptr);
    EXPECT_TRUE(detail->placeholder()->isVisible());
    model->listing().setSelection(std::nullopt);
    EXPECT_EQ(detail->pane(), nullptr);
    // The default makes an unset value count as "all", so this fails only if a selection stored
    // some other folder.
    EXPECT_EQ(appSettings().value("folder.shown", "all").toString(), QStringLiteral("all"));
}

TEST_F(MainWindowLayout, KeyboardReachesEveryColumnAndArrowsMoveTheSelection) {
    start();
    const QString older = addRecording(folder(), QStringLiteral("Alt"));
    // Sets the two files' times apart, so that the newer one sorts above the older.
    QTest::qWait(20);
    const QString newer = addRecording(folder(), QStringLiteral("Neu"));
    for (ListLayout layout : ListLayout::allCases()) {
        SCOPED_TRACE(layout.rawValue().toStdString());
        setLayout(layout);
        open();
        window->activateWindow();
        QLineEdit* search = content().searchField()->edit();
        search->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(search->hasFocus());
        QWidget* list = content().recordingList();
        // The expected Tab order after the search field, the same in both layouts.
        const QList<QWidget*> chain{content().periodBar()->picker(), list, content().detail()};
        for (QWidget* expected : chain) {
            // Each Tab goes to the widget that has the focus now, so one wrong stop shifts the
            // later ones as well.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            EXPECT_EQ(QApplication::focusWidget(), expected)
                << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className()
                                                : "none");
        }

        // Starts from no selection, so making the top row current is a real change that must reach
        // the model.
        model->listing().setSelection(std::nullopt);
        list->setFocus();
        const QModelIndex top = content().rows()->find(newer);
        ASSERT_TRUE(top.isValid());
        content().recordingList()->setCurrentIndex(top);
        EXPECT_EQ(model->listing().selection(), newer);
        // The older recording is next below the newer one, and both the model and the detail
        // column have to follow the key.
        QTest::keyClick(list, Qt::Key_Down);
        EXPECT_EQ(model->listing().selection(), older);
        EXPECT_EQ(content().detail()->shownAudio(), older);
        window.reset();
    }
}
