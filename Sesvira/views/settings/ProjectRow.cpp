/*
 * Shows one project as a row and passes the user's actions on: a submitted name goes to the model
 * as a rename, the two buttons reveal the folder or remove the project. The row works on its own
 * copy of the project, which setProject replaces. The caption under the name joins that copy's
 * folder with a size looked up in the model's listing, so it is rebuilt both when the copy changes
 * and when the listing reports new sizes.
 */
#include "Sesvira/views/settings/ProjectRow.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/services/FileManager.h"
#include "Sesvira/views/common/SettingsForm.h"
#include "Sesvira/views/settings/ElidedLabel.h"

#include <QHBoxLayout>
#include <QLocale>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

namespace Sesvira {

using namespace SettingsForm;

ProjectRow::ProjectRow(AppModel& model, const SesviraKit::Project& project, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , project_(project)
    , name_(new SubmitField(this))
    , path_(new ElidedLabel(this))
    , reveal_(iconButton(QStringLiteral("folder"), QStringLiteral("Im Dateimanager zeigen"), this))
    , remove_(iconButton(QStringLiteral("minus.circle"),
                         QStringLiteral("Projekt entfernen (Dateien bleiben)"), this, red())) {
    setObjectName(QStringLiteral("ProjectRow:") + project.id.toString(QUuid::WithoutBraces));
    name_->setObjectName(QStringLiteral("ProjectRow.nameField"));
    name_->setPlaceholderText(QStringLiteral("Name"));
    name_->setAccessibleName(QStringLiteral("Name"));
    path_->setObjectName(QStringLiteral("ProjectRow.path"));
    reveal_->setObjectName(QStringLiteral("ProjectRow.reveal"));
    remove_->setObjectName(QStringLiteral("ProjectRow.remove"));
    useCaptionFont(path_);
    QPalette palette = path_->palette();
    palette.setColor(QPalette::WindowText, secondary());
    path_->setPalette(palette);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 2, 0, 2);
    auto* stack = new QVBoxLayout;
    stack->setSpacing(2);
    stack->addWidget(name_);
    stack->addWidget(path_);
    layout->addLayout(stack, 1);
    layout->addWidget(reveal_);
    layout->addWidget(remove_);

    name_->setText(project_.name);
    updateCaption();

    connect(name_, &SubmitField::submitted, this,
            [this](const QString& text) { model_.renameProject(project_.id, text); });
    connect(reveal_, &QPushButton::clicked, this, [this] {
        // The bus is looked up at the click, not when connecting, so one set after construction
        // still takes effect.
        if (bus_) {
            FileManager::reveal(project_.folder, *bus_);
        } else {
            FileManager::reveal(project_.folder);
        }
    });
    connect(remove_, &QPushButton::clicked, this, [this] { model_.removeProject(project_.id); });
    connect(&model_.listing(), &Listing::projectSizesChanged, this, &ProjectRow::updateCaption);
}

// Refreshes the caption but leaves the name field alone, because a rebuild of the list can reach a
// row whose field is being edited.
void ProjectRow::setProject(const SesviraKit::Project& project) {
    project_ = project;
    updateCaption();
}

void ProjectRow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The field takes the current name whenever the row comes on screen.
    if (!event->spontaneous()) {
        // Spontaneous show events come from the window system, for instance when a minimised
        // window is restored. They are left out so that half-typed text survives them.
        name_->setText(project_.name);
    }
}

QString ProjectRow::byteCount(int64_t bytes) {
    // Negative counts fall in here too, so the branches below deal with positive numbers.
    if (bytes <= 0) {
        return QStringLiteral("Null Byte");
    }
    if (bytes < 1000) {
        return QStringLiteral("%1 Byte").arg(bytes);
    }
    // From 1000 up the locale formats with one decimal in steps of 1000: 1500000 becomes "1,5 MB"
    // in a German locale, while 999 still reads "999 Byte".
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

QString ProjectRow::captionText(const QString& folder, const std::optional<int64_t>& bytes) {
    return bytes ? folder + QStringLiteral(" · ") + byteCount(*bytes) : folder;
}

void ProjectRow::updateCaption() {
    const auto& sizes = model_.listing().projectSizes();
    // The sizes are keyed by an optional id, so the project's id is wrapped before the lookup. No
    // entry means the size is not known yet, and the caption is then the folder alone.
    const auto found = sizes.find(std::optional<QUuid>(project_.id));
    path_->setFullText(captionText(
        project_.folder, found == sizes.end() ? std::nullopt : std::optional<int64_t>(found->second)));
}

} // namespace Sesvira
