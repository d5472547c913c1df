#pragma once

#include "SesviraKit/core/CancelToken.h"
#include "SesviraKit/core/Outcome.h"
#include "SesviraKit/library/Recording.h"
#include "SesviraKit/library/Transcript.h"
#include "SesviraKit/transcription/EngineInfo.h"
#include "SesviraKit/transcription/Vocabulary.h"

#include <QString>

#include <functional>
#include <optional>

namespace SesviraKit {
class EngineManager;
class VoiceStore;
} // namespace SesviraKit

namespace Sesvira {

// What a transcription job hands the pipeline, built from the settings when the job starts.
struct TranscriptionRequest {
    SesviraKit::EngineInfo engine;
    std::optional<QString> language; // absent: the pipeline detects it
    SesviraKit::Vocabulary vocabulary;
    bool separateSpeakers = false;
    bool recognizeVoices = false;
};

// One run of the transcription pipeline over a recording. Progress and status texts come on the
// main thread while it runs, then the transcript or the error (a CancellationError once `token`
// is cancelled), never before the call returns.
using TranscribeRecording = std::function<void(
    const SesviraKit::Recording& recording, const TranscriptionRequest& request,
    SesviraKit::EngineManager& engines, SesviraKit::VoiceStore& voices, std::function<void(double)> progress,
    std::function<void(const QString&)> status,
    std::function<void(SesviraKit::Outcome<SesviraKit::Transcript>)> done, SesviraKit::CancelToken token)>;

} // namespace Sesvira
