#pragma once

#include <QString>

#include <optional>

namespace SesviraKit {

// One file of a repository revision as the model hub lists it. `path` is the hub's own name and
// is outside input until HubPath::isSafe has accepted it.
struct HubFile {
    QString path;
    std::optional<qint64> size;    // bytes; absent when the hub does not say
    std::optional<QString> sha256; // lower-case hex; the hub gives it for large files only
    std::optional<QString> blobId; // the hub's object id; changes whenever the content does

    // What identifies this content across revisions: the SHA-256 where known, else the object id.
    QString identity() const { return sha256.value_or(blobId.value_or(QString())); }

    bool operator==(const HubFile&) const = default;
};

} // namespace SesviraKit
