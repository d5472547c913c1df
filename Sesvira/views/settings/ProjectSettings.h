#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <optional>

class QDialog;
class QLabel;
class QPushButton;

namespace Sesvira {

class AppModel;
class ProjectRow;
namespace SettingsForm {
class Section;
}

// The tab "Projekte": the project list with rename, reveal and removal, and the new-project sheet.
class ProjectSettings : public QWidget {
    Q_OBJECT
public:
    explicit ProjectSettings(AppModel& model, QWidget* parent = nullptr);

    // True while the new-project sheet is shown.
    bool adding() const { return adding_; }
    void addProject();

    void setRevealBus(const QDBusConnection& bus);

    QPushButton* newProjectButton() const { return newProject_; }
    QLabel* emptyLabel() const { return empty_; }
    QList<ProjectRow*> rows() const;
    ProjectRow* row(const QUuid& id) const { return rows_.value(id); }
    QDialog* newProjectSheet() const { return sheet_; }

private:
    void rebuild();

    AppModel& model_;
    bool adding_ = false;
    std::optional<QDBusConnection> bus_;
    SettingsForm::Section* section_;
    QPushButton* newProject_;
    QLabel* empty_;
    QHash<QUuid, ProjectRow*> rows_;
    QPointer<QDialog> sheet_;
};

} // namespace Sesvira
