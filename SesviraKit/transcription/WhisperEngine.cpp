// The Whisper branch of EngineManager: loading and sharing models, language choice, progress
// polling and the conversion of the runtime's segments.
#include "SesviraKit/audio/AudioSamples.h"
#include "SesviraKit/transcription/EngineManager.h"

#include "SesviraKit/audio/AudioFile.h"
#include "SesviraKit/core/MainThread.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/whisper/WhisperDecodingOptions.h"
#include "SesviraKit/inference/whisper/WhisperRecognizer.h"
#include "SesviraKit/inference/whisper/WhisperTranscriptionResult.h"
#include "SesviraKit/remote/RemoteAI.h"
#include "SesviraKit/transcription/ParakeetBackend.h"
#include "SesviraKit/transcription/WhisperInstance.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTimer>

#include <cmath>

namespace SesviraKit {

namespace {

// Built once, on the first call, and shared afterwards. Since `[^|]*` stops at the next bar, each
// token matches by itself: "<|de|>Hallo<|0.00|>" loses both tokens and keeps "Hallo".
const QRegularExpression& specialToken() {
    static const QRegularExpression pattern(QStringLiteral("<\\|[^|]*\\|>"));
    return pattern;
}

QString notInstalled(const EngineInfo& engine) {
    return QCoreApplication::translate("SesviraKit", "%1 ist nicht installiert").arg(engine.name);
}

// A rate of zero gives 0.0, which languageWindowStarts treats like any short file: one window at
// the start.
double headerDuration(const QString& path) {
    AudioFile file(path);
    const double rate = file.sampleRate();
    return rate > 0 ? double(file.length()) / rate : 0.0;
}

} // namespace

// Text made only of tokens and blanks comes out empty, which is how whisperSegment recognises
// segments and words to leave out.
QString cleanWhisperText(const QString& text) {
    QString cleaned = text;
    cleaned.remove(specialToken());
    return cleaned.trimmed();
}

// Beyond 30 seconds, six windows are spread evenly so that the first starts at 0 and the last ends
// with the file: 130 s gives 0, 20, 40, 60, 80 and 100. Below 180 s neighbouring windows overlap.
// The negated test also sends a NaN duration to the single window.
std::vector<double> EngineManager::languageWindowStarts(double duration) {
    if (!(duration > 30.0)) {
        return {0.0};
    }
    std::vector<double> starts;
    for (int k = 0; k <= 5; ++k) {
        starts.push_back(double(k) * (duration - 30.0) / 5.0);
    }
    return starts;
}

std::optional<QString> EngineManager::voteLanguage(const QStringList& votes) {
    if (votes.isEmpty()) {
        return std::nullopt;
    }
    QMap<QString, int> counts;
    QMap<QString, qsizetype> first;
    for (qsizetype i = 0; i < votes.size(); ++i) {
        ++counts[votes[i]];
        if (!first.contains(votes[i])) {
            first.insert(votes[i], i);
        }
    }
    QString winner = votes.front();
    for (const QString& vote : votes) {
        // A tie goes to the language that was heard first: de, en, en, de counts two each, and
        // "de" wins because it appeared at index 0.
        if (counts[vote] > counts[winner] ||
            (counts[vote] == counts[winner] && first[vote] < first[winner])) {
            winner = vote;
        }
    }
    return winner;
}

// Collects one vote from each window that is readable and loud enough, then lets voteLanguage
// decide. The result is absent when no window voted, and whisperOptions then leaves detection to
// the engine. It reads audio and runs the model, so transcribeWhisper calls it from its worker
// job.
std::optional<QString> EngineManager::detectLanguage(const QString& path, WhisperInstance& instance,
                                                     const CancelToken& cancel) {
    double duration = 0;
    try {
        duration = headerDuration(path);
    } catch (...) {
        return std::nullopt; // the transcription decides what an unreadable file gives
    }
    QStringList votes;
    for (const double start : languageWindowStarts(duration)) {
        try {
            const std::vector<float> samples =
                AudioSamples::summed(path, WhisperRecognizer::sampleRate, start, start + 30.0);
            if (samples.empty()) {
                continue;
            }
            float sum = 0;
            for (const float v : samples) {
                sum += v * v;
            }
            // Root mean square of the window: a constant level of 0.002 gives 0.002 and is
            // skipped. The empty check above keeps the division from being by zero.
            if (std::sqrt(sum / float(samples.size())) <= 0.003f) {
                continue; // too quiet to judge
            }
            // A cancellation thrown here also ends in the catch below and costs only this vote;
            // the same token is passed on to the transcription that follows.
            votes << instance.detectLanguage(samples, cancel).language;
        } catch (...) {
            // A window that cannot be read or judged has no vote.
        }
    }
    return voteLanguage(votes);
}

WhisperDecodingOptions EngineManager::whisperOptions(const std::optional<QString>& language) {
    WhisperDecodingOptions options;
    options.task = WhisperDecodingOptions::Task::transcribe;
    options.language = language;
    options.temperature = 0.0f;
    options.temperatureIncrementOnFallback = 0.2f;
    options.temperatureFallbackCount = 3;
    options.sampleLength = 224;
    options.topK = 5;
    // Tied to `detectLanguage` below as its opposite: a known language is given to the decoder
    // through the prompt, an unknown one has to be detected first.
    options.usePrefillPrompt = language.has_value();
    options.usePrefillCache = true;
    options.detectLanguage = !language.has_value();
    options.skipSpecialTokens = true;
    options.withoutTimestamps = false;
    // whisperSegment builds the timed words of a segment from these; without them it returns a
    // segment that has text only.
    options.wordTimestamps = true;
    options.maxInitialTimestamp = std::nullopt;
    options.windowClipTime = 1.0f;
    options.promptTokens.clear();
    options.prefixTokens.clear();
    options.suppressBlank = false;
    options.suppressTokens.clear();
    options.compressionRatioThreshold = 2.4f;
    options.logProbThreshold = -1.0f;
    options.firstTokenLogProbThreshold = -1.5f;
    options.noSpeechThreshold = 0.6f;
    options.concurrentWorkerCount = 4;
    options.chunking = WhisperDecodingOptions::Chunking::voiceActivity;
    return options;
}

std::optional<TranscriptSegment> EngineManager::whisperSegment(const WhisperSegment& segment,
                                                               const QString& speaker, double offset) {
    // Both signs of silence must agree: 0.9 with an average of -1.2 is dropped, 0.9 with -0.5 is
    // kept. The limits are the same numbers as `noSpeechThreshold` and `logProbThreshold` in
    // whisperOptions.
    if (segment.noSpeechProb > 0.6f && segment.avgLogprob < -1.0f) {
        return std::nullopt;
    }
    const QString text = cleanWhisperText(segment.text);
    if (text.isEmpty()) {
        return std::nullopt;
    }
    std::vector<TranscriptWord> words;
    if (segment.words) {
        for (const WhisperWordTiming& timing : *segment.words) {
            const QString word = cleanWhisperText(timing.word);
            if (word.isEmpty()) {
                continue;
            }
            // Word and segment times are moved by the same offset, so they stay aligned: with an
            // offset of 3.0, a word at 12.5 lands at 15.5.
            words.push_back(TranscriptWord{word, double(timing.start) + offset, double(timing.end) + offset,
                                           timing.probability});
        }
    }
    // A word list that ends up empty is stored as absent, so callers need to test for only one
    // form of "no words".
    return TranscriptSegment(double(segment.start) + offset, double(segment.end) + offset, speaker, text,
                             words.empty() ? std::nullopt : std::optional(std::move(words)));
}

// Removes the cached model and raises the generation, so that a load already under way is not
// cached when it finishes. A running transcription holds its own shared pointer and carries on
// with the old model.
void EngineManager::dropWhisperModel(const QString& engineID) {
    whisperModels_.erase(engineID);
    ++whisperGenerations_[engineID];
}

// Delivers the engine's model from the cache, as a "not installed" error, or after a load on a
// worker. Each of these outcomes reaches `done` through runOnMain, so callers handle success and
// failure in one place.
void EngineManager::whisperInstance(const EngineInfo& engine, const QString& variant,
                                    std::function<void(Outcome<std::shared_ptr<WhisperInstance>>)> done) {
    using Loaded = Outcome<std::shared_ptr<WhisperInstance>>;
    if (const auto cached = whisperModels_.find(engine.id); cached != whisperModels_.end()) {
        const std::shared_ptr<WhisperInstance> instance = cached->second;
        runOnMain(this, [done, instance] { done(Loaded(instance)); });
        return;
    }
    const auto record = installed().constFind(engine.id);
    if (record == installed().cend() || !record->path) {
        const auto error = std::make_exception_ptr(SesviraError::message(notInstalled(engine)));
        runOnMain(this, [done, error] { done(Loaded::failure(error)); });
        return;
    }
    // One load per engine at a time: a second copy of a multi-GB model could exhaust the memory.
    auto [pending, first] = whisperLoads_.try_emplace(engine.id);
    // The first caller starts the load and later ones only join the list: three calls during one
    // load mean one run of the loader and three callbacks.
    pending->second.waiters.push_back(std::move(done));
    if (!first) {
        return;
    }
    pending->second.generation = whisperGenerations_[engine.id];
    // The job gets copies of all it needs, because `record` points into the installed engines and
    // may not stay valid. The job touches none of the manager's maps; they are updated back in
    // runOnMain.
    const QString id = engine.id;
    const QString folder = *record->path;
    const WhisperLoader loader = whisperLoader_;
    QPointer<EngineManager> self(this);
    runLongJob([self, id, variant, folder, loader] {
        std::shared_ptr<WhisperInstance> instance;
        std::exception_ptr error;
        try {
            instance = loader(variant, folder);
        } catch (...) {
            error = std::current_exception();
        }
        runOnMain(self, [self, id, instance, error] {
            const auto it = self->whisperLoads_.find(id);
            if (it == self->whisperLoads_.end()) {
                return;
            }
            // Taken out of the map before the waiters run, since a waiter may ask for a model
            // again and so change the map or the list being walked.
            PendingLoad load = std::move(it->second);
            self->whisperLoads_.erase(it);
            // A model dropped while it loaded (an install or removal) came from the old files.
            if (!error && load.generation == self->whisperGenerations_[id]) {
                // If the generation was 4 when the load began and a drop made it 5, the model is
                // not cached. The current waiters still receive it, and the next request loads
                // anew.
                self->whisperModels_[id] = instance;
            }
            for (const auto& waiter : load.waiters) {
                // A failure is handed to every waiter but not remembered, so a later request tries
                // the load again.
                waiter(error ? Loaded::failure(error) : Loaded(instance));
            }
        });
    });
}

// Control passes between threads: once the model is there, a timer starts reporting progress, a
// worker job detects the language and transcribes, and a queued call on the main thread stops the
// timer, converts the segments and calls `done`.
void EngineManager::transcribeWhisper(const QString& path, const EngineInfo& engine, const QString& variant,
                                      const QString& speaker, double offset,
                                      const std::optional<QString>& language, Progress progress,
                                      std::function<void(Outcome<Result>)> done, CancelToken cancel) {
    // Calling an empty std::function throws, so a missing callback is replaced by one that does
    // nothing.
    if (!progress) {
        progress = [](double) {};
    }
    QPointer<EngineManager> self(this);
    whisperInstance(
        engine, variant,
        [self, path, speaker, offset, language, progress, done,
         cancel](Outcome<std::shared_ptr<WhisperInstance>> loaded) {
            if (!loaded.ok()) {
                done(Outcome<Result>::failure(loaded.error()));
                return;
            }
            const std::shared_ptr<WhisperInstance> instance = loaded.value();
            progress(0.0);

            // The poller reads this call's own fraction, never rising above 0.99.
            auto call = std::make_shared<WhisperCall>();
            // The manager is the parent, so the timer is deleted with it if the manager goes
            // before the job ends.
            auto poller = new QTimer(self);
            poller->setInterval(self->pollIntervalMs_);
            // Keeps the highest fraction seen, so the reported progress never falls: 0.40 followed
            // by 0.35 is reported as 0.40 again.
            auto best = std::make_shared<double>(0.0);
            const auto poll = [instance, call, best, progress] {
                *best = std::max(*best, instance->fraction(*call));
                progress(std::min(0.99, *best));
            };
            QObject::connect(poller, &QTimer::timeout, poller, poll);
            // Polls once as soon as the event loop runs instead of waiting a full interval. With
            // the timer as context object, the call is dropped if the timer is deleted first.
            QTimer::singleShot(0, poller, poll);
            poller->start();

            struct Ran {
                std::vector<WhisperTranscriptionResult> results;
                std::optional<QString> language;
            };
            runLongJob([self, instance, call, path, language, cancel, poller, speaker, offset, done] {
                auto ran = std::make_shared<Ran>();
                std::exception_ptr error;
                try {
                    // A language given by the caller skips detection altogether.
                    ran->language = language ? language : detectLanguage(path, *instance, cancel);
                    ran->results = instance->transcribe(path, whisperOptions(ran->language), cancel, *call);
                } catch (...) {
                    error = std::current_exception();
                }
                // The timer may only be stopped on its own thread, so the worker merely passes the
                // pointer along. The call is posted to the application object rather than the
                // manager, so `self` is tested on the main thread; if the manager is gone, `done`
                // is not called.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [self, poller, ran, error, speaker, offset, done] {
                        if (!self) {
                            return; // the poller went with the manager
                        }
                        // Stopped before `done`, so that no further timer tick reports progress
                        // after the result.
                        poller->stop();
                        poller->deleteLater();
                        if (error) {
                            done(Outcome<Result>::failure(error));
                            return;
                        }
                        Result result;
                        for (const WhisperTranscriptionResult& stretch : ran->results) {
                            for (const WhisperSegment& segment : stretch.segments) {
                                if (auto converted = whisperSegment(segment, speaker, offset)) {
                                    result.segments.push_back(std::move(*converted));
                                }
                            }
                        }
                        result.language = ran->language;
                        // The requested or voted language takes precedence. Only when there is
                        // neither does the first stretch name it, and an empty name there leaves
                        // the language absent.
                        if (!result.language && !ran->results.empty() &&
                            !ran->results.front().language.isEmpty()) {
                            result.language = ran->results.front().language;
                        }
                        done(Outcome<Result>(std::move(result)));
                    },
                    Qt::QueuedConnection);
            });
        });
}

// Chooses the backend by the kind of engine: Whisper and Parakeet are tested first, and anything
// else goes to the server. Each path ends in the same kind of Result, so the caller need not know
// which one ran.
void EngineManager::transcribe(const QString& path, const EngineInfo& engine, const QString& speaker,
                               double offset, const Options& options, Progress progress,
                               std::function<void(Outcome<Result>)> done, CancelToken cancel) {
    if (!progress) {
        progress = [](double) {};
    }
    if (const EngineInfo::Whisper* whisper = engine.whisper()) {
        transcribeWhisper(path, engine, whisper->variant, speaker, offset, options.language,
                          std::move(progress), std::move(done), cancel);
        return;
    }
    if (const EngineInfo::Parakeet* parakeet = engine.parakeet()) {
        // The Parakeet backend is optional; without one, the engine is reported as not installed
        // through the same callback as any other failure.
        if (!parakeet_) {
            const auto error = std::make_exception_ptr(SesviraError::message(notInstalled(engine)));
            runOnMain(this, [done, error] { done(Outcome<Result>::failure(error)); });
            return;
        }
        // Parakeet names no language, whatever the hint was.
        parakeet_->transcribeParakeet(
            *this, path, engine, parakeet->version, speaker, offset, options.language, std::move(progress),
            [done](Outcome<Result> outcome) {
                if (!outcome.ok()) {
                    done(outcome);
                    return;
                }
                Result result = outcome.value();
                result.language.reset();
                done(Outcome<Result>(std::move(result)));
            },
            cancel);
        return;
    }
    const std::optional<QString> language = options.language;
    server_.transcribe(
        path, speaker, offset, language, std::move(progress),
        [done, language](Outcome<std::vector<TranscriptSegment>> outcome) {
            if (!outcome.ok()) {
                done(Outcome<Result>::failure(outcome.error()));
                return;
            }
            // The server's outcome holds segments alone, so the language reported is the one
            // requested, or absent when none was.
            done(Outcome<Result>(Result{outcome.value(), language}));
        },
        cancel);
}

} // namespace SesviraKit
