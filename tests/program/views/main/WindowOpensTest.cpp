/*
 * Checks that the recordings list matches the folder each time the hidden main window is shown
 * again, by adding and deleting files on disk between a hide and a show.
 */
#include "program/views/MainWindowFixture.h"

using Sesvira::AppModel;

class WindowOpensTest : public MainWindowTest {};

// Files that came or went while the window was closed to the tray show when it opens again.
TEST_F(WindowOpensTest, EveryOpeningListsTheFolderAsItIs) {
    addRecording(folder(), QStringLiteral("Erste"));
    open();
    ASSERT_EQ(model->listing().recordings().size(), 1u);

    // The changes build on each other: Erste plus Zweite gives 2, then removing Erste.m4a leaves
    // 1.
    for (const auto& [change, expected] :
         {std::pair{std::function<void()>([&] { addRecording(folder(), QStringLiteral("Zweite")); }),
                    size_t(2)},
          std::pair{std::function<void()>(
                        [&] { QFile::remove(QDir(folder()).filePath(QStringLiteral("Erste.m4a"))); }),
                    size_t(1)}}) {
        window->hide();
        QCoreApplication::processEvents();
        change();
        QCoreApplication::processEvents();
        window->show();
        QCoreApplication::processEvents();
        EXPECT_EQ(model->listing().recordings().size(), expected);
    }
    shoot("window-reopened-lists-folder");
}
