#pragma once

// Tracks, logs and sounds the session tests make for themselves.

#include "SesviraKit/audio/AudioFile.h"
#include "SesviraKit/audio/AudioFileWriter.h"

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cmath>
#include <vector>

namespace SessionTest {

// A mono 48 kHz AAC track of `seconds` of a sine (amplitude 0 gives digital silence, 0 seconds a
// file without frames).
inline void writeTone(const QString& path, double seconds, double hz = 440, float amplitude = 0.3f) {
    SesviraKit::AudioFileWriter::Options options;
    SesviraKit::AudioFileWriter writer(path, options);
    const int64_t frames = int64_t(seconds * 48000);
    std::vector<float> samples(static_cast<size_t>(frames));
    for (int64_t i = 0; i < frames; ++i) {
        samples[size_t(i)] = amplitude * float(std::sin(2.0 * M_PI * hz * double(i) / 48000.0));
    }
    if (frames > 0) {
        writer.write(samples.data(), frames);
    }
    writer.close();
}

inline void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(bytes);
    }
}

// The whole file decoded to mono at 48 kHz.
inline std::vector<float> decodeMono(const QString& path) {
    SesviraKit::AudioFile file(path);
    file.setOutputFormat(48000, 1);
    std::vector<float> out;
    while (file.read(out, 8192) > 0) {
    }
    return out;
}

inline double rms(const std::vector<float>& samples, double fromSeconds, double toSeconds) {
    const size_t from = size_t(std::max(0.0, fromSeconds) * 48000);
    const size_t to = std::min(samples.size(), size_t(std::max(0.0, toSeconds) * 48000));
    if (to <= from) {
        return 0;
    }
    double sum = 0;
    for (size_t i = from; i < to; ++i) {
        sum += double(samples[i]) * samples[i];
    }
    return std::sqrt(sum / double(to - from));
}

// Runs a program to its end; empty on success, else what went wrong.
inline QString run(const QString& program, const QStringList& arguments, int timeoutMs = 30000) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        return program + QStringLiteral(" did not run: ") + process.errorString();
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAllStandardError());
    }
    return {};
}

} // namespace SessionTest
