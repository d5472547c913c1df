/*
 * Tests the Parakeet path from raw tokens to finished segments. The table tests call the static
 * helpers of EngineManager directly: tokens become words, words become segments, and language
 * codes become numbers. The fixture tests send a call through the manager and a
 * RuntimeParakeetBackend whose loader returns a scripted recogniser, which exposes progress,
 * language, failures and the reuse of loaded models. The last two tests download a tiny model from
 * a local fake hub and transcribe with the backend's own loading, so they cover the whole chain.
 */
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/transcription/EngineManager.h"
#include "SesviraKit/transcription/ParakeetBackend.h"
#include "support/AudioFiles.h"
#include "support/FakeHub.h"
#include "support/TinyParakeet.h"
#include "transcription/EngineTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>

using namespace SesviraKit;
using namespace EngineTest;

namespace {

// Decoded as UTF-8 because the token texts contain the word mark "▁", which is not ASCII.
ParakeetTokenTiming token(const char* text, double start, double end, float confidence) {
    return {QString::fromUtf8(text), start, end, confidence};
}

// The confidence is fixed at 0.9, as the grouping tests look at text and times only.
TranscriptWord word(const char* text, double start, double end) {
    return TranscriptWord{QString::fromUtf8(text), start, end, 0.9f};
}

// A recogniser whose answers the test scripts; it reports `fractions` as its progress.
class ScriptedParakeet : public ParakeetInstance {
public:
    ParakeetResult result;
    std::vector<double> fractions;
    std::exception_ptr failure;

    std::optional<std::optional<int>> languageSeen() const {
        std::lock_guard lock(mutex_);
        return languageSeen_;
    }
    DecoderState makeDecoderState() const override { return {}; }
    ParakeetResult transcribe(const QString&, DecoderState&, std::optional<int> language,
                              const std::function<void(double)>& progress, const CancelToken&) override {
        {
            // The lock covers just this assignment and is released before the progress callbacks,
            // so a callback may call languageSeen() without a deadlock.
            std::lock_guard lock(mutex_);
            languageSeen_ = language;
        }
        // The fractions are reported even when a failure is scripted, because the throw comes
        // after them.
        for (const double f : fractions)
            progress(f);
        if (failure)
            std::rethrow_exception(failure);
        return result;
    }

private:
    mutable std::mutex mutex_;
    // The outer optional tells whether transcribe() has run, the inner one which language it was
    // given. A call without a language therefore differs from no call at all.
    std::optional<std::optional<int>> languageSeen_;
};

// Wires a manager to the real backend with a scripted loader and marks parakeet-v3 as installed,
// so a test can transcribe straight away. Tests that need a missing engine remove the entry again.
class ParakeetEngine : public ::testing::Test {
protected:
    void SetUp() override {
        // The loader captures the fixture and reads `model` and `failLoads` when it runs, so a
        // test can still change them after SetUp().
        backend = std::make_shared<RuntimeParakeetBackend>(
            folder.filePath("engines"), [this](ParakeetVersion, const QString& path) {
                // Attempts are counted before the failure branch, so a failed load raises the
                // count as well.
                ++*loads;
                foldersLoaded.push_back(path);
                if (failLoads > 0) {
                    // Counts down by one per failed load: with a value of 1 the first load throws
                    // and the next succeeds.
                    --failLoads;
                    throw SesviraError::message("Laden fehlgeschlagen");
                }
                return std::shared_ptr<ParakeetInstance>(model);
            });
        manager->setParakeetBackend(backend);
        manager->setInstalledEntry("parakeet-v3", record(std::nullopt));
        // 15 s of audio at 16 kHz, short enough that the manager does not pass on the recogniser's
        // own progress.
        SesviraTest::writeAudio(shortFile, std::vector<float>(16000 * 15, 0.1f), 16000);
    }

    // Runs one transcription to its end and returns a copy of the outcome. Progress values are
    // appended to `progress` if it is given, so a test that reuses the vector has to clear it
    // between runs.
    Outcome<EngineManager::Result> run(const QString& file, const std::optional<QString>& hint,
                                       double offset = 0, std::vector<double>* progress = nullptr,
                                       const char* id = "parakeet-v3") {
        Completion<EngineManager::Result> done;
        manager->transcribe(
            file, engine(id), "Andere", offset, {hint},
            [progress](double v) {
                if (progress)
                    progress->push_back(v);
            },
            done.callback());
        // EXPECT is used because ASSERT can only stand in a function returning void.
        EXPECT_TRUE(done.wait());
        return done.outcome();
    }

    // Members are initialised in this order: the file path needs the folder, and the manager needs
    // the client. Destruction runs in reverse, so the client outlives the manager built on it.
    QTemporaryDir folder;
    QString shortFile = folder.filePath("short.wav");
    std::unique_ptr<RemoteAI> remote = server();
    std::unique_ptr<EngineManager> manager = std::make_unique<EngineManager>(*remote);
    std::shared_ptr<ScriptedParakeet> model = std::make_shared<ScriptedParakeet>();
    std::shared_ptr<std::atomic<int>> loads = std::make_shared<std::atomic<int>>(0);
    std::atomic<int> failLoads{0};
    QStringList foldersLoaded;
    std::shared_ptr<RuntimeParakeetBackend> backend;
};

} // namespace

TEST(ParakeetEngineWords, TokensMergeIntoWords) {
    struct Case {
        const char* name;
        std::vector<ParakeetTokenTiming> tokens;
        std::vector<TranscriptWord> words;
    };
    // The expected times include the offset of 10 s passed below. In the first case "▁Hal" (1.0 to
    // 1.2) and "lo" (1.2 to 1.4) become "Hallo" from 11.0 to 11.4 with confidence 0.7, the lower
    // of the two. Padding tokens must not pull that minimum down to their 0.1.
    const std::vector<Case> cases = {
        {"marks start words, the lowest confidence wins",
         {token("▁Hal", 1.0, 1.2, 0.9f), token("lo", 1.2, 1.4, 0.7f), token("▁Welt", 1.5, 1.8, 0.8f),
          token(".", 1.8, 1.9, 0.95f)},
         {{"Hallo", 11.0, 11.4, 0.7f}, {"Welt.", 11.5, 11.9, 0.8f}}},
        {"a lone mark starts the next word",
         {token("▁", 2.0, 2.1, 0.6f), token("ja", 2.1, 2.3, 0.9f)},
         {{"ja", 12.0, 12.3, 0.6f}}},
        {"padding neither ends nor extends a word",
         {token("▁Hal", 1.0, 1.2, 0.9f), token("<blank>", 1.2, 1.3, 0.1f), token("", 1.3, 1.3, 0.1f),
          token("<pad>", 1.3, 1.35, 0.1f), token("lo", 1.35, 1.4, 0.8f)},
         {{"Hallo", 11.0, 11.4, 0.8f}}},
        {"a first token without a mark starts a word",
         {token("ab", 0.0, 0.2, 0.5f), token("▁cd", 0.3, 0.5, 0.6f)},
         {{"ab", 10.0, 10.2, 0.5f}, {"cd", 10.3, 10.5, 0.6f}}},
        {"a blank starts a word too", {token(" ok", 0.0, 0.2, 0.5f)}, {{"ok", 10.0, 10.2, 0.5f}}},
        {"no tokens", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<TranscriptWord> got = EngineManager::parakeetWords(c.tokens, 10.0);
        // Stops the test on a size mismatch, since the loop below indexes both lists.
        ASSERT_EQ(got.size(), c.words.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, c.words[i].text);
            EXPECT_DOUBLE_EQ(got[i].start, c.words[i].start);
            EXPECT_DOUBLE_EQ(got[i].end, c.words[i].end);
            EXPECT_EQ(got[i].confidence, c.words[i].confidence);
        }
    }
}

TEST(ParakeetEngineWords, WordsGroupAtPausesSentenceEndsAndTheLengthLimit) {
    struct Case {
        const char* name;
        std::vector<TranscriptWord> words;
        // The number of words expected in each segment, in order; the test derives texts and times
        // from it.
        std::vector<size_t> segmentSizes;
    };
    std::vector<TranscriptWord> steady; // 0.5 s words with 0.1 s gaps, no punctuation
    // Word i starts at 0.6 * i, so word 41, the 42nd, ends at 24.6 + 0.5 = 25.1. The 41st ends at
    // 24.5, still below the limit.
    for (int i = 0; i < 50; ++i)
        steady.push_back(word("wort", i * 0.6, i * 0.6 + 0.5));
    // The pairs bracket the thresholds: a pause splits when it is longer than 1.0 s, not when it
    // equals it, and a sentence end splits a run of 4.1 s but not one of 3.9 s. The gaps around
    // the sentence ends stay at 0.2 s or less, so the pause rule cannot cause those splits.
    const std::vector<Case> cases = {
        {"sentence end in a short run", {word("a", 0, 0.4), word("b.", 0.5, 1.1), word("c", 1.3, 1.5)}, {3}},
        {"sentence end after 4.2 s", {word("a", 0, 0.4), word("b.", 0.5, 4.2), word("c", 4.4, 4.6)}, {2, 1}},
        {"pause of 1.2 s", {word("a", 0, 0.5), word("b", 1.7, 2.0)}, {1, 1}},
        {"pause of exactly 1.0 s", {word("a", 0, 0.5), word("b", 1.5, 2.0)}, {2}},
        {"question after 3.9 s", {word("a", 0, 0.5), word("b?", 0.6, 3.9), word("c", 4.0, 4.2)}, {3}},
        {"question after 4.1 s", {word("a", 0, 0.5), word("b?", 0.6, 4.1), word("c", 4.2, 4.4)}, {2, 1}},
        // The run spans 25.1 s after its 42nd word.
        {"the 25 s limit", steady, {42, 8}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<TranscriptSegment> segments = EngineManager::groupParakeetWords(c.words, "Ich");
        ASSERT_EQ(segments.size(), c.segmentSizes.size());
        // Index of the segment's first word in the input. Moving it on by the segment's size
        // checks that no word is lost, repeated or reordered.
        size_t first = 0;
        for (size_t i = 0; i < segments.size(); ++i) {
            const TranscriptSegment& s = segments[i];
            ASSERT_TRUE(s.words);
            ASSERT_EQ(s.words->size(), c.segmentSizes[i]);
            EXPECT_EQ(s.speaker, "Ich");
            EXPECT_DOUBLE_EQ(s.start, c.words[first].start);
            EXPECT_DOUBLE_EQ(s.end, c.words[first + c.segmentSizes[i] - 1].end);
            QStringList texts;
            for (size_t k = first; k < first + c.segmentSizes[i]; ++k)
                texts << c.words[k].text;
            EXPECT_EQ(s.text, texts.join(' '));
            first += c.segmentSizes[i];
        }
        if (segments.size() > 1) {
            // Segments cut from the same run still need ids of their own.
            EXPECT_NE(segments[0].id, segments[1].id);
        }
    }
}

TEST(ParakeetEngineWords, LanguageCodesMapToTheirPositions) {
    // The lookup is exact: upper case, a region suffix, an unsupported language and an empty code
    // give no value. English maps to 0, so zero is a real position and must not be taken for
    // "none".
    const std::vector<std::pair<QString, std::optional<int>>> cases = {{"en", 0},
                                                                       {"de", 3},
                                                                       {"mt", 15},
                                                                       {"el", 27},
                                                                       {"ja", std::nullopt},
                                                                       {"DE", std::nullopt},
                                                                       {"de-DE", std::nullopt},
                                                                       {"", std::nullopt}};
    for (const auto& [code, value] : cases)
        EXPECT_EQ(EngineManager::parakeetLanguage(code), value) << code.toStdString();
}

// The installed entry is checked before anything else happens, so neither the initial 0.0 nor a
// load may be seen.
TEST_F(ParakeetEngine, NotInstalledFailsWithoutProgressOrLoad) {
    manager->removeInstalledEntry("parakeet-v3");
    std::vector<double> progress;
    const auto outcome = run(shortFile, std::nullopt, 0, &progress);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.errorDescription(), "Parakeet TDT v3 ist nicht installiert");
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(*loads, 0);
}

TEST_F(ParakeetEngine, ProgressIsForwardedOnlyForLongFilesCappedButNotMonotone) {
    model->fractions = {0.3, 1.5, 0.2};
    std::vector<double> progress;
    ASSERT_TRUE(run(shortFile, std::nullopt, 0, &progress).ok());
    // The 0.0 comes from the manager; the scripted 0.3, 1.5 and 0.2 are held back for the 15 s
    // file.
    EXPECT_EQ(progress, std::vector<double>{0.0});

    const QString longFile = folder.filePath("long.wav");
    SesviraTest::writeAudio(longFile, std::vector<float>(16000 * 60, 0.1f), 16000);
    progress.clear();
    ASSERT_TRUE(run(longFile, std::nullopt, 0, &progress).ok());
    // For 60 s of audio the fractions follow the initial 0.0. The 1.5 is capped to 0.99, and the
    // later 0.2 passes through although it is lower, so listeners must cope with progress going
    // backwards.
    EXPECT_EQ(progress, (std::vector<double>{0.0, 0.3, 0.99, 0.2}));
}

TEST_F(ParakeetEngine, HintBecomesTheLanguageValueAndNoLanguageIsReported) {
    model->result.tokens = {token("▁Hallo", 0.5, 0.9, 0.9f)};
    const std::vector<std::pair<std::optional<QString>, std::optional<int>>> cases = {
        {QString("de"), 3}, {QString("ja"), std::nullopt}, {std::nullopt, std::nullopt}};
    for (const auto& [hint, value] : cases) {
        const auto outcome = run(shortFile, hint, 2.0);
        ASSERT_TRUE(outcome.ok());
        // Wrapping the value makes the outer optional engaged, so the cases without a language
        // also prove that the recogniser was called.
        EXPECT_EQ(model->languageSeen(), std::optional<std::optional<int>>(value));
        // The result carries no language even if a hint was given, so callers cannot read the hint
        // back as a detection.
        EXPECT_FALSE(outcome.value().language);
        ASSERT_EQ(outcome.value().segments.size(), 1u);
        // The token's start of 0.5 plus the track offset of 2.0.
        EXPECT_DOUBLE_EQ(outcome.value().segments[0].start, 2.5);
        EXPECT_EQ(outcome.value().segments[0].speaker, "Andere");
    }
}

// Covers the fallback for a recogniser that returns text but no token timings: the segment spans
// the offset to offset plus duration, here 3.0 to 3.0 + 7.5 = 10.5, and has no word list.
TEST_F(ParakeetEngine, WithoutTokensTheTextFormsOneSegmentOrNone) {
    model->result.text = "  Guten Tag \n";
    model->result.duration = 7.5;
    auto outcome = run(shortFile, std::nullopt, 3.0);
    ASSERT_TRUE(outcome.ok());
    ASSERT_EQ(outcome.value().segments.size(), 1u);
    const TranscriptSegment& s = outcome.value().segments[0];
    EXPECT_EQ(s.text, "Guten Tag");
    EXPECT_DOUBLE_EQ(s.start, 3.0);
    EXPECT_DOUBLE_EQ(s.end, 10.5);
    EXPECT_FALSE(s.words);

    // Text that is blank after trimming counts as a success with no segments, not as an error.
    model->result.text = " \n ";
    outcome = run(shortFile, std::nullopt, 3.0);
    ASSERT_TRUE(outcome.ok());
    EXPECT_TRUE(outcome.value().segments.empty());
}

// Follows one backend through a failed load, a good load, a reuse, a cancelled call and a drop.
// The steps build on each other, because the load count is never reset.
TEST_F(ParakeetEngine, FailuresPassOnAndFailedLoadsCacheNothing) {
    failLoads = 1;
    auto outcome = run(shortFile, std::nullopt);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.errorDescription(), "Laden fehlgeschlagen");
    EXPECT_FALSE(backend->hasRecognizer("parakeet-v3"));

    ASSERT_TRUE(run(shortFile, std::nullopt).ok());
    // One failed and one successful attempt. The count stays at 2 after the next run, which shows
    // that the cached recogniser was used.
    EXPECT_EQ(*loads, 2);
    EXPECT_TRUE(backend->hasRecognizer("parakeet-v3"));
    ASSERT_TRUE(run(shortFile, std::nullopt).ok());
    EXPECT_EQ(*loads, 2);
    EXPECT_EQ(foldersLoaded.back(), backend->cacheFolder(ParakeetVersion::v3));

    // A cancelled transcription must still be recognisable as a cancellation in the outcome, and
    // it says nothing against the loaded model, which stays cached.
    model->failure = std::make_exception_ptr(CancellationError());
    outcome = run(shortFile, std::nullopt);
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(isCancellation(outcome.error()));
    EXPECT_TRUE(backend->hasRecognizer("parakeet-v3"));

    // Dropping the recogniser (install, removal) makes the next call load the files anew.
    model->failure = nullptr;
    backend->dropRecognizer("parakeet-v3");
    ASSERT_TRUE(run(shortFile, std::nullopt).ok());
    EXPECT_EQ(*loads, 3);
}

// Both calls are issued before the event loop spins, so the second arrives while the first has not
// yet been answered. Loading twice would raise the count to 2.
TEST_F(ParakeetEngine, CallsWaitingForOneEngineShareOneLoad) {
    Completion<EngineManager::Result> first, second;
    manager->transcribe(shortFile, engine("parakeet-v3"), "Ich", 0, {}, {}, first.callback());
    manager->transcribe(shortFile, engine("parakeet-v3"), "Andere", 0, {}, {}, second.callback());
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_TRUE(first.outcome().ok());
    EXPECT_TRUE(second.outcome().ok());
    EXPECT_EQ(*loads, 1);
}

TEST(ParakeetEngineRuntime, DownloadsFromTheHubAndTranscribesWithTheRealRuntime) {
    QTemporaryDir dir;
    const QString modelDir = dir.filePath("source");
    QDir().mkpath(modelDir);
    ASSERT_TRUE(TinyParakeet::writeModel(modelDir));
    FakeHub hub;
    for (const char* name : {"config.json", "model.safetensors"}) {
        QFile file(QDir(modelDir).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        hub.setFile(name, file.readAll(), true);
    }
    hub.setFile("README.md", "nicht gebraucht");
    // The empty Loader leaves loading to the backend itself, unlike the fixture's scripted one;
    // the base URL points downloads at the fake hub.
    auto backend = std::make_shared<RuntimeParakeetBackend>(dir.filePath("engines"),
                                                            RuntimeParakeetBackend::Loader{}, hub.baseUrl());
    EXPECT_EQ(backend->cacheFolder(ParakeetVersion::v3),
              dir.filePath("engines/mlx-community/parakeet-tdt-0.6b-v3"));
    EXPECT_EQ(backend->cacheFolder(ParakeetVersion::ultra), dir.filePath("engines/moondream/parakeet-ultra"));
    std::vector<double> fractions;
    const QString folder = backend->download(
        ParakeetVersion::v3, false, [&](double f) { fractions.push_back(f); }, CancelToken());
    // Canonical paths are compared because the temporary folder may be reached through a symbolic
    // link.
    EXPECT_EQ(QDir(folder).canonicalPath(), QDir(backend->cacheFolder(ParakeetVersion::v3)).canonicalPath());
    EXPECT_FALSE(QFile::exists(QDir(folder).filePath("README.md")));
    ASSERT_FALSE(fractions.empty());
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);

    std::unique_ptr<RemoteAI> remote = server();
    EngineManager manager(*remote);
    manager.setParakeetBackend(backend);
    manager.setInstalledEntry("parakeet-v3", record(std::nullopt));
    const QString track = dir.filePath("track.wav");
    SesviraTest::writeAudio(track, TinyParakeet::signal(6.0), 16000);
    Completion<EngineManager::Result> done;
    manager.transcribe(track, engine("parakeet-v3"), "Ich", 100.0, {}, {}, done.callback());
    ASSERT_TRUE(done.wait());
    ASSERT_TRUE(done.outcome().ok()) << done.outcome().errorDescription().toStdString();
    const auto& segments = done.outcome().value().segments;
    // Without this check an empty result would pass, since the loop below would test nothing.
    ASSERT_FALSE(segments.empty());
    for (const TranscriptSegment& s : segments) {
        // The 6 s signal is transcribed at an offset of 100 s, so segments belong between 100 and
        // 106; the upper bound leaves half a second of slack.
        EXPECT_GE(s.start, 100.0);
        EXPECT_LE(s.end, 106.5);
        EXPECT_FALSE(s.text.isEmpty());
    }
    EXPECT_TRUE(backend->hasRecognizer("parakeet-v3"));
}

// The same chain for the other version, whose model is first converted from the layout written
// into `nemo` to the one in `source`. Here the vocabulary lies in files of its own, so the
// download has to fetch those as well.
TEST(ParakeetEngineRuntime, UltraInTheTransformersLayoutDownloadsItsVocabularyAndTranscribes) {
    QTemporaryDir dir;
    const QString nemo = dir.filePath("nemo"), source = dir.filePath("source");
    QDir().mkpath(nemo);
    QDir().mkpath(source);
    ASSERT_TRUE(TinyParakeet::writeModel(nemo));
    ASSERT_TRUE(TinyParakeet::reference({"write-transformers", nemo, source}));
    FakeHub hub;
    // Offers whatever the conversion produced, so the hub needs no fixed list of names.
    for (const QString& name : QDir(source).entryList(QDir::Files)) {
        QFile file(QDir(source).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        hub.setFile(name, file.readAll(), name.endsWith(".safetensors"));
    }
    hub.setFile("README.md", "nicht gebraucht");
    auto backend = std::make_shared<RuntimeParakeetBackend>(dir.filePath("engines"),
                                                            RuntimeParakeetBackend::Loader{}, hub.baseUrl());
    // An empty progress function is passed on purpose of the call's contract: the download has to
    // work without a listener.
    const QString folder = backend->download(ParakeetVersion::ultra, false, {}, CancelToken());
    for (const char* name : {"config.json", "model.safetensors", "tokenizer.json", "processor_config.json"})
        EXPECT_TRUE(QFile::exists(QDir(folder).filePath(name))) << name;
    EXPECT_FALSE(QFile::exists(QDir(folder).filePath("README.md")));

    std::unique_ptr<RemoteAI> remote = server();
    EngineManager manager(*remote);
    manager.setParakeetBackend(backend);
    manager.setInstalledEntry("parakeet-ultra", record(std::nullopt));
    const QString track = dir.filePath("track.wav");
    SesviraTest::writeAudio(track, TinyParakeet::signal(6.0), 16000);
    Completion<EngineManager::Result> done;
    manager.transcribe(track, engine("parakeet-ultra"), "Ich", 0.0, {}, {}, done.callback());
    ASSERT_TRUE(done.wait());
    ASSERT_TRUE(done.outcome().ok()) << done.outcome().errorDescription().toStdString();
    EXPECT_FALSE(done.outcome().value().segments.empty());
}
