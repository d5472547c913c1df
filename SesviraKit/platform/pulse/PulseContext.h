#pragma once

#include "SesviraKit/platform/pulse/PulseTypes.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;

namespace SesviraKit::Pulse {

// One connection to the sound server on a threaded main loop of its own ("sesvira.pulse"). Queries
// block the caller until the server answers; they may be called from any thread except the loop's
// own (stream and subscription callbacks). A lost server is reconnected on the next call.
// Failures throw SesviraError::coreAudio with the step and libpulse's error code.
class Context final {
public:
    // The process-wide connection to the server named by the environment (PULSE_SERVER or the
    // user's default). Never destroyed before exit.
    static Context& shared();

    // A connection to a given server address ("unix:/path"); empty means the default.
    explicit Context(QString server = {});
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    ServerInfo serverInfo();
    std::vector<DeviceInfo> sinks();
    std::vector<DeviceInfo> sources();
    std::optional<DeviceInfo> sink(const QString& name);
    std::optional<DeviceInfo> sink(uint32_t index);
    std::optional<DeviceInfo> source(const QString& name);
    std::optional<DeviceInfo> source(uint32_t index);
    std::vector<StreamInfo> sourceOutputs();
    std::vector<StreamInfo> sinkInputs();

    // Change events of sinks, sources, streams and the server (default devices). The handler runs on
    // the thread of `target`, queued; call unsubscribe before `target` goes away.
    using Handler = std::function<void(const Event&)>;
    int subscribe(QObject* target, Handler handler);
    void unsubscribe(int id);

    // For the stream classes of this layer.
    pa_threaded_mainloop* mainloop() const;
    // Connects when needed; the loop lock must be held. Throws on failure.
    pa_context* connectedContext();
    // Waits (loop lock held) until the loop signals.
    void wait();

    class Lock {
    public:
        explicit Lock(const Context& context);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace SesviraKit::Pulse
