/*
 * Plays float audio by letting the server pull it: start connects a stream, write requests reach
 * feed, and feed passes what the fill handler supplies to the server. A short fill sets ended_ and
 * begins a drain, whose completion becomes an event unless ended_ was cleared meanwhile. Callbacks
 * run on the loop thread and share ready_, ended_ and the stream with the public methods, which
 * take the loop lock. ready_ gates pausing, flushing and the timing queries, so these do nothing
 * or return 0 before a successful start.
 */
#include "SesviraKit/platform/pulse/PulsePlaybackStream.h"
#include "SesviraKit/platform/pulse/PulseStreamSupport.h"

#include "SesviraKit/core/SesviraError.h"

#include <QCoreApplication>

#include <pulse/pulseaudio.h>

namespace SesviraKit::Pulse {

PlaybackStream::PlaybackStream(Context& context, Options options, FillHandler fill, EventHandler events)
    : context_(context)
    , options_(std::move(options))
    , fill_(std::move(fill))
    , events_(std::move(events)) {
    if (options_.step.isEmpty()) {
        options_.step = QCoreApplication::translate("SesviraKit", "Wiedergabe starten");
    }
}

PlaybackStream::~PlaybackStream() {
    stop();
}

void PlaybackStream::start(bool paused) {
    // Releases an earlier stream first, so start can be repeated. newFloatStream may throw, and
    // stream_ is then still null from this call.
    stop();
    Context::Lock lock(context_);
    stream_ =
        newFloatStream(context_, options_.name, options_.sampleSpec, options_.properties, options_.step);
    // Set before connecting: finishConnecting sleeps until a signal, and stateChanged is what
    // sends it when the state moves on.
    pa_stream_set_state_callback(stream_, &PlaybackStream::stateChanged, this);
    pa_stream_set_write_callback(stream_, &PlaybackStream::writable, this);
    pa_stream_set_moved_callback(stream_, &PlaybackStream::moved, this);

    const uint32_t frameBytes = options_.sampleSpec.bytesPerFrame();
    pa_buffer_attr attributes{};
    attributes.maxlength = uint32_t(-1);
    // In bytes: the default 4800 frames in stereo give 4800 * 8 = 38400, or 0.1 s at 48000 Hz. The
    // fields set to uint32_t(-1) leave the choice to the server.
    attributes.tlength = options_.latencyFrames * frameBytes;
    attributes.prebuf = uint32_t(-1);
    attributes.minreq = uint32_t(-1);
    attributes.fragsize = uint32_t(-1);
    paused_ = paused;
    // Reset before connecting, since the first write request can arrive before finishConnecting
    // returns. A leftover true would make feed ignore it.
    ended_ = false;
    // No interpolation: it lets the clock run on while the stream is corked. The position is asked of
    // the server instead.
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
    if (paused) {
        flags = pa_stream_flags_t(flags | PA_STREAM_START_CORKED);
    }
    const QByteArray device = options_.device.toUtf8();
    finishConnecting(context_, stream_,
                     pa_stream_connect_playback(stream_,
                                                options_.device.isEmpty() ? nullptr : device.constData(),
                                                &attributes, flags, nullptr, nullptr),
                     options_.step);
    // Set only after connecting succeeded. Until then stateChanged sends no failed event, so a
    // failed start is reported by the exception alone.
    ready_ = true;
}

void PlaybackStream::stop() {
    Context::Lock lock(context_);
    release();
}

// Needs the loop lock held by the caller.
void PlaybackStream::release() {
    releaseStream(stream_);
    ready_ = false;
}

// Takes over the reference to op and returns at once for null. Needs the loop lock, and must not
// run on the loop thread, which has to stay free to deliver the completion. The state is checked
// again after each wake-up because other callbacks signal the same main loop; a cancelled
// operation ends the loop too.
void PlaybackStream::waitFor(pa_operation* op) {
    if (!op) {
        return;
    }
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
        context_.wait();
    }
    pa_operation_unref(op);
}

void PlaybackStream::refreshTiming() {
    waitFor(pa_stream_update_timing_info(
        stream_,
        [](pa_stream*, int, void* userdata) {
            pa_threaded_mainloop_signal(static_cast<PlaybackStream*>(userdata)->context_.mainloop(), 0);
        },
        this));
}

void PlaybackStream::setPaused(bool paused) {
    Context::Lock lock(context_);
    if (!ready_) {
        return;
    }
    paused_ = paused;
    waitFor(pa_stream_cork(
        stream_, paused ? 1 : 0,
        [](pa_stream*, int, void* userdata) {
            pa_threaded_mainloop_signal(static_cast<PlaybackStream*>(userdata)->context_.mainloop(), 0);
        },
        this));
    // feed does nothing while ended_ is set, so playing on after the end has to clear it before
    // the handler is asked again.
    if (!paused && ended_) {
        ended_ = false;
        feed(pa_stream_writable_size(stream_));
    }
}

void PlaybackStream::flush() {
    Context::Lock lock(context_);
    if (!ready_) {
        return;
    }
    waitFor(pa_stream_flush(
        stream_,
        [](pa_stream*, int, void* userdata) {
            pa_threaded_mainloop_signal(static_cast<PlaybackStream*>(userdata)->context_.mainloop(), 0);
        },
        this));
    // Cleared before the refill, or feed would return without calling the handler.
    ended_ = false;
    const size_t writable = pa_stream_writable_size(stream_);
    // size_t(-1) is libpulse's error value; taken as a byte count it would look like a huge
    // request.
    if (writable != size_t(-1)) {
        feed(writable);
    }
}

bool PlaybackStream::isRunning() const {
    Context::Lock lock(context_);
    return stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY;
}

bool PlaybackStream::isPaused() const {
    Context::Lock lock(context_);
    return paused_;
}

double PlaybackStream::playedSeconds() const {
    Context::Lock lock(context_);
    pa_usec_t time = 0;
    if (!ready_) {
        return 0;
    }
    // Without interpolation the time stands still between timing updates, so a fresh one is
    // fetched before reading it. This blocks for a round trip to the server.
    const_cast<PlaybackStream*>(this)->refreshTiming();
    if (pa_stream_get_time(stream_, &time) < 0) {
        return 0;
    }
    return double(time) / 1e6;
}

double PlaybackStream::latencySeconds() const {
    Context::Lock lock(context_);
    pa_usec_t latency = 0;
    int negative = 0;
    if (!ready_) {
        return 0;
    }
    const_cast<PlaybackStream*>(this)->refreshTiming();
    // A negative latency counts as 0, like a failed query.
    if (pa_stream_get_latency(stream_, &latency, &negative) < 0 || negative) {
        return 0;
    }
    return double(latency) / 1e6;
}

uint32_t PlaybackStream::index() const {
    Context::Lock lock(context_);
    return stream_ ? pa_stream_get_index(stream_) : invalidIndex;
}

// Serves a request in as many rounds as the server's buffers need. With 8-byte frames and 8192
// bytes, a 4096-byte buffer asks for 512 frames; if the next round yields only 300, 2400 bytes are
// written and the drain begins. A remainder smaller than one frame is left alone. Runs under the
// loop lock or on the loop thread.
void PlaybackStream::feed(size_t bytes) {
    const uint32_t frameBytes = options_.sampleSpec.bytesPerFrame();
    while (!ended_ && bytes >= frameBytes) {
        void* buffer = nullptr;
        size_t size = bytes;
        if (pa_stream_begin_write(stream_, &buffer, &size) < 0 || !buffer || size < frameBytes) {
            return;
        }
        const uint32_t wanted = uint32_t(size / frameBytes);
        // Capped so that a handler returning too large a count cannot make the write run past the
        // buffer.
        const uint32_t written = std::min(fill_(static_cast<float*>(buffer), wanted), wanted);
        if (written > 0) {
            pa_stream_write(stream_, buffer, size_t(written) * frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
        } else {
            // A buffer obtained from pa_stream_begin_write has to be given back when nothing is
            // written into it.
            pa_stream_cancel_write(stream_);
        }
        bytes -= std::min(bytes, size_t(written) * frameBytes);
        // wanted is at least 1 here, so a fill of 0 frames also ends the loop instead of spinning.
        if (written < wanted) {
            ended_ = true;
            if (pa_operation* op = pa_stream_drain(stream_, &PlaybackStream::drainedCallback, this)) {
                // Drops only our reference; the drain goes on and still calls back.
                pa_operation_unref(op);
            }
        }
    }
}

void PlaybackStream::stateChanged(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PlaybackStream*>(userdata);
    if (self->ready_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
        // Cleared before the event, so one connection reports its failure once.
        self->ready_ = false;
        if (self->events_) {
            self->events_(StreamEvent::failed);
        }
    }
    pa_threaded_mainloop_signal(self->context_.mainloop(), 0);
}

void PlaybackStream::writable(pa_stream*, size_t bytes, void* userdata) {
    static_cast<PlaybackStream*>(userdata)->feed(bytes);
}

void PlaybackStream::drainedCallback(pa_stream*, int success, void* userdata) {
    auto* self = static_cast<PlaybackStream*>(userdata);
    // A drain cut short by a flush or a new write is no end of playback.
    if (success && self->ended_ && self->events_) {
        self->events_(StreamEvent::drained);
    }
}

void PlaybackStream::moved(pa_stream*, void* userdata) {
    auto* self = static_cast<PlaybackStream*>(userdata);
    if (self->events_) {
        self->events_(StreamEvent::moved);
    }
}

} // namespace SesviraKit::Pulse
