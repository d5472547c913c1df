#pragma once

#include "SesviraKit/core/CancelToken.h"
#include "SesviraKit/core/Outcome.h"
#include "SesviraKit/transcription/EngineInfo.h"
#include "SesviraKit/transcription/ParakeetVersion.h"
#include "SesviraKit/transcription/TranscriptionEngines.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace SesviraKit {

class EngineManager;

// The Parakeet models: their download into a cache of their own, the loaded recognisers and the
// transcription of one track. The engine manager reaches Parakeet only through this.
class ParakeetBackend {
public:
    virtual ~ParakeetBackend() = default;

    // The folder that holds the version's files; nothing is created. Removal deletes it.
    virtual QString cacheFolder(ParakeetVersion version) const = 0;

    // Fetches the version's files into cacheFolder (afresh when `force`) and returns the model
    // folder. Blocks: called on a worker thread, with progress fractions on that thread. Throws on
    // failure, CancellationError when cancelled.
    virtual QString download(ParakeetVersion version, bool force, const std::function<void(double)>& progress,
                             const CancelToken& cancel) = 0;

    // The Parakeet branch of EngineManager::transcribe, on the main thread; progress and `done` come on
    // the main thread. A loaded recogniser is kept per engine id.
    virtual void transcribeParakeet(EngineManager& manager, const QString& url, const EngineInfo& engine,
                                    ParakeetVersion version, const QString& speaker, double offset,
                                    const std::optional<QString>& language,
                                    std::function<void(double)> progress,
                                    std::function<void(Outcome<TrackTranscription>)> done,
                                    CancelToken cancel) = 0;

    // Forgets the loaded recogniser of the engine, so the next call loads the files anew. A running
    // call keeps the one it uses.
    virtual void dropRecognizer(const QString& engineID) = 0;
};

// The backend the program uses; nothing while this build has no Parakeet runtime.
std::shared_ptr<ParakeetBackend> makeParakeetBackend();

} // namespace SesviraKit
