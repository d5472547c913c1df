/*
 * Holds the life cycle both stream kinds share: create a float stream, wait for its connection,
 * and tear it down. The caller installs its callbacks between creating and connecting, and its
 * state callback must signal the main loop, or the wait here would not wake. Failures become
 * exceptions carrying the caller's step text.
 */
#include "SesviraKit/platform/pulse/PulseStreamSupport.h"

#include "SesviraKit/core/SesviraError.h"

#include <pulse/pulseaudio.h>

namespace SesviraKit::Pulse {

pa_stream* newFloatStream(Context& context, const QString& name, const SampleSpec& spec,
                          const QMap<QString, QString>& properties, const QString& step) {
    pa_context* connection = context.connectedContext();
    const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, spec.rate, spec.channels};
    // Checked before the property list is allocated, so this throw has nothing to free. A default
    // SampleSpec, with rate 0 and no channels, fails here.
    if (!pa_sample_spec_valid(&sampleSpec)) {
        throw SesviraError::coreAudio(step, PA_ERR_INVALID);
    }
    pa_proplist* list = pa_proplist_new();
    for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
        pa_proplist_sets(list, it.key().toUtf8().constData(), it.value().toUtf8().constData());
    }
    const QByteArray mediaName = name.toUtf8();
    pa_stream* stream =
        pa_stream_new_with_proplist(connection, mediaName.constData(), &sampleSpec, nullptr, list);
    // The stream keeps its own copy of the properties; freeing before the null check covers both
    // outcomes.
    pa_proplist_free(list);
    if (!stream) {
        throw SesviraError::coreAudio(step, pa_context_errno(connection));
    }
    return stream;
}

namespace {

// PA_OK once the stream is ready, else the error code.
int waitUntilReady(Context& context, pa_stream* stream) {
    for (;;) {
        // The state is read before each wait, so a stream that is already ready or failed does not
        // sleep.
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY) {
            return PA_OK;
        }
        if (!PA_STREAM_IS_GOOD(state)) {
            const int error = pa_context_errno(pa_stream_get_context(stream));
            // A failed stream must not return PA_OK, which the caller takes for success.
            return error != PA_OK ? error : PA_ERR_UNKNOWN;
        }
        context.wait();
    }
}

} // namespace

void finishConnecting(Context& context, pa_stream*& stream, int connectResult, const QString& step) {
    const bool refused = connectResult < 0;
    // The error code is read before releaseStream drops the stream it is reached through.
    const int error =
        refused ? pa_context_errno(pa_stream_get_context(stream)) : waitUntilReady(context, stream);
    if (refused || error != PA_OK) {
        releaseStream(stream);
        throw SesviraError::coreAudio(step, error);
    }
}

void releaseStream(pa_stream*& stream) {
    if (!stream) {
        return;
    }
    // Callbacks go first, so the state change caused by disconnecting does not reach the owner as
    // a failure.
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_moved_callback(stream, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
        pa_stream_disconnect(stream);
    }
    pa_stream_unref(stream);
    // Clears the caller's own pointer, which makes a second release a no-op.
    stream = nullptr;
}

} // namespace SesviraKit::Pulse
