#include "WhisperRecognizer.h"

#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/neural/Memory.h"
#include "SesviraKit/inference/voice/VoiceActivity.h"
#include "WhisperAlignment.h"
#include "WhisperMel.h"
#include "WhisperTimestampRules.h"

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

namespace SesviraKit {

namespace {

constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

// log Σ exp(logits), in float: the per-step cost matters next to the decoder itself.
float logSumExp(const std::vector<float>& logits) {
    float peak = minusInfinity;
    for (float v : logits)
        peak = std::max(peak, v);
    if (peak == minusInfinity)
        return peak;
    float sum = 0;
    for (float v : logits)
        if (v != minusInfinity)
            sum += std::exp(v - peak);
    return peak + std::log(sum);
}

int32_t sampleTopK(const std::vector<float>& logits, int k, float temperature, std::mt19937& rng) {
    std::vector<int32_t> order(logits.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = int32_t(i);
    k = std::clamp(k <= 0 ? int(order.size()) : k, 1, int(order.size()));
    std::partial_sort(order.begin(), order.begin() + k, order.end(),
                      [&](int32_t a, int32_t b) { return logits[size_t(a)] > logits[size_t(b)]; });
    std::vector<double> weights;
    const float peak = logits[size_t(order[0])];
    for (int i = 0; i < k; ++i) {
        const float v = logits[size_t(order[size_t(i)])];
        weights.push_back(v == minusInfinity ? 0.0 : std::exp(double(v - peak) / temperature));
    }
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    return order[size_t(pick(rng))];
}

float compressionRatio(const QByteArray& text) {
    if (text.isEmpty())
        return 0.0f;
    // qCompress prepends four bytes of length to the zlib stream.
    const qsizetype compressed = qCompress(text).size() - 4;
    return float(text.size()) / float(std::max<qsizetype>(1, compressed));
}

bool isSpaceless(const QString& language) {
    static const QStringList codes = {QStringLiteral("zh"), QStringLiteral("ja"), QStringLiteral("th"),
                                      QStringLiteral("lo"), QStringLiteral("my"), QStringLiteral("yue")};
    return codes.contains(language);
}

// Work that spreads over the whole pool (mel, encoder, cross-attention caches, long prompts)
// takes turns; the decoder steps of concurrent workers use our own kernels and run beside it.
std::mutex& blasMutex() {
    static std::mutex mutex;
    return mutex;
}

// Gathers the single-token decoder steps of concurrent workers into one batch, so that the
// decoder weights are read from memory once for all of them. The first worker to find a full
// batch (or to wait past a short deadline) runs it for everyone.
class DecodeBatcher {
public:
    explicit DecodeBatcher(const WhisperModel& model)
        : model_(model) {}

    void enter() {
        std::lock_guard lock(mutex_);
        ++active_;
    }
    void leave() {
        std::lock_guard lock(mutex_);
        --active_;
        changed_.notify_all();
    }

    std::vector<float> step(WhisperModel::DecoderState& state, int32_t token) {
        Request request{&state, token, {}, nullptr, false};
        std::unique_lock lock(mutex_);
        pending_.push_back(&request);
        changed_.notify_all();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
        while (!request.done) {
            const bool full = pending_.size() >= size_t(std::max(1, active_));
            if (!busy_ && !pending_.empty() && (full || std::chrono::steady_clock::now() >= deadline)) {
                busy_ = true;
                std::vector<Request*> batch;
                batch.swap(pending_);
                lock.unlock();
                run(batch);
                lock.lock();
                for (Request* r : batch)
                    r->done = true;
                busy_ = false;
                changed_.notify_all();
            } else if (busy_) {
                changed_.wait(lock);
            } else {
                changed_.wait_until(lock, deadline);
            }
        }
        lock.unlock();
        if (request.error)
            std::rethrow_exception(request.error);
        return std::move(request.logits);
    }

private:
    struct Request {
        WhisperModel::DecoderState* state;
        int32_t token;
        std::vector<float> logits;
        std::exception_ptr error;
        bool done;
    };

    void run(const std::vector<Request*>& batch) {
        std::vector<WhisperModel::DecoderState*> states;
        std::vector<int32_t> tokens;
        for (Request* r : batch) {
            states.push_back(r->state);
            tokens.push_back(r->token);
        }
        try {
            const std::vector<float> logits = model_.decodeStep(states, tokens);
            const size_t v = logits.size() / batch.size();
            for (size_t i = 0; i < batch.size(); ++i)
                batch[i]->logits.assign(logits.begin() + long(i * v), logits.begin() + long((i + 1) * v));
        } catch (...) {
            for (Request* r : batch)
                r->error = std::current_exception();
        }
    }

    const WhisperModel& model_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Request*> pending_;
    int active_ = 0;
    bool busy_ = false;
};

// A worker's membership of the batches while it samples tokens.
class Stepping {
public:
    explicit Stepping(DecodeBatcher* batcher)
        : batcher_(batcher) {
        if (batcher_)
            batcher_->enter();
    }
    ~Stepping() {
        if (batcher_)
            batcher_->leave();
    }
    Stepping(const Stepping&) = delete;
    Stepping& operator=(const Stepping&) = delete;

private:
    DecodeBatcher* batcher_;
};

// Cuts the segments of a window at its seams, the places where its signal jumps over a pause left
// out, so that no segment spans one: each word goes to the side that holds its middle, and a
// segment whose words lie on several sides becomes one segment per side, its tokens cut where the
// words of the next side begin. A segment without words stays whole on the side it overlaps most.
// Every segment and word then lies between two seams (times in seconds of the window).
void splitAtSeams(std::vector<WhisperSegment>& segments, const std::vector<float>& seams, float duration,
                  const std::vector<std::vector<size_t>>& wordTokens,
                  const std::function<QString(const std::vector<int32_t>&)>& textOf) {
    // A start on a seam lies on the later side, an end on it on the earlier one.
    const auto side = [&](float t) {
        return size_t(std::upper_bound(seams.begin(), seams.end(), t) - seams.begin());
    };
    const auto endSide = [&](float t) {
        return size_t(std::lower_bound(seams.begin(), seams.end(), t) - seams.begin());
    };
    const auto lower = [&](size_t k) { return k == 0 ? 0.0f : seams[k - 1]; };
    const auto upper = [&](size_t k) {
        return k == seams.size() ? std::max(duration, seams.back()) : seams[k];
    };
    std::vector<WhisperSegment> out;
    for (size_t s = 0; s < segments.size(); ++s) {
        WhisperSegment& segment = segments[s];
        if (!segment.words) {
            size_t best = side(segment.start);
            float overlap = 0;
            for (size_t k = side(segment.start); k <= side(segment.end) && k <= seams.size(); ++k) {
                const float o = std::min(segment.end, upper(k)) - std::max(segment.start, lower(k));
                if (o > overlap) {
                    overlap = o;
                    best = k;
                }
            }
            segment.start = std::clamp(segment.start, lower(best), upper(best));
            segment.end = std::clamp(segment.end, segment.start, upper(best));
            out.push_back(std::move(segment));
            continue;
        }
        const std::vector<WhisperWordTiming>& words = *segment.words;
        // Runs of words on one side: [first, last) with the side's index.
        struct Run {
            size_t first, last, side;
        };
        std::vector<Run> runs;
        for (size_t w = 0; w < words.size(); ++w) {
            const size_t k = side((words[w].start + words[w].end) / 2);
            if (runs.empty() || runs.back().side != k)
                runs.push_back({w, w + 1, k});
            else
                runs.back().last = w + 1;
        }
        for (size_t r = 0; r < runs.size(); ++r) {
            const Run& run = runs[r];
            const float from = lower(run.side), to = upper(run.side);
            WhisperSegment part = segment;
            part.words.emplace(words.begin() + long(run.first), words.begin() + long(run.last));
            for (WhisperWordTiming& word : *part.words) {
                word.start = std::clamp(word.start, from, to);
                word.end = std::clamp(word.end, word.start, to);
            }
            // The segment's own start and end where they lie on this side, else its words'.
            const float firstWord = part.words->front().start, lastWord = part.words->back().end;
            part.start =
                r == 0 && side(segment.start) == run.side ? std::min(segment.start, firstWord) : firstWord;
            part.end = r + 1 == runs.size() && endSide(segment.end) == run.side
                           ? std::max(segment.end, lastWord)
                           : lastWord;
            if (runs.size() > 1) {
                const size_t begin = r == 0 ? 0 : wordTokens[s][run.first];
                const size_t end =
                    r + 1 == runs.size() ? segment.tokens.size() : wordTokens[s][runs[r + 1].first];
                part.tokens.assign(segment.tokens.begin() + long(begin), segment.tokens.begin() + long(end));
                part.text = textOf(part.tokens);
            }
            out.push_back(std::move(part));
        }
    }
    segments = std::move(out);
}

// Workers that decode stretches at once. Each holds its own decoder caches; they stay within a
// memory budget (large-v3's caches alone are over 600 MB), which leaves the biggest model with one.
size_t workerCount(const WhisperHyperparameters& h, const WhisperDecodingOptions& options, size_t stretches) {
    const size_t cacheBytes =
        size_t(h.nTextLayer) * size_t(h.nTextState) * 2 * sizeof(float) * size_t(h.nAudioCtx + h.nTextCtx);
    const size_t affordable = std::max<size_t>(1, (size_t(1200) << 20) / std::max<size_t>(1, cacheBytes));
    return std::min(
        {size_t(std::max(1, options.concurrentWorkerCount)), affordable, std::max<size_t>(1, stretches)});
}

} // namespace

struct WhisperRecognizer::Context {
    const WhisperDecodingOptions& options;
    CancelToken cancellation;
    uint64_t generation = 0;
    std::optional<int32_t> languageToken;
    QString language;
    uint32_t seed = 0; // of the current stretch, so that runs repeat however workers interleave
    int windowIndex = 0;
    // The current stretch's length and the peak of its log-mel, which clamps all its windows.
    size_t stretchLength = 0;
    float melPeak = 0;
    DecodeBatcher* batcher = nullptr;
    const std::atomic<bool>* abort = nullptr;
};

struct WhisperRecognizer::Window {
    std::vector<WhisperSegment> segments; // times relative to the window start
    size_t advance = 0;                   // samples consumed
};

std::shared_ptr<WhisperRecognizer> WhisperRecognizer::load(const QString& modelName,
                                                           const QString& modelFolder) {
    const auto file = WhisperModelFile::locate(modelFolder, modelName);
    if (!file)
        throw SesviraError::message(
            QStringLiteral("Im Ordner „%1“ liegt kein Whisper-Modell „%2“.").arg(modelFolder, modelName));
    return std::make_shared<WhisperRecognizer>(WhisperModel::load(*file));
}

WhisperRecognizer::WhisperRecognizer(WhisperModel model)
    : model_(std::move(model)) {}

void WhisperRecognizer::checkCancelled(const Context& context) const {
    if (context.cancellation.isCancelled() || cancelGeneration_.load() != context.generation ||
        (context.abort && context.abort->load()))
        throw CancellationError();
}

WhisperLanguageDetection WhisperRecognizer::detectLanguage(const std::vector<float>& samples,
                                                           const CancelToken& cancellation) {
    const WhisperVocabulary& vocab = model_.vocabulary();
    if (vocab.languageCount() == 0)
        return {QStringLiteral("en"), {{QStringLiteral("en"), 1.0f}}};
    const WhisperDecodingOptions options;
    Context context{options, cancellation, cancelGeneration_.load()};
    WhisperModel::DecoderState state;
    {
        // One packing for the encoder and the cross-attention.
        const WhisperModel::Packing packing(model_);
        std::lock_guard blas(blasMutex());
        const std::vector<float> mel = WhisperMel::compute(
            samples.data(), samples.size(), model_.melFilters(), model_.hparams().nMels, model_.melFrames());
        const std::vector<float> encoded = model_.encode(mel, [&] { checkCancelled(context); });
        checkCancelled(context);
        state = model_.startDecoding(encoded);
    }
    const std::vector<float> logits = model_.decode(state, {vocab.startOfTranscript});
    WhisperLanguageDetection result;
    float peak = minusInfinity;
    for (int i = 0; i < vocab.languageCount(); ++i)
        peak = std::max(peak, logits[size_t(vocab.firstLanguage + i)]);
    double sum = 0;
    for (int i = 0; i < vocab.languageCount(); ++i)
        sum += std::exp(double(logits[size_t(vocab.firstLanguage + i)] - peak));
    float best = -1;
    for (int i = 0; i < vocab.languageCount(); ++i) {
        const float p = float(std::exp(double(logits[size_t(vocab.firstLanguage + i)] - peak)) / sum);
        const QString code = QString::fromStdString(WhisperVocabulary::languageCodes()[size_t(i)]);
        result.probabilities[code] = p;
        if (p > best) {
            best = p;
            result.language = code;
        }
    }
    return result;
}

std::vector<VoiceActivity::Window> WhisperRecognizer::windows(const std::vector<float>& samples) const {
    const size_t windowSamples = size_t(model_.melFrames()) * WhisperMel::hop;
    return VoiceActivity::windows(samples, sampleRate, windowSamples,
                                  windowSamples - size_t(cutSearchSeconds * sampleRate));
}

// The language of the prompt, where the options or the model fix it; else the first voiced window
// detects it.
WhisperRecognizer::Context WhisperRecognizer::startContext(const WhisperDecodingOptions& options,
                                                           const CancelToken& cancellation) const {
    const WhisperVocabulary& vocab = model_.vocabulary();
    Context context{options, cancellation, cancelGeneration_.load()};
    if (vocab.languageCount() == 0) {
        // An English-only model: its prompt has no language token.
        context.languageToken = vocab.endOfText;
        context.language = QStringLiteral("en");
    } else if (options.language && !options.language->isEmpty()) {
        context.languageToken = vocab.languageToken(options.language->toStdString());
        if (!context.languageToken)
            throw SesviraError::message(
                QStringLiteral("Whisper kennt die Sprache „%1“ nicht.").arg(*options.language));
        context.language = *options.language;
    } else if (!options.detectLanguage) {
        context.languageToken = vocab.languageToken("en");
        context.language = QStringLiteral("en");
    }
    return context;
}

// One stretch window by window, each cut in a pause near its end, with its times back on the file's
// clock; `report` gets the samples each window consumed.
WhisperTranscriptionResult
WhisperRecognizer::transcribeStretch(Context& context, const std::vector<float>& samples,
                                     const VoiceActivity::Window& stretch, size_t index,
                                     const std::function<void(size_t)>& report) const {
    const WhisperDecodingOptions& options = context.options;
    const size_t windowSamples = size_t(model_.melFrames()) * WhisperMel::hop;
    const size_t clip = size_t(std::max(0.0f, options.windowClipTime) * float(sampleRate));
    context.seed = options.seed + uint32_t(index) * 104729u;
    context.windowIndex = 0;
    checkCancelled(context);
    WhisperTranscriptionResult result;
    std::vector<float> joined;
    const float* audio = stretch.audio(samples, joined);
    const size_t length = stretch.length();
    context.stretchLength = length;
    {
        std::lock_guard blas(blasMutex());
        context.melPeak = WhisperMel::peak(audio, length, model_.melFilters(), model_.hparams().nMels);
    }
    size_t seek = 0;
    bool first = true;
    while (seek < length && (first || seek + clip < length)) {
        first = false;
        const size_t windowEnd = std::min(length, seek + windowSamples);
        // Where the window's signal jumps over a pause left out: no segment may span one.
        std::vector<float> seams;
        for (const auto& piece : stretch.pieces)
            if (piece.at > seek && piece.at < windowEnd)
                seams.push_back(float(piece.at - seek) / float(sampleRate));
        Window window = decodeWindow(context, audio, seek, windowEnd, seams);
        // Back on the file's clock through the piece that holds the segment, its words with it.
        const double offset = double(seek) / sampleRate;
        for (WhisperSegment& segment : window.segments) {
            const double start = segment.start + offset, end = segment.end + offset;
            const size_t piece = stretch.pieceAt((start + end) / 2, sampleRate);
            segment.start = float(stretch.onFile(piece, start, sampleRate));
            segment.end = float(stretch.onFile(piece, end, sampleRate));
            if (segment.words) {
                for (WhisperWordTiming& word : *segment.words) {
                    word.start = float(stretch.onFile(piece, word.start + offset, sampleRate));
                    word.end = float(stretch.onFile(piece, word.end + offset, sampleRate));
                }
            }
            result.text += segment.text;
            result.segments.push_back(std::move(segment));
        }
        const size_t next = std::min(length, seek + std::max<size_t>(window.advance, WhisperMel::hop));
        report(next - seek);
        seek = next;
    }
    if (seek < length)
        report(length - seek);
    result.language = context.language;
    return result;
}

std::vector<WhisperTranscriptionResult> WhisperRecognizer::transcribe(const std::vector<float>& samples,
                                                                      const WhisperDecodingOptions& options,
                                                                      const CancelToken& cancellation,
                                                                      std::atomic<double>* callFraction) {
    const Neural::FreeMemoryAtEnd freeAtEnd;
    // Packed once for all windows, freed when the call ends.
    const WhisperModel::Packing packing(model_);
    const auto setFraction = [&](double value) {
        fraction_.store(value);
        if (callFraction)
            callFraction->store(value);
    };
    setFraction(0.0);
    Context shared = startContext(options, cancellation);

    std::vector<VoiceActivity::Window> chunks;
    if (options.chunking == WhisperDecodingOptions::Chunking::voiceActivity)
        chunks = windows(samples);
    else if (!samples.empty())
        chunks.push_back({{{0, samples.size(), 0}}}); // the whole file as one stretch

    // Stretches left out as silent count as done from the start.
    size_t covered = 0;
    for (const auto& chunk : chunks)
        covered += chunk.length();
    std::atomic<size_t> processed{samples.size() - covered};
    // Workers report at once: one that counted less may store after one that counted more, so a
    // store only ever raises the fraction, which would otherwise step back.
    const auto raise = [](std::atomic<double>& fraction, double value) {
        double seen = fraction.load();
        while (seen < value && !fraction.compare_exchange_weak(seen, value)) {
        }
    };
    const std::function<void(size_t)> report = [&](size_t samplesDone) {
        const size_t now = processed.fetch_add(samplesDone) + samplesDone;
        if (samples.empty())
            return;
        const double value = std::min(0.999, double(now) / double(samples.size()));
        raise(fraction_, value);
        if (callFraction)
            raise(*callFraction, value);
    };

    std::vector<WhisperTranscriptionResult> results(chunks.size());
    size_t start = 0;
    if (!chunks.empty() && !shared.languageToken) {
        // The first voiced window decides the language of the whole file, so its stretch goes first.
        results[0] = transcribeStretch(shared, samples, chunks[0], 0, report);
        start = 1;
    }
    const size_t workers = workerCount(model_.hparams(), options, chunks.size() - start);
    DecodeBatcher batcher(model_);
    std::atomic<bool> abort{false};
    std::atomic<size_t> nextChunk{start};
    std::mutex errorMutex;
    std::exception_ptr error;
    const auto work = [&] {
        Context context = shared;
        context.batcher = workers > 1 ? &batcher : nullptr;
        context.abort = &abort;
        for (;;) {
            const size_t index = nextChunk.fetch_add(1);
            if (index >= chunks.size())
                return;
            try {
                results[index] = transcribeStretch(context, samples, chunks[index], index, report);
            } catch (...) {
                std::lock_guard lock(errorMutex);
                if (!error)
                    error = std::current_exception();
                abort = true;
                return;
            }
        }
    };
    std::vector<std::thread> threads;
    for (size_t i = 1; i < workers; ++i)
        threads.emplace_back(work);
    work();
    for (std::thread& t : threads)
        t.join();
    if (error)
        std::rethrow_exception(error);

    int nextId = 0;
    for (WhisperTranscriptionResult& result : results)
        for (WhisperSegment& segment : result.segments)
            segment.id = nextId++;
    setFraction(1.0);
    return results;
}

// decodeWindow's stages over one window, each reading what the ones before it left.
struct WhisperRecognizer::WindowDecoder {
    // Tokens [from, to) of the sampled ones form a segment from start to end (seconds).
    struct Slice {
        size_t from, to;
        float start, end;
    };
    // Text tokens [firstText, firstText + count) of textIndex form a word.
    struct Word {
        size_t firstText, count;
    };

    const WhisperRecognizer& recognizer;
    Context& context;
    const WhisperModel& model;
    const WhisperDecodingOptions& options;
    const WhisperVocabulary& vocab;
    const WhisperHyperparameters& h;
    size_t length;  // samples of the window
    float duration; // its seconds
    WhisperModel::DecoderState state;
    // The prompt: the previous text, from sotIndex the start of transcript, language, task and
    // time setting (up to promptLength), then the prefix.
    std::vector<int32_t> prompt;
    size_t sotIndex = 0, promptLength = 0;
    // The tokens of the attempt kept and their scores.
    std::vector<int32_t> sampled;
    std::vector<float> logprobs;
    float avgLogprob = 0, ratio = 0, temperature = 0, noSpeechProb = 0;
    std::vector<Slice> slices;
    std::vector<int> segmentOfSlice; // -1 for a slice past the window's audio

    WindowDecoder(const WhisperRecognizer& r, Context& c, size_t samples)
        : recognizer(r)
        , context(c)
        , model(r.model_)
        , options(c.options)
        , vocab(r.model_.vocabulary())
        , h(r.model_.hparams())
        , length(samples)
        , duration(float(samples) / float(sampleRate)) {}

    void checkCancelled() const { recognizer.checkCancelled(context); }
    void encode(const float* samples, size_t begin);
    void chooseLanguage();
    void buildPrompt();
    std::vector<float> prefill();
    void maskLogits(std::vector<float>& logits) const;
    void sampleAttempt(const std::vector<float>& firstLogits, int maxTokens, std::mt19937& rng);
    void scoreAttempt();
    bool needsFallback() const;
    void sample(std::mt19937& rng);
    size_t sliceAtTimes();
    QString textOf(const std::vector<int32_t>& tokens) const;
    void makeSegments(Window& window);
    std::vector<float> tokenStarts(const std::vector<size_t>& textIndex,
                                   const std::vector<int32_t>& alignment, size_t firstRow);
    std::vector<Word> words(const std::vector<size_t>& textIndex) const;
    std::vector<std::vector<size_t>> alignWords(Window& window);
};

// The window's frames of the stretch's log-mel, as the reference slices them, through the encoder
// into the decoder's cross-attention caches.
void WhisperRecognizer::WindowDecoder::encode(const float* samples, size_t begin) {
    std::lock_guard blas(blasMutex());
    checkCancelled();
    const std::vector<float> mel =
        WhisperMel::window(samples, context.stretchLength, begin, model.melFrames(), model.melFilters(),
                           h.nMels, context.melPeak);
    const std::vector<float> encoded = model.encode(mel, [&] { checkCancelled(); });
    checkCancelled();
    state = model.startDecoding(encoded);
}

// The first voiced window decides the language of the whole file.
void WhisperRecognizer::WindowDecoder::chooseLanguage() {
    const std::vector<float> logits = model.decode(state, {vocab.startOfTranscript});
    int best = 0;
    for (int i = 1; i < vocab.languageCount(); ++i)
        if (logits[size_t(vocab.firstLanguage + i)] > logits[size_t(vocab.firstLanguage + best)])
            best = i;
    context.languageToken = vocab.firstLanguage + best;
    context.language = QString::fromStdString(WhisperVocabulary::languageCodes()[size_t(best)]);
    state.length = 0;
}

void WhisperRecognizer::WindowDecoder::buildPrompt() {
    if (!options.promptTokens.empty()) {
        prompt.push_back(vocab.startOfPrevious);
        const size_t room = size_t(h.nTextCtx / 2 - 1);
        const size_t from = options.promptTokens.size() > room ? options.promptTokens.size() - room : 0;
        prompt.insert(prompt.end(), options.promptTokens.begin() + long(from), options.promptTokens.end());
    }
    sotIndex = prompt.size();
    prompt.push_back(vocab.startOfTranscript);
    if (vocab.languageCount() > 0) {
        prompt.push_back(*context.languageToken);
        prompt.push_back(options.task == WhisperDecodingOptions::Task::translate ? vocab.translate
                                                                                 : vocab.transcribe);
    }
    if (options.withoutTimestamps)
        prompt.push_back(vocab.noTimestamps);
    promptLength = prompt.size();
    prompt.insert(prompt.end(), options.prefixTokens.begin(), options.prefixTokens.end());
}

// Feeds the prompt; sets the probability of no speech and returns the logits after its last token.
std::vector<float> WhisperRecognizer::WindowDecoder::prefill() {
    std::vector<float> all;
    if (prompt.size() > 8) {
        std::lock_guard blas(blasMutex());
        all = model.decode(state, prompt, true);
    } else {
        all = model.decode(state, prompt, true);
    }
    const size_t v = size_t(h.nVocab);
    std::vector<float> sotRow(all.begin() + long(sotIndex * v), all.begin() + long((sotIndex + 1) * v));
    noSpeechProb = std::exp(sotRow[size_t(vocab.noSpeech)] - logSumExp(sotRow));
    return std::vector<float>(all.end() - long(v), all.end());
}

// The tokens a step may not choose: specials, the suppressed ones, a blank start and what the
// time rules forbid.
void WhisperRecognizer::WindowDecoder::maskLogits(std::vector<float>& logits) const {
    WhisperTimestampRules::suppressSpecials(logits, vocab);
    for (int32_t t : options.suppressTokens)
        if (t >= 0 && t < h.nVocab)
            logits[size_t(t)] = minusInfinity;
    if (options.suppressBlank && sampled.empty()) {
        logits[size_t(vocab.endOfText)] = minusInfinity;
        if (vocab.text(220) == " ")
            logits[220] = minusInfinity;
    }
    if (!options.withoutTimestamps)
        WhisperTimestampRules::apply(logits, sampled, vocab, options.maxInitialTimestamp);
}

// Up to maxTokens tokens at the current temperature after the prefix, to the end of text.
void WhisperRecognizer::WindowDecoder::sampleAttempt(const std::vector<float>& firstLogits, int maxTokens,
                                                     std::mt19937& rng) {
    sampled.assign(options.prefixTokens.begin(), options.prefixTokens.end());
    logprobs.assign(sampled.size(), 0.0f);
    std::vector<float> logits = firstLogits;
    for (int step = 0; step < maxTokens; ++step) {
        checkCancelled();
        maskLogits(logits);
        const float normaliser = logSumExp(logits);
        const int32_t token = temperature <= 0.0f
                                  ? int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin())
                                  : sampleTopK(logits, options.topK, temperature, rng);
        sampled.push_back(token);
        logprobs.push_back(logits[size_t(token)] - normaliser);
        if (token == vocab.endOfText || state.length >= h.nTextCtx)
            break;
        logits = context.batcher ? context.batcher->step(state, token) : model.decodeStep({&state}, {token});
    }
}

// Drops the end of text; the mean log-probability (the end counted) and the text's compression.
void WhisperRecognizer::WindowDecoder::scoreAttempt() {
    double sum = 0;
    for (float l : logprobs)
        sum += l;
    if (!sampled.empty() && sampled.back() == vocab.endOfText)
        sampled.pop_back();
    avgLogprob = float(sum / double(sampled.size() + 1));
    std::vector<int32_t> text;
    for (int32_t t : sampled)
        if (t < vocab.endOfText)
            text.push_back(t);
    ratio = compressionRatio(QByteArray::fromStdString(vocab.decode(text, true)));
}

bool WhisperRecognizer::WindowDecoder::needsFallback() const {
    bool fallback = false;
    if (options.compressionRatioThreshold && ratio > *options.compressionRatioThreshold)
        fallback = true;
    if (options.logProbThreshold && avgLogprob < *options.logProbThreshold)
        fallback = true;
    if (options.firstTokenLogProbThreshold && !logprobs.empty() &&
        logprobs[options.prefixTokens.size() < logprobs.size() ? options.prefixTokens.size() : 0] <
            *options.firstTokenLogProbThreshold)
        fallback = true;
    if (options.noSpeechThreshold && noSpeechProb > *options.noSpeechThreshold && options.logProbThreshold &&
        avgLogprob < *options.logProbThreshold)
        fallback = false; // silence: another temperature would only invent text
    return fallback;
}

// The prompt, then attempts at rising temperatures until one passes the thresholds (or none is left).
void WhisperRecognizer::WindowDecoder::sample(std::mt19937& rng) {
    const std::vector<float> firstLogits = prefill();
    const int prefilled = state.length;
    const int maxTokens = std::max(0, std::min(options.sampleLength, h.nTextCtx - prefilled));
    // While this worker samples tokens, its steps join the other workers' batches.
    const Stepping stepping(context.batcher);
    for (int attempt = 0; attempt <= std::max(0, options.temperatureFallbackCount); ++attempt) {
        temperature = options.temperature + float(attempt) * options.temperatureIncrementOnFallback;
        state.length = prefilled;
        sampleAttempt(firstLogits, maxTokens, rng);
        scoreAttempt();
        if (!needsFallback())
            break;
    }
    logprobs.resize(sampled.size());
}

// Segments between pairs of time tokens (one for all when there are none); returns the samples the
// window consumes.
size_t WhisperRecognizer::WindowDecoder::sliceAtTimes() {
    const auto isTime = [&](size_t i) { return vocab.isTimestamp(sampled[i]); };
    const size_t n = sampled.size();
    const bool singleEnding = n >= 2 && isTime(n - 1) && !isTime(n - 2);
    const bool onlyOneEnding = n == 1 && isTime(0);
    std::vector<size_t> cuts;
    for (size_t i = 1; i < n; ++i)
        if (isTime(i) && isTime(i - 1))
            cuts.push_back(i);
    size_t advance = 0;
    if (!cuts.empty() && !options.withoutTimestamps) {
        if (singleEnding)
            cuts.push_back(n);
        size_t last = 0;
        for (size_t cut : cuts) {
            slices.push_back({last, cut, vocab.seconds(sampled[last]), vocab.seconds(sampled[cut - 1])});
            last = cut;
        }
        advance =
            singleEnding ? length : size_t(std::lround(vocab.seconds(sampled[last - 1]) * float(sampleRate)));
    } else {
        float segmentEnd = duration;
        for (size_t i = n; i-- > 0;) {
            if (isTime(i)) {
                if (sampled[i] != vocab.timestampBegin)
                    segmentEnd = vocab.seconds(sampled[i]);
                break;
            }
        }
        if (n > 0 && !onlyOneEnding)
            slices.push_back({0, n, 0.0f, segmentEnd});
        advance = length;
    }
    advance = std::min(advance, length);
    return advance == 0 ? length : advance;
}

QString WhisperRecognizer::WindowDecoder::textOf(const std::vector<int32_t>& tokens) const {
    std::vector<int32_t> shown = tokens;
    if (!options.skipSpecialTokens)
        shown.insert(shown.begin(), prompt.begin() + long(sotIndex), prompt.begin() + long(promptLength));
    return QString::fromStdString(vocab.decode(shown, options.skipSpecialTokens));
}

// A segment of every slice within the window's audio, with the window's scores.
void WhisperRecognizer::WindowDecoder::makeSegments(Window& window) {
    segmentOfSlice.assign(slices.size(), -1);
    for (size_t si = 0; si < slices.size(); ++si) {
        const Slice& slice = slices[si];
        if (slice.start >= duration)
            continue; // past the audio of this window
        segmentOfSlice[si] = int(window.segments.size());
        WhisperSegment segment;
        segment.start = std::min(slice.start, duration);
        segment.end = std::clamp(slice.end, segment.start, duration);
        segment.tokens.assign(sampled.begin() + long(slice.from), sampled.begin() + long(slice.to));
        segment.text = textOf(segment.tokens);
        segment.temperature = temperature;
        segment.avgLogprob = avgLogprob;
        segment.compressionRatio = ratio;
        segment.noSpeechProb = noSpeechProb;
        window.segments.push_back(std::move(segment));
    }
}

// Where each text token starts (and the last ends), in seconds: the alignment sequence fed again,
// its cross-attention scores of the later half of the layers.
std::vector<float> WhisperRecognizer::WindowDecoder::tokenStarts(const std::vector<size_t>& textIndex,
                                                                 const std::vector<int32_t>& alignment,
                                                                 size_t firstRow) {
    checkCancelled();
    state.length = 0;
    std::vector<float> scores;
    {
        std::lock_guard blas(blasMutex());
        model.decode(state, alignment, false, &scores);
    }
    const int heads = h.nTextHead, tokens = int(alignment.size()), frames = h.nAudioCtx;
    const int rows = int(textIndex.size()) + 1;
    const int usedFrames = std::clamp(int(std::ceil(duration * 50.0f)), 1, frames);
    const int firstLayer = h.nTextLayer / 2;
    const int selectedHeads = (h.nTextLayer - firstLayer) * heads;
    std::vector<float> selected(size_t(selectedHeads) * size_t(rows) * size_t(frames));
    int index = 0;
    for (int layer = firstLayer; layer < h.nTextLayer; ++layer) {
        for (int head = 0; head < heads; ++head, ++index) {
            const float* from =
                scores.data() +
                ((size_t(layer) * size_t(heads) + size_t(head)) * size_t(tokens) + firstRow) * size_t(frames);
            std::copy_n(from, size_t(rows) * size_t(frames),
                        selected.begin() + long(size_t(index) * size_t(rows) * size_t(frames)));
        }
    }
    return WhisperAlignment::tokenStarts(selected, selectedHeads, rows, frames, usedFrames);
}

// The text tokens grouped into words: a token with a leading blank starts a new word.
std::vector<WhisperRecognizer::WindowDecoder::Word>
WhisperRecognizer::WindowDecoder::words(const std::vector<size_t>& textIndex) const {
    const bool spaceless = isSpaceless(context.language);
    std::vector<Word> out;
    for (size_t k = 0; k < textIndex.size(); ++k) {
        const std::string piece = vocab.text(sampled[textIndex[k]]);
        const bool startsWord = out.empty() || spaceless || (!piece.empty() && piece[0] == ' ');
        if (startsWord)
            out.push_back({k, 1});
        else
            ++out.back().count;
    }
    return out;
}

// Word timings: the text tokens of the window aligned to the audio through cross-attention. Returns
// where each segment's words start among its tokens, for cutting it at a seam.
std::vector<std::vector<size_t>> WhisperRecognizer::WindowDecoder::alignWords(Window& window) {
    std::vector<std::vector<size_t>> wordTokens(window.segments.size());
    if (!options.wordTimestamps || window.segments.empty())
        return wordTokens;
    std::vector<size_t> textIndex; // positions in sampled
    for (size_t i = 0; i < sampled.size(); ++i)
        if (sampled[i] < vocab.endOfText)
            textIndex.push_back(i);
    if (textIndex.empty())
        return wordTokens;
    std::vector<int32_t> alignment = {vocab.startOfTranscript};
    if (vocab.languageCount() > 0) {
        alignment.push_back(*context.languageToken);
        alignment.push_back(prompt[sotIndex + 2]);
    }
    const size_t firstRow = alignment.size();
    alignment.push_back(vocab.noTimestamps);
    for (size_t i : textIndex)
        alignment.push_back(sampled[i]);
    alignment.push_back(vocab.endOfText);
    if (int(alignment.size()) > h.nTextCtx)
        return wordTokens;
    const std::vector<float> starts = tokenStarts(textIndex, alignment, firstRow);

    for (WhisperSegment& segment : window.segments)
        segment.words.emplace();
    for (const Word& word : words(textIndex)) {
        const size_t position = textIndex[word.firstText];
        // The segment whose token slice holds the word's first token.
        int owner = -1;
        size_t inSegment = 0;
        for (size_t si = 0; si < slices.size(); ++si) {
            if (position >= slices[si].from && position < slices[si].to) {
                owner = segmentOfSlice[si];
                inSegment = position - slices[si].from;
            }
        }
        if (owner < 0)
            continue;
        WhisperWordTiming timing;
        std::vector<int32_t> pieces;
        double probability = 0;
        for (size_t k = word.firstText; k < word.firstText + word.count; ++k) {
            pieces.push_back(sampled[textIndex[k]]);
            probability += std::exp(double(logprobs[textIndex[k]]));
        }
        timing.word = QString::fromStdString(vocab.decode(pieces, true));
        timing.tokens = pieces;
        timing.probability = float(probability / double(word.count));
        timing.start = starts[word.firstText];
        timing.end = starts[word.firstText + word.count];
        WhisperSegment& segment = window.segments[size_t(owner)];
        timing.start = std::clamp(timing.start, segment.start, segment.end);
        timing.end = std::clamp(timing.end, timing.start, segment.end);
        segment.words->push_back(std::move(timing));
        wordTokens[size_t(owner)].push_back(inSegment);
    }
    for (size_t si = 0; si < window.segments.size(); ++si)
        if (window.segments[si].words->empty())
            window.segments[si].words.reset();
    return wordTokens;
}

WhisperRecognizer::Window WhisperRecognizer::decodeWindow(Context& context, const float* samples,
                                                          size_t begin, size_t end,
                                                          const std::vector<float>& seams) const {
    WindowDecoder decoder(*this, context, end - begin);
    decoder.encode(samples, begin);
    std::mt19937 rng(context.seed + uint32_t(context.windowIndex++) * 7919u);
    if (!context.languageToken)
        decoder.chooseLanguage();
    decoder.buildPrompt();
    decoder.sample(rng);
    Window window;
    window.advance = decoder.sliceAtTimes();
    decoder.makeSegments(window);
    const std::vector<std::vector<size_t>> wordTokens = decoder.alignWords(window);
    if (!seams.empty())
        splitAtSeams(window.segments, seams, decoder.duration, wordTokens,
                     [&](const std::vector<int32_t>& tokens) { return decoder.textOf(tokens); });
    return window;
}

} // namespace SesviraKit
