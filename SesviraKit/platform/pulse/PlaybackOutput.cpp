#include "SesviraKit/platform/pulse/PlaybackOutput.h"

#include "SesviraKit/core/SesviraError.h"

#include <pulse/error.h>
#include <pulse/simple.h>

namespace SesviraKit::Pulse {

struct PlaybackOutput::Impl {
    pa_simple* stream = nullptr;
};

PlaybackOutput::PlaybackOutput(double sampleRate, uint32_t channels, const QString& streamName)
    : rate_(sampleRate)
    , channels_(channels)
    , d(std::make_unique<Impl>())
{
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = uint32_t(sampleRate);
    spec.channels = uint8_t(channels);
    // About 100 ms in the server: short enough for quick pause and seek, long enough not to drop out.
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(pa_usec_to_bytes(100 * 1000, &spec));
    // Start after 40 ms and ask for 10 ms at a time: with the defaults the server can wait for a
    // prebuffer that the remaining room never lets a blocking writer complete.
    attr.prebuf = uint32_t(pa_usec_to_bytes(40 * 1000, &spec));
    attr.minreq = uint32_t(pa_usec_to_bytes(10 * 1000, &spec));
    attr.fragsize = uint32_t(-1);
    int error = 0;
    d->stream = pa_simple_new(nullptr, "Sesvira", PA_STREAM_PLAYBACK, nullptr, streamName.toUtf8().constData(),
                              &spec, nullptr, &attr, &error);
    if (!d->stream) {
        throw SesviraError::coreAudio(QStringLiteral("Wiedergabe öffnen"), error);
    }
}

PlaybackOutput::~PlaybackOutput()
{
    if (d->stream) {
        pa_simple_free(d->stream);
    }
}

void PlaybackOutput::write(const float* interleaved, int64_t frames)
{
    int error = 0;
    if (frames > 0
        && pa_simple_write(d->stream, interleaved, size_t(frames) * channels_ * sizeof(float), &error) < 0) {
        throw SesviraError::coreAudio(QStringLiteral("Wiedergabe schreiben"), error);
    }
}

void PlaybackOutput::flush()
{
    int error = 0;
    pa_simple_flush(d->stream, &error);
}

void PlaybackOutput::drain()
{
    int error = 0;
    pa_simple_drain(d->stream, &error);
}

double PlaybackOutput::latency()
{
    int error = 0;
    const pa_usec_t usec = pa_simple_get_latency(d->stream, &error);
    return usec == pa_usec_t(-1) ? 0.0 : double(usec) / 1e6;
}

} // namespace SesviraKit::Pulse
