#pragma once

#include "SesviraKit/core/CancelToken.h"
#include "SesviraKit/core/Outcome.h"
#include "SesviraKit/library/TranscriptSegment.h"
#include "SesviraKit/transcription/EngineInfo.h"
#include "SesviraKit/transcription/SpeakerTurns.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace SesviraKit {

// How one track is transcribed.
struct TranscriptionOptions {
    // Two-letter code; absent: the engine finds the language itself.
    std::optional<QString> language;

    bool operator==(const TranscriptionOptions&) const = default;
};

// One transcribed track: segments on the recording's clock, with the track's speaker, in the
// order the engine produced them, and the language the engine ran in where it knows one.
struct TrackTranscription {
    std::vector<TranscriptSegment> segments;
    std::optional<QString> language;
};

// What the transcription pipeline needs of the engines. Everything runs on the main thread:
// the calls return at once, progress and completion come later on the main thread.
class TranscriptionEngines {
public:
    using Progress = std::function<void(double fraction)>;

    virtual ~TranscriptionEngines() = default;

    // One audio file with one engine; times shifted by `offset`, every segment given `speaker`.
    virtual void transcribe(const QString& path, const EngineInfo& engine, const QString& speaker,
                            double offset, const TranscriptionOptions& options, Progress progress,
                            std::function<void(Outcome<TrackTranscription>)> done,
                            CancelToken cancel = {}) = 0;

    // Who speaks when in one audio file, on the file's own clock.
    virtual void diarize(const QString& path, Progress progress,
                         std::function<void(Outcome<SpeakerTurns>)> done, CancelToken cancel = {}) = 0;
};

} // namespace SesviraKit
