/*
 * Adapts a shared WhisperRecognizer to the WhisperInstance interface. load builds the recognizer
 * and wraps it; transcribe turns the file into samples and passes them on with the caller's cancel
 * token and progress counter, so the wrapper keeps no state of its own for a call.
 */
#include "SesviraKit/transcription/WhisperInstance.h"
#include "SesviraKit/audio/AudioSamples.h"

#include "SesviraKit/inference/whisper/WhisperRecognizer.h"

namespace SesviraKit {

namespace {

class RecognizerInstance final : public WhisperInstance {
public:
    explicit RecognizerInstance(std::shared_ptr<WhisperRecognizer> recognizer)
        : recognizer_(std::move(recognizer)) {}

    std::vector<WhisperTranscriptionResult> transcribe(const QString& path,
                                                       const WhisperDecodingOptions& options,
                                                       const CancelToken& cancel,
                                                       WhisperCall& call) override {
        // The call's own token, never the instance-wide cancel: other recordings may share the model.
        call.fraction.store(0.0);
        // The samples are ready before recognition starts, so the fraction stays at 0 until then.
        // The recognizer gets a pointer into call, which must outlive this call.
        return recognizer_->transcribe(AudioSamples::summed(path, WhisperRecognizer::sampleRate), options,
                                       cancel, &call.fraction);
    }
    WhisperLanguageDetection detectLanguage(const std::vector<float>& samples,
                                            const CancelToken& cancel) override {
        return recognizer_->detectLanguage(samples, cancel);
    }

private:
    std::shared_ptr<WhisperRecognizer> recognizer_;
};

} // namespace

std::shared_ptr<WhisperInstance> WhisperInstance::load(const QString& variant, const QString& folder) {
    // If the recognizer's load throws, the exception passes through and no instance exists.
    return std::make_shared<RecognizerInstance>(WhisperRecognizer::load(variant, folder));
}

} // namespace SesviraKit
