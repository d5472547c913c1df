/*
 * Puts a proxy over the dialog's file system model that words sizes and dates in the default
 * QLocale and passes the rest through.
 */
#include "Sesvira/views/common/FileDialogLocale.h"

#include <QFileDialog>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QLocale>

namespace Sesvira {

namespace {

// The file system model's columns: name, size, type, date modified.
constexpr int sizeColumn = 1;
constexpr int dateColumn = 3;

class ProgramLocaleColumns : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role) const override {
        // Null for any other source model, which then keeps its own texts.
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || !files ||
            (index.column() != sizeColumn && index.column() != dateColumn)) {
            return QIdentityProxyModel::data(index, role);
        }
        // The file system model understands only its own indexes, so the proxy's index is mapped
        // first.
        const QModelIndex source = mapToSource(index);
        if (index.column() == dateColumn) {
            return QLocale().toString(files->lastModified(source), QLocale::ShortFormat);
        }
        return files->isDir(source) ? QVariant(QString())
                                    : QVariant(QLocale().formattedDataSize(files->size(source)));
    }
};

} // namespace

void showFilesInProgramLocale(QFileDialog& dialog) {
    // The dialog is the parent and deletes the proxy.
    dialog.setProxyModel(new ProgramLocaleColumns(&dialog));
}

} // namespace Sesvira
