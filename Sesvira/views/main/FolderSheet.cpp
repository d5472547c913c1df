#include "Sesvira/views/main/FolderSheet.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/views/common/FolderChooser.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <algorithm>

namespace Sesvira {

namespace {

QString text(const char* source) {
    return QCoreApplication::translate("Sesvira", source);
}

} // namespace

QString FolderSheet::moveLine(int count) {
    if (count <= 0) {
        return {};
    }
    if (count == 1) {
        return text("Deine bisherige Aufnahme zieht mit um.");
    }
    return text("Deine bisherigen %1 Aufnahmen ziehen mit um.").arg(count);
}

QString FolderSheet::startFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

FolderSheet::FolderSheet(AppModel& model, QWidget* parent)
    : QDialog(parent)
    , model_(model)
    , move_(new QLabel(this))
    , cancel_(new QPushButton(text("Abbrechen"), this))
    , choose_(new QPushButton(text("Ordner wählen …"), this)) {
    setObjectName(QStringLiteral("folderSheet"));
    setWindowTitle(text("Ordner für Aufnahmen"));
    setModal(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(14);

    auto* title = new QLabel(text("Wo sollen deine Aufnahmen liegen?"), this);
    title->setObjectName(QStringLiteral("folderSheetTitle"));
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.35);
    titleFont.setBold(true);
    title->setFont(titleFont);
    title->setWordWrap(true);
    column->addWidget(title);

    auto* explanation = new QLabel(
        text("Sesvira speichert Aufnahmen, Transkripte und Zusammenfassungen als normale Dateien in einem "
             "Ordner deiner Wahl. Wähle ihn einmal aus, am besten einen neuen Ordner „Sesvira“ in deinen "
             "Dokumenten. Ohne Ordner nimmt Sesvira nicht auf. Ändern kannst du ihn später in den "
             "Einstellungen."),
        this);
    explanation->setObjectName(QStringLiteral("folderSheetExplanation"));
    explanation->setWordWrap(true);
    column->addWidget(explanation);

    const QString line = moveLine(model_.containerRecordingCount());
    move_->setObjectName(QStringLiteral("folderSheetMoveLine"));
    move_->setText(line);
    move_->setWordWrap(true);
    move_->setForegroundRole(QPalette::PlaceholderText);
    move_->setVisible(!line.isEmpty());
    column->addWidget(move_);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(cancel_);
    row->addWidget(choose_);
    column->addLayout(row);

    cancel_->setAutoDefault(false);
    choose_->setDefault(true);
    connect(cancel_, &QPushButton::clicked, this, &FolderSheet::cancel);
    connect(choose_, &QPushButton::clicked, this, &FolderSheet::chooseFolder);
    // Escape, the window's close button, or the main window replacing the sheet.
    connect(this, &QDialog::finished, this, &FolderSheet::endWaitingStart);

    // 460 wide; wrapped texts take the full height they need at that width.
    const int textWidth = 460 - 2 * 24;
    for (QLabel* label : {title, explanation, move_}) {
        // An empty line has no height for any width (-1).
        label->setMinimumHeight(std::max(0, label->heightForWidth(textWidth)));
    }
    setFixedSize(460, sizeHint().height());
}

void FolderSheet::endWaitingStart() {
    model_.dropStartAfterFolder();
}

void FolderSheet::cancel() {
    endWaitingStart();
    reject();
}

void FolderSheet::chooseFolder() {
    const auto chosen = FolderAccess::chooseRecordingsFolder(startFolder(), this);
    if (!chosen) {
        return;
    }
    model_.setFolder(*chosen);
    accept();
}

} // namespace Sesvira
