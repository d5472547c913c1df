#include "SesviraKit/transcription/EngineManager.h"

#include "SesviraKit/remote/RemoteAI.h"
#include "SesviraKit/transcription/ParakeetBackend.h"
#include "SesviraKit/transcription/WhisperInstance.h"

namespace SesviraKit {

EngineManager::EngineManager(QObject* parent)
    : EngineManager(RemoteAI::shared(), parent) {}

EngineManager::EngineManager(RemoteAI& server, QObject* parent)
    : ModelInstalls(selectionKey, QString::fromLatin1(defaultEngineID), QStringLiteral("engines.json"), true,
                    parent)
    , server_(server)
    , whisperLoader_(&WhisperInstance::load)
    , parakeet_(makeParakeetBackend()) {
    validateSelection();
    // A server found unable to transcribe hands new recordings to an engine on this computer.
    connect(&server_, &RemoteAI::abilitiesChanged, this, [this] {
        const std::optional<EngineInfo> current = selected();
        if (current && current->isRemote() && server_.transcriptionAbility() == RemoteAI::Ability::no) {
            validateSelection();
        }
    });
}

void EngineManager::setParakeetBackend(std::shared_ptr<ParakeetBackend> backend) {
    parakeet_ = std::move(backend);
}

std::optional<EngineInfo> EngineManager::selected() const {
    return EngineInfo::find(selectedID());
}

QString EngineManager::whisperFolder() {
    return enginesFolder() + QStringLiteral("/whisper");
}

void EngineManager::validateSelection() {
    const std::optional<EngineInfo> current = selected();
    if (current && current->isRemote() && server_.enabled() &&
        server_.transcriptionAbility() != RemoteAI::Ability::no) {
        return;
    }
    if (installed().contains(selectedID())) {
        return;
    }
    for (const EngineInfo& engine : EngineInfo::all()) {
        if (installed().contains(engine.id)) {
            setSelectedID(engine.id);
            return;
        }
    }
}

bool EngineManager::isReady(const EngineInfo& engine) const {
    if (engine.isRemote()) {
        return server_.canTranscribe();
    }
    return installed().contains(engine.id);
}

bool EngineManager::isBusy(const EngineInfo& engine) const {
    return ModelInstalls::isBusy(engine.id);
}

bool EngineManager::hasUpdate(const EngineInfo& engine) const {
    return ModelInstalls::hasUpdate(engine.id);
}

} // namespace SesviraKit
