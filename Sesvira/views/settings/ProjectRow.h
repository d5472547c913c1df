#pragma once

#include "SesviraKit/library/Project.h"

#include <QDBusConnection>
#include <QWidget>

#include <cstdint>
#include <optional>

class QPushButton;

namespace Sesvira {

class AppModel;
class ElidedLabel;
namespace SettingsForm {
class SubmitField;
}

// One project in the projects tab: its name field (Return renames), its folder with size, reveal
// in the file manager and removal from the list.
class ProjectRow : public QWidget {
    Q_OBJECT
public:
    ProjectRow(AppModel& model, const SesviraKit::Project& project, QWidget* parent = nullptr);

    const SesviraKit::Project& project() const { return project_; }
    // The project as the list holds it now; the field keeps what was typed.
    void setProject(const SesviraKit::Project& project);
    // The bus of the file manager (the session bus by default).
    void setRevealBus(const QDBusConnection& bus) { bus_ = bus; }

    // "<folder> · <size>" or the folder alone while no size is known.
    static QString captionText(const QString& folder, const std::optional<int64_t>& bytes);
    // Decimal units as the file manager shows them; zero spelled out.
    static QString byteCount(int64_t bytes);

    SettingsForm::SubmitField* nameField() const { return name_; }
    ElidedLabel* pathLabel() const { return path_; }
    QPushButton* revealButton() const { return reveal_; }
    QPushButton* removeButton() const { return remove_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void updateCaption();

    AppModel& model_;
    SesviraKit::Project project_;
    std::optional<QDBusConnection> bus_;
    SettingsForm::SubmitField* name_;
    ElidedLabel* path_;
    QPushButton* reveal_;
    QPushButton* remove_;
};

} // namespace Sesvira
