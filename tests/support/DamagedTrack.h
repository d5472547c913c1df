#pragma once

// Capture tracks as a crash or a bad disk leaves them: fragmented AAC with a stretch of bytes
// destroyed somewhere in the middle.

#include "SesviraKit/audio/AudioFile.h"
#include "SesviraKit/audio/AudioFileWriter.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cmath>
#include <vector>

namespace DamagedTrack {

// A mono 48 kHz fragmented AAC track (1 s fragments, as the track writer makes them) of a sine,
// silent from `gapFrom` to `gapTo` seconds so that its place on the time line can be checked.
inline void writeTone(const QString& path, double seconds, double hz, double gapFrom = -1,
                      double gapTo = -1) {
    SesviraKit::AudioFileWriter::Options options;
    options.fragmented = true;
    SesviraKit::AudioFileWriter writer(path, options);
    std::vector<float> samples(size_t(seconds * 48000));
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / 48000.0;
        samples[i] = (t >= gapFrom && t < gapTo) ? 0.0f : 0.3f * float(std::sin(2.0 * M_PI * hz * t));
    }
    writer.write(samples.data(), int64_t(samples.size()));
    writer.close();
}

enum class Damage { zeros, garbage };

// Overwrites `length` bytes from `at` with zeros or with garbage.
inline bool damage(const QString& path, qint64 at, qint64 length, Damage kind) {
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || at + length > file.size()) {
        return false;
    }
    QByteArray bytes(length, '\0');
    if (kind == Damage::garbage) {
        for (qint64 i = 0; i < length; ++i) {
            bytes[i] = char(((at + i) * 131 + 17) & 0xff);
        }
    }
    return file.seek(at) && file.write(bytes) == length;
}

// Offset of the first fragment box ("moof") at or after `from`.
inline qint64 fragmentAfter(const QString& path, qint64 from) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const qsizetype at = file.readAll().indexOf("moof", from + 4);
    return at < 0 ? -1 : at - 4;
}

// The power of `hz` in the samples from `from` to `to` seconds (48 kHz mono), relative to a full
// sine of amplitude 1: about amplitude² for a pure tone of that pitch, near 0 for other pitches.
inline double tonePower(const std::vector<float>& samples, double hz, double from, double to) {
    const size_t begin = size_t(from * 48000);
    const size_t end = std::min(samples.size(), size_t(to * 48000));
    if (end <= begin) {
        return 0;
    }
    double re = 0, im = 0;
    for (size_t i = begin; i < end; ++i) {
        const double phase = 2.0 * M_PI * hz * double(i) / 48000.0;
        re += samples[i] * std::cos(phase);
        im += samples[i] * std::sin(phase);
    }
    const double n = double(end - begin);
    return 4.0 * (re * re + im * im) / (n * n);
}

} // namespace DamagedTrack
