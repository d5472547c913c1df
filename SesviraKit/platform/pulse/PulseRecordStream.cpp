/*
 * Records float audio from a source and hands every fragment to the data handler with an estimate
 * of when its first frame was captured. start connects, waits until the stream is ready and only
 * then reads its index and device name; from there the loop thread drives readable and the state,
 * move and suspend callbacks. Those callbacks turn server changes into events for the owner. stop
 * and a repeated start both go through release, which detaches the callbacks under the loop lock.
 */
#include "SesviraKit/platform/pulse/PulseRecordStream.h"
#include "SesviraKit/platform/pulse/PulseStreamSupport.h"

#include "SesviraKit/core/HostTime.h"
#include "SesviraKit/core/SesviraError.h"

#include <QCoreApplication>

#include <pulse/pulseaudio.h>

namespace SesviraKit::Pulse {

RecordStream::RecordStream(Context& context, Options options, DataHandler data, EventHandler events)
    : context_(context)
    , options_(std::move(options))
    , data_(std::move(data))
    , events_(std::move(events)) {
    if (options_.step.isEmpty()) {
        options_.step = QCoreApplication::translate("SesviraKit", "Aufnahme starten");
    }
}

RecordStream::~RecordStream() {
    stop();
}

void RecordStream::start() {
    stop();
    Context::Lock lock(context_);
    stream_ =
        newFloatStream(context_, options_.name, options_.sampleSpec, options_.properties, options_.step);
    // Installed before connecting, because finishConnecting relies on stateChanged to wake it.
    pa_stream_set_state_callback(stream_, &RecordStream::stateChanged, this);
    pa_stream_set_read_callback(stream_, &RecordStream::readable, this);
    pa_stream_set_moved_callback(stream_, &RecordStream::moved, this);
    pa_stream_set_suspended_callback(stream_, &RecordStream::suspended, this);

    pa_buffer_attr attributes{};
    attributes.maxlength = uint32_t(-1);
    attributes.tlength = uint32_t(-1);
    attributes.prebuf = uint32_t(-1);
    attributes.minreq = uint32_t(-1);
    // Sets how much the server gathers per delivery: 1024 stereo frames are 1024 * 8 = 8192 bytes,
    // about 21 ms at 48000 Hz.
    attributes.fragsize = options_.fragmentFrames * options_.sampleSpec.bytesPerFrame();
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                   PA_STREAM_INTERPOLATE_TIMING);
    // Pins the stream to its source, so the server does not move it elsewhere.
    if (options_.dontMove) {
        flags = pa_stream_flags_t(flags | PA_STREAM_DONT_MOVE);
    }
    const QByteArray device = options_.device.toUtf8();
    finishConnecting(context_, stream_,
                     pa_stream_connect_record(stream_,
                                              options_.device.isEmpty() ? nullptr : device.constData(),
                                              &attributes, flags),
                     options_.step);
    ready_ = true;
    // The index and the device name are assigned by the server and can be read only once the
    // stream is ready.
    index_ = pa_stream_get_index(stream_);
    deviceName_ = QString::fromUtf8(pa_stream_get_device_name(stream_));
}

void RecordStream::stop() {
    Context::Lock lock(context_);
    release();
}

bool RecordStream::isRunning() const {
    Context::Lock lock(context_);
    return stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY;
}

QString RecordStream::deviceName() const {
    Context::Lock lock(context_);
    return deviceName_;
}

// Needs the loop lock. index_ and deviceName_ keep the values of the last stream.
void RecordStream::release() {
    releaseStream(stream_);
    ready_ = false;
}

void RecordStream::stateChanged(pa_stream* stream, void* userdata) {
    auto* self = static_cast<RecordStream*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (self->ready_ && !PA_STREAM_IS_GOOD(state) && self->events_) {
        // Cleared first, so the handler hears of a failure once; a failure while connecting comes
        // out of start as an exception instead.
        self->ready_ = false;
        self->events_(StreamEvent::failed);
    }
    pa_threaded_mainloop_signal(self->context_.mainloop(), 0);
}

void RecordStream::readable(pa_stream* stream, size_t, void* userdata) {
    auto* self = static_cast<RecordStream*>(userdata);
    const uint32_t frameBytes = self->options_.sampleSpec.bytesPerFrame();
    const double bytesPerSecond = double(frameBytes) * self->options_.sampleSpec.rate;
    // One callback may stand for several queued fragments, so the queue is emptied before
    // returning.
    for (;;) {
        const size_t waiting = pa_stream_readable_size(stream);
        if (waiting == 0 || waiting == size_t(-1)) {
            return;
        }
        const void* data = nullptr;
        size_t bytes = 0;
        // Zero bytes means the queue is empty, and then there is nothing to drop. A hole differs:
        // it has a length but a null data pointer.
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
            return;
        }
        // A hole (no data) carries no samples; the writer fills the time by host clock.
        if (data && frameBytes > 0) {
            // The fragment's first frame is as old as everything queued behind it plus the trip from the
            // server. The source's own latency is left out: monitors and virtual sources report their
            // sink's buffer there, which says nothing about when the sound was captured.
            double age = double(waiting) / bytesPerSecond;
            // For 16384 waiting bytes of 48000 Hz stereo, age is 16384 / 384000 = 42.7 ms; a
            // transport time of 1000 µs makes it 43.7 ms. Before the first timing update there is
            // no info and the queue alone counts.
            if (const pa_timing_info* timing = pa_stream_get_timing_info(stream)) {
                age += double(timing->transport_usec) / 1e6;
            }
            const uint64_t now = HostTime::now();
            const uint64_t ticks = HostTime::ticks(age);
            // The times are unsigned, so an age beyond the clock's own value gives 0 instead of
            // wrapping round to a huge time.
            self->data_(static_cast<const float*>(data), uint32_t(bytes / frameBytes),
                        ticks < now ? now - ticks : 0);
        }
        // Comes after the handler because it invalidates data. Holes are dropped too, or the next
        // peek would return the same one again.
        pa_stream_drop(stream);
    }
}

void RecordStream::moved(pa_stream* stream, void* userdata) {
    auto* self = static_cast<RecordStream*>(userdata);
    // Updated before the event goes out, so the stored name already matches the new source.
    self->deviceName_ = QString::fromUtf8(pa_stream_get_device_name(stream));
    if (self->events_) {
        self->events_(StreamEvent::moved);
    }
}

void RecordStream::suspended(pa_stream* stream, void* userdata) {
    auto* self = static_cast<RecordStream*>(userdata);
    if (self->events_) {
        // Anything but 1, an error code included, is reported as resumed.
        self->events_(pa_stream_is_suspended(stream) == 1 ? StreamEvent::suspended : StreamEvent::resumed);
    }
}

} // namespace SesviraKit::Pulse
