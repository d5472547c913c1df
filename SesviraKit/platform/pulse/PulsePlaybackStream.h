#pragma once

#include "SesviraKit/platform/pulse/PulseContext.h"
#include "SesviraKit/platform/pulse/PulseTypes.h"

#include <QMap>
#include <QString>

#include <functional>

struct pa_stream;
struct pa_operation;

namespace SesviraKit::Pulse {

// A playback stream of interleaved 32-bit float samples into one sink. The server pulls: the fill handler
// runs on the loop thread whenever the server wants more and writes up to `frames` frames; writing fewer
// marks the end of the audio, after which the stream drains and reports `drained`. The handler must not
// block, allocate or call Qt.
class PlaybackStream final {
public:
    struct Options {
        QString device; // sink name; empty means the server's default sink
        QString name;   // the stream's media name
        SampleSpec sampleSpec;
        uint32_t latencyFrames = 4800; // the wanted buffer fill ahead of the speaker
        QMap<QString, QString> properties;
        QString step; // step text of a failed start
    };
    enum class StreamEvent { failed, drained, moved };

    using FillHandler = std::function<uint32_t(float* samples, uint32_t frames)>;
    using EventHandler = std::function<void(StreamEvent)>; // loop thread

    PlaybackStream(Context& context, Options options, FillHandler fill, EventHandler events = {});
    ~PlaybackStream();
    PlaybackStream(const PlaybackStream&) = delete;
    PlaybackStream& operator=(const PlaybackStream&) = delete;

    // Connects; starts paused (corked) when asked. Throws SesviraError::coreAudio with the step.
    void start(bool paused = false);
    void stop(); // safe in every state; no handler runs once it returns

    // Cork or uncork; playing again after the end asks the fill handler anew.
    void setPaused(bool paused);
    // Drops what the server has buffered and not yet played (after a seek) and refills at once.
    void flush();

    bool isRunning() const;
    bool isPaused() const;
    // Seconds of audio the stream has played so far (the server's clock for this stream); asks the server.
    double playedSeconds() const;
    // Seconds between a frame written now and its sound.
    double latencySeconds() const;
    uint32_t index() const; // the sink input's index

private:
    static void stateChanged(pa_stream* stream, void* userdata);
    static void writable(pa_stream* stream, size_t bytes, void* userdata);
    static void drainedCallback(pa_stream* stream, int success, void* userdata);
    static void moved(pa_stream* stream, void* userdata);
    void feed(size_t bytes);
    void release();
    void waitFor(pa_operation* op);
    void refreshTiming(); // loop lock held

    Context& context_;
    Options options_;
    FillHandler fill_;
    EventHandler events_;
    pa_stream* stream_ = nullptr; // everything below is touched under the loop lock
    bool ready_ = false;
    bool ended_ = false;
    bool paused_ = false;
};

} // namespace SesviraKit::Pulse
