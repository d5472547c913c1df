#include "SesviraKit/library/RecordingMixdown.h"

namespace SesviraKit::Mixdown {

std::vector<float> mixdown(const Recording& recording, const TrackList& tracks,
                           const Mixer::Progress& progress, TrackList* dropped) {
    return mixdown(recording.audio(), recording.mixPath(), tracks, progress, dropped);
}

} // namespace SesviraKit::Mixdown
