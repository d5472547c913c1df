#pragma once

#include "SesviraKit/library/Recording.h"

#include <QString>

#include <vector>

namespace SesviraKit {

// The staging folder of a running recording: "<AppSupport>/Recording/<UUID>/" with the two growing
// tracks and "target.txt", the absolute path of the audio file the tracks belong to.
class RecordingStage {
public:
    // Creates "<root>/<new UUID>/" and writes "target.txt"; throws SesviraError.
    RecordingStage(const Recording& recording, const QString& root = RecordingStage::root());

    // "<AppSupport>/Recording". Not created here.
    static QString root();

    const QString& folder() const { return folder_; }
    const Recording& recording() const { return recording_; }
    QString micTrackURL() const { return folder_ + QStringLiteral("/ich.m4a"); }
    QString systemTrackURL() const { return folder_ + QStringLiteral("/andere.m4a"); }

    // Moves the tracks into the recording's sidecar folder (replacing tracks there) and removes the
    // stage. Throws; running it again after a partial failure completes the hand-over.
    void finalize() const;
    // Removes the stage folder; failures are ignored.
    void discard() const;

    // The stages left in the root with a usable "target.txt", in the order the folder lists them.
    // Never throws and never changes the disk.
    static std::vector<RecordingStage> pending(const QString& root = RecordingStage::root());

private:
    RecordingStage(QString folder, Recording recording);

    QString folder_;
    Recording recording_;
};

} // namespace SesviraKit
