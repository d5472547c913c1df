/*
 * Opens the main window on a started model in a temporary folder, checks its title and saves a
 * picture, which counts only if its file has content.
 */
#include "Sesvira/views/main/MainWindow.h"
#include "support/AppModelFixture.h"
#include "support/Screenshot.h"

#include <QFileInfo>

class MainWindowSmoke : public AppModelTest {};

TEST_F(MainWindowSmoke, OpensWithTheProgramTitleAndCanBePictured) {
    useTempFolder();
    Sesvira::MainWindow window(start());
    window.resize(900, 600);
    window.show();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Sesvira"));
    const QString shot = SesviraTest::saveScreenshot(window, QStringLiteral("main-window-start"));
    ASSERT_FALSE(shot.isEmpty());
    EXPECT_GT(QFileInfo(shot).size(), 0);
}
