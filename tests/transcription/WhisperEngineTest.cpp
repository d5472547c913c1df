/*
 * Runs the Whisper path of EngineManager against a scripted model, so decoding options, detection
 * windows and results can be checked without real speech recognition. transcribe() finds the
 * installed entry, loads or reuses the model, settles the language by hint or by vote, then
 * decodes and cleans the segments. Where neither hint nor vote gives a language, the model detects
 * it. The fixture owns the manager and the script; tests change the script before a run and read
 * the recorded calls after it.
 */
#include "support/AudioFiles.h"
#include "transcription/EngineTestSupport.h"

#include "SesviraKit/inference/whisper/WhisperTranscriptionResult.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

using namespace SesviraKit;
using namespace EngineTest;

namespace {

// The defaults pass the filter for invented speech, so a test that does not set them keeps its
// segments.
WhisperSegment runtimeSegment(float start, float end, const QString& text, float noSpeech = 0.1f,
                              float logProb = -0.3f) {
    WhisperSegment segment;
    segment.start = start;
    segment.end = end;
    segment.text = text;
    segment.noSpeechProb = noSpeech;
    segment.avgLogprob = logProb;
    return segment;
}

// One part of the model's answer with a language of its own; a result list may hold several, whose
// segments the engine joins.
WhisperTranscriptionResult stretch(const QString& language, std::vector<WhisperSegment> segments) {
    WhisperTranscriptionResult result;
    result.language = language;
    result.segments = std::move(segments);
    return result;
}

class WhisperEngine : public ::testing::Test {
protected:
    void SetUp() override {
        manager = std::make_unique<EngineManager>(*remote);
        manager->setPollInterval(20);
        manager->setInstalledEntry("whisper-large-v3-turbo", record(folder.path()));
        // The scripted language is fr while the tests hint at de, which shows whether a result
        // took its language from the caller or from the model.
        loader.model->results = {stretch("fr", {runtimeSegment(1.0f, 2.0f, " Bonjour.")})};
        loader.attach(*manager);
    }

    // Samples whose value tells where in the file they lie: 0.1 + t / 1000 at second t.
    QString rampFile(double seconds) {
        std::vector<float> samples(size_t(seconds * 16000));
        for (size_t i = 0; i < samples.size(); ++i) {
            // Second 14 gives 0.114, so the first sample of a window is enough to find its start.
            // The slope is gentle, and the signal stays well above the quiet level used further
            // down.
            samples[i] = 0.1f + float(double(i) / 16000.0 / 1000.0);
        }
        const QString path = folder.filePath(QStringLiteral("ramp-%1.wav").arg(seconds));
        SesviraTest::writeAudio(path, samples, 16000);
        return path;
    }

    // Starts the asynchronous call and blocks until it completes. No hint means the language is
    // detected; reports, if given, has to outlive the call, because the callback holds just the
    // pointer.
    Outcome<EngineManager::Result> run(const QString& path, const std::optional<QString>& hint,
                                       std::vector<double>* reports = nullptr) {
        Completion<EngineManager::Result> done;
        manager->transcribe(
            path, engine("whisper-large-v3-turbo"), "Ich", 0.0, {hint},
            [reports](double f) {
                if (reports) {
                    reports->push_back(f);
                }
            },
            done.callback());
        EXPECT_TRUE(done.wait());
        return done.outcome();
    }

    QTemporaryDir folder;
    // Declared before manager, which is built from it, so it is destroyed after manager.
    std::unique_ptr<RemoteAI> remote = server();
    std::unique_ptr<EngineManager> manager;
    ScriptedLoader loader;
};

} // namespace

TEST_F(WhisperEngine, AHintIsUsedAsItStandsWithoutDetection) {
    const auto outcome = run(rampFile(100), QStringLiteral("de"));
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription().toStdString();
    EXPECT_TRUE(loader.model->detections().empty());
    ASSERT_EQ(loader.model->transcriptions().size(), 1u);
    const WhisperDecodingOptions options = loader.model->transcriptions().front();
    EXPECT_EQ(options.language, QStringLiteral("de"));
    EXPECT_TRUE(options.usePrefillPrompt);
    EXPECT_FALSE(options.detectLanguage);
    // The caller's hint also names the language of the result, whatever the model reports.
    EXPECT_EQ(outcome.value().language, QStringLiteral("de")); // not the stretch's "fr"
}

TEST_F(WhisperEngine, DetectionVotesOverWindowsSpreadAcrossTheFile) {
    // en and de have two votes each; the tie goes to en, which came first.
    loader.model->votes = {"en", "de", "de", "en", "fr", "it"};
    const auto outcome = run(rampFile(100), std::nullopt);
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription().toStdString();
    const auto windows = loader.model->detections();
    ASSERT_EQ(windows.size(), 6u);
    // Windows are 30 s long, so the last can start at 100 - 30 = 70. Six starts spread evenly over
    // 0 to 70 lie 14 s apart.
    const double expected[] = {0, 14, 28, 42, 56, 70};
    for (size_t i = 0; i < windows.size(); ++i) {
        ASSERT_FALSE(windows[i].empty());
        // Undoes the ramp: (0.114 - 0.1) · 1000 = 14 seconds.
        EXPECT_NEAR((windows[i].front() - 0.1) * 1000.0, expected[i], 0.01) << i;
        EXPECT_NEAR(double(windows[i].size()), 30.0 * 16000, 1) << i;
    }
    // The vote's winner decodes the file as a given language would.
    const WhisperDecodingOptions options = loader.model->transcriptions().front();
    EXPECT_EQ(options.language, QStringLiteral("en"));
    EXPECT_TRUE(options.usePrefillPrompt);
    EXPECT_FALSE(options.detectLanguage);
    EXPECT_EQ(outcome.value().language, QStringLiteral("en"));

    run(rampFile(30), std::nullopt);
    // The count runs on from the six windows above: a file of 30 s adds a single one, starting at
    // 0.
    ASSERT_EQ(loader.model->detections().size(), 7u);
    EXPECT_NEAR(loader.model->detections().back().front(), 0.1, 1e-4);
}

TEST_F(WhisperEngine, WindowStartsAndVotes) {
    EXPECT_EQ(EngineManager::languageWindowStarts(100), (std::vector<double>{0, 14, 28, 42, 56, 70}));
    EXPECT_EQ(EngineManager::languageWindowStarts(30), std::vector<double>{0});
    EXPECT_EQ(EngineManager::languageWindowStarts(4.5), std::vector<double>{0});

    // More votes win wherever they stand, so en beats an earlier de by 2 to 1. In a tie the
    // language seen first wins: de and en both have two votes in the third case, and de comes
    // before en. No votes give no language instead of a default.
    const struct {
        QStringList votes;
        std::optional<QString> winner;
    } cases[] = {
        {{"en", "de", "de", "en"}, QStringLiteral("en")},
        {{"de", "en", "en"}, QStringLiteral("en")},
        {{"fr", "de", "en", "de", "en"}, QStringLiteral("de")},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EngineManager::voteLanguage(c.votes), c.winner) << c.votes.join(',').toStdString();
    }
}

TEST_F(WhisperEngine, WithoutAVoteTheRuntimeDetectsAndTheFirstStretchNamesTheLanguage) {
    // Quiet throughout: root mean square 0.002, below what a window needs to be judged.
    const QString quiet = folder.filePath("quiet.wav");
    SesviraTest::writeAudio(quiet, std::vector<float>(16000 * 40, 0.002f), 16000);
    // A second stretch in another language: its segment joins the result, but the language stays
    // that of the first, fr.
    loader.model->results.push_back(stretch("it", {runtimeSegment(5, 6, " Ciao")}));
    auto outcome = run(quiet, std::nullopt);
    ASSERT_TRUE(outcome.ok());
    EXPECT_TRUE(loader.model->detections().empty());
    WhisperDecodingOptions options = loader.model->transcriptions().back();
    // With no language known there is nothing to prefill the prompt with, so detection is switched
    // on instead, the reverse of the options after a hint.
    EXPECT_FALSE(options.language);
    EXPECT_FALSE(options.usePrefillPrompt);
    EXPECT_TRUE(options.detectLanguage);
    EXPECT_EQ(outcome.value().language, QStringLiteral("fr"));
    EXPECT_EQ(outcome.value().segments.size(), 2u);

    // A file that does not open: no vote, and the transcription decides.
    const QString broken = folder.filePath("broken.wav");
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not audio at all");
    // Closed before the run, so the text is on disk when the engine tries to open it as audio.
    file.close();
    outcome = run(broken, std::nullopt);
    ASSERT_TRUE(outcome.ok());
    EXPECT_FALSE(loader.model->transcriptions().back().language);
    // Now the model itself fails. Its message has to reach the caller unchanged, whereas the
    // failed detection before it stayed silent.
    loader.model->failure = std::make_exception_ptr(SesviraError::message("Datei nicht lesbar"));
    outcome = run(broken, std::nullopt);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.errorDescription(), "Datei nicht lesbar");

    // No stretch at all: no language either.
    loader.model->failure = nullptr;
    loader.model->results.clear();
    outcome = run(quiet, std::nullopt);
    ASSERT_TRUE(outcome.ok());
    EXPECT_FALSE(outcome.value().language);
    EXPECT_TRUE(outcome.value().segments.empty());
}

TEST_F(WhisperEngine, SegmentsLikelyInventedOrEmptyAreDropped) {
    // A segment is dropped when noSpeech is above 0.6 and logProb is below -1 at the same time;
    // one alone is not enough. The third case sits on the limit and relies on a comparison in
    // float, since 0.6f is slightly larger than the double 0.6.
    const struct {
        float noSpeech, logProb;
        bool kept;
    } cases[] = {{0.7f, -1.2f, false}, {0.7f, -0.9f, true}, {0.6f, -2.0f, true}, {0.61f, -1.01f, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(EngineManager::whisperSegment(runtimeSegment(0, 1, "Ja.", c.noSpeech, c.logProb), "Ich", 0)
                      .has_value(),
                  c.kept)
            << c.noSpeech << " " << c.logProb;
    }

    // Markers of the form <|…|> go wherever they stand, and then the ends are trimmed. A lone < or
    // | stays, as in "a < b | c > d".
    const struct {
        const char* text;
        const char* cleaned;
    } texts[] = {
        {"<|de|><|0.00|> Guten Morgen.<|2.40|>", "Guten Morgen."},
        {" <|en|> <|0.00|>  <|endoftext|>\n", ""},
        {"a < b | c > d", "a < b | c > d"},
        {"\n Hallo <|x|>Welt ", "Hallo Welt"},
    };
    for (const auto& t : texts) {
        EXPECT_EQ(cleanWhisperText(t.text), QString::fromUtf8(t.cleaned)) << t.text;
    }
    // Nothing is left after cleaning, so there is no segment even though its probabilities would
    // pass.
    EXPECT_FALSE(EngineManager::whisperSegment(runtimeSegment(0, 1, "<|de|> <|1.00|>"), "Ich", 0));

    WhisperSegment spoken = runtimeSegment(0, 1, "<|de|> Ja <|1.00|>");
    // A marker and pure whitespace: both words clean to nothing, which leaves no word to keep.
    spoken.words =
        std::vector<WhisperWordTiming>{{"<|de|>", {}, 0, 0.1f, 0.9f}, {" \n", {}, 0.1f, 0.2f, 0.5f}};
    const auto segment = EngineManager::whisperSegment(spoken, "Ich", 0);
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->text, "Ja");
    EXPECT_FALSE(segment->words); // absent, not empty
}

TEST_F(WhisperEngine, TimesMoveByTheTrackOffset) {
    WhisperSegment spoken = runtimeSegment(0.0f, 3.5f, " Guten Morgen.");
    spoken.words = std::vector<WhisperWordTiming>{{" Guten", {}, 0.0f, 1.25f, 0.75f},
                                                  {"<|0.00|>", {}, 1.25f, 1.3f, 0.1f},
                                                  {" Morgen.", {}, 1.3f, 3.5f, 0.5f}};
    // The offset of 12.5 is added to segment and word times alike: 12.5 + 3.5 = 16 and 12.5 + 1.25
    // = 13.75. The marker between the two words disappears, so Morgen. moves up to index 1.
    const auto segment = EngineManager::whisperSegment(spoken, "S1", 12.5);
    ASSERT_TRUE(segment);
    EXPECT_DOUBLE_EQ(segment->start, 12.5);
    EXPECT_DOUBLE_EQ(segment->end, 16.0);
    EXPECT_EQ(segment->speaker, "S1");
    ASSERT_TRUE(segment->words);
    ASSERT_EQ(segment->words->size(), 2u);
    EXPECT_EQ(segment->words->at(0).text, "Guten");
    EXPECT_DOUBLE_EQ(segment->words->at(0).start, 12.5);
    EXPECT_DOUBLE_EQ(segment->words->at(0).end, 13.75);
    EXPECT_EQ(segment->words->at(0).confidence, 0.75f);
    // 1.3 has no exact float form, so the expected value is widened from the same float instead of
    // being written as 13.8.
    EXPECT_DOUBLE_EQ(segment->words->at(1).start, 12.5 + double(1.3f));
    EXPECT_DOUBLE_EQ(segment->words->at(1).end, 16.0);
}

TEST_F(WhisperEngine, ProgressNeverFallsStaysBelowOneAndEndsWithTheCall) {
    loader.model->fractions = {0.4, 0.3, 1.0};
    loader.model->holdUntilRead = true;
    std::vector<double> reports;
    const auto outcome = run(rampFile(5), QStringLiteral("de"), &reports);
    ASSERT_TRUE(outcome.ok());
    const size_t atReturn = reports.size();
    ASSERT_GE(reports.size(), 4u);
    // 0 is reported at the start, 0.3 is raised to the 0.4 already reached, and 1.0 is held at
    // 0.99, as the call is not finished yet.
    EXPECT_EQ(std::vector<double>(reports.begin(), reports.begin() + 4),
              (std::vector<double>{0, 0.4, 0.4, 0.99}));
    // Polling may repeat the last value before the call returns, so the number of reports is open
    // but their value is not.
    for (size_t i = 4; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i], 0.99);
    }
    // Several poll intervals of 20 ms, long enough for a timer still running to show itself.
    spinFor(150);
    EXPECT_EQ(reports.size(), atReturn); // nothing after the return
}

TEST_F(WhisperEngine, ModelsLoadOnceAndAreShared) {
    // Keeps the first load busy while the second call arrives; with an instant load the two might
    // not overlap.
    loader.delayMs = 200;
    loader.attach(*manager);
    const QString path = rampFile(3);
    // Two calls that both find no model wait for one load.
    Completion<EngineManager::Result> first, second;
    manager->transcribe(path, engine("whisper-large-v3-turbo"), "Ich", 0, {QStringLiteral("de")}, {},
                        first.callback());
    manager->transcribe(path, engine("whisper-large-v3-turbo"), "Andere", 0, {QStringLiteral("de")}, {},
                        second.callback());
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_TRUE(first.outcome().ok());
    // Sharing a load must not mix up the calls: the second keeps its own speaker.
    EXPECT_EQ(second.outcome().value().segments.front().speaker, "Andere");
    EXPECT_EQ(*loader.loads, 1);
    ASSERT_TRUE(run(path, QStringLiteral("de")).ok());
    EXPECT_EQ(*loader.loads, 1);

    // Dropped while a load runs (an install replaced the files): that load serves its caller but is
    // not kept.
    manager->dropWhisperModel("whisper-large-v3-turbo");
    Completion<EngineManager::Result> during;
    manager->transcribe(path, engine("whisper-large-v3-turbo"), "Ich", 0, {QStringLiteral("de")}, {},
                        during.callback());
    manager->dropWhisperModel("whisper-large-v3-turbo");
    ASSERT_TRUE(during.wait());
    EXPECT_TRUE(during.outcome().ok());
    EXPECT_EQ(*loader.loads, 2);
    EXPECT_FALSE(manager->hasWhisperModel("whisper-large-v3-turbo"));
    ASSERT_TRUE(run(path, QStringLiteral("de")).ok());
    // The interrupted load was not kept, so this run needs a third one, and that one stays.
    EXPECT_EQ(*loader.loads, 3);
    EXPECT_TRUE(manager->hasWhisperModel("whisper-large-v3-turbo"));
}

TEST_F(WhisperEngine, AnEngineWithoutRecordOrPathIsNotInstalled) {
    manager->setInstalledEntry("whisper-large-v3", record(std::nullopt));
    // Two ways of not being installed, no record and a record without a path, have to end in the
    // same message.
    for (const bool withRecord : {false, true}) {
        if (!withRecord) {
            manager->removeInstalledEntry("whisper-large-v3");
        } else {
            manager->setInstalledEntry("whisper-large-v3", record(std::nullopt));
        }
        std::vector<double> reports;
        Completion<EngineManager::Result> done;
        manager->transcribe(
            rampFile(3), engine("whisper-large-v3"), "Ich", 0, {}, [&](double f) { reports.push_back(f); },
            done.callback());
        ASSERT_TRUE(done.wait());
        ASSERT_FALSE(done.outcome().ok());
        EXPECT_EQ(done.outcome().errorDescription(), "Whisper large-v3 ist nicht installiert");
        // Not even the initial 0 is reported: the check comes before progress starts and, as the
        // count below shows, before a model is loaded.
        EXPECT_TRUE(reports.empty());
    }
    EXPECT_EQ(*loader.loads, 0);
}

TEST_F(WhisperEngine, TheCallersCancellationReachesTheModel) {
    loader.model->fractions = {0.5, 0.5, 0.5, 0.5};
    CancelToken cancel;
    // Cancelled before the call starts, and still the callback has to come, with a cancelled
    // outcome rather than an ordinary error.
    cancel.cancel();
    Completion<EngineManager::Result> done;
    manager->transcribe(rampFile(3), engine("whisper-large-v3-turbo"), "Ich", 0, {QStringLiteral("de")}, {},
                        done.callback(), cancel);
    ASSERT_TRUE(done.wait());
    EXPECT_TRUE(done.outcome().isCancelled());
}
