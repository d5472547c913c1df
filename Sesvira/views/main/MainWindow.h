#pragma once

#include "Sesvira/views/common/NewProjectSheet.h"

#include <QMainWindow>
#include <QPointer>

class QAction;
class QActionGroup;
class QMenu;
class QToolBar;

namespace Sesvira {

class AppModel;
class ContentView;
class SheetRouter;

// The one main window (id "main"): the content view with its toolbar, the menu commands and the
// sheets of `AppModel.sheet` and of the new-project button.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(AppModel& model, QWidget* parent = nullptr);

    ContentView* content() const { return content_; }
    AppModel& model() const { return model_; }
    SheetRouter* sheets() const { return sheets_; }
    NewProjectSheet* newProjectSheet() const { return newProjectSheet_; }
    QToolBar* toolbar() const { return toolbar_; }

    // Opens the window (a hidden one is shown, a shown one comes forward).
    void openWindow();

    // Menu commands, by their texts.
    QAction* recordAction() const { return record_; }
    QAction* quitAction() const { return quit_; }
    QAction* treeAction() const { return tree_; }
    QAction* columnsAction() const { return columns_; }
    QMenu* fileMenu() const { return file_; }
    QMenu* viewMenu() const { return view_; }
    QMenu* helpMenu() const { return help_; }

signals:
    // "Beenden": the application's quit request.
    void quitRequested();

protected:
    void showEvent(QShowEvent* event) override;

public:
    // The sheets this window's views make; a later registration of a sheet replaces an earlier one.
    static void registerSheets();

private:
    void buildToolbar();
    void buildMenus();
    void updateRecordAction();
    void showNewProject(bool shown);
    // Opens the window, then shows a sheet.
    void openSheet(int sheet);

    AppModel& model_;
    ContentView* content_;
    SheetRouter* sheets_;
    QPointer<NewProjectSheet> newProjectSheet_;
    QToolBar* toolbar_ = nullptr;
    QMenu* file_ = nullptr;
    QMenu* view_ = nullptr;
    QMenu* help_ = nullptr;
    QAction* record_ = nullptr;
    QAction* quit_ = nullptr;
    bool placed_ = false; // centred at the first show
    QAction* tree_ = nullptr;
    QAction* columns_ = nullptr;
};

} // namespace Sesvira
