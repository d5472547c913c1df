#include "Sesvira/views/main/MainWindow.h"
#include "support/Screenshot.h"

#include <QFileInfo>
#include <gtest/gtest.h>

TEST(MainWindowSmoke, OpensWithTheProgramTitleAndCanBePictured)
{
    Sesvira::MainWindow window;
    window.resize(900, 600);
    window.show();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Sesvira"));
    const QString shot = SesviraTest::saveScreenshot(window, QStringLiteral("main-window-start"));
    ASSERT_FALSE(shot.isEmpty());
    EXPECT_GT(QFileInfo(shot).size(), 0);
}
