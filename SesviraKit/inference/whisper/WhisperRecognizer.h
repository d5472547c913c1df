#pragma once

#include "SesviraKit/core/CancelToken.h"
#include "SesviraKit/inference/voice/VoiceActivity.h"
#include "WhisperDecodingOptions.h"
#include "WhisperModel.h"
#include "WhisperTranscriptionResult.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace SesviraKit {

// A loaded Whisper model ready to transcribe: 30 s windows over the voice of the file (long pauses
// left out), greedy decoding with temperature fallback, time tokens, word timings and language
// detection.
// Loading reads from a folder and never downloads. The model is read-only, so calls from several
// threads may run at once; progress and cancellation are thread-safe.
class WhisperRecognizer {
public:
    static constexpr int sampleRate = 16000;
    // Windows are cut in a pause of their last seconds.
    static constexpr double cutSearchSeconds = 6.0;

    // Loads the variant's model file from the model folder (see WhisperModelFile::locate).
    // Throws SesviraError with a German text when it is missing or damaged.
    static std::shared_ptr<WhisperRecognizer> load(const QString& modelName, const QString& modelFolder);
    explicit WhisperRecognizer(WhisperModel model);

    const WhisperModel& model() const { return model_; }

    // Language of up to the first 30 s of samples, with the probability of every language.
    WhisperLanguageDetection detectLanguage(const std::vector<float>& samples,
                                            const CancelToken& cancellation = CancelToken());

    // The windows that voice-activity chunking decodes: at most 30 s each, cut in a pause near
    // their end, long pauses left out (VoiceActivity::windows), so that the voice of a track
    // that is mostly silent shares windows: each costs the encoder the same, however much it holds.
    // Segment and word times come back on the file's clock, and no segment spans a pause left out.
    std::vector<VoiceActivity::Window> windows(const std::vector<float>& samples) const;

    // `callFraction`, when given, follows this call alone (0…1, 1 once it has ended), so that
    // several calls on one instance each see their own progress.
    std::vector<WhisperTranscriptionResult> transcribe(const std::vector<float>& samples,
                                                       const WhisperDecodingOptions& options,
                                                       const CancelToken& cancellation = CancelToken(),
                                                       std::atomic<double>* callFraction = nullptr);

    // Finished fraction of the latest transcription (0…1); 1 once it has ended.
    double fractionCompleted() const { return fraction_.load(); }
    // Stops every running call of this instance within one decoder step (CancellationError).
    void cancel() { cancelGeneration_.fetch_add(1); }

private:
    struct Window;
    struct Context;
    Context startContext(const WhisperDecodingOptions& options, const CancelToken& cancellation) const;
    WhisperTranscriptionResult transcribeStretch(Context& context, const std::vector<float>& samples,
                                                 const VoiceActivity::Window& stretch, size_t index,
                                                 const std::function<void(size_t)>& report) const;
    // The stages of decodeWindow: encoder, language, prompt, sampling, segments and word timings.
    struct WindowDecoder;
    // `seams`: seconds of the window at which its signal jumps over a pause left out, rising.
    Window decodeWindow(Context& context, const float* samples, size_t begin, size_t end,
                        const std::vector<float>& seams) const;
    void checkCancelled(const Context& context) const;

    WhisperModel model_;
    std::atomic<double> fraction_{0.0};
    std::atomic<uint64_t> cancelGeneration_{0};
};

} // namespace SesviraKit
