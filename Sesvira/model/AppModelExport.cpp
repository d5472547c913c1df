/*
 * Writes transcript exports and the summary PDF directly in the call, while the transcript
 * clean-up filters on a worker and publishes its result on the main thread. Each of them reports
 * through the export notice, tagged with the recording's audio path. Exports reload the listing
 * afterwards; a successful clean-up raises the transcript version instead.
 */
#include "Sesvira/model/AppModel.h"
#include "SesviraKit/core/Format.h"

#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/MainThread.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/library/ExportFormat.h"
#include "SesviraKit/library/SummaryPDF.h"
#include "SesviraKit/transcription/Transcriber.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QThread>
#include <QUrl>

#include <variant>

namespace Sesvira {

namespace {

QString text(const char* source) {
    return QCoreApplication::translate("Sesvira", source);
}

} // namespace

void AppModel::exportTranscripts(const SesviraKit::Recording& recording,
                                 const QList<SesviraKit::ExportFormat>& formats) {
    if (formats.isEmpty()) {
        return;
    }
    QStringList written;
    for (const SesviraKit::ExportFormat& format : formats) {
        // The first failure ends the loop: if the second of three formats throws, the first file
        // stays and the third is not tried. The listing is reloaded even then, because files may
        // already have been written.
        try {
            written.append(QFileInfo(recording.exportTranscript(format)).fileName());
        } catch (const std::exception& error) {
            // What was written before stays; only the failure is reported.
            transcriptFiles_->setExportNotice(ExportNotice{recording.audio(), SesviraKit::describe(error)});
            reloadRecordings();
            return;
        }
    }
    const QString names = written.join(QStringLiteral(", "));
    transcriptFiles_->setExportNotice(ExportNotice{recording.audio(), text("Gespeichert: ") + names});
    // Reached only when every format was written, so a partly failed export leaves the error line
    // standing.
    windows_->setLastError(std::nullopt);
    SV_LOG() << QStringLiteral("Exportiert: %1").arg(names);
    reloadRecordings();
}

void AppModel::exportSummaryPDF(const SesviraKit::Recording& recording) {
    try {
        const QString pdf = SesviraKit::SummaryPDF::make(recording);
        const QString name = QFileInfo(pdf).fileName();
        transcriptFiles_->setExportNotice(ExportNotice{recording.audio(), text("Gespeichert: ") + name});
        SV_LOG() << QStringLiteral("Zusammenfassung als PDF: %1").arg(name);
        QDesktopServices::openUrl(QUrl::fromLocalFile(pdf));
    } catch (const std::exception& error) {
        transcriptFiles_->setExportNotice(ExportNotice{recording.audio(), SesviraKit::describe(error)});
    }
    // Runs after success and failure alike.
    reloadRecordings();
}

void AppModel::cleanTranscript(const SesviraKit::Recording& recording) {
    const QString path = recording.audio();
    // A recording already being cleaned or transcribed is left alone without a notice, so two jobs
    // don't work on its transcript at once.
    if (transcriptFiles_->cleaning().contains(path) || transcriptions_->isRunning(path)) {
        return;
    }
    PathSet running = transcriptFiles_->cleaning();
    running.insert(path);
    // Marked before the worker starts, so a second call meanwhile returns at the check above.
    transcriptFiles_->setCleaning(running);
    transcriptFiles_->setExportNotice(ExportNotice{path, text("Transkript wird bereinigt …")});

    // The worker only passes `self` along; the model's state is touched solely in the main-thread
    // step.
    QPointer<AppModel> self(this);
    SesviraKit::runOnWorker([self, recording] {
        QThread::currentThread()->setPriority(QThread::HighPriority);
        // Holds the number of removed sections on success, or the error text on failure.
        std::variant<int, QString> result;
        try {
            result = SesviraKit::refilterTranscript(recording);
        } catch (const std::exception& error) {
            result = SesviraKit::describe(error);
        }
        QThread::currentThread()->setPriority(QThread::NormalPriority);
        SesviraKit::runOnMain(self, [self, recording, result] {
            const QString path = recording.audio();
            // Read afresh, not taken from `running`: other recordings may have joined or left the
            // set while the worker ran. Removal comes before the result is examined, so a failed
            // clean-up also frees its recording.
            PathSet left = self->transcriptFiles_->cleaning();
            left.remove(path);
            self->transcriptFiles_->setCleaning(left);
            if (const auto* failure = std::get_if<QString>(&result)) {
                self->transcriptFiles_->setExportNotice(ExportNotice{path, *failure});
                return;
            }
            const int removed = std::get<int>(result);
            const QString notice =
                removed > 0
                    ? SesviraKit::Format::count(removed, text("erfundener Abschnitt entfernt."),
                                                text("erfundene Abschnitte entfernt.")) +
                          text(" Vorheriger Stand: .sesvira/%1/transcript-backup.json").arg(recording.name())
                    : text("Nichts gefunden, das Transkript ist unverändert.");
            self->transcriptFiles_->setExportNotice(ExportNotice{path, notice});
            SV_LOG() << QStringLiteral("Transkript bereinigt: %1 Abschnitte entfernt").arg(removed);
            // Raised even when nothing was removed, but not after a failure, which has already
            // returned.
            self->transcriptFiles_->setVersion(self->transcriptFiles_->version() + 1);
        });
    });
}

} // namespace Sesvira
