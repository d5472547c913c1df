#include "SesviraKit/platform/pulse/PulseStreamSupport.h"

#include "SesviraKit/core/SesviraError.h"

#include <pulse/pulseaudio.h>

namespace SesviraKit::Pulse {

pa_stream* newFloatStream(Context& context, const QString& name, const SampleSpec& spec,
                          const QMap<QString, QString>& properties, const QString& step) {
    pa_context* connection = context.connectedContext();
    const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, spec.rate, spec.channels};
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
    pa_proplist_free(list);
    if (!stream) {
        throw SesviraError::coreAudio(step, pa_context_errno(connection));
    }
    return stream;
}

int waitUntilReady(Context& context, pa_stream* stream) {
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY) {
            return PA_OK;
        }
        if (!PA_STREAM_IS_GOOD(state)) {
            const int error = pa_context_errno(pa_stream_get_context(stream));
            return error != PA_OK ? error : PA_ERR_UNKNOWN;
        }
        context.wait();
    }
}

} // namespace SesviraKit::Pulse
