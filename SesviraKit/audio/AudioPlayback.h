#pragma once

#include <QString>

#include <memory>

namespace SesviraKit {

// The opened audio file that the Player drives: our stand-in for the platform's audio player.
// `open` decodes nothing on the caller's thread beyond the header and may run off the main thread;
// every other call comes from the main thread.
class AudioPlayback {
public:
    virtual ~AudioPlayback() = default;

    virtual void prepareToPlay() = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    // True while sound is running; false after pause and once the end of the file has been played.
    virtual bool isPlaying() const = 0;
    // Seconds of audio heard so far (frames played minus what still sits in the output buffer).
    virtual double currentTime() const = 0;
    virtual void setCurrentTime(double seconds) = 0;
    virtual double duration() const = 0;

    // FFmpeg decoding into a libpulse playback stream; nullptr when the file cannot be opened.
    static std::unique_ptr<AudioPlayback> open(const QString& path);
};

} // namespace SesviraKit
