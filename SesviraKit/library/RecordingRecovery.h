#pragma once

#include "SesviraKit/library/RecordingLibrary.h"
#include "SesviraKit/library/RecordingStage.h"

#include <vector>

namespace SesviraKit::RecordingRecovery {

// The recovery task at launch, off the main thread: hands each stage left by an earlier run over to
// its sidecar folder, then recovers every unfinished recording of the library, one after another,
// logging each outcome and going on after a failure, and last tidies what interrupted saves left
// (RecordingLibrary::tidySaves). Never throws. Returns the recordings that were restored, in
// the order they were; the caller scans the library again when any were.
// The stages' locks are released once they are handed over.
std::vector<Recording> run(std::vector<RecordingStage> stages, const RecordingLibrary& library);

} // namespace SesviraKit::RecordingRecovery
