#include "Sesvira/AppModel.h"
#include "Sesvira/views/main/MainWindow.h"
#include "SesviraKit/core/Log.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication::setOrganizationName(QStringLiteral("Kestrova"));
    QApplication::setApplicationName(QStringLiteral("Sesvira"));
    QApplication app(argc, argv);
    SesviraKit::installLogHandler();

    Sesvira::AppModel model;
    Sesvira::MainWindow window(model);
    window.show();
    return app.exec();
}
