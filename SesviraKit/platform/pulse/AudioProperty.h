#pragma once

#include "SesviraKit/platform/pulse/PulseTypes.h"

#include <QString>

#include <cstdint>

namespace SesviraKit {

namespace Pulse {
class Context;
}

// An object of the sound server addressed like an audio object: the server itself, or a sink or
// source by index.
struct AudioObject {
    enum class Kind { system, sink, source };
    Kind kind = Kind::system;
    uint32_t index = Pulse::invalidIndex;

    static AudioObject system() { return {}; }
    static AudioObject sink(uint32_t index) { return {Kind::sink, index}; }
    static AudioObject source(uint32_t index) { return {Kind::source, index}; }
};

// The properties the program reads, under their four-character codes (the numbers appear in step texts).
namespace AudioProperty {
constexpr uint32_t code(const char (&c)[5]) {
    return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 |
           uint32_t(uint8_t(c[3]));
}
// system: index of the default sink / default source (32-bit)
constexpr uint32_t defaultSystemOutputDevice = code("sOut");
constexpr uint32_t defaultOutputDevice = code("dOut");
constexpr uint32_t defaultInputDevice = code("dIn ");
// sink or source: its name (text), the unique id of a device here
constexpr uint32_t deviceUID = code("uid ");
// sink or source: its description (text)
constexpr uint32_t objectName = code("lnam");
// sink or source: its rate (64-bit float)
constexpr uint32_t nominalSampleRate = code("nsrt");
// sink or source: how it is attached (32-bit, the transport codes below)
constexpr uint32_t transportType = code("tran");
// sink: the format of its monitor, which the system-audio track records (sample spec)
constexpr uint32_t tapFormat = code("tfmt");

constexpr uint32_t transportBuiltIn = code("bltn");
constexpr uint32_t transportUSB = code("usb ");
constexpr uint32_t transportBluetooth = code("blue");
constexpr uint32_t transportVirtual = code("virt");
} // namespace AudioProperty

// Reads one property of a server object into a value of fixed kind. A property the object does not have,
// a missing object or a failed query throws SesviraError::coreAudio with the step "Eigenschaft <n> lesen"
// (n = the selector in decimal) and libpulse's error code; the value then keeps what it held.
void readAudioProperty(AudioObject object, uint32_t selector, uint32_t& value);
void readAudioProperty(AudioObject object, uint32_t selector, double& value);
void readAudioProperty(AudioObject object, uint32_t selector, QString& value);
void readAudioProperty(AudioObject object, uint32_t selector, Pulse::SampleSpec& value);

// The same, on a given connection (tests, a second server).
void readAudioProperty(Pulse::Context& context, AudioObject object, uint32_t selector, uint32_t& value);
void readAudioProperty(Pulse::Context& context, AudioObject object, uint32_t selector, double& value);
void readAudioProperty(Pulse::Context& context, AudioObject object, uint32_t selector, QString& value);
void readAudioProperty(Pulse::Context& context, AudioObject object, uint32_t selector,
                       Pulse::SampleSpec& value);

} // namespace SesviraKit
