#pragma once

#include "SesviraKit/library/Recording.h"

#include <QString>

#include <memory>
#include <vector>

namespace SesviraKit {

// The staging folder of a running recording: "<AppSupport>/Recording/<UUID>/" with the two growing
// tracks and "target.txt", the absolute path of the audio file the tracks belong to. Every stage
// value holds an flock on the stage's "recording.lock" (shared by its copies, released with the
// last of them): a stage whose recorder runs, in this or another program process, is never listed
// by pending() of a second one.
class RecordingStage {
public:
    // Creates "<root>/<new UUID>/" and writes "target.txt"; throws SesviraError.
    RecordingStage(const Recording& recording, const QString& root = RecordingStage::root());

    // "<AppSupport>/Recording". Not created here.
    static QString root();

    const QString& folder() const { return folder_; }
    const Recording& recording() const { return recording_; }
    QString micTrackPath() const { return folder_ + QStringLiteral("/ich.m4a"); }
    QString systemTrackPath() const { return folder_ + QStringLiteral("/andere.m4a"); }

    // Moves the tracks into the recording's sidecar folder (replacing tracks there) and removes the
    // stage. Throws; running it again after a partial failure completes the hand-over.
    void finalize() const;
    // Removes the stage folder; failures are ignored.
    void discard() const;
    // The recorder is done with the stage (finished, handed over or not): this value no longer
    // holds the lock, so a later start may take the stage up.
    void releaseLock() { lock_.reset(); }

    // The stages left in the root with a usable "target.txt" and no running recorder (their lock is
    // free; each stage listed holds it from then on), in the order the folder lists them. Never
    // throws; changes the disk only by making a missing lock file.
    static std::vector<RecordingStage> pending(const QString& root = RecordingStage::root());

private:
    class Lock;
    RecordingStage(QString folder, Recording recording, std::shared_ptr<const Lock> lock);

    QString folder_;
    Recording recording_;
    std::shared_ptr<const Lock> lock_;
};

} // namespace SesviraKit
