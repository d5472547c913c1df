#include "Sesvira/views/main/ContentView.h"

#include "Sesvira/services/FileManager.h"
#include "Sesvira/views/common/ExportHint.h"
#include "Sesvira/views/common/FileDialogLocale.h"
#include "Sesvira/views/main/RowModel.h"
#include "SesviraKit/library/ExportFormat.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>

namespace Sesvira {

using SesviraKit::ExportFormat;
using SesviraKit::Project;
using SesviraKit::Recording;

namespace {

// Menu texts from data: "&" stays a character, not a shortcut marker.
QString menuText(const QString& text) {
    QString escaped = text;
    return escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace

QMenu* ContentView::recordingMenu(const QStringList& selection, QWidget* parent) {
    if (selection.isEmpty()) {
        return nullptr;
    }
    std::optional<Recording> found;
    for (const Recording& recording : model_.listing().recordings()) {
        if (recording.audio() == selection.first()) {
            found = recording;
            break;
        }
    }
    if (!found) {
        return nullptr;
    }
    const Recording recording = *found;
    auto* menu = new QMenu(parent);
    menu->setToolTipsVisible(true);
    menu->setAttribute(Qt::WA_DeleteOnClose);

    menu->addAction(QStringLiteral("Umbenennen"), this,
                    [this, audio = recording.audio()] { setRenaming(audio); });

    QMenu* move = menu->addMenu(QStringLiteral("Verschieben nach"));
    const std::optional<Project> current = projectOf(recording);
    QAction* none = move->addAction(QStringLiteral("Ohne Projekt"), this,
                                    [this, recording] { model_.moveToProject(recording, std::nullopt); });
    none->setEnabled(current.has_value());
    if (!model_.settings().projects().isEmpty()) {
        move->addSeparator();
    }
    for (const Project& project : model_.settings().projects()) {
        QAction* item = move->addAction(menuText(project.name), this, [this, recording, project] {
            model_.moveToProject(recording, project);
        });
        item->setEnabled(current != project);
    }
    move->addSeparator();
    move->addAction(QStringLiteral("Neues Projekt …"), this, [this] { setNewProject(true); });

    const bool hasTranscript = recording.hasTranscript();
    QMenu* exports = menu->addMenu(QStringLiteral("Exportieren"));
    exports->setEnabled(hasTranscript);
    exports->menuAction()->setToolTip(exportMenuHint());
    for (ExportFormat format : ExportFormat::allCases()) {
        exports->addAction(format.title(), this,
                           [this, recording, format] { model_.exportTranscripts(recording, {format}); });
    }
    exports->addAction(QStringLiteral("Beides"), this, [this, recording] {
        QList<ExportFormat> all;
        for (ExportFormat format : ExportFormat::allCases()) {
            all.append(format);
        }
        model_.exportTranscripts(recording, all);
    });
    exports->addSeparator();
    QAction* summary = exports->addAction(QStringLiteral("Zusammenfassung als PDF"), this,
                                          [this, recording] { model_.exportSummaryPDF(recording); });
    summary->setEnabled(hasTranscript && recording.loadSummary().has_value());

    QAction* clean = menu->addAction(QStringLiteral("Transkript bereinigen"), this,
                                     [this, recording] { model_.cleanTranscript(recording); });
    clean->setToolTip(
        QStringLiteral("Entfernt Sätze, die die Engine in Sprechpausen erfunden hat, z. B. „Vielen Dank.“"));
    clean->setEnabled(hasTranscript && !model_.transcriptFiles().isCleaning(recording.audio()));

    menu->addAction(QStringLiteral("Im Dateimanager zeigen"), this,
                    [audio = recording.audio()] { FileManager::reveal(audio); });
    QAction* trash = menu->addAction(QStringLiteral("In den Papierkorb"), this,
                                     [this, recording] { model_.deleteRecording(recording); });
    trash->setObjectName(QStringLiteral("destructive"));
    return menu;
}

QMenu* ContentView::headerMenu(const std::optional<Project>& project, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const std::optional<QUuid> id = project ? std::optional<QUuid>(project->id) : std::nullopt;
    QAction* target = menu->addAction(QStringLiteral("Neue Aufnahmen hier ablegen"), this,
                                      [this, id] { model_.settings().setRecordTarget(id); });
    target->setEnabled(model_.settings().recordTarget() != id);
    const QString folder = project ? project->folder : model_.settings().folder();
    menu->addAction(QStringLiteral("Im Dateimanager zeigen"), this,
                    [folder] { FileManager::reveal(folder); });
    if (project) {
        menu->addSeparator();
        menu->addAction(QStringLiteral("Umbenennen"), this, [this, id] { startRenamingProject(*id); });
        QAction* remove = menu->addAction(QStringLiteral("Projekt entfernen (Dateien bleiben)"), this,
                                          [this, id] { model_.removeProject(*id); });
        remove->setObjectName(QStringLiteral("destructive"));
    }
    return menu;
}

void ContentView::openContextMenu(RecordingListView* list, const QPoint& position) {
    const QModelIndex index = list->indexAt(position);
    QMenu* menu = nullptr;
    const int kind = index.isValid() ? index.data(RowModel::KindRole).toInt() : -1;
    if (kind == RowModel::headerRow) {
        const Folder folder = Folder::fromRaw(index.data(RowModel::FolderRole).toString());
        menu = headerMenu(folder.kind == Folder::project ? projectById(folder.id) : std::nullopt, list);
    } else if (list == list_) {
        const auto& selection = model_.listing().selection();
        menu = recordingMenu(selection ? QStringList{*selection} : QStringList{}, list);
    }
    if (menu) {
        menu->popup(list->viewport()->mapToGlobal(position));
    }
}

void ContentView::addAudioFiles() {
    QStringList patterns;
    for (const QString& extension : SesviraKit::Recording::audioExtensions()) {
        patterns << QStringLiteral("*.") + extension << QStringLiteral("*.") + extension.toUpper();
    }
    patterns.sort();
    // Opens where the files go; a folder not made yet gives the home folder.
    const std::optional<Project> target = importTarget();
    const QString folder = target ? target->folder : model_.settings().folder();
    QFileDialog dialog(window(), QStringLiteral("Audiodatei hinzufügen"),
                       QFileInfo(folder).isDir() ? folder : QDir::homePath());
    dialog.setObjectName(QStringLiteral("addAudioDialog"));
    // Qt's own dialog, whose texts Qt's German translation gives on every desktop.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    showFilesInProgramLocale(dialog);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Hinzufügen"));
    dialog.setNameFilter(QStringLiteral("Audiodateien (%1)").arg(patterns.join(QLatin1Char(' '))));
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    importFiles(dialog.selectedFiles());
}

std::optional<Project> ContentView::importTarget() const {
    return layout() == ListLayout::columns ? currentProject() : std::nullopt;
}

void ContentView::importFiles(const QStringList& files) {
    if (!files.isEmpty()) {
        model_.importFiles(files, importTarget());
    }
}

} // namespace Sesvira
