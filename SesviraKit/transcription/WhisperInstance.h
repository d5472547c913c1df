#pragma once

#include "SesviraKit/core/CancelToken.h"
#include "SesviraKit/inference/whisper/WhisperDecodingOptions.h"
#include "SesviraKit/inference/whisper/WhisperTranscriptionResult.h"

#include <QString>

#include <atomic>
#include <memory>
#include <vector>

namespace SesviraKit {

class WhisperRecognizer;

// The progress of one transcription call: the model writes it, the engine's poller reads it.
struct WhisperCall {
    std::atomic<double> fraction{0.0};
};

// A loaded Whisper model as the engine uses it. The blocking calls run on worker threads, several
// at once; `fraction` is read on the main thread.
class WhisperInstance {
public:
    virtual ~WhisperInstance() = default;

    // The finished fraction of `call`.
    virtual double fraction(const WhisperCall& call) const { return call.fraction.load(); }
    virtual std::vector<WhisperTranscriptionResult> transcribe(const QString& path,
                                                               const WhisperDecodingOptions& options,
                                                               const CancelToken& cancel,
                                                               WhisperCall& call) = 0;
    virtual WhisperLanguageDetection detectLanguage(const std::vector<float>& samples,
                                                    const CancelToken& cancel) = 0;

    // The program's instance: our Whisper runtime loaded from the model folder (blocks; throws).
    static std::shared_ptr<WhisperInstance> load(const QString& variant, const QString& folder);
};

} // namespace SesviraKit
