#include "SesviraKit/transcription/DiarizerDownload.h"

#include "SesviraKit/inference/diarization/OfflineDiarizer.h"
#include "SesviraKit/platform/hub/HubClient.h"

#include <QDir>

namespace SesviraKit {

const QStringList& DiarizerDownload::patterns() {
    static const QStringList patterns{QStringLiteral("config.json"), QStringLiteral("*.safetensors")};
    return patterns;
}

DiarizerDownload::Folders DiarizerDownload::fetch(const QString& folder,
                                                  const std::function<void(double)>& progress,
                                                  const CancelToken& cancel) {
    QDir().mkpath(folder);
    const HubClient client(folder);
    const QStringList repositories{QString::fromLatin1(segmentationRepository),
                                   QString::fromLatin1(embeddingRepository)};
    QStringList folders;
    for (int i = 0; i < repositories.size(); ++i) {
        QString modelFolder = client.repositoryFolder(repositories[i]);
        if (!OfflineDiarizer::isComplete(modelFolder)) {
            const auto part = [&progress, i](double fraction) {
                if (progress) {
                    progress((i + fraction) / 2.0);
                }
            };
            modelFolder = client.snapshot(repositories[i], QStringLiteral("main"), patterns(), part, cancel);
        }
        folders << modelFolder;
    }
    cancel.throwIfCancelled();
    return {folders[0], folders[1]};
}

} // namespace SesviraKit
