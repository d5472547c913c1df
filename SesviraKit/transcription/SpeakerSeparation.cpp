// Speaker separation of EngineManager. This build has no diarizer yet, so every call fails with the
// text the pipeline shows as a status line.
#include "SesviraKit/transcription/EngineManager.h"

#include "SesviraKit/core/MainThread.h"
#include "SesviraKit/core/SesviraError.h"

#include <QCoreApplication>

namespace SesviraKit {

void EngineManager::diarize(const QString& url, Progress progress,
                            std::function<void(Outcome<SpeakerTurns>)> done, CancelToken cancel) {
    Q_UNUSED(url);
    Q_UNUSED(progress);
    Q_UNUSED(cancel);
    const auto error = std::make_exception_ptr(
        SesviraError::message(QCoreApplication::translate("SesviraKit", "Sprechertrennung nicht verfügbar")));
    runOnMain(this, [done, error] { done(Outcome<SpeakerTurns>::failure(error)); });
}

} // namespace SesviraKit
