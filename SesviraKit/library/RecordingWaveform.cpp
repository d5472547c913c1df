#include "SesviraKit/library/RecordingWaveform.h"

#include "SesviraKit/library/Recording.h"

namespace SesviraKit::Waveform {

std::optional<Entry> load(const QString& audioPath) {
    return load(audioPath, Recording(audioPath, QDateTime()).waveformPath());
}

} // namespace SesviraKit::Waveform
