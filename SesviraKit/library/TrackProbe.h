#pragma once

#include <QString>

namespace SesviraKit::TrackProbe {

// Whether the file opens as audio and yields at least one decoded frame. Never throws.
bool hasFrames(const QString& path);

} // namespace SesviraKit::TrackProbe
