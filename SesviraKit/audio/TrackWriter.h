#pragma once

#include "SesviraKit/audio/AudioFormat.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace SesviraKit {

// Turns one stream of captured buffers into one crash-safe AAC track (fragmented MP4) aligned
// to the host clock. The capture side (`append`) copies into a recycled buffer, measures the
// peak and hands the copy to the writer's own serial queue "sesvira.track.<name>"; it never
// touches the file, never logs and does not allocate in steady state. The queue converts to
// 48 kHz float, fills silence where the track has fallen behind the host clock and appends.
class TrackWriter final {
public:
    static constexpr double sampleRate = 48000.0;

    // Creates the track file; `channels` 0 or 1 gives a mono track, more a stereo one. Throws
    // SesviraError when the file cannot be created.
    TrackWriter(const QString& path, uint32_t channels, const QString& name);
    // Finishes when not yet finished.
    ~TrackWriter();
    TrackWriter(const TrackWriter&) = delete;
    TrackWriter& operator=(const TrackWriter&) = delete;

    // Capture thread: one captured buffer and the host time it was captured at.
    void append(const AudioBufferList& buffers, uint32_t frames, const AudioFormat& format,
                uint64_t hostTime);

    // Waits until every buffer appended before has been written, then closes the file. Later
    // appends still update the meters but reach no file.
    void finish();

    // The largest absolute sample since the last call; resets to 0.
    float takePeak();
    // Host time of the first appended buffer; 0 until then.
    uint64_t firstHostTime() const;
    // The most recent write failure; none while writing works.
    std::optional<QString> writeError() const;
    // Seconds since the last buffer (or since creation); 0 when the clock has not moved on.
    double secondsSinceLastBuffer() const;
    // Frames at 48 kHz written so far, silence included; final after `finish`.
    int64_t frames() const;

    const QString& name() const { return name_; }
    // "sesvira.track.<name>".
    QString queueLabel() const;
    uint32_t channels() const;

private:
    QString name_;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace SesviraKit
