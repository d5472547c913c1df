#pragma once

#include <QMainWindow>

namespace Sesvira {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
};

} // namespace Sesvira
