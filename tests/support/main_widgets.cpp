/*
 * Entry point for test programs that open widgets: it prepares the process environment, chooses a
 * Qt platform, registers a plain QDialog for six sheets and then runs GoogleTest.
 */
#include "Sesvira/views/main/SheetRouter.h"
#include "support/TestEnvironment.h"

#include <QDialog>

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    SesviraTest::setUpProcessEnvironment();
    // A platform set by the caller wins. The variable has to be in place before QApplication is
    // constructed, because Qt picks its platform plugin there.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication::setOrganizationName(QStringLiteral("Kestrova"));
    QApplication::setApplicationName(QStringLiteral("Sesvira"));
    QApplication app(argc, argv);
    // Every sheet opens as a plain dialog until the main window registers the real views.
    for (auto sheet : {Sesvira::Sheet::settings, Sesvira::Sheet::about, Sesvira::Sheet::licenses,
                       Sesvira::Sheet::feedback, Sesvira::Sheet::folder, Sesvira::Sheet::help}) {
        Sesvira::registerSheet(sheet, [sheet](Sesvira::AppModel&, QWidget* window) {
            // The window becomes the parent and so owns the dialog.
            auto* dialog = new QDialog(window);
            dialog->setObjectName(QStringLiteral("standIn-") + Sesvira::AppModel::rawValue(sheet));
            return dialog;
        });
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
