#pragma once

#include <QMainWindow>

namespace Sesvira {

class AppModel;
class ContentView;

// The one main window (id "main"): the content view with its toolbar, menus and sheets.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(AppModel& model, QWidget* parent = nullptr);

    ContentView* content() const { return content_; }
    AppModel& model() const { return model_; }

private:
    AppModel& model_;
    ContentView* content_;
};

} // namespace Sesvira
