#pragma once

#include "SesviraKit/audio/AudioFormat.h"
#include "SesviraKit/platform/pulse/PulseContext.h"
#include "SesviraKit/platform/pulse/PulseTypes.h"

#include <QString>

#include <memory>
#include <optional>

class QObject;

namespace SesviraKit {

class TrackWriter;
namespace Pulse {
class RecordStream;
}

// What a capture records.
enum class CaptureSource {
    // The default source (the user's microphone) as the one-channel track "ich"; a monitor counts as no
    // microphone. A change of the default source, or a stream the server drops, restarts the recording
    // on the current source; a restart never throws, a failure is logged and the next change tries
    // again. `stop` finishes the writer.
    microphone,
    // Everything the computer plays (the other participants) as the track "andere": the stream
    // `monitorStreamName` on the monitor of the default sink, in the sink's channels. A change of the
    // default sink or of its sample rate, or a stream the server drops, restarts it; `restart` throws.
    // `stop` leaves the writer open.
    monitor,
};

// Records one source into a track. A restart goes on with the same writer, so the track goes on in
// the same file and the writer bridges the gap by host time. All calls on the main thread.
class PulseCapture final {
public:
    static inline const QString monitorStreamName = QStringLiteral("Sesvira-Systemton");

    explicit PulseCapture(CaptureSource source, Pulse::Context& context = Pulse::Context::shared());
    // Stops the stream when the owner did not: a stream left running would call into a writer nobody
    // finishes.
    ~PulseCapture();
    PulseCapture(const PulseCapture&) = delete;
    PulseCapture& operator=(const PulseCapture&) = delete;

    // Finds the source, creates the writer of `trackFile`, follows device changes and starts recording.
    // Throws SesviraError ("Kein Mikrofon gefunden oder keine Berechtigung" without a usable
    // microphone).
    void start(const QString& trackFile);
    // Records the current device again with the same writer; nothing before a start (and, for the
    // microphone, after a stop).
    void restart(const QString& reason);
    // Stops following changes and stops recording. Safe in every state.
    void stop();

    CaptureSource source() const { return source_; }
    std::shared_ptr<TrackWriter> writer() const { return writer_; }
    bool isRunning() const;
    // The source (microphone) or sink (monitor) being recorded, empty while stopped, and the format
    // delivered.
    QString deviceName() const { return deviceName_; }
    AudioFormat format() const { return format_; }

private:
    // The device a stream records, in the format it delivers.
    struct Target {
        QString device;
        QString name; // what `deviceName` reports
        uint32_t index = Pulse::invalidIndex;
        Pulse::SampleSpec spec;
    };

    QString text(const char* source) const;
    Target microphoneTarget();
    Target monitorTarget();
    void readTap();
    void startStream();
    void stopStream();
    void halt();
    void restartNow(const QString& reason);
    void restartOrLog(const QString& reason);
    void streamFailed();
    void handle(const Pulse::Event& event);
    void handleMicrophoneEvent(const Pulse::Event& event);
    void handleMonitorEvent(const Pulse::Event& event);

    CaptureSource source_;
    Pulse::Context& context_;
    Pulse::SampleSpec tapFormat_; // the default sink's monitor, read at the start and each restart
    std::unique_ptr<Pulse::RecordStream> stream_;
    std::optional<int> observer_;
    std::unique_ptr<QObject> receiver_; // queued events die with it
    std::shared_ptr<TrackWriter> writer_;
    QString deviceName_;
    uint32_t deviceIndex_ = Pulse::invalidIndex;
    AudioFormat format_;
};

} // namespace SesviraKit
