#pragma once

#include "SesviraKit/audio/AudioFormat.h"
#include "SesviraKit/platform/pulse/PulseContext.h"

#include <QString>

#include <memory>
#include <optional>

class QObject;

namespace SesviraKit {

class TrackWriter;
namespace Pulse {
class RecordStream;
}

// Records the default source (the user's microphone) into the one-channel track "ich". A change of the
// default source, or a stream the server drops, restarts the recording on the current source with the
// same writer, so the track goes on in the same file. All calls on the main thread.
class MicrophoneCapture final {
public:
    explicit MicrophoneCapture(Pulse::Context& context = Pulse::Context::shared());
    ~MicrophoneCapture();
    MicrophoneCapture(const MicrophoneCapture&) = delete;
    MicrophoneCapture& operator=(const MicrophoneCapture&) = delete;

    // Creates the writer of `trackFile`, follows device changes and starts recording. Throws
    // SesviraError ("Kein Mikrofon gefunden oder keine Berechtigung" without a usable microphone).
    void start(const QString& trackFile);
    // Records the current default source again; never throws, a failure is logged.
    void restart(const QString& reason);
    // Stops following changes, stops recording and finishes the writer. Safe in every state.
    void stop();

    std::shared_ptr<TrackWriter> writer() const { return writer_; }
    // The source being recorded (empty while stopped).
    QString sourceName() const { return sourceName_; }

private:
    void installTapAndStart(const std::shared_ptr<TrackWriter>& writer);
    void handle(const Pulse::Event& event);

    Pulse::Context& context_;
    std::unique_ptr<Pulse::RecordStream> stream_;
    std::optional<int> observer_;
    std::unique_ptr<QObject> receiver_; // queued events die with it
    std::shared_ptr<TrackWriter> writer_;
    QString sourceName_;
    uint32_t sourceIndex_ = Pulse::invalidIndex;
};

} // namespace SesviraKit
