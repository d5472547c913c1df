/*
 * Builds recordings on disk for transcription tests, with synthetic tones in place of speech. A
 * test makes samples with toneIn(), writes them as microphone, system or mixed track through the
 * fixture, and adds metadata with offsets where needed. Everything lives in a temporary folder
 * that disappears with the fixture, so paths must not be used after it.
 */
#pragma once

#include "support/AudioFiles.h"

#include "SesviraKit/library/Recording.h"
#include "SesviraKit/library/RecordingMeta.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace TranscriptionTest {

// Used both to generate samples and to write them; the two must agree or the spans would shift in
// time.
constexpr double rate = 48000;

// Mono samples: a 440 Hz tone of `amplitude` in the given spans (seconds), silence elsewhere.
inline std::vector<float> toneIn(double seconds, const std::vector<std::pair<double, double>>& spans,
                                 float amplitude = 0.3f) {
    std::vector<float> samples(size_t(seconds * rate), 0.0f);
    for (const auto& [from, to] : spans) {
        // Spans are half-open and clipped to the buffer: 1.0 to 1.5 fills samples 48000 to 71999,
        // and an end beyond `seconds` is cut off.
        for (size_t i = size_t(from * rate); i < std::min(samples.size(), size_t(to * rate)); ++i) {
            // The phase follows the absolute sample index, so adjoining spans continue the tone
            // without a jump.
            samples[i] = amplitude * float(std::sin(2 * M_PI * 440 * double(i) / rate));
        }
    }
    return samples;
}

// A recording "Besprechung.m4a" in a temporary folder with its sidecar folder.
class RecordingFixture {
public:
    RecordingFixture()
        : recording(dir.filePath("Besprechung.m4a"), QDateTime::fromSecsSinceEpoch(1750000000)) {
        // Opening a QFile for writing does not create missing folders, so the sidecar folder has
        // to exist before a test puts files into it.
        QDir().mkpath(recording.sidecarFolder());
    }

    void writeMic(const std::vector<float>& samples) {
        SesviraTest::writeAudio(recording.micTrackPath(), samples, rate);
    }
    void writeSystem(const std::vector<float>& samples) {
        SesviraTest::writeAudio(recording.systemTrackPath(), samples, rate);
    }
    void writeMixed(const std::vector<float>& samples) {
        SesviraTest::writeAudio(recording.audio(), samples, rate);
    }
    void writeMeta(double micOffset, double systemOffset, bool systemSilent = false) {
        // The same instant as in the constructor, so the metadata agrees with the recording's
        // date.
        SesviraKit::RecordingMeta meta(QDateTime::fromSecsSinceEpoch(1750000000), QStringLiteral("Zoom"));
        meta.micOffset = micOffset;
        meta.systemOffset = systemOffset;
        meta.systemSilent = systemSilent;
        recording.saveMeta(meta);
    }
    void writeFile(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        // ASSERT leaves just this helper; the calling test carries on after a failure.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // Must stay ahead of `recording`, whose path is built from it during construction.
    QTemporaryDir dir;
    SesviraKit::Recording recording;
};

inline QByteArray readBytes(const QString& path) {
    QFile file(path);
    // An unreadable file gives the same empty result as an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace TranscriptionTest
