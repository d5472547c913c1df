/*
 * Answers one property of the server, a sink or a source, named by a numeric selector. An overload
 * for the wanted value type calls readInto, which lets read ask the server and hand back a
 * variant, then takes the value out only if the variant holds exactly that type. Nothing is
 * cached, so each call queries the connection again. Errors of libpulse end in fail, which gives
 * them one step text with the selector in it.
 */
#include "SesviraKit/platform/pulse/AudioProperty.h"

#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/platform/pulse/PulseContext.h"

#include <pulse/def.h>

#include <variant>

namespace SesviraKit {

namespace {

using Value = std::variant<uint32_t, double, QString, Pulse::SampleSpec>;

// The selector goes in as a decimal number: "uid " is 0x75696420, so the step reads "Eigenschaft
// 1969841184 lesen". Being noreturn, it may stand at the end of functions that must return a
// value.
[[noreturn]] void fail(uint32_t selector, int status) {
    // Not localised: the number is what matters.
    throw SesviraError::coreAudio(QStringLiteral("Eigenschaft %1 lesen").arg(selector), status);
}

// The bus decides before the class does: "usb" with class "monitor" is still USB, while "pci" with
// class "sound" falls through to built-in.
uint32_t transportOf(const Pulse::DeviceInfo& device) {
    const QString bus = device.properties.value(QStringLiteral("device.bus"));
    if (bus == QLatin1String("usb")) {
        return AudioProperty::transportUSB;
    }
    if (bus == QLatin1String("bluetooth")) {
        return AudioProperty::transportBluetooth;
    }
    const QString deviceClass = device.properties.value(QStringLiteral("device.class"));
    // A missing property reads as an empty string, so a device that names no bus counts as virtual
    // whatever its class.
    if (bus.isEmpty() || deviceClass == QLatin1String("abstract") || deviceClass == QLatin1String("filter") ||
        deviceClass == QLatin1String("monitor")) {
        return AudioProperty::transportVirtual;
    }
    return AudioProperty::transportBuiltIn;
}

Value read(Pulse::Context& context, AudioObject object, uint32_t selector) {
    try {
        if (object.kind == AudioObject::Kind::system) {
            // Rejected before any query, so a wrong selector costs no round trip.
            if (selector != AudioProperty::defaultSystemOutputDevice &&
                selector != AudioProperty::defaultOutputDevice &&
                selector != AudioProperty::defaultInputDevice) {
                fail(selector, PA_ERR_NOTSUPPORTED);
            }
            // Server info gives just the names of the defaults; a second query turns the name into
            // an index. If there is no default, or it vanishes between the two, the lookup is
            // empty and ends in PA_ERR_NOENTITY.
            const Pulse::ServerInfo server = context.serverInfo();
            const auto device = selector == AudioProperty::defaultInputDevice
                                    ? context.source(server.defaultSourceName)
                                    : context.sink(server.defaultSinkName);
            if (!device) {
                fail(selector, PA_ERR_NOENTITY);
            }
            return device->index;
        }
        const auto device = object.kind == AudioObject::Kind::sink ? context.sink(object.index)
                                                                   : context.source(object.index);
        if (!device) {
            fail(selector, PA_ERR_NOENTITY);
        }
        switch (selector) {
        case AudioProperty::deviceUID:
            return device->name;
        case AudioProperty::objectName:
            return device->description;
        case AudioProperty::nominalSampleRate:
            // The cast selects the double alternative, the one readInto looks for when the caller
            // passes a double.
            return double(device->sampleSpec.rate);
        case AudioProperty::transportType:
            return transportOf(*device);
        case AudioProperty::tapFormat:
            if (object.kind == AudioObject::Kind::sink) {
                return device->sampleSpec;
            }
            break;
        default:
            break;
        }
        fail(selector, PA_ERR_NOTSUPPORTED);
    } catch (const SesviraError& error) {
        // The fail calls above land here too and are thrown again with the same status. Errors
        // from Context lose their own step, such as "Gerät lesen", but keep their code; other
        // kinds of error pass unchanged.
        if (const auto* audio = error.coreAudioPayload()) {
            fail(selector, audio->status);
        }
        throw;
    }
}

template <typename T>
void readInto(Pulse::Context& context, AudioObject object, uint32_t selector, T& value) {
    Value result = read(context, object, selector);
    // No conversion between kinds: transportType read into a double fails, although the number
    // would fit. The caller's variable is assigned only on a match.
    if (auto* typed = std::get_if<T>(&result)) {
        value = std::move(*typed);
        return;
    }
    fail(selector, PA_ERR_INVALID); // the property has another kind of value
}

} // namespace

void readAudioProperty(Pulse::Context& context, AudioObject object, uint32_t selector, uint32_t& value) {
    readInto(context, object, selector, value);
}
void readAudioProperty(Pulse::Context& context, AudioObject object, uint32_t selector, double& value) {
    readInto(context, object, selector, value);
}
void readAudioProperty(Pulse::Context& context, AudioObject object, uint32_t selector, QString& value) {
    readInto(context, object, selector, value);
}
void readAudioProperty(Pulse::Context& context, AudioObject object, uint32_t selector,
                       Pulse::SampleSpec& value) {
    readInto(context, object, selector, value);
}

// The overloads without a context use the shared connection, which the first such call creates.
void readAudioProperty(AudioObject object, uint32_t selector, uint32_t& value) {
    readInto(Pulse::Context::shared(), object, selector, value);
}
void readAudioProperty(AudioObject object, uint32_t selector, double& value) {
    readInto(Pulse::Context::shared(), object, selector, value);
}
void readAudioProperty(AudioObject object, uint32_t selector, QString& value) {
    readInto(Pulse::Context::shared(), object, selector, value);
}
void readAudioProperty(AudioObject object, uint32_t selector, Pulse::SampleSpec& value) {
    readInto(Pulse::Context::shared(), object, selector, value);
}

} // namespace SesviraKit
