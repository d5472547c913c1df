/*
 * Tests the settings sheet as a whole: its tabs, its size and the ways it closes. The model's
 * window state links both sides: the sheet shows the tab stored there and writes back the one the
 * user picks, and closing clears the stored sheet. Most of the work goes through a view opened
 * directly by the fixture, while the last test lets the main window's router create and replace
 * it.
 */
#include "program/views/SettingsFixture.h"

#include "Sesvira/views/main/SheetRouter.h"
#include "Sesvira/views/settings/SettingsTabs.h"

#include <QKeyEvent>
#include <QPushButton>
#include <QTest>

using Sesvira::AppModel;
using Sesvira::SettingsTab;

using SettingsSheet = SettingsTest;

namespace {

QStringList tabTitles(const QTabWidget* tabs) {
    QStringList titles;
    for (int i = 0; i < tabs->count(); ++i) {
        titles << tabs->tabText(i);
    }
    return titles;
}

QString currentTitle(const Sesvira::SettingsView& view) {
    return view.tabs()->tabText(view.tabs()->currentIndex());
}

} // namespace

TEST_F(SettingsSheet, TabsFollowTheModelBothWays) {
    Sesvira::SettingsView& sheet = openView();
    EXPECT_EQ(tabTitles(sheet.tabs()),
              (QStringList{"Allgemein", "Transkription", "Engines", "Externe KI", "Projekte"}));
    EXPECT_EQ(currentTitle(sheet), "Allgemein");
    for (int i = 0; i < sheet.tabs()->count(); ++i) {
        EXPECT_FALSE(sheet.tabs()->tabIcon(i).isNull()) << i;
    }

    model->windows().setSettingsTab(SettingsTab::projects);
    EXPECT_EQ(currentTitle(sheet), "Projekte");
    // The other direction: a tab picked in the sheet must reach the model. Index 2 is Engines,
    // counted from zero.
    sheet.tabs()->setCurrentIndex(2);
    EXPECT_EQ(model->windows().settingsTab(), SettingsTab::engines);
}

TEST_F(SettingsSheet, ReopensOnTheLastOrTheAskedTab) {
    start();
    model->openSettings();
    EXPECT_EQ(model->windows().sheet(), Sesvira::Sheet::settings);
    openView().tabs()->setCurrentIndex(2);
    view->doneButton()->click();
    EXPECT_EQ(model->windows().sheet(), std::nullopt);

    // An asked tab wins over the last one, and openSettings() without an argument then returns to
    // it.
    model->openSettings(SettingsTab::remote);
    EXPECT_EQ(model->windows().sheet(), Sesvira::Sheet::settings);
    EXPECT_EQ(currentTitle(openView()), "Externe KI");
    view->doneButton()->click();

    model->openSettings();
    EXPECT_EQ(currentTitle(openView()), "Externe KI");
}

TEST_F(SettingsSheet, EscapeAndDoneCloseTheSheet) {
    for (bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "Escape" : "Fertig");
        start();
        model->openSettings();
        Sesvira::SettingsView& sheet = openView();
        // With autoDefault on, Qt could press Done for a Return typed elsewhere in the dialog.
        EXPECT_FALSE(sheet.doneButton()->autoDefault());
        if (escape) {
            QTest::keyClick(&sheet, Qt::Key_Escape);
        } else {
            QTest::mouseClick(sheet.doneButton(), Qt::LeftButton);
        }
        EXPECT_EQ(model->windows().sheet(), std::nullopt);
        EXPECT_FALSE(sheet.isVisible());
        view.reset();
        model.reset();
    }
}

TEST_F(SettingsSheet, ReturnOnTheSheetClosesNothing) {
    start();
    model->openSettings();
    Sesvira::SettingsView& sheet = openView();
    QTest::keyClick(&sheet, Qt::Key_Return);
    EXPECT_EQ(model->windows().sheet(), Sesvira::Sheet::settings);
    EXPECT_TRUE(sheet.isVisible());
}

TEST_F(SettingsSheet, NeverSmallerThanItsMinimum) {
    Sesvira::SettingsView& sheet = openView();
    EXPECT_EQ(sheet.size(), QSize(720, 680));
    for (SettingsTab tab : Sesvira::allSettingsTabs) {
        model->windows().setSettingsTab(tab);
        // Asking for 100 x 100 on every tab shows that no page raises the minimum above 680 x 600.
        sheet.resize(100, 100);
        QCoreApplication::processEvents();
        EXPECT_EQ(sheet.size(), QSize(680, 600)) << Sesvira::title(tab).toStdString();
    }
}

TEST_F(SettingsSheet, ClosingForAnotherSheetKeepsThatSheet) {
    start();
    model->openSettings();
    Sesvira::SettingsView& sheet = openView();
    // The model already names another sheet when this one closes, so closing may clear the stored
    // sheet just when it is still settings; otherwise the newly asked sheet would be lost.
    model->windows().setSheet(Sesvira::Sheet::about);
    sheet.close();
    EXPECT_EQ(model->windows().sheet(), Sesvira::Sheet::about);
}

TEST_F(SettingsSheet, TheRouterReplacesAnotherSheetWithTheSettings) {
    start();
    open();
    model->windows().setSheet(Sesvira::Sheet::about);
    ASSERT_NE(window->sheets()->current(), nullptr);
    model->openSettings(SettingsTab::engines);
    EXPECT_EQ(model->windows().sheet(), Sesvira::Sheet::settings);
    auto* sheet = qobject_cast<Sesvira::SettingsView*>(window->sheets()->current());
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(currentTitle(*sheet), "Engines");

    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_EQ(model->windows().sheet(), std::nullopt);
    EXPECT_EQ(window->sheets()->current(), nullptr);

    // The router must be able to show a further sheet after the settings are gone. The object name
    // identifies it without needing its class.
    model->windows().setSheet(Sesvira::Sheet::licenses);
    ASSERT_NE(window->sheets()->current(), nullptr);
    EXPECT_EQ(window->sheets()->current()->objectName(), "LicensesView");
}
