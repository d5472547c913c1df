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

// Waits until a connecting stream is ready. Returns PA_OK, or the error code when it failed.
int waitUntilReady(Context& context, pa_stream* stream);

} // namespace SesviraKit::Pulse
