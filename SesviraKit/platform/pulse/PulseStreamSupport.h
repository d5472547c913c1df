#pragma once

#include "SesviraKit/platform/pulse/PulseContext.h"
#include "SesviraKit/platform/pulse/PulseTypes.h"

#include <QMap>
#include <QString>

struct pa_stream;

namespace SesviraKit::Pulse {

// The steps the record and playback streams share. Both run with the loop lock held.

// A new float32 stream with the given media name and properties. Throws SesviraError::coreAudio
// with `step` for an invalid sample spec or when the server refuses the stream.
pa_stream* newFloatStream(Context& context, const QString& name, const SampleSpec& spec,
                          const QMap<QString, QString>& properties, const QString& step);

// Takes the result of pa_stream_connect_record or _playback and waits until the stream is ready. When
// connecting failed, releases the stream and throws SesviraError::coreAudio with `step`.
void finishConnecting(Context& context, pa_stream*& stream, int connectResult, const QString& step);

// Clears every callback a stream may have, disconnects it when it is connected and drops it; nothing
// for no stream.
void releaseStream(pa_stream*& stream);

} // namespace SesviraKit::Pulse
