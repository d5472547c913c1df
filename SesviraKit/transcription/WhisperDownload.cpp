/*
 * Looks up the model file that belongs to a variant and fetches just that file from the "main"
 * revision of the repository into the variant's own folder. A variant without a known file fails
 * before a hub client is created.
 */
#include "SesviraKit/transcription/WhisperDownload.h"

#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/whisper/WhisperModelFile.h"

#include <QDir>

namespace SesviraKit {

QString downloadWhisperModel(const QString& variant, const QString& downloadBase, const QString& repository,
                             const HubClient::Progress& progress, const CancelToken& cancellation,
                             const std::optional<QString>& endpoint) {
    const auto file = WhisperModelFile::fileName(variant);
    if (!file)
        throw SesviraError::message(QStringLiteral("Für „%1“ gibt es kein Whisper-Modell.").arg(variant));
    // One folder per variant, so that removing one engine never takes another's files with it.
    const QString base = QDir(downloadBase).filePath(variant);
    const HubClient client = endpoint ? HubClient(base, *endpoint) : HubClient(base);
    return client.snapshot(repository, QStringLiteral("main"), {*file}, progress, cancellation);
}

} // namespace SesviraKit
