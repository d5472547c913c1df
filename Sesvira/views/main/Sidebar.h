#pragma once

#include <QWidget>

class QVBoxLayout;

namespace Sesvira {

class AppModel;
class RecorderBar;

// A sidebar of the main window: its own rows, then a divider and the recorder bar at the bottom.
class Sidebar : public QWidget {
    Q_OBJECT
public:
    RecorderBar* recorderBar() const { return recorderBar_; }

signals:
    void newProjectRequested();
    void notesPanelRequested();

protected:
    Sidebar(const QString& name, QWidget* parent);

    QVBoxLayout* column() const { return column_; }
    // Ends the sidebar.
    void addRecorderBar(AppModel& model);

private:
    QVBoxLayout* column_ = nullptr;
    RecorderBar* recorderBar_ = nullptr;
};

} // namespace Sesvira
