#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace SesviraKit {

// The record of a change to a recording's files (a rename, a move, a trashing), written before the
// change's first step, so that the next start can finish or undo a change that a kill or a crash
// cut short. It holds the plan as its first line and then one line for each step that a later run
// must know of, each flushed to disk before the step. While its change runs the record is locked
// (flock): the start of another program process leaves a locked record alone.
//
// A record lies in the user's folder, where a synced or shared folder can put anything: it is read
// only as a regular file of this user of at most `maxBytes`, never through a link and never by
// waiting on a pipe or a device.
class IntentRecord {
public:
    static constexpr qint64 maxBytes = 256 * 1024;

    enum class Found {
        claimed, // the record is ours to finish, undo or drop
        busy,    // another process holds it, or it went meanwhile
        ignored, // not a record that may be read (no regular file of ours, too large)
    };

    // Writes the plan under a temporary name, locks it and puts it in place. Throws SesviraError
    // ("„<name>“ wird gerade schon geändert.") when a record of that name exists already.
    static IntentRecord create(const QString& path, const QJsonObject& plan, const QString& name);
    // The record at `path` when no process holds it; none when it is locked, gone or ignored
    // (`found` says which). A record whose plan does not read has an empty plan.
    static std::optional<IntentRecord> claim(const QString& path, Found* found = nullptr);
    // The records in a folder ("*.intent"). What a record's creation cut short left there (never
    // locked by a running change) is added to `leftovers`, to be cleared with clear().
    static QStringList inFolder(const QString& folder, QStringList& leftovers);
    // Removes records that are no longer needed, each still a regular file, with one flush of each
    // folder at the end. Never throws.
    static void clear(const QStringList& paths);

    IntentRecord(IntentRecord&& other) noexcept;
    IntentRecord& operator=(IntentRecord&&) = delete;
    IntentRecord(const IntentRecord&) = delete;
    ~IntentRecord(); // releases the lock; the record stays

    const QString& path() const { return path_; }
    const QJsonObject& plan() const { return plan_; }
    const std::vector<QJsonObject>& steps() const { return steps_; }

    // Adds one step line, on disk before this returns; throws SesviraError.
    void note(const QJsonObject& step);
    // The change is over: removes the record, then releases the lock. Never throws.
    void finish();
    // Releases the lock and returns the path, for clear() later with others of its kind.
    QString release();

private:
    IntentRecord(QString path, int fd);

    QString path_;
    int fd_ = -1;
    QJsonObject plan_;
    std::vector<QJsonObject> steps_;
};

} // namespace SesviraKit
