// The Parakeet branch of EngineManager: the files of each version, sharing loaded recognisers,
// progress forwarding and the merging of sub-word tokens into words and segments.
#include "SesviraKit/audio/AudioFile.h"
#include "SesviraKit/audio/AudioSamples.h"
#include "SesviraKit/core/MainThread.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/platform/hub/HubClient.h"
#include "SesviraKit/transcription/EngineManager.h"
#include "SesviraKit/transcription/ParakeetBackend.h"

#include <QCoreApplication>
#include <QDir>

#include <array>

namespace SesviraKit {

namespace {

// A code's position is the number parakeetLanguage returns, so reordering or inserting entries
// changes the value passed on for existing languages.
constexpr std::array<const char*, 28> parakeetCodes = {
    "en", "es", "fr", "de", "it", "pt", "ro", "nl", "da", "sv", "fi", "hu", "et", "lv",
    "lt", "mt", "pl", "cs", "sk", "sl", "hr", "bs", "ru", "uk", "be", "bg", "sr", "el"};

// The mark U+2581 that SentencePiece vocabularies put in front of a token that begins a word.
constexpr QChar wordStart(0x2581);

// A word still collecting tokens: start stays that of its first token, end moves with each further
// one, and confidence is the lowest seen.
struct WordUnderConstruction {
    QString text;
    double start = 0;
    double end = 0;
    float confidence = 0;
};

// Drops a word without text, which arises when a bare word mark is followed directly by another
// word start. The reset happens in either case, so the caller can begin the next word at once.
void finishWord(std::optional<WordUnderConstruction>& word, std::vector<TranscriptWord>& words) {
    if (word && !word->text.isEmpty())
        words.push_back(TranscriptWord{word->text, word->start, word->end, word->confidence});
    word.reset();
}

// Adapts the recogniser to the ParakeetInstance interface. The language argument is unnamed and
// has no effect here.
class RuntimeInstance final : public ParakeetInstance {
public:
    explicit RuntimeInstance(std::shared_ptr<ParakeetRecognizer> recognizer)
        : recognizer_(std::move(recognizer)) {}
    DecoderState makeDecoderState() const override { return recognizer_->makeDecoderState(); }
    ParakeetResult transcribe(const QString& path, DecoderState& state, std::optional<int>,
                              const std::function<void(double)>& progress,
                              const CancelToken& cancel) override {
        // The samples are requested at the rate in the model's own configuration, whatever rate
        // the file has.
        const double rate = recognizer_->model().config().sampleRate;
        return recognizer_->transcribe(AudioSamples::mono(path, rate), state, progress, cancel);
    }

private:
    std::shared_ptr<ParakeetRecognizer> recognizer_;
};

} // namespace

// Matches the code exactly: "de" gives 3, while "DE" or "de-DE" gives no value.
std::optional<int> EngineManager::parakeetLanguage(const QString& code) {
    for (size_t i = 0; i < parakeetCodes.size(); ++i) {
        if (code == QLatin1String(parakeetCodes[i]))
            return int(i);
    }
    return std::nullopt;
}

// Joins tokens into words and shifts their times by offset. With offset 10, "▁Hel" (0.0 to 0.2,
// confidence 0.9) and "lo" (0.2 to 0.4, confidence 0.7) become "Hello" from 10.0 to 10.4 with
// confidence 0.7.
std::vector<TranscriptWord> EngineManager::parakeetWords(const std::vector<ParakeetTokenTiming>& tokens,
                                                         double offset) {
    std::vector<TranscriptWord> words;
    std::optional<WordUnderConstruction> word;
    for (const ParakeetTokenTiming& token : tokens) {
        if (token.text.isEmpty() || token.text == QLatin1String("<blank>") ||
            token.text == QLatin1String("<pad>"))
            continue;
        const double start = token.start + offset, end = token.end + offset;
        if (token.text.front() == wordStart || token.text.front() == QLatin1Char(' ')) {
            finishWord(word, words);
            // mid(1) removes the mark or blank, since appendWordSegment puts the blanks back when
            // it joins the words.
            word = WordUnderConstruction{token.text.mid(1), start, end, token.confidence};
        } else if (word) {
            word->text += token.text;
            word->end = end;
            word->confidence = std::min(word->confidence, token.confidence);
        } else {
            // Text that opens without a word mark still begins a word, so no leading token is
            // lost.
            word = WordUnderConstruction{token.text, start, end, token.confidence};
        }
    }
    // No further word start comes to close the last word.
    finishWord(word, words);
    return words;
}

// Turns the collected words into one segment that takes them over, and leaves run empty for the
// next one. An empty run adds nothing.
void EngineManager::appendWordSegment(std::vector<TranscriptWord>& run,
                                      std::vector<TranscriptSegment>& segments, const QString& speaker) {
    if (run.empty())
        return;
    QStringList texts;
    for (const TranscriptWord& word : run)
        texts << word.text;
    segments.emplace_back(run.front().start, run.back().end, speaker, texts.join(QLatin1Char(' ')),
                          std::move(run));
    // A moved-from vector has no guaranteed content, so it is cleared before reuse.
    run.clear();
}

// Cuts the word list into segments, deciding before each word whether the run so far is complete.
// The words must be in time order, as gap and span are plain differences.
std::vector<TranscriptSegment> EngineManager::groupParakeetWords(const std::vector<TranscriptWord>& words,
                                                                 const QString& speaker) {
    std::vector<TranscriptSegment> segments;
    std::vector<TranscriptWord> run;
    for (const TranscriptWord& word : words) {
        if (!run.empty()) {
            const TranscriptWord& first = run.front();
            const TranscriptWord& last = run.back();
            const double gap = word.start - last.end;
            const double span = last.end - first.start;
            const bool sentenceEnd = last.text.endsWith(QLatin1Char('.')) ||
                                     last.text.endsWith(QLatin1Char('?')) ||
                                     last.text.endsWith(QLatin1Char('!'));
            // A pause above 1 s always cuts; a sentence end cuts only after more than 4 s, so a
            // short "Ja." of 0.5 s stays with what follows. The span leaves out the new word: at
            // 24.8 s the next word still joins, and the cut comes before the one after it, so a
            // segment can exceed 25 s.
            if (gap > 1.0 || (sentenceEnd && span > 4.0) || span > 25.0)
                appendWordSegment(run, segments, speaker);
        }
        run.push_back(word);
    }
    appendWordSegment(run, segments, speaker);
    return segments;
}

std::shared_ptr<ParakeetInstance> ParakeetInstance::load(ParakeetVersion, const QString& folder) {
    // Both versions share one layout; another layout fails in the loader with its own text.
    return std::make_shared<RuntimeInstance>(ParakeetRecognizer::load(folder));
}

// An empty downloadBase or loader selects the default; endpoint stays unset so that download can
// tell whether an address was given.
RuntimeParakeetBackend::RuntimeParakeetBackend(QString downloadBase, Loader loader,
                                               std::optional<QString> endpoint)
    : downloadBase_(downloadBase.isEmpty() ? ModelInstalls::enginesFolder() + QStringLiteral("/parakeet")
                                           : std::move(downloadBase))
    , loader_(loader ? std::move(loader) : Loader(&ParakeetInstance::load))
    , endpoint_(std::move(endpoint)) {}

// Takes the repository of the first catalogue entry with this version, and gives an empty string
// when none has it.
QString RuntimeParakeetBackend::repository(ParakeetVersion version) {
    for (const EngineInfo& engine : EngineInfo::all()) {
        if (const EngineInfo::Parakeet* parakeet = engine.parakeet();
            parakeet && parakeet->version == version)
            return engine.repo;
    }
    return {};
}

QString RuntimeParakeetBackend::cacheFolder(ParakeetVersion version) const {
    // The client serves only to derive the path from base and repository, so the result agrees
    // with the folder layout the hub client uses.
    return HubClient(downloadBase_, QString()).repositoryFolder(repository(version));
}

QString RuntimeParakeetBackend::download(ParakeetVersion version, bool,
                                         const std::function<void(double)>& progress,
                                         const CancelToken& cancel) {
    // An update fetches only what changed: the hub client keeps files whose content is current and
    // replaces the rest, so a failed update never leaves the engine without its files.
    QDir().mkpath(downloadBase_);
    const HubClient client = endpoint_ ? HubClient(downloadBase_, *endpoint_) : HubClient(downloadBase_);
    return client.snapshot(repository(version), QStringLiteral("main"), downloadPatterns(), progress, cancel);
}

QStringList RuntimeParakeetBackend::downloadPatterns() {
    // The NeMo/MLX layout needs the first two; a transformers checkpoint keeps its vocabulary in
    // tokenizer.json and its front end in one of the processor files, where it has one.
    return {QStringLiteral("config.json"), QStringLiteral("model.safetensors"),
            QStringLiteral("tokenizer.json"), QStringLiteral("processor_config.json"),
            QStringLiteral("preprocessor_config.json")};
}

void RuntimeParakeetBackend::dropRecognizer(const QString& engineID) {
    parakeets_.erase(engineID);
    // Marks any load now running as outdated. Erasing alone isn't enough, because that load would
    // put its recogniser back into the cache when it finishes.
    ++generations_[engineID];
}

// Answers from the cache, with an error, or through a load that callers share. The three maps have
// no lock, so this must run on the main thread, as must dropRecognizer; the worker job touches
// none of them and leaves that to finish.
void RuntimeParakeetBackend::parakeetInstance(EngineManager& manager, const EngineInfo& engine,
                                              ParakeetVersion version, std::function<void(Loaded)> done) {
    QPointer<EngineManager> guard(&manager);
    if (const auto cached = parakeets_.find(engine.id); cached != parakeets_.end()) {
        const std::shared_ptr<ParakeetInstance> instance = cached->second;
        runOnMain(guard, [done, instance] { done(Loaded(instance)); });
        return;
    }
    if (!manager.isReady(engine)) {
        const auto error = std::make_exception_ptr(SesviraError::message(
            QCoreApplication::translate("SesviraKit", "%1 ist nicht installiert").arg(engine.name)));
        runOnMain(guard, [done, error] { done(Loaded::failure(error)); });
        return;
    }
    // One load per engine at a time: every caller waiting for it gets the same recogniser.
    auto [pending, first] = loads_.try_emplace(engine.id);
    // The first caller queues as a waiter too, so finish serves it like the others.
    pending->second.waiters.push_back(std::move(done));
    if (!first)
        return;
    // Remembers the state the load starts from. If it is 2 here and dropRecognizer raises it to 3
    // meanwhile, finish still hands the recogniser to the waiters but doesn't cache it.
    pending->second.generation = generations_[engine.id];
    const QString id = engine.id;
    const QString folder = cacheFolder(version);
    const Loader loader = loader_;
    // Keeps the backend alive until finish has run, even if its owner releases it during the load.
    const std::shared_ptr<RuntimeParakeetBackend> self = shared_from_this();
    runLongJob([self, guard, id, version, folder, loader] {
        std::shared_ptr<ParakeetInstance> instance;
        std::exception_ptr error;
        try {
            instance = loader(version, folder);
        } catch (...) {
            // An exception can't cross to the main thread by itself, so it is carried there and
            // given to every waiter.
            error = std::current_exception();
        }
        const auto finish = [self, id, instance, error] {
            const auto it = self->loads_.find(id);
            if (it == self->loads_.end())
                return;
            // The entry is taken out before any waiter runs. A waiter may ask for the same engine
            // again, and that request must find the cache or start a new load instead of joining a
            // list already being worked through.
            PendingLoad load = std::move(it->second);
            self->loads_.erase(it);
            // A recogniser dropped while it loaded came from the old files.
            if (!error && instance && load.generation == self->generations_[id])
                self->parakeets_[id] = instance;
            for (const auto& waiter : load.waiters)
                waiter(error ? Loaded::failure(error) : Loaded(instance));
        };
        // Queued on the application object and not bound to the manager, so the pending entry is
        // cleared even when the manager has gone.
        QMetaObject::invokeMethod(QCoreApplication::instance(), finish, Qt::QueuedConnection);
    });
}

// Gets the recogniser, transcribes on a worker, then builds the segments on the main thread. A
// failure in loading or transcribing reaches done as a failed outcome.
void RuntimeParakeetBackend::transcribeParakeet(EngineManager& manager, const QString& path,
                                                const EngineInfo& engine, ParakeetVersion version,
                                                const QString& speaker, double offset,
                                                const std::optional<QString>& language,
                                                std::function<void(double)> progress,
                                                std::function<void(Outcome<TrackTranscription>)> done,
                                                CancelToken cancel) {
    using Result = TrackTranscription;
    if (!progress)
        progress = [](double) {};
    QPointer<EngineManager> guard(&manager);
    parakeetInstance(
        manager, engine, version,
        [guard, path, speaker, offset, language, progress, done,
         cancel](Outcome<std::shared_ptr<ParakeetInstance>> loaded) {
            if (!loaded.ok()) {
                done(Outcome<Result>::failure(loaded.error()));
                return;
            }
            const std::shared_ptr<ParakeetInstance> instance = loaded.value();
            progress(0.0);
            // Only long files get their progress forwarded; `forwarding` ends with the call.
            auto forwarding = std::make_shared<std::atomic<bool>>(false);
            // Opened only to learn the duration: 441000 frames at 44100 per second are 10 s and
            // forward nothing. Exactly 20 s doesn't either, as the comparison is strict.
            try {
                AudioFile file(path);
                const double rate = file.sampleRate();
                forwarding->store(rate > 0 && double(file.length()) / rate > forwardingThreshold);
            } catch (...) {
                // The transcription reports what is wrong with the file.
            }
            // A missing language and an unlisted code both end as no value, not as an error.
            const std::optional<int> value =
                language ? EngineManager::parakeetLanguage(*language) : std::nullopt;
            runLongJob([guard, instance, path, value, cancel, forwarding, progress, speaker, offset, done] {
                // The flag is tested twice: here to spare the main thread needless calls, and
                // again there because an update may still be waiting when the call ends. The cap
                // of 0.99 keeps a full bar from showing before done is called.
                const auto forward = [guard, forwarding, progress](double v) {
                    if (!forwarding->load())
                        return;
                    runOnMain(guard, [forwarding, progress, v] {
                        if (forwarding->load())
                            progress(std::min(0.99, v));
                    });
                };
                auto result = std::make_shared<ParakeetResult>();
                std::exception_ptr error;
                try {
                    // The instance is shared and may serve several calls at once, so each call has
                    // a decoder state of its own.
                    ParakeetInstance::DecoderState state = instance->makeDecoderState();
                    *result = instance->transcribe(path, state, value, forward, cancel);
                } catch (...) {
                    error = std::current_exception();
                }
                runOnMain(guard, [forwarding, result, error, speaker, offset, done] {
                    // Cleared before done, so no late progress follows the result.
                    forwarding->store(false);
                    if (error) {
                        done(Outcome<Result>::failure(error));
                        return;
                    }
                    Result out;
                    const std::vector<TranscriptWord> words =
                        EngineManager::parakeetWords(result->tokens, offset);
                    // Without usable words the plain text becomes a single segment over the whole
                    // duration: offset 30 and duration 12 give 30 to 42. If the text is blank too,
                    // done gets a successful result with no segments.
                    if (!words.empty()) {
                        out.segments = EngineManager::groupParakeetWords(words, speaker);
                    } else if (const QString text = result->text.trimmed(); !text.isEmpty()) {
                        out.segments.emplace_back(offset, offset + result->duration, speaker, text);
                    }
                    done(Outcome<Result>(std::move(out)));
                });
            });
        });
}

std::shared_ptr<ParakeetBackend> makeParakeetBackend() {
    // The backend must be owned by a shared_ptr, since parakeetInstance calls shared_from_this,
    // which throws otherwise.
    return std::make_shared<RuntimeParakeetBackend>();
}

} // namespace SesviraKit
