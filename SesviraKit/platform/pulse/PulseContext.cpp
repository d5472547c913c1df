/*
 * Runs a libpulse connection on its own loop thread and turns its callback queries into blocking
 * calls that return copied Qt values. A query takes the loop lock, gets a ready context from
 * connect(), sends the request and sleeps; sleeping releases the lock, so the loop thread can run
 * the callback, which fills a struct on the caller's stack and signals. That lock guards the
 * context, the subscribers and the pending answers. A signal wakes all waiters, whichever query it
 * was for, so waits sit in loops that check their own condition again. Change events go the other
 * way, from the loop thread into the event queues of the subscribers' threads.
 */
#include "SesviraKit/platform/pulse/PulseContext.h"

#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <pulse/pulseaudio.h>

#include <unistd.h>

namespace SesviraKit::Pulse {

// The format is fixed text, as specOf keeps no sample format: 2 channels at 48000 give "float32le
// 2ch 48000Hz".
QString SampleSpec::description() const {
    return QStringLiteral("float32le %1ch %2Hz").arg(channels).arg(rate);
}

namespace {

// libpulse leaves optional strings null; they become a null QString. The bytes are copied, since
// the info structs are valid only during their callback.
QString text(const char* value) {
    return value ? QString::fromUtf8(value) : QString();
}

QMap<QString, QString> propertiesOf(const pa_proplist* list) {
    QMap<QString, QString> result;
    if (!list) {
        return result;
    }
    // The iteration cursor, which must start as null and belongs to libpulse from then on.
    void* state = nullptr;
    while (const char* key = pa_proplist_iterate(list, &state)) {
        // Null for a value that is not valid UTF-8 text, such as binary icon data; such keys are
        // left out.
        if (const char* value = pa_proplist_gets(list, key)) {
            result.insert(QString::fromUtf8(key), QString::fromUtf8(value));
        }
    }
    return result;
}

SampleSpec specOf(const pa_sample_spec& spec) {
    return SampleSpec{spec.rate, spec.channels};
}

DeviceInfo deviceOf(const pa_sink_info& info) {
    DeviceInfo device;
    device.index = info.index;
    device.name = text(info.name);
    device.description = text(info.description);
    device.sampleSpec = specOf(info.sample_spec);
    device.suspended = info.state == PA_SINK_SUSPENDED;
    device.properties = propertiesOf(info.proplist);
    // A sink is no monitor; its monitor source is kept apart from the monitor flag.
    device.monitorName = text(info.monitor_source_name);
    return device;
}

DeviceInfo deviceOf(const pa_source_info& info) {
    DeviceInfo device;
    device.index = info.index;
    device.name = text(info.name);
    device.description = text(info.description);
    device.sampleSpec = specOf(info.sample_spec);
    device.suspended = info.state == PA_SOURCE_SUSPENDED;
    device.properties = propertiesOf(info.proplist);
    // PA_INVALID_INDEX for a source that is not a monitor. The name below is the monitored sink
    // here, whereas on a sink the same field names its monitor source.
    device.monitorIndex = info.monitor_of_sink;
    device.monitorName = text(info.monitor_of_sink_name);
    return device;
}

StreamInfo streamOf(const pa_source_output_info& info) {
    return StreamInfo{info.index,
                      text(info.name),
                      info.source,
                      info.client,
                      info.corked != 0,
                      text(info.driver),
                      propertiesOf(info.proplist),
                      text(info.resample_method)};
}

StreamInfo streamOf(const pa_sink_input_info& info) {
    return StreamInfo{info.index,
                      text(info.name),
                      info.sink,
                      info.client,
                      info.corked != 0,
                      text(info.driver),
                      propertiesOf(info.proplist),
                      text(info.resample_method)};
}

// One number packs two fields: 0x22 has facility 2, a sink input, and type 0x20, removed. They are
// masked apart before comparing.
Event eventOf(pa_subscription_event_type_t type, uint32_t index) {
    Event event;
    event.index = index;
    switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
    case PA_SUBSCRIPTION_EVENT_SINK:
        event.facility = Event::Facility::sink;
        break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
        event.facility = Event::Facility::source;
        break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
        event.facility = Event::Facility::sinkInput;
        break;
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
        event.facility = Event::Facility::sourceOutput;
        break;
    case PA_SUBSCRIPTION_EVENT_SERVER:
        event.facility = Event::Facility::server;
        break;
    case PA_SUBSCRIPTION_EVENT_CARD:
        event.facility = Event::Facility::card;
        break;
    case PA_SUBSCRIPTION_EVENT_CLIENT:
        event.facility = Event::Facility::client;
        break;
    default:
        event.facility = Event::Facility::other;
    }
    switch (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) {
    case PA_SUBSCRIPTION_EVENT_NEW:
        event.type = Event::Type::added;
        break;
    case PA_SUBSCRIPTION_EVENT_REMOVE:
        event.type = Event::Type::removed;
        break;
    // Anything but new or removed counts as a change.
    default:
        event.type = Event::Type::changed;
    }
    return event;
}

// Collects the answer of one list or lookup query; the loop thread fills it, the caller waits.
template <typename T> struct Collector {
    pa_threaded_mainloop* loop = nullptr;
    std::vector<T> items;
    // Set at the end of the answer, good or bad. It stays false when the connection dies first,
    // which is how finish and lookUp tell the two apart.
    bool done = false;
    // Has meaning only once done is set.
    bool failed = false;
};

template <typename Info, typename T> void collect(pa_context*, const Info* info, int eol, void* userdata) {
    auto* collector = static_cast<Collector<T>*>(userdata);
    // Zero means one more entry, a positive value the end of the list, a negative one an error.
    // The end call carries no entry, so it must not reach the conversion below.
    if (eol != 0) {
        collector->failed = eol < 0;
        collector->done = true;
        pa_threaded_mainloop_signal(collector->loop, 0);
        return;
    }
    if (info) {
        if constexpr (std::is_same_v<T, DeviceInfo>) {
            collector->items.push_back(deviceOf(*info));
        } else {
            collector->items.push_back(streamOf(*info));
        }
    }
}

} // namespace

struct Context::Impl {
    QString server;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;

    struct Subscriber {
        int id;
        QObject* target;
        Handler handler;
    };
    std::vector<Subscriber> subscribers; // guarded by the loop lock
    // Not lowered by unsubscribe, so an old id does not match a later subscriber.
    int nextId = 1;

    // Wakes callers in connect() and also those waiting for an answer, whose operation libpulse
    // cancels without a callback when the connection fails.
    static void stateChanged(pa_context*, void* userdata) {
        pa_threaded_mainloop_signal(static_cast<Impl*>(userdata)->loop, 0);
    }

    static void eventArrived(pa_context*, pa_subscription_event_type_t type, uint32_t index, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        const Event event = eventOf(type, index);
        // Runs on the loop thread with the loop lock held, so the list cannot change meanwhile.
        // The lambda copies handler and event because it runs later, when the subscriber may be
        // erased. Queuing also lets handlers make queries, which would block forever or abort on
        // the loop thread.
        for (const Subscriber& subscriber : self->subscribers) {
            QMetaObject::invokeMethod(
                subscriber.target, [handler = subscriber.handler, event] { handler(event); },
                Qt::QueuedConnection);
        }
    }

    void dropContext() {
        if (context) {
            // Callbacks come off first, as disconnecting changes the state and would call
            // stateChanged from in here.
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
    }

    // Returns a ready context, building one if needed; the loop lock must be held. Its waits
    // release the lock, so another caller may replace or drop the context meanwhile, and the
    // member is read afresh after each wait.
    pa_context* connect() {
        const QString step = QCoreApplication::translate("SesviraKit", "Audiodienst verbinden");
        for (;;) {
            if (context) {
                const pa_context_state_t state = pa_context_get_state(context);
                if (state == PA_CONTEXT_READY) {
                    return context;
                }
                if (PA_CONTEXT_IS_GOOD(state)) {
                    pa_threaded_mainloop_wait(loop); // another caller's connection is under way
                    continue;
                }
                dropContext(); // the server went away, or another caller's attempt failed: try afresh
            }
            pa_proplist* properties = pa_proplist_new();
            pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Sesvira");
            pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "com.kestrova.sesvira");
            context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "Sesvira", properties);
            pa_proplist_free(properties);
            if (!context) {
                throw SesviraError::coreAudio(step, PA_ERR_INTERNAL);
            }
            // Remembers which attempt is this caller's own, to be compared with the member after
            // waiting.
            pa_context* mine = context;
            pa_context_set_state_callback(context, &Impl::stateChanged, this);
            pa_context_set_subscribe_callback(context, &Impl::eventArrived, this);
            // Keeps the UTF-8 bytes alive for the pointer passed to the connect call.
            const QByteArray address = server.toUtf8();
            if (pa_context_connect(context, server.isEmpty() ? nullptr : address.constData(),
                                   PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
                // Read before dropContext, which releases the context that holds the error.
                const int error = pa_context_errno(context);
                dropContext();
                throw SesviraError::coreAudio(step, error);
            }
            // The comparison comes first: if another caller dropped this context, the pointer may
            // be dangling and must not be asked for its state.
            while (context == mine && PA_CONTEXT_IS_GOOD(pa_context_get_state(mine)) &&
                   pa_context_get_state(mine) != PA_CONTEXT_READY) {
                pa_threaded_mainloop_wait(loop);
            }
            // Someone else replaced or dropped the attempt; start over with whatever the member
            // holds now.
            if (context != mine) {
                continue;
            }
            if (pa_context_get_state(mine) != PA_CONTEXT_READY) {
                const int error = pa_context_errno(mine);
                dropContext();
                // Falls back to a refused connection so that the exception does not carry PA_OK,
                // which would read as success.
                throw SesviraError::coreAudio(step, error != PA_OK ? error : PA_ERR_CONNECTIONREFUSED);
            }
            SV_LOG() << QStringLiteral("Audiodienst verbunden: %1").arg(text(pa_context_get_server(context)));
            const auto mask = pa_subscription_mask_t(
                PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SERVER);
            // A subscription belongs to one context, so it is requested again after each
            // reconnect, while the subscribers list lives on in Impl. The request is sent without
            // waiting for its result.
            if (pa_operation* op = pa_context_subscribe(context, mask, nullptr, nullptr)) {
                pa_operation_unref(op);
            }
            return context;
        }
    }

    // Waits for a query (loop lock held) and throws when it failed.
    template <typename T>
    std::vector<T> finish(pa_operation* op, Collector<T>& collector, const QString& step) {
        if (!op) {
            throw SesviraError::coreAudio(step, pa_context_errno(context));
        }
        // The operation state is checked as well because a cancelled operation never sets done;
        // waiting for done alone would hang when the server goes away.
        while (!collector.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            pa_threaded_mainloop_wait(loop);
        }
        // Gives back just the caller's reference; the answer is already in the collector.
        pa_operation_unref(op);
        if (!collector.done || collector.failed) {
            const int error = pa_context_errno(context);
            throw SesviraError::coreAudio(step, error != PA_OK ? error : PA_ERR_CONNECTIONTERMINATED);
        }
        return std::move(collector.items);
    }
};

// Local static initialisation runs once even if several threads make the first call together.
Context& Context::shared() {
    static Context* context = new Context(); // outlives every static that may still record
    return *context;
}

// Starts the loop thread but does not connect; the first query or subscription does, so an absent
// server shows up there.
Context::Context(QString server)
    : d(std::make_unique<Impl>()) {
    d->server = std::move(server);
    d->loop = pa_threaded_mainloop_new();
    pa_threaded_mainloop_set_name(d->loop, "sesvira.pulse");
    pa_threaded_mainloop_start(d->loop);
}

Context::~Context() {
    // The context goes first, under the lock, since it uses the loop's API. Stopping waits for the
    // loop thread to end, which needs the lock released; only then can the loop be freed.
    pa_threaded_mainloop_lock(d->loop);
    d->subscribers.clear();
    d->dropContext();
    pa_threaded_mainloop_unlock(d->loop);
    pa_threaded_mainloop_stop(d->loop);
    pa_threaded_mainloop_free(d->loop);
}

pa_threaded_mainloop* Context::mainloop() const {
    return d->loop;
}

// After a lost connection a later call may release this context and build another, so the pointer
// should not be kept beyond the lock without a reference of its own.
pa_context* Context::connectedContext() {
    return d->connect();
}

// Releases the lock while asleep and holds it again on return. Signals for other queries end it
// too, so call it in a loop that tests a condition.
void Context::wait() {
    pa_threaded_mainloop_wait(d->loop);
}

Context::Lock::Lock(const Context& context)
    : loop_(context.mainloop()) {
    // Holds up the loop thread's callbacks as long as it is held, except during waits.
    pa_threaded_mainloop_lock(loop_);
}

Context::Lock::~Lock() {
    pa_threaded_mainloop_unlock(loop_);
}

ServerInfo Context::serverInfo() {
    Lock lock(*this);
    pa_context* context = d->connect();
    // Server info comes in a single callback without an end marker, so it does not fit Collector.
    struct Answer {
        pa_threaded_mainloop* loop;
        ServerInfo info;
        bool done = false;
    } answer{d->loop, {}};
    pa_operation* op = pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* answer = static_cast<Answer*>(userdata);
            // Null on failure: done stays false, and the wait below ends through the operation
            // state instead.
            if (info) {
                answer->info = ServerInfo{text(info->server_name), text(info->server_version),
                                          text(info->default_sink_name), text(info->default_source_name),
                                          specOf(info->sample_spec)};
                answer->done = true;
            }
            pa_threaded_mainloop_signal(answer->loop, 0);
        },
        &answer);
    const QString step = QCoreApplication::translate("SesviraKit", "Serverinfo lesen");
    if (!op) {
        throw SesviraError::coreAudio(step, pa_context_errno(context));
    }
    while (!answer.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
        pa_threaded_mainloop_wait(d->loop);
    }
    pa_operation_unref(op);
    if (!answer.done) {
        throw SesviraError::coreAudio(step, PA_ERR_CONNECTIONTERMINATED);
    }
    return answer.info;
}

// The lock is declared before the collector and therefore released after it is destroyed. The same
// order is used in the other list queries.
std::vector<DeviceInfo> Context::sinks() {
    Lock lock(*this);
    Collector<DeviceInfo> collector{d->loop};
    pa_operation* op =
        pa_context_get_sink_info_list(d->connect(), &collect<pa_sink_info, DeviceInfo>, &collector);
    return d->finish(op, collector, QCoreApplication::translate("SesviraKit", "Ausgabegeräte lesen"));
}

// The server lists monitors of sinks as sources too; monitorIndex tells them apart.
std::vector<DeviceInfo> Context::sources() {
    Lock lock(*this);
    Collector<DeviceInfo> collector{d->loop};
    pa_operation* op =
        pa_context_get_source_info_list(d->connect(), &collect<pa_source_info, DeviceInfo>, &collector);
    return d->finish(op, collector, QCoreApplication::translate("SesviraKit", "Eingabegeräte lesen"));
}

namespace {
// A lookup of a missing device ends with an error of "no such entity": that is an answer, not a failure.
template <typename Request>
std::optional<DeviceInfo> lookUp(pa_context* context, pa_threaded_mainloop* loop, Request&& request) {
    // The loop lock must be held by the caller. The request receives this collector as userdata,
    // so the function may not return while the operation can still call back.
    Collector<DeviceInfo> collector{loop};
    pa_operation* op = request(context, &collector);
    if (!op) {
        return std::nullopt;
    }
    while (!collector.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
        pa_threaded_mainloop_wait(loop);
    }
    pa_operation_unref(op);
    // A lookup that failed with PA_ERR_NOENTITY passes this test, leaves items empty and returns
    // nullopt below. Any other error, or an operation that ended without an answer, throws.
    if (!collector.done || (collector.failed && pa_context_errno(context) != PA_ERR_NOENTITY)) {
        throw SesviraError::coreAudio(QCoreApplication::translate("SesviraKit", "Gerät lesen"),
                                      collector.done ? pa_context_errno(context)
                                                     : PA_ERR_CONNECTIONTERMINATED);
    }
    if (collector.items.empty()) {
        return std::nullopt;
    }
    return collector.items.front();
}
} // namespace

std::optional<DeviceInfo> Context::sink(const QString& name) {
    // Answers without connecting, so an empty name gives nullopt even when no server runs.
    if (name.isEmpty()) {
        return std::nullopt;
    }
    // Must outlive the request, which takes a bare pointer into it.
    const QByteArray key = name.toUtf8();
    Lock lock(*this);
    return lookUp(d->connect(), d->loop, [&](pa_context* context, void* collector) {
        return pa_context_get_sink_info_by_name(context, key.constData(), &collect<pa_sink_info, DeviceInfo>,
                                                collector);
    });
}

std::optional<DeviceInfo> Context::sink(uint32_t index) {
    // The marker for "no device" is answered here, without a round trip.
    if (index == invalidIndex) {
        return std::nullopt;
    }
    Lock lock(*this);
    return lookUp(d->connect(), d->loop, [&](pa_context* context, void* collector) {
        return pa_context_get_sink_info_by_index(context, index, &collect<pa_sink_info, DeviceInfo>,
                                                 collector);
    });
}

std::optional<DeviceInfo> Context::source(const QString& name) {
    if (name.isEmpty()) {
        return std::nullopt;
    }
    const QByteArray key = name.toUtf8();
    Lock lock(*this);
    return lookUp(d->connect(), d->loop, [&](pa_context* context, void* collector) {
        return pa_context_get_source_info_by_name(context, key.constData(),
                                                  &collect<pa_source_info, DeviceInfo>, collector);
    });
}

std::optional<DeviceInfo> Context::source(uint32_t index) {
    if (index == invalidIndex) {
        return std::nullopt;
    }
    Lock lock(*this);
    return lookUp(d->connect(), d->loop, [&](pa_context* context, void* collector) {
        return pa_context_get_source_info_by_index(context, index, &collect<pa_source_info, DeviceInfo>,
                                                   collector);
    });
}

std::vector<StreamInfo> Context::sourceOutputs() {
    Lock lock(*this);
    Collector<StreamInfo> collector{d->loop};
    pa_operation* op = pa_context_get_source_output_info_list(
        d->connect(), &collect<pa_source_output_info, StreamInfo>, &collector);
    return d->finish(op, collector, QCoreApplication::translate("SesviraKit", "Aufnahme-Streams lesen"));
}

std::vector<StreamInfo> Context::sinkInputs() {
    Lock lock(*this);
    Collector<StreamInfo> collector{d->loop};
    pa_operation* op = pa_context_get_sink_input_info_list(
        d->connect(), &collect<pa_sink_input_info, StreamInfo>, &collector);
    return d->finish(op, collector, QCoreApplication::translate("SesviraKit", "Wiedergabe-Streams lesen"));
}

int Context::subscribe(QObject* target, Handler handler) {
    Lock lock(*this);
    // Connects first: if that throws, no subscriber is left behind, and without a connection no
    // events would arrive.
    d->connect();
    const int id = d->nextId++;
    d->subscribers.push_back(Impl::Subscriber{id, target, std::move(handler)});
    return id;
}

// Needs no connection, and an unknown id changes nothing. The lock keeps the erase apart from the
// loop in eventArrived. Calls already queued to the target are not withdrawn.
void Context::unsubscribe(int id) {
    Lock lock(*this);
    std::erase_if(d->subscribers, [id](const Impl::Subscriber& s) { return s.id == id; });
}

} // namespace SesviraKit::Pulse
