#include "Sesvira/views/main/MainWindow.h"
#include "SesviraKit/core/Log.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication::setOrganizationName(QStringLiteral("Kestrova"));
    QApplication::setApplicationName(QStringLiteral("Sesvira"));
    QApplication app(argc, argv);
    SesviraKit::installLogHandler();

    Sesvira::MainWindow window;
    window.show();
    return app.exec();
}
