#pragma once

#include <QHashFunctions>
#include <QString>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace SesviraKit {

// One entry of the fixed catalogue of models that write summaries and answer help questions.
struct SummaryModelInfo {
    // The operating system's own language model.
    struct SystemModel {
        bool operator==(const SystemModel&) const = default;
    };
    // A local model downloaded from the model hub repository `repo`.
    struct Mlx {
        QString repo;
        bool operator==(const Mlx&) const = default;
    };
    // The external server's chat model.
    struct Remote {
        bool operator==(const Remote&) const = default;
    };
    using Kind = std::variant<SystemModel, Mlx, Remote>;

    QString id;
    QString name;
    QString summary;
    QString size;
    QString license;
    int64_t minMemory = 0;       // recommended physical memory in GB
    int64_t chunkCharacters = 0; // transcripts are cut into chunks of this many characters
    Kind kind;

    bool operator==(const SummaryModelInfo&) const = default;

    // The six entries in display order; built once and shared.
    static const std::vector<SummaryModelInfo>& all();
    // Every entry but the external server, in catalogue order; computed afresh on every call.
    static std::vector<SummaryModelInfo> local();
    static std::optional<SummaryModelInfo> find(const QString& id);

    bool isRemote() const { return std::holds_alternative<Remote>(kind); }
    std::optional<QString> repo() const;
};

size_t qHash(const SummaryModelInfo& model, size_t seed = 0);

} // namespace SesviraKit
