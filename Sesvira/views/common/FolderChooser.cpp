/*
 * Asks for a folder in a modal dialog and returns its path. The dialog lives only for this call,
 * so everything is set up before exec() blocks.
 */
#include "Sesvira/views/common/FolderChooser.h"

#include "Sesvira/views/common/FileDialogLocale.h"

#include <QFileDialog>
#include <QToolButton>

namespace Sesvira::FolderAccess {

std::optional<QString> chooseRecordingsFolder(const QString& start, QWidget* parent) {
    // Qt's own dialog, so the texts below show on every desktop.
    QFileDialog dialog(
        parent, QStringLiteral("Ordner für Aufnahmen wählen, bei Bedarf mit „Neuer Ordner“ anlegen"), start);
    dialog.setObjectName(QStringLiteral("recordingsFolderChooser"));
    // Comes before the steps that reach into the dialog: the proxy and the child widgets looked up
    // below belong to Qt's own dialog.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    showFilesInProgramLocale(dialog);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Auswählen"));
    dialog.setLabelText(QFileDialog::Reject, QStringLiteral("Abbrechen"));
    dialog.setLabelText(QFileDialog::LookIn, QStringLiteral("Suchen in:"));
    dialog.setLabelText(QFileDialog::FileName, QStringLiteral("Ordner:"));
    // The child is found by its object name inside Qt; if there is none, only the tooltip is left
    // out.
    if (auto* newFolder = dialog.findChild<QToolButton*>(QStringLiteral("newFolderButton"))) {
        newFolder->setToolTip(QStringLiteral("Neuer Ordner"));
    }
    // Only folders can be chosen: a file-type row would offer nothing.
    for (const char* name : {"fileTypeLabel", "fileTypeCombo"}) {
        if (auto* widget = dialog.findChild<QWidget*>(QLatin1String(name))) {
            widget->hide();
        }
    }
    // An accepted dialog without a selection counts as cancelled, which also keeps constFirst()
    // from reading an empty list.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return dialog.selectedFiles().constFirst();
}

} // namespace Sesvira::FolderAccess
