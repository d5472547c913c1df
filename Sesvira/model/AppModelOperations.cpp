#include "Sesvira/model/AppModel.h"

#include "SesviraKit/audio/Player.h"
#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"

#include <QCoreApplication>

#include <algorithm>

namespace Sesvira {

bool AppModel::checkNotBusy(const QString& audio) {
    if (transcriptions_->isRunning(audio) || summaryJobs_->isRunning(audio) ||
        transcriptFiles_->cleaning().contains(audio)) {
        windows_->setLastError(QCoreApplication::translate(
            "Sesvira", "Bitte warten, bis Transkription, Zusammenfassung bzw. Bereinigung fertig ist."));
        return false;
    }
    return true;
}

void AppModel::moveRecording(
    const SesviraKit::Recording& recording,
    const std::function<std::optional<SesviraKit::Recording>(const SesviraKit::RecordingLibrary&)>&
        operation) {
    if (!checkNotBusy(recording.audio())) {
        return;
    }
    // The player holds the file open; it lets go before anything moves, also when the move then fails.
    if (player().path() == recording.audio()) {
        player().unload();
    }
    try {
        const auto moved = operation(library());
        if (moved && listing_->selection_ == recording.audio()) {
            listing_->setSelection(moved->audio());
        }
        windows_->setLastError(std::nullopt);
    } catch (const std::exception& error) {
        const QString description = SesviraKit::describe(error);
        SV_LOG_ERROR() << QStringLiteral("Verschieben fehlgeschlagen: %1").arg(description);
        windows_->setLastError(description);
    }
    reloadRecordings();
}

void AppModel::moveToProject(const SesviraKit::Recording& recording,
                             const std::optional<SesviraKit::Project>& project) {
    moveRecording(recording, [recording, project](const SesviraKit::RecordingLibrary& lib) {
        return lib.move(recording, project);
    });
}

void AppModel::deleteRecording(const SesviraKit::Recording& recording) {
    if (!checkNotBusy(recording.audio())) {
        return;
    }
    if (player().path() == recording.audio()) {
        player().unload();
    }
    // Without a reachable trash the library keeps the items and says so; a recording that is still
    // there must not look trashed.
    if (const auto left = library().trash(recording)) {
        windows_->setLastError(*left);
    }
    reloadRecordings();
}

void AppModel::importFiles(const QStringList& files, const std::optional<SesviraKit::Project>& project) {
    if (!project) {
        if (!ensureFolder()) {
            return;
        }
        // The default folder is made when first needed; one that cannot be made fails each file below.
        try {
            SesviraKit::FileSystem::makeFolder(settings_->folder_);
        } catch (const std::exception&) {
        }
    }
    imports_->add(library(), files, project);
}

void AppModel::importsFinished(const SesviraKit::RecordingLibrary::ImportResult& result) {
    if (!result.notAdded.isEmpty()) {
        // Each with its reason; a long list is cut, so the line stays readable.
        constexpr qsizetype shown = 10;
        QStringList names;
        for (qsizetype i = 0; i < std::min(shown, result.notAdded.size()); ++i) {
            names.append(QStringLiteral("%1 (%2)").arg(result.notAdded[i], result.reasons.value(i)));
        }
        QString text = names.join(QStringLiteral(", "));
        if (result.notAdded.size() > shown) {
            text += QCoreApplication::translate("Sesvira", " und %L1 weitere")
                        .arg(result.notAdded.size() - shown);
        }
        windows_->setLastError(QCoreApplication::translate("Sesvira", "Nicht hinzugefügt: %1").arg(text));
    } else {
        windows_->setLastError(std::nullopt);
    }
    reloadRecordings();
    if (!result.added.isEmpty()) {
        listing_->setSelection(result.added.last());
    }
}

} // namespace Sesvira
