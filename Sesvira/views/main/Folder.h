#pragma once

#include <QHashFunctions>
#include <QString>
#include <QUuid>

namespace Sesvira {

// A place in the library: what the three-column list shows and what a tree group stands for.
struct Folder {
    enum Kind { all, inbox, project };

    Kind kind = all;
    QUuid id; // only for `project`

    static Folder allRecordings() { return {all, {}}; }
    static Folder inboxFolder() { return {inbox, {}}; }
    static Folder projectFolder(const QUuid& id) { return {project, id}; }

    // "all", "inbox" or the upper-case UUID text.
    QString raw() const;
    // Never fails: "inbox", "all", a UUID, else `all`.
    static Folder fromRaw(const QString& raw);

    friend bool operator==(const Folder& a, const Folder& b) {
        return a.kind == b.kind && (a.kind != project || a.id == b.id);
    }
};

inline size_t qHash(const Folder& folder, size_t seed = 0) noexcept {
    return folder.kind == Folder::project ? qHash(folder.id, seed) : ::qHash(int(folder.kind), seed);
}

} // namespace Sesvira
