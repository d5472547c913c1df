#pragma once

#include <QString>

#include <cstdint>
#include <memory>

namespace SesviraKit::Pulse {

// A playback stream on the default sink, written with blocking calls from one worker thread.
// Its own small connection keeps playback independent of the capture streams' main loop.
class PlaybackOutput final {
public:
    // Throws SesviraError::coreAudio("Wiedergabe öffnen", libpulse error) when no server answers.
    PlaybackOutput(double sampleRate, uint32_t channels, const QString& streamName);
    ~PlaybackOutput();
    PlaybackOutput(const PlaybackOutput&) = delete;
    PlaybackOutput& operator=(const PlaybackOutput&) = delete;

    // Blocks until the server has room for all frames (interleaved float). Throws on a lost stream.
    void write(const float* interleaved, int64_t frames);
    // Drops what the server has not played yet.
    void flush();
    // Blocks until everything written has been played.
    void drain();
    // Seconds between the last written frame and what the listener hears now.
    double latency();

    double sampleRate() const { return rate_; }
    uint32_t channels() const { return channels_; }

private:
    double rate_;
    uint32_t channels_;
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace SesviraKit::Pulse
