#pragma once

#include "SesviraKit/core/CancelToken.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace SesviraKit {

// The offline diarizer's two networks on the model hub, each in a folder of its own below the
// diarizer's folder ("<folder>/<owner>/<name>").
class DiarizerDownload {
public:
    static constexpr const char* segmentationRepository = "aufklarer/Pyannote-Segmentation-MLX";
    static constexpr const char* embeddingRepository = "aufklarer/WeSpeaker-ResNet34-LM-MLX";
    // The files of each repository that loading reads.
    static const QStringList& patterns();

    struct Folders {
        QString segmentation;
        QString embedding;
    };
    // Fetches what is missing from the model hub (a folder counts as whole by
    // OfflineDiarizer::isComplete) and returns both model folders. With both folders complete no
    // network is touched. Blocks; throws, CancellationError when cancelled.
    static Folders fetch(const QString& folder, const std::function<void(double)>& progress = {},
                         const CancelToken& cancel = {});
};

} // namespace SesviraKit
