#pragma once

#include <QStandardItemModel>

namespace Sesvira {

// The rows of the main window's lists. A recording row carries its audio path; the finishing row
// and the group headers carry none and cannot be selected or dragged.
class RowModel : public QStandardItemModel {
    Q_OBJECT
public:
    enum Kind { recordingRow, finishingRow, headerRow, allRow };
    enum Role {
        KindRole = Qt::UserRole + 1,
        AudioRole,        // recording rows: the audio path
        FolderRole,       // headers and group rows: the folder's text form
        ProjectNameRole,  // recording rows under "Alle Aufnahmen": the project's name
        CountRole,        // headers: the number shown
        ShowsSizeRole,    // headers: whether the size follows the count
        CreatedRole,      // recording rows: the creation date
        HasTranscriptRole // recording rows: "transcript.json" exists
    };

    using QStandardItemModel::QStandardItemModel;

    static QStandardItem* recording(const QString& audio, const QString& name, const QString& folderRaw,
                                    const QString& projectName = {});
    static QStandardItem* finishing(const QString& name, const QString& folderRaw);
    static QStandardItem* header(const QString& folderRaw, const QString& title, int count, bool showsSize);

    // Recording rows drag as the file URLs of their audio, offered for copying only, so a drop into
    // a file manager never takes an audio file away from its sidecar folder.
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }
    Qt::DropActions supportedDropActions() const override { return Qt::CopyAction | Qt::MoveAction; }

    // The index of the recording row with that audio path, or an invalid index.
    QModelIndex find(const QString& audio) const;
    QModelIndex findHeader(const QString& folderRaw) const;
};

} // namespace Sesvira
