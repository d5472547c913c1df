#include "Sesvira/views/main/MainWindow.h"

namespace Sesvira {

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Sesvira"));
    setObjectName(QStringLiteral("main"));
    resize(1000, 680);
}

} // namespace Sesvira
