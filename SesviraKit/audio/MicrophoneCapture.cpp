/*
 * Records the default microphone into one track file and keeps going when the device changes.
 * start() creates the writer, subscribes to server events and opens a stream through
 * installTapAndStart(); the stream's callback passes samples straight to the writer. Both
 * handle(), for server events, and a failed stream lead to restart(), which opens a new stream on
 * the same writer. An engaged observer_ marks a running recording: once stop() has cleared it,
 * late events and restarts do nothing.
 */
#include "SesviraKit/audio/MicrophoneCapture.h"

#include "SesviraKit/audio/TrackWriter.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/platform/pulse/PulseRecordStream.h"

#include <QCoreApplication>
#include <QObject>

namespace SesviraKit {

namespace {

// The tap asks for 4096 frames per buffer.
constexpr uint32_t bufferFrames = 4096;

// The default source when it is a real input: a monitor would record the other participants a second
// time, so it counts as no microphone.
std::optional<Pulse::DeviceInfo> defaultMicrophone(Pulse::Context& context) {
    const Pulse::ServerInfo server = context.serverInfo();
    auto source = context.source(server.defaultSourceName);
    // A source reporting no rate or no channels cannot be recorded, so it too counts as missing.
    if (!source || source->isMonitor() || source->sampleSpec.rate == 0 || source->sampleSpec.channels == 0) {
        return std::nullopt;
    }
    return source;
}

// The samples reach the callback as floats whatever format the source itself uses, so only rate
// and channel count are taken from it.
AudioFormat formatOf(const Pulse::SampleSpec& spec) {
    return AudioFormat{double(spec.rate), spec.channels, AudioFormat::SampleType::float32, true};
}

} // namespace

MicrophoneCapture::MicrophoneCapture(Pulse::Context& context)
    : context_(context)
    , receiver_(std::make_unique<QObject>()) {}

MicrophoneCapture::~MicrophoneCapture() {
    if (observer_) {
        context_.unsubscribe(*observer_);
    }
    if (stream_) {
        stream_->stop();
    }
}

void MicrophoneCapture::start(const QString& trackFile) {
    std::optional<Pulse::DeviceInfo> source;
    try {
        source = defaultMicrophone(context_);
    } catch (const SesviraError& error) {
        SV_LOG_ERROR() << QStringLiteral("Mikrofon: %1").arg(error.errorDescription());
    }
    // A failed query has been logged above and ends here as well, so the caller sees the same
    // error as for a missing device.
    if (!source) {
        throw SesviraError::message(
            QCoreApplication::translate("SesviraKit", "Kein Mikrofon gefunden oder keine Berechtigung"));
    }
    writer_ = std::make_shared<TrackWriter>(trackFile, 1, QStringLiteral("ich"));
    try {
        // Subscribed before the stream is opened, so that a change of device during the opening is
        // not missed.
        observer_ = context_.subscribe(receiver_.get(), [this](const Pulse::Event& event) { handle(event); });
        installTapAndStart(writer_);
    } catch (...) {
        // Undoes a half-finished start: the subscription ends and the writer is finished before
        // the error goes on to the caller.
        stop();
        throw;
    }
}

void MicrophoneCapture::installTapAndStart(const std::shared_ptr<TrackWriter>& writer) {
    if (stream_) {
        stream_->stop();
        stream_.reset();
    }
    // Asked anew at each call, because on a restart the default source may be another one with a
    // different rate or channel count. The callback below keeps its own copy of the format, so
    // each stream describes its samples to the shared writer correctly.
    const auto source = defaultMicrophone(context_);
    if (!source) {
        throw SesviraError::message(QCoreApplication::translate("SesviraKit", "Kein Mikrofon verfügbar"));
    }
    const AudioFormat format = formatOf(source->sampleSpec);
    Pulse::RecordStream::Options options;
    options.device = source->name;
    options.name = QStringLiteral("Sesvira-Mikrofon");
    options.sampleSpec = source->sampleSpec;
    options.fragmentFrames = bufferFrames;
    options.step = QCoreApplication::translate("SesviraKit", "Mikrofon starten");
    // The callback holds the writer, never the capture.
    auto stream = std::make_unique<Pulse::RecordStream>(
        context_, options,
        [writer, format](const float* samples, uint32_t frames, uint64_t hostTime) {
            AudioBufferList list;
            list.count = 1;
            list.buffers[0].data = const_cast<float*>(samples);
            list.buffers[0].bytes = uint32_t(frames * format.bytesPerFrame());
            writer->append(list, frames, format, hostTime);
        },
        [receiver = receiver_.get(), this](Pulse::RecordStream::StreamEvent event) {
            if (event != Pulse::RecordStream::StreamEvent::failed) {
                return;
            }
            // Queued rather than called directly, because restart() destroys the very stream whose
            // callback is running here.
            QMetaObject::invokeMethod(
                receiver, [this] { restart(QCoreApplication::translate("SesviraKit", "Gerät geändert")); },
                Qt::QueuedConnection);
        });
    // The members are set only after a successful start; if it throws, stream_ stays empty and no
    // source counts as recorded.
    stream->start();
    stream_ = std::move(stream);
    sourceName_ = source->name;
    sourceIndex_ = source->index;
}

void MicrophoneCapture::handle(const Pulse::Event& event) {
    if (!writer_ || !observer_) {
        return;
    }
    const bool ours = event.facility == Pulse::Event::Facility::source && event.index == sourceIndex_;
    if (event.facility == Pulse::Event::Facility::server ||
        (ours && event.type == Pulse::Event::Type::removed)) {
        QString current;
        try {
            current = context_.serverInfo().defaultSourceName;
        } catch (const SesviraError&) {
            return; // the stream's own failure brings the restart
        }
        // A server event does not say what changed, so the default's name is compared to avoid
        // needless restarts. A removed source needs a restart even while the server still names it
        // as default.
        if (current != sourceName_ || (ours && event.type == Pulse::Event::Type::removed)) {
            restart(QCoreApplication::translate("SesviraKit", "Gerät geändert"));
        }
    }
}

void MicrophoneCapture::restart(const QString& reason) {
    if (!writer_ || !observer_) {
        return;
    }
    // Looked up for the log line alone; if the query fails, "?" is logged and the restart still
    // goes ahead.
    QString description = QStringLiteral("?");
    try {
        const Pulse::ServerInfo server = context_.serverInfo();
        if (const auto source = context_.source(server.defaultSourceName)) {
            description = source->name + QStringLiteral(", ") + formatOf(source->sampleSpec).description();
        }
    } catch (const SesviraError&) {
    }
    SV_LOG() << QStringLiteral("Mikrofon: %1, Neustart mit %2").arg(reason, description);
    if (stream_) {
        stream_->stop();
    }
    // With the name cleared, a failed restart gets another chance: the next server event finds a
    // default name that differs from the empty one and calls restart() again.
    sourceName_.clear();
    sourceIndex_ = Pulse::invalidIndex;
    try {
        installTapAndStart(writer_);
    } catch (const std::exception& error) {
        SV_LOG_ERROR() << QStringLiteral("Mikrofon-Neustart fehlgeschlagen: %1").arg(describe(error));
    }
}

void MicrophoneCapture::stop() {
    if (observer_) {
        context_.unsubscribe(*observer_);
        observer_.reset();
    }
    if (stream_) {
        stream_->stop();
        stream_.reset();
    }
    sourceName_.clear();
    sourceIndex_ = Pulse::invalidIndex;
    // The writer is finished after the stream has stopped, and the pointer is kept, so writer()
    // still returns it afterwards.
    if (writer_) {
        writer_->finish();
    }
}

} // namespace SesviraKit
