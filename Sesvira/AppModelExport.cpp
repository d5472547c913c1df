#include "Sesvira/AppModel.h"

#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/library/ExportFormat.h"
#include "SesviraKit/library/SummaryPDF.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace Sesvira {

void AppModel::exportTranscripts(const SesviraKit::Recording& recording,
                                 const QList<SesviraKit::ExportFormat>& formats) {
    QStringList names;
    for (const SesviraKit::ExportFormat& format : formats) {
        try {
            names << QFileInfo(recording.exportTranscript(format)).fileName();
        } catch (const std::exception& error) {
            setExportNotice(ExportNotice{recording.audio(), SesviraKit::describe(error)});
            reloadRecordings();
            return;
        }
    }
    setExportNotice(ExportNotice{recording.audio(), tr("Gespeichert: ") + names.join(QStringLiteral(", "))});
    setLastError(std::nullopt);
    SV_LOG() << "Exportiert:" << names.join(QStringLiteral(", "));
    reloadRecordings();
}

void AppModel::exportSummaryPDF(const SesviraKit::Recording& recording) {
    try {
        const QString path = SesviraKit::SummaryPDF::make(recording);
        const QString name = QFileInfo(path).fileName();
        setExportNotice(ExportNotice{recording.audio(), tr("Gespeichert: ") + name});
        SV_LOG() << "Zusammenfassung als PDF:" << name;
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    } catch (const std::exception& error) {
        setExportNotice(ExportNotice{recording.audio(), SesviraKit::describe(error)});
    }
    reloadRecordings();
}

} // namespace Sesvira
