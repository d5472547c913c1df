#include "support/TestEnvironment.h"

#include <QGuiApplication>
#include <gtest/gtest.h>

// For areas that lay out text or paint (fonts need a GUI application), without widgets.
int main(int argc, char** argv) {
    SesviraTest::setUpProcessEnvironment();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication::setOrganizationName(QStringLiteral("Kestrova"));
    QGuiApplication::setApplicationName(QStringLiteral("Sesvira"));
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
