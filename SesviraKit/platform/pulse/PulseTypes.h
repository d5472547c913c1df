#pragma once

#include <QMap>
#include <QString>

#include <cstdint>

namespace SesviraKit::Pulse {

constexpr uint32_t invalidIndex = UINT32_MAX;

// The sample layout of our own streams is always interleaved 32-bit float; only rate and channels vary.
struct SampleSpec {
    uint32_t rate = 0;
    uint8_t channels = 0;

    uint32_t bytesPerFrame() const { return uint32_t(channels) * 4; }
    bool operator==(const SampleSpec&) const = default;
    // "float32le 2ch 48000Hz", as the server's own tools print a sample format.
    QString description() const;
};

struct ServerInfo {
    QString serverName;
    QString serverVersion;
    QString defaultSinkName;
    QString defaultSourceName;
    SampleSpec sampleSpec;
};

// A sink (output device) or a source (input device, or the monitor of a sink).
struct DeviceInfo {
    uint32_t index = invalidIndex;
    QString name;
    QString description;
    SampleSpec sampleSpec;
    // Sinks: their monitor source. Sources: the sink they monitor (empty for a real input).
    QString monitorName;
    uint32_t monitorIndex = invalidIndex;
    bool suspended = false;
    QMap<QString, QString> properties;

    bool isMonitor() const { return monitorIndex != invalidIndex; }
};

// A record stream (source output) or a playback stream (sink input) of any client.
struct StreamInfo {
    uint32_t index = invalidIndex;
    QString name;
    uint32_t device = invalidIndex; // source index for source outputs, sink index for sink inputs
    uint32_t client = invalidIndex;
    bool corked = false;
    QString driver;
    QMap<QString, QString> properties;
    QString resampleMethod; // "peaks" for level meters (peak-detect streams)
};

struct Event {
    enum class Facility { sink, source, sinkInput, sourceOutput, server, card, client, other };
    enum class Type { added, changed, removed };
    Facility facility = Facility::other;
    Type type = Type::changed;
    uint32_t index = invalidIndex;
};

} // namespace SesviraKit::Pulse
