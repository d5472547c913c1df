#include "Sesvira/views/main/MainWindow.h"

#include "Sesvira/AppModel.h"
#include "Sesvira/views/main/ContentView.h"

namespace Sesvira {

MainWindow::MainWindow(AppModel& model, QWidget* parent)
    : QMainWindow(parent)
    , model_(model)
    , content_(new ContentView(model, this))
{
    setWindowTitle(QStringLiteral("Sesvira"));
    setObjectName(QStringLiteral("main"));
    setCentralWidget(content_);
    setMinimumSize(820, 520);
    resize(1100, 700);
}

} // namespace Sesvira
