#pragma once

#include "SesviraKit/core/CancelToken.h"
#include "SesviraKit/core/Outcome.h"
#include "SesviraKit/inference/parakeet/ParakeetRecognizer.h"
#include "SesviraKit/transcription/EngineInfo.h"
#include "SesviraKit/transcription/ParakeetVersion.h"
#include "SesviraKit/transcription/TranscriptionEngines.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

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
    virtual void transcribeParakeet(EngineManager& manager, const QString& path, const EngineInfo& engine,
                                    ParakeetVersion version, const QString& speaker, double offset,
                                    const std::optional<QString>& language,
                                    std::function<void(double)> progress,
                                    std::function<void(Outcome<TrackTranscription>)> done,
                                    CancelToken cancel) = 0;

    // Forgets the loaded recogniser of the engine, so the next call loads the files anew. A running
    // call keeps the one it uses.
    virtual void dropRecognizer(const QString& engineID) = 0;
};

// A loaded Parakeet recogniser as the engine uses it; transcribe blocks (worker thread), several
// calls may run at once.
class ParakeetInstance {
public:
    using DecoderState = ParakeetRecognizer::DecoderState;
    virtual ~ParakeetInstance() = default;
    virtual DecoderState makeDecoderState() const = 0;
    // Progress comes on the calling thread; throws, CancellationError when cancelled.
    virtual ParakeetResult transcribe(const QString& path, DecoderState& state, std::optional<int> language,
                                      const std::function<void(double)>& progress,
                                      const CancelToken& cancel) = 0;

    // Our runtime loaded from a model folder (blocks; throws).
    static std::shared_ptr<ParakeetInstance> load(ParakeetVersion version, const QString& folder);
};

// The backend on our own runtime: the versions' files below "<engines>/parakeet", loaded
// recognisers shared per engine, one load at a time per engine.
class RuntimeParakeetBackend : public ParakeetBackend,
                               public std::enable_shared_from_this<RuntimeParakeetBackend> {
public:
    using Loader = std::function<std::shared_ptr<ParakeetInstance>(ParakeetVersion, const QString& folder)>;

    // Files go below `downloadBase` (default "<engines>/parakeet"); the hub's address comes from
    // the settings unless `endpoint` names one.
    explicit RuntimeParakeetBackend(QString downloadBase = QString(), Loader loader = {},
                                    std::optional<QString> endpoint = std::nullopt);

    static QString repository(ParakeetVersion version);
    // The files a download fetches, whichever of the published layouts the repository has.
    static QStringList downloadPatterns();
    // Files longer than this get their progress forwarded.
    static constexpr double forwardingThreshold = 20.0;

    QString cacheFolder(ParakeetVersion version) const override;
    QString download(ParakeetVersion version, bool force, const std::function<void(double)>& progress,
                     const CancelToken& cancel) override;
    void transcribeParakeet(EngineManager& manager, const QString& path, const EngineInfo& engine,
                            ParakeetVersion version, const QString& speaker, double offset,
                            const std::optional<QString>& language, std::function<void(double)> progress,
                            std::function<void(Outcome<TrackTranscription>)> done,
                            CancelToken cancel) override;
    void dropRecognizer(const QString& engineID) override;

    // The engine's recogniser: the cached one, else one load shared by every waiting caller.
    // "<name> ist nicht installiert" without an install record.
    void parakeetInstance(EngineManager& manager, const EngineInfo& engine, ParakeetVersion version,
                          std::function<void(Outcome<std::shared_ptr<ParakeetInstance>>)> done);
    bool hasRecognizer(const QString& engineID) const { return parakeets_.count(engineID) > 0; }

private:
    using Loaded = Outcome<std::shared_ptr<ParakeetInstance>>;
    struct PendingLoad {
        std::vector<std::function<void(Loaded)>> waiters;
        uint64_t generation = 0;
    };

    QString downloadBase_;
    Loader loader_;
    std::optional<QString> endpoint_;
    std::map<QString, std::shared_ptr<ParakeetInstance>> parakeets_;
    std::map<QString, PendingLoad> loads_;
    std::map<QString, uint64_t> generations_;
};

// The backend the program uses.
std::shared_ptr<ParakeetBackend> makeParakeetBackend();

} // namespace SesviraKit
