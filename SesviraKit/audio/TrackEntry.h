#pragma once

#include <QString>

#include <vector>

namespace SesviraKit {

// One track of a mix: its file and the time in seconds at which it starts within the mix.
// Lists keep the microphone track first, the system track second.
struct TrackEntry {
    QString path;
    double offset = 0;

    bool operator==(const TrackEntry&) const = default;
};

using TrackList = std::vector<TrackEntry>;

} // namespace SesviraKit
