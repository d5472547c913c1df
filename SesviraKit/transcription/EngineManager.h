#pragma once

#include "SesviraKit/inference/diarization/DiarizationResult.h"
#include "SesviraKit/models/ModelInstalls.h"
#include "SesviraKit/transcription/EngineInfo.h"
#include "SesviraKit/transcription/TranscriptionEngines.h"

#include <QDeadlineTimer>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace SesviraKit {

class OfflineDiarizer;
class ParakeetBackend;
struct ParakeetTokenTiming;
class RemoteAI;
class WhisperInstance;
struct WhisperDecodingOptions;
struct WhisperSegment;

// The state of the speech engines: install records, running downloads, the hub's newest
// revisions, install errors and the selected engine (settings "engine"), with the notification
// rules of ModelInstalls; every write of `installed` notifies. Lives on the main thread.
//
// Transcription, installs and removals are asynchronous: they return at once and report on the
// main thread. Loaded models are shared between calls and kept per engine.
class EngineManager : public ModelInstalls, public TranscriptionEngines {
    Q_OBJECT

public:
    static constexpr const char* selectionKey = "engine";
    static constexpr const char* defaultEngineID = "whisper-large-v3-turbo";

    // Reads the selection and the records of "engines.json", then validates the selection. The
    // external server's switch and readiness come from `server`.
    explicit EngineManager(RemoteAI& server, QObject* parent = nullptr);
    // With the program's one server client.
    explicit EngineManager(QObject* parent = nullptr);

    // Called after an engine install has succeeded.
    std::function<void(const EngineInfo&)> onInstalled;

    // The catalogue entry of the selection; nothing for an id the catalogue does not know.
    std::optional<EngineInfo> selected() const;

    // The "whisper" folder of the engines folder, the download base of the Whisper models.
    // Nothing is created.
    static QString whisperFolder();

    using Options = TranscriptionOptions;
    using Result = TrackTranscription;
    // Loads a Whisper model from its folder; blocks (worker thread) and throws.
    using WhisperLoader =
        std::function<std::shared_ptr<WhisperInstance>(const QString& variant, const QString& folder)>;

    // Transcribes one track with the engine its kind names (Whisper, Parakeet, the external server).
    // Errors and cancellation reach `done` unchanged.
    void transcribe(const QString& path, const EngineInfo& engine, const QString& speaker, double offset,
                    const Options& options, Progress progress, std::function<void(Outcome<Result>)> done,
                    CancelToken cancel = {}) override;
    // Separation of one track's speakers with the offline diarizer, installing its models first
    // when none are recorded. `progress` and `done` run on the main thread; late progress reports
    // may follow `done`.
    void diarize(const QString& path, Progress progress, std::function<void(Outcome<SpeakerTurns>)> done,
                 CancelToken cancel = {}) override;

    // The diarizer's pseudo-engine: its key in `installed`, `progress` and `errors`, and the
    // folder its models live in ("Engines/diarizer"; nothing is created).
    static constexpr const char* diarizerID = "diarizer";
    static QString diarizerFolder();
    // The runtime's name in captions and notices.
    static QString diarizerRuntimeName();
    bool isDiarizerInstalled() const;
    // Fetches and loads the diarizer's models; the outcome shows only in the tables. Returns at
    // once while an install runs. `finished` (optional) runs on the main thread afterwards.
    void installDiarizer(std::function<void()> finished = {});
    // Drops the loaded diarizer, deletes its folder (failures ignored) and its record.
    void removeDiarizer();
    bool hasDiarizer() const { return diarizer_ != nullptr; }
    // After the models could not be fetched for a separation (an offline machine, a hub that
    // refuses), later separations fail at once with the same text for this long instead of asking
    // the hub again on every transcription; an install from the settings asks at once.
    static constexpr int diarizerRetryDelayMs = 30 * 60 * 1000;
    void setDiarizerRetryDelay(int milliseconds) { diarizerRetryDelayMs_ = milliseconds; }

    // The diarizer's n of m as a fraction for `progress`, posted to the main thread.
    static void reportDiarizerProgress(int n, int m, const Progress& progress);
    // By start, ascending; equal starts keep their order.
    static void sortSpeakerSegments(std::vector<DiarizationSegment>& segments);
    // Labels "S1", "S2", ... in order of first speech, one turn per segment, one embedding per
    // label (the database's, else the mean of its segments' non-empty ones).
    static SpeakerTurns speakerTurns(DiarizationResult result);

    // Makes the diarizer each install or first separation prepares (tests, benchmarks).
    using DiarizerFactory = std::function<std::shared_ptr<OfflineDiarizer>()>;
    void setDiarizerFactory(DiarizerFactory factory) { diarizerFactory_ = std::move(factory); }

    // The Whisper branch: the hint, else a vote over short windows, then the whole file.
    void transcribeWhisper(const QString& path, const EngineInfo& engine, const QString& variant,
                           const QString& speaker, double offset, const std::optional<QString>& language,
                           Progress progress, std::function<void(Outcome<Result>)> done,
                           CancelToken cancel = {});
    // The engine's loaded model: the cached one, else one load shared by every caller waiting for it.
    // Never downloads; "<name> ist nicht installiert" without a record or path.
    void whisperInstance(const EngineInfo& engine, const QString& variant,
                         std::function<void(Outcome<std::shared_ptr<WhisperInstance>>)> done);
    // Forgets the cached model of an engine; running calls keep theirs, a load under way is not cached.
    void dropWhisperModel(const QString& engineID);
    bool hasWhisperModel(const QString& engineID) const { return whisperModels_.count(engineID) > 0; }

    // Blocking (worker thread), never throws: the language most windows of the file vote for.
    static std::optional<QString> detectLanguage(const QString& path, WhisperInstance& instance,
                                                 const CancelToken& cancel = {});
    // Starts of the 30 s detection windows of a file of `duration` seconds.
    static std::vector<double> languageWindowStarts(double duration);
    // The code with the most votes; on a tie the one voted first.
    static std::optional<QString> voteLanguage(const QStringList& votes);
    static WhisperDecodingOptions whisperOptions(const std::optional<QString>& language);
    // A runtime segment on the recording's clock; nothing when it is likely invented or empty.
    static std::optional<TranscriptSegment> whisperSegment(const WhisperSegment& segment,
                                                           const QString& speaker, double offset);

    // The Parakeet runtime's language value of a two-letter code (its position in the runtime's
    // table of 28), compared exactly; nothing for any other code.
    static std::optional<int> parakeetLanguage(const QString& code);
    // Sub-word tokens merged into words on the recording's clock: a word-start mark (or blank)
    // begins a word, its confidence is the lowest of its tokens; padding tokens are skipped.
    static std::vector<TranscriptWord> parakeetWords(const std::vector<ParakeetTokenTiming>& tokens,
                                                     double offset);
    // Words grouped into segments at pauses over 1 s, at sentence ends of runs over 4 s and at
    // runs over 25 s.
    static std::vector<TranscriptSegment> groupParakeetWords(const std::vector<TranscriptWord>& words,
                                                             const QString& speaker);
    // Turns a non-empty run into one segment at the end of `segments` and empties the run.
    static void appendWordSegment(std::vector<TranscriptWord>& run, std::vector<TranscriptSegment>& segments,
                                  const QString& speaker);

    // Downloads the engine's model and records it; the outcome shows only in the tables. `finished`
    // (optional) runs after the completion step, also when the call changed nothing.
    void install(const EngineInfo& engine, bool update, std::function<void()> finished = {});
    void update(const EngineInfo& engine, std::function<void()> finished = {}) {
        install(engine, true, std::move(finished));
    }
    // Drops the record and the model files the program itself placed.
    void remove(const EngineInfo& engine);
    // Asks the hub, one engine after the other, for the newest revision of every installed engine.
    void checkForUpdates(std::function<void()> finished = {});

    // For tests and the builds with a Parakeet runtime.
    void setWhisperLoader(WhisperLoader loader) { whisperLoader_ = std::move(loader); }
    void setParakeetBackend(std::shared_ptr<ParakeetBackend> backend);
    const std::shared_ptr<ParakeetBackend>& parakeetBackend() const { return parakeet_; }
    // How often the Whisper progress is read while a file runs.
    void setPollInterval(int milliseconds) { pollIntervalMs_ = milliseconds; }

    // Keeps the server selected while it is switched on and not found unable to transcribe, else
    // an installed selection, else moves to the first installed engine in catalogue order; with
    // none installed nothing changes. Runs again when the server is found unable.
    void validateSelection();

    bool isReady(const EngineInfo& engine) const;
    bool isBusy(const EngineInfo& engine) const;
    bool hasUpdate(const EngineInfo& engine) const;

private:
    struct PendingLoad {
        std::vector<std::function<void(Outcome<std::shared_ptr<WhisperInstance>>)>> waiters;
        uint64_t generation = 0;
    };
    void finishInstall(const EngineInfo& engine, const std::optional<QString>& revision,
                       const std::optional<QString>& path, std::exception_ptr error,
                       const std::function<void()>& finished);
    void downloadEngine(const EngineInfo& engine, bool update, const std::optional<QString>& revision,
                        std::function<void()> finished);
    void checkNext(std::shared_ptr<std::vector<EngineInfo>> engines, size_t index,
                   std::function<void()> finished);

    std::shared_ptr<OfflineDiarizer> makeDiarizer() const;
    void processDiarization(const QString& path, Progress progress,
                            std::function<void(Outcome<SpeakerTurns>)> done, CancelToken cancel);

    RemoteAI& server_;
    std::shared_ptr<OfflineDiarizer> diarizer_;
    // Set while separations do not ask the hub; the text they fail with.
    std::optional<QDeadlineTimer> diarizerRetry_;
    QString diarizerFailure_;
    int diarizerRetryDelayMs_ = diarizerRetryDelayMs;
    void holdDiarizerBack(const QString& failure);
    DiarizerFactory diarizerFactory_;
    std::map<QString, std::shared_ptr<WhisperInstance>> whisperModels_;
    std::map<QString, PendingLoad> whisperLoads_;
    std::map<QString, uint64_t> whisperGenerations_;
    WhisperLoader whisperLoader_;
    std::shared_ptr<ParakeetBackend> parakeet_;
    int pollIntervalMs_ = 500;
};

// A Whisper text without special tokens ("<|de|>", "<|2.40|>"), trimmed.
QString cleanWhisperText(const QString& text);

} // namespace SesviraKit
