#pragma once

#include "SesviraKit/audio/TrackEntry.h"

#include <QString>

#include <functional>
#include <vector>

namespace SesviraKit::Mixer {

using Progress = std::function<void(double)>;

// Sums the tracks, each shifted by its offset, into one mono file at `sampleRate` (AAC at
// 96 kbit/s for "m4a"), clamping to ±1 without any gain. Returns each track's peak (largest
// absolute sample) in track order. Progress is called on this thread in whole percents, each at
// most once. Throws SesviraError when a track cannot be read or decoded, memory runs out, or the
// output cannot be written; the caller removes the partial output. Offsets that are negative
// or not finite count as 0.
std::vector<float> mix(const TrackList& tracks, const QString& output, const Progress& progress = {},
                       double sampleRate = 48000.0);

} // namespace SesviraKit::Mixer
