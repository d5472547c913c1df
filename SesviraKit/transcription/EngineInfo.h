#pragma once

#include "SesviraKit/transcription/ParakeetVersion.h"

#include <QHashFunctions>
#include <QString>

#include <optional>
#include <variant>
#include <vector>

namespace SesviraKit {

// One entry of the fixed catalogue of transcription engines.
struct EngineInfo {
    // A Whisper model; `variant` names the model inside the repository.
    struct Whisper {
        QString variant;
        bool operator==(const Whisper&) const = default;
    };
    struct Parakeet {
        ParakeetVersion version = ParakeetVersion::v3;
        bool operator==(const Parakeet&) const = default;
    };
    // The external server: no download, no local files.
    struct Remote {
        bool operator==(const Remote&) const = default;
    };
    using Kind = std::variant<Whisper, Parakeet, Remote>;

    QString id;
    QString name;
    QString summary;
    QString size;
    QString license;
    QString repo;
    Kind kind;

    bool operator==(const EngineInfo&) const = default;

    // The whole catalogue in display order: two Whisper models, two Parakeet models, the server.
    static const std::vector<EngineInfo>& all();
    // The entries that run on this computer, in catalogue order; computed afresh on every call.
    static std::vector<EngineInfo> local();
    // The entry with exactly this id; nothing for any other text.
    static std::optional<EngineInfo> find(const QString& id);

    bool isRemote() const { return std::holds_alternative<Remote>(kind); }
    const Whisper* whisper() const { return std::get_if<Whisper>(&kind); }
    const Parakeet* parakeet() const { return std::get_if<Parakeet>(&kind); }

    // Names of the speech runtimes this program ships, as the licence notes give them.
    static QString whisperRuntimeName();
    static QString parakeetRuntimeName();
};

size_t qHash(const EngineInfo& engine, size_t seed = 0);

} // namespace SesviraKit
