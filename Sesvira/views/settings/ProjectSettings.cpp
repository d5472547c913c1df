/*
 * Keeps a list of project rows in step with the projects in the user settings and opens the sheet
 * that creates a new one. The settings own the truth: the projectsChanged signal leads to rebuild,
 * which reuses, creates or drops rows by project id and then lays them out again. The bus for the
 * file manager is stored here as well as in the rows, so that rows created later receive it too.
 */
#include "Sesvira/views/settings/ProjectSettings.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/views/common/NewProjectSheet.h"
#include "Sesvira/views/common/SettingsForm.h"
#include "Sesvira/views/settings/ProjectRow.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace Sesvira {

using namespace SettingsForm;

ProjectSettings::ProjectSettings(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , section_(
          new Section(QStringLiteral("Projekte"),
                      QStringLiteral("Ein Projekt ist ein Name mit Ordner. Aufnahmen ziehst du links auf ein "
                                     "Projekt. Wohin neue Aufnahmen gehen, legst du per Rechtsklick auf ein "
                                     "Projekt fest (sonst „Ohne Projekt“). Entfernen löscht keine Dateien."),
                      this))
    , newProject_(button(QStringLiteral("Neues Projekt …"), this))
    , empty_(plainLabel(QStringLiteral("Noch keine Projekte."), this)) {
    newProject_->setObjectName(QStringLiteral("ProjectSettings.newProject"));
    empty_->setObjectName(QStringLiteral("ProjectSettings.empty"));
    setColour(empty_, secondary());
    QHBoxLayout* header = section_->headerRow();
    header->addStretch(1);
    header->addWidget(newProject_);
    section_->addRow(empty_);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->addWidget(section_);
    column->addStretch(1);

    connect(newProject_, &QPushButton::clicked, this, &ProjectSettings::addProject);
    connect(&model_.settings(), &UserSettings::projectsChanged, this, &ProjectSettings::rebuild);
    rebuild();
}

void ProjectSettings::setRevealBus(const QDBusConnection& bus) {
    bus_ = bus;
    for (ProjectRow* row : std::as_const(rows_)) {
        row->setRevealBus(bus);
    }
}

// The hash has no order of its own, so the order comes from the settings. A project without a row
// yet is skipped.
QList<ProjectRow*> ProjectSettings::rows() const {
    QList<ProjectRow*> ordered;
    for (const auto& project : model_.settings().projects()) {
        if (ProjectRow* row = rows_.value(project.id)) {
            ordered << row;
        }
    }
    return ordered;
}

void ProjectSettings::addProject() {
    // The pointer clears itself once the closed sheet is deleted, so a second call does nothing
    // while a sheet still exists.
    if (sheet_) {
        return;
    }
    adding_ = true;
    auto* sheet = new NewProjectSheet(model_, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet_ = sheet;
    connect(sheet, &QDialog::finished, this, [this] { adding_ = false; });
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
}

void ProjectSettings::rebuild() {
    // Rows are kept per project id, so a field being typed in survives changes of other projects.
    QHash<QUuid, ProjectRow*> kept;
    for (const auto& project : model_.settings().projects()) {
        // Taking a row out of the old hash marks it as still needed. With rows A and B and
        // projects B and C, B is reused, C is created and A stays behind for the loop below.
        ProjectRow* row = rows_.take(project.id);
        if (!row) {
            row = new ProjectRow(model_, project, section_->box());
            if (bus_) {
                row->setRevealBus(*bus_);
            }
        } else {
            row->setProject(project);
        }
        kept.insert(project.id, row);
    }
    for (ProjectRow* gone : std::as_const(rows_)) {
        // Deletion is deferred because the change may stem from a click on this row's own remove
        // button, whose signal is then still running. Hiding takes the row off screen at once.
        gone->hide();
        gone->deleteLater();
    }
    // Must come before the layout is refilled, since rows() reads this hash.
    rows_ = kept;
    QVBoxLayout* layout = section_->rows();
    while (layout->count() > 0) {
        // Deletes the layout items only; the widgets they point to live on and are added again
        // below in the new order.
        delete layout->takeAt(0);
    }
    layout->addWidget(empty_);
    empty_->setVisible(model_.settings().projects().isEmpty());
    for (ProjectRow* row : rows()) {
        layout->addWidget(row);
        row->show();
    }
}

} // namespace Sesvira
