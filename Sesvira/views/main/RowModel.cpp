#include "Sesvira/views/main/RowModel.h"

#include <QMimeData>
#include <QUrl>

namespace Sesvira {

QStandardItem* RowModel::recording(const QString& audio, const QString& name, const QString& folderRaw,
                                   const QString& projectName) {
    auto* item = new QStandardItem(name);
    item->setData(recordingRow, KindRole);
    item->setData(audio, AudioRole);
    item->setData(folderRaw, FolderRole);
    item->setData(projectName, ProjectNameRole);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsEditable);
    item->setToolTip(QString());
    return item;
}

QStandardItem* RowModel::finishing(const QString& name, const QString& folderRaw) {
    auto* item = new QStandardItem(name);
    item->setData(finishingRow, KindRole);
    item->setData(folderRaw, FolderRole);
    item->setFlags(Qt::ItemIsEnabled);
    return item;
}

QStandardItem* RowModel::header(const QString& folderRaw, const QString& title, int count, bool showsSize) {
    auto* item = new QStandardItem(title);
    item->setData(folderRaw == QLatin1String("all") ? allRow : headerRow, KindRole);
    item->setData(folderRaw, FolderRole);
    item->setData(count, CountRole);
    item->setData(showsSize, ShowsSizeRole);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsEditable);
    return item;
}

QStringList RowModel::mimeTypes() const {
    return {QStringLiteral("text/uri-list")};
}

QMimeData* RowModel::mimeData(const QModelIndexList& indexes) const {
    QList<QUrl> urls;
    for (const QModelIndex& index : indexes) {
        if (index.data(KindRole).toInt() == recordingRow) {
            urls.append(QUrl::fromLocalFile(index.data(AudioRole).toString()));
        }
    }
    if (urls.isEmpty()) {
        return nullptr;
    }
    auto* data = new QMimeData;
    data->setUrls(urls);
    return data;
}

namespace {

QModelIndex search(const QStandardItemModel& model, const QModelIndex& parent, int role, int kind,
                   const QString& value) {
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex index = model.index(row, 0, parent);
        if (index.data(RowModel::KindRole).toInt() == kind && index.data(role).toString() == value) {
            return index;
        }
        const QModelIndex inside = search(model, index, role, kind, value);
        if (inside.isValid()) {
            return inside;
        }
    }
    return {};
}

} // namespace

QModelIndex RowModel::find(const QString& audio) const {
    return search(*this, {}, AudioRole, recordingRow, audio);
}

QModelIndex RowModel::findHeader(const QString& folderRaw) const {
    return search(*this, {}, FolderRole, headerRow, folderRaw);
}

} // namespace Sesvira
