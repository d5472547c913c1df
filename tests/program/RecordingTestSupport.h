#pragma once

#include "SesviraKit/audio/AudioFile.h"

#include <QString>

#include <cstdint>
#include <vector>

// Seconds of audio in a file, decoded to mono at 48 kHz.
inline double seconds(const QString& audio) {
    SesviraKit::AudioFile file(audio);
    file.setOutputFormat(48000, 1);
    std::vector<float> out;
    int64_t frames = 0;
    while (const auto got = file.read(out, 8192)) {
        frames += got;
        out.clear();
    }
    return double(frames) / 48000.0;
}
