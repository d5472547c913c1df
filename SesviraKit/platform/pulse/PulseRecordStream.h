#pragma once

#include "SesviraKit/platform/pulse/PulseContext.h"
#include "SesviraKit/platform/pulse/PulseTypes.h"

#include <QMap>
#include <QString>

#include <atomic>
#include <functional>

struct pa_stream;

namespace SesviraKit::Pulse {

// A record stream of interleaved 32-bit float samples from one source. Every fragment reaches the data
// handler on the loop thread with the host time (CLOCK_MONOTONIC ticks) at which its first frame was
// captured: now minus the stream's latency. The handler must not block, allocate or call Qt; the
// samples are valid only during the call.
class RecordStream final {
public:
    struct Options {
        QString device;        // source name; empty means the server's default source
        QString name;          // the stream's media name, as the server lists it
        SampleSpec sampleSpec; // what the handler receives; the server converts when it differs
        uint32_t fragmentFrames = 1024;
        bool dontMove = true; // the owner follows device changes itself
        QMap<QString, QString> properties;
        QString step; // step text of a failed start
    };
    enum class StreamEvent { failed, moved, suspended, resumed };

    using DataHandler = std::function<void(const float* samples, uint32_t frames, uint64_t hostTime)>;
    // Runs on the loop thread; forward to your own thread.
    using EventHandler = std::function<void(StreamEvent)>;

    RecordStream(Context& context, Options options, DataHandler data, EventHandler events = {});
    ~RecordStream();
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    // Connects and waits until the server delivers. Throws SesviraError::coreAudio with the step.
    void start();
    // Disconnects; no handler runs once this returns. Safe in every state.
    void stop();

    bool isRunning() const;
    uint32_t index() const { return index_; } // the source output's index
    QString deviceName() const;               // the source actually recorded
    const Options& options() const { return options_; }

private:
    static void stateChanged(pa_stream* stream, void* userdata);
    static void readable(pa_stream* stream, size_t bytes, void* userdata);
    static void moved(pa_stream* stream, void* userdata);
    static void suspended(pa_stream* stream, void* userdata);
    void release();

    Context& context_;
    Options options_;
    DataHandler data_;
    EventHandler events_;
    pa_stream* stream_ = nullptr;
    bool ready_ = false; // touched under the loop lock
    uint32_t index_ = invalidIndex;
    QString deviceName_;
};

} // namespace SesviraKit::Pulse
