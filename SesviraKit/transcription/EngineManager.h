#pragma once

#include "SesviraKit/transcription/EngineInfo.h"
#include "SesviraKit/transcription/ModelInstalls.h"

#include <QString>

#include <functional>
#include <optional>

namespace SesviraKit {

class RemoteAI;

// The state of the speech engines: install records, running downloads, the hub's newest
// revisions, install errors and the selected engine (settings "engine"), with the notification
// rules of ModelInstalls; every write of `installed` notifies. Lives on the main thread.
class EngineManager : public ModelInstalls {
    Q_OBJECT

public:
    static constexpr const char* selectionKey = "engine";
    static constexpr const char* defaultEngineID = "whisper-large-v3-turbo";

    // Reads the selection and the records of "engines.json", then validates the selection. The
    // external server's switch and readiness come from `server`.
    explicit EngineManager(RemoteAI& server, QObject* parent = nullptr);
    // With the program's one server client.
    explicit EngineManager(QObject* parent = nullptr);

    // Called after an engine install has succeeded.
    std::function<void(const EngineInfo&)> onInstalled;

    // The catalogue entry of the selection; nothing for an id the catalogue does not know.
    std::optional<EngineInfo> selected() const;

    // The "whisper" folder of the engines folder, the download base of the Whisper models.
    // Nothing is created.
    static QString whisperFolder();

    // Keeps the server selected while it is switched on, else an installed selection, else moves
    // to the first installed engine in catalogue order; with none installed nothing changes.
    void validateSelection();

    bool isReady(const EngineInfo& engine) const;
    bool isBusy(const EngineInfo& engine) const;
    bool hasUpdate(const EngineInfo& engine) const;

private:
    RemoteAI& server_;
};

} // namespace SesviraKit
