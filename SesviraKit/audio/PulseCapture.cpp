#include "SesviraKit/audio/PulseCapture.h"

#include "SesviraKit/audio/TrackWriter.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/platform/pulse/AudioProperty.h"
#include "SesviraKit/platform/pulse/PulseRecordStream.h"

#include <QCoreApplication>
#include <QObject>

namespace SesviraKit {

namespace {

// What sets the two sources apart beyond the device they record.
struct Traits {
    const char* context; // of the translated texts
    QString logName;
    QString track;
    QString streamName;
    uint32_t fragmentFrames;
    const char* startStep;
};

const Traits& traitsOf(CaptureSource source) {
    // The microphone's tap asks for 4096 frames per buffer; the system track is meant to follow the
    // sound closely, about 20 ms per fragment.
    static const Traits microphone{"SesviraKit",
                                   QStringLiteral("Mikrofon"),
                                   QStringLiteral("ich"),
                                   QStringLiteral("Sesvira-Mikrofon"),
                                   4096,
                                   QT_TRANSLATE_NOOP("SesviraKit", "Mikrofon starten")};
    static const Traits monitor{"Sesvira",
                                QStringLiteral("Systemton"),
                                QStringLiteral("andere"),
                                PulseCapture::monitorStreamName,
                                1024,
                                QT_TRANSLATE_NOOP("Sesvira", "Systemton starten")};
    return source == CaptureSource::microphone ? microphone : monitor;
}

// The default source when it is a real input: a monitor would record the other participants a second
// time, so it counts as no microphone.
std::optional<Pulse::DeviceInfo> defaultMicrophone(Pulse::Context& context) {
    const Pulse::ServerInfo server = context.serverInfo();
    auto source = context.source(server.defaultSourceName);
    if (!source || source->isMonitor() || source->sampleSpec.rate == 0 || source->sampleSpec.channels == 0) {
        return std::nullopt;
    }
    return source;
}

AudioFormat formatOf(const Pulse::SampleSpec& spec) {
    return AudioFormat{double(spec.rate), spec.channels, AudioFormat::SampleType::float32, true};
}

} // namespace

PulseCapture::PulseCapture(CaptureSource source, Pulse::Context& context)
    : source_(source)
    , context_(context)
    , receiver_(std::make_unique<QObject>()) {}

PulseCapture::~PulseCapture() {
    halt();
}

QString PulseCapture::text(const char* source) const {
    return QCoreApplication::translate(traitsOf(source_).context, source);
}

void PulseCapture::start(const QString& trackFile) {
    uint32_t channels = 1;
    if (source_ == CaptureSource::microphone) {
        std::optional<Pulse::DeviceInfo> microphone;
        try {
            microphone = defaultMicrophone(context_);
        } catch (const SesviraError& error) {
            SV_LOG_ERROR() << QStringLiteral("Mikrofon: %1").arg(error.errorDescription());
        }
        if (!microphone) {
            throw SesviraError::message(text("Kein Mikrofon gefunden oder keine Berechtigung"));
        }
    } else {
        readTap();
        channels = tapFormat_.channels;
    }
    try {
        writer_ = std::make_shared<TrackWriter>(trackFile, channels, traitsOf(source_).track);
        // The microphone follows changes from the start on, the monitor once its stream is found.
        if (source_ == CaptureSource::microphone) {
            observer_ =
                context_.subscribe(receiver_.get(), [this](const Pulse::Event& event) { handle(event); });
        }
        startStream();
    } catch (...) {
        stop();
        throw;
    }
}

// The "tap" of the system track is the default sink's monitor: its format is the sink's own.
void PulseCapture::readTap() {
    uint32_t sink = Pulse::invalidIndex;
    readAudioProperty(context_, AudioObject::system(), AudioProperty::defaultSystemOutputDevice, sink);
    Pulse::SampleSpec format;
    readAudioProperty(context_, AudioObject::sink(sink), AudioProperty::tapFormat, format);
    tapFormat_ = format;
}

PulseCapture::Target PulseCapture::microphoneTarget() {
    const auto microphone = defaultMicrophone(context_);
    if (!microphone) {
        throw SesviraError::message(text("Kein Mikrofon verfügbar"));
    }
    return Target{microphone->name, microphone->name, microphone->index, microphone->sampleSpec};
}

PulseCapture::Target PulseCapture::monitorTarget() {
    const Pulse::SampleSpec tap = tapFormat_;
    // The sink to record: the default one now, which may differ from the one the tap was read from.
    uint32_t sink = Pulse::invalidIndex;
    readAudioProperty(context_, AudioObject::system(), AudioProperty::defaultSystemOutputDevice, sink);
    QString uid;
    readAudioProperty(context_, AudioObject::sink(sink), AudioProperty::deviceUID, uid);
    if (uid.isEmpty()) {
        throw SesviraError::message(text("Ausgabegerät ohne UID"));
    }
    const auto device = context_.sink(sink);
    if (!device || device->monitorName.isEmpty()) {
        throw SesviraError::message(text("Ausgabegerät ohne UID"));
    }
    double rate = 0;
    readAudioProperty(context_, AudioObject::sink(sink), AudioProperty::nominalSampleRate, rate);
    if (!(rate > 0)) {
        throw SesviraError::message(text("Abtastrate des Systemtons unbekannt"));
    }
    if (tap.channels == 0 || rate > 768000) {
        throw SesviraError::message(text("Format des Systemtons nicht lesbar"));
    }
    return Target{device->monitorName, uid, sink, Pulse::SampleSpec{uint32_t(rate), tap.channels}};
}

void PulseCapture::startStream() {
    if (stream_) {
        stream_->stop();
        stream_.reset();
    }
    const Target target = source_ == CaptureSource::microphone ? microphoneTarget() : monitorTarget();
    if (source_ == CaptureSource::monitor && !observer_) {
        try {
            observer_ =
                context_.subscribe(receiver_.get(), [this](const Pulse::Event& event) { handle(event); });
        } catch (const SesviraError& error) {
            const auto* audio = error.coreAudioPayload();
            throw SesviraError::coreAudio(text("Abtastrate beobachten"), audio ? audio->status : -1);
        }
    }

    const Traits& traits = traitsOf(source_);
    const AudioFormat format = formatOf(target.spec);
    Pulse::RecordStream::Options options;
    options.device = target.device;
    options.name = traits.streamName;
    options.sampleSpec = target.spec;
    options.fragmentFrames = traits.fragmentFrames;
    options.step = text(traits.startStep);
    // The callbacks hold the writer and the receiver, never the capture itself.
    auto stream = std::make_unique<Pulse::RecordStream>(
        context_, options,
        [writer = writer_, format](const float* samples, uint32_t frames, uint64_t hostTime) {
            AudioBufferList list;
            list.count = 1;
            list.buffers[0].data = const_cast<float*>(samples);
            list.buffers[0].bytes = uint32_t(frames * format.bytesPerFrame());
            writer->append(list, frames, format, hostTime);
        },
        [receiver = receiver_.get(), this](Pulse::RecordStream::StreamEvent event) {
            if (event == Pulse::RecordStream::StreamEvent::failed) {
                QMetaObject::invokeMethod(
                    receiver, [this] { streamFailed(); }, Qt::QueuedConnection);
            }
        });
    stream->start();
    stream_ = std::move(stream);
    deviceName_ = target.name;
    deviceIndex_ = target.index;
    format_ = format;
}

void PulseCapture::stopStream() {
    if (stream_) {
        stream_->stop();
        stream_.reset();
    }
    deviceName_.clear();
    deviceIndex_ = Pulse::invalidIndex;
}

void PulseCapture::halt() {
    if (observer_) {
        context_.unsubscribe(*observer_);
        observer_.reset();
    }
    stopStream();
}

void PulseCapture::stop() {
    halt();
    if (source_ == CaptureSource::microphone && writer_) {
        writer_->finish();
    }
}

bool PulseCapture::isRunning() const {
    return stream_ && stream_->isRunning();
}

void PulseCapture::restart(const QString& reason) {
    if (source_ == CaptureSource::microphone) {
        restartOrLog(reason);
    } else {
        restartNow(reason);
    }
}

void PulseCapture::restartNow(const QString& reason) {
    if (!writer_ || (source_ == CaptureSource::microphone && !observer_)) {
        return;
    }
    if (source_ == CaptureSource::microphone) {
        QString description = QStringLiteral("?");
        try {
            const Pulse::ServerInfo server = context_.serverInfo();
            if (const auto source = context_.source(server.defaultSourceName)) {
                description =
                    source->name + QStringLiteral(", ") + formatOf(source->sampleSpec).description();
            }
        } catch (const SesviraError&) {
        }
        SV_LOG() << QStringLiteral("Mikrofon: %1, Neustart mit %2").arg(reason, description);
        // The microphone keeps following changes: a failed restart waits for the next one.
        stopStream();
    } else {
        SV_LOG() << QStringLiteral("Systemton: %1, Neustart").arg(reason);
        halt();
        readTap();
    }
    startStream();
}

void PulseCapture::restartOrLog(const QString& reason) {
    try {
        restartNow(reason);
    } catch (const std::exception& error) {
        SV_LOG_ERROR() << QStringLiteral("%1-Neustart fehlgeschlagen: %2")
                              .arg(traitsOf(source_).logName, describe(error));
    }
}

void PulseCapture::streamFailed() {
    if (source_ == CaptureSource::microphone) {
        restartOrLog(text("Gerät geändert"));
    } else if (stream_) {
        // A failure still queued when the recording stopped must not start the capture again.
        restartOrLog(text("Stream unterbrochen"));
    }
}

void PulseCapture::handle(const Pulse::Event& event) {
    if (source_ == CaptureSource::microphone) {
        handleMicrophoneEvent(event);
    } else {
        handleMonitorEvent(event);
    }
}

void PulseCapture::handleMicrophoneEvent(const Pulse::Event& event) {
    if (!writer_ || !observer_) {
        return;
    }
    const bool ours = event.facility == Pulse::Event::Facility::source && event.index == deviceIndex_;
    if (event.facility == Pulse::Event::Facility::server ||
        (ours && event.type == Pulse::Event::Type::removed)) {
        QString current;
        try {
            current = context_.serverInfo().defaultSourceName;
        } catch (const SesviraError&) {
            return; // the stream's own failure brings the restart
        }
        if (current != deviceName_ || (ours && event.type == Pulse::Event::Type::removed)) {
            restartOrLog(text("Gerät geändert"));
        }
    }
}

void PulseCapture::handleMonitorEvent(const Pulse::Event& event) {
    if (!stream_ || !writer_) {
        return;
    }
    try {
        if (event.facility == Pulse::Event::Facility::server) {
            if (context_.serverInfo().defaultSinkName != deviceName_) {
                restartOrLog(text("Ausgabegerät geändert"));
            }
        } else if (event.facility == Pulse::Event::Facility::sink && event.index == deviceIndex_ &&
                   event.type == Pulse::Event::Type::changed) {
            // The sample-rate listener: a rate above 0 that differs is taken, anything else changes nothing.
            double rate = 0;
            readAudioProperty(context_, AudioObject::sink(deviceIndex_), AudioProperty::nominalSampleRate,
                              rate);
            if (rate > 0 && rate != format_.sampleRate) {
                SV_LOG() << QStringLiteral("Systemton: Abtastrate jetzt %1").arg(rate, 0, 'f', 6);
                restartOrLog(text("Abtastrate geändert"));
            }
        }
    } catch (const SesviraError&) {
        // a failed read leaves the stream as it is; a lost server ends the stream, which restarts it
    }
}

} // namespace SesviraKit
