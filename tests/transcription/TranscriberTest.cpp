/*
 * Drives the transcriber with scripted engines in place of real models, so that each test decides
 * what a track yields and can see which tracks were transcribed or separated. Audio files are real
 * but hold only tones and silence, which matters because segments over silence are dropped. The
 * fixture's run starts a transcription and pumps the event loop until the outcome arrives,
 * collecting progress and status texts on the way. Scripts have to be set before run is called,
 * and the call records of the engines grow from run to run.
 */
#include "transcription/RecordingFixture.h"
#include "transcription/ScriptedEngines.h"

#include "SesviraKit/transcription/Transcriber.h"
#include "SesviraKit/transcription/VoiceStore.h"
#include "support/LogCatcher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace SesviraKit;
using namespace TranscriptionTest;

namespace {

TranscriptSegment segment(double start, double end, const QString& speaker, const QString& text) {
    return TranscriptSegment(start, end, speaker, text);
}

// Splits the track into equal thirds on its own clock, starting at 0; 60 seconds give 0 to 20, 20
// to 40 and 40 to 60. The embeddings are at right angles to each other, so a voice taught with one
// of them matches that speaker alone.
SpeakerTurns threeSpeakers(double trackSeconds) {
    SpeakerTurns turns;
    const double third = trackSeconds / 3;
    turns.turns = {{"S1", 0, third}, {"S2", third, 2 * third}, {"S3", 2 * third, trackSeconds}};
    turns.embeddings = {{"S1", {1, 0, 0}}, {"S2", {0, 1, 0}}, {"S3", {0, 0, 1}}};
    return turns;
}

// What one run delivered; the outcome stays empty if the run did not finish in time.
struct Result {
    std::optional<Outcome<Transcript>> outcome;
    std::vector<double> reports;
    QStringList statuses;
};

class TranscriberTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A store of its own per case: no voice taught by an earlier case of this process.
        QFile::remove(VoiceStore::filePath());
        // Created only after the file is gone, so it starts without voices.
        voices = std::make_unique<VoiceStore>();
        config.engine = *EngineInfo::find("whisper-large-v3-turbo");
        // Both switches start on; tests that need plain track speakers turn separation off.
        config.separateSpeakers = true;
        config.recognizeVoices = true;
    }
    void TearDown() override { QFile::remove(VoiceStore::filePath()); }

    // Two tracks of `seconds`, tone all the way, offsets 0 and 2.
    void twoTracks(double seconds, bool systemSilent = false) {
        // Tone over the full length keeps scripted segments from being dropped as silence.
        fixture.writeMic(toneIn(seconds, {{0, seconds}}));
        fixture.writeSystem(toneIn(seconds, {{0, seconds}}));
        fixture.writeMeta(0, 2, systemSilent);
    }

    // The callbacks write into the local result by reference, so the loop below waits for the
    // outcome before returning. After 30 seconds it gives up and records a failure.
    Result run(CancelToken cancel = {}) {
        Result result;
        Transcriber::transcribe(
            fixture.recording, config, engines, *voices, [&](double f) { result.reports.push_back(f); },
            [&](const QString& text) { result.statuses << text; },
            [&](Outcome<Transcript> outcome) { result.outcome.emplace(std::move(outcome)); }, cancel);
        QElapsedTimer timer;
        timer.start();
        while (!result.outcome && timer.elapsed() < 30000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        EXPECT_TRUE(result.outcome.has_value());
        return result;
    }

    // One entry per segment in transcript order, repeats included.
    static QStringList speakersOf(const Transcript& transcript) {
        QStringList speakers;
        for (const TranscriptSegment& s : transcript.segments) {
            speakers << s.speaker;
        }
        return speakers;
    }

    RecordingFixture fixture;
    // Results are scripted under the track's speaker name. The lists of calls are not reset
    // between runs, so a test that runs several times clears them itself.
    ScriptedEngines engines;
    std::unique_ptr<VoiceStore> voices;
    TranscriptionConfig config;
};

} // namespace

TEST_F(TranscriberTest, ProgressIsWeightedByTrackLengthAndSeparation) {
    twoTracks(60);
    engines.tracks["Ich"].segments = {segment(1, 3, "Ich", "Hallo zusammen")};
    engines.tracks["Andere"].segments = {segment(3, 5, "Andere", "Guten Tag"),
                                         segment(44, 46, "Andere", "Ja")};
    engines.turns = threeSpeakers(60);
    const auto result = run();
    ASSERT_TRUE(result.outcome->ok()) << result.outcome->errorDescription().toStdString();

    // Measured from the written files, since encoding may change the length slightly; the expected
    // values can then be compared to within 1e-12.
    const double mic = Transcriber::trackDuration(fixture.recording.micTrackPath());
    const double system = Transcriber::trackDuration(fixture.recording.systemTrackPath());
    ASSERT_NEAR(mic, 60, 0.1);
    ASSERT_NEAR(system, 60, 0.1);
    // Separation adds 0.3 of the length of the track it runs on. With two tracks of 60 seconds the
    // total is 60 + 78 = 138.
    const double total = mic + 1.3 * system;
    // The scripted engine reports half and full for each transcription and half for the
    // separation. With 60 seconds each that gives 30/138, 60/138, 90/138, 120/138 and 129/138, or
    // about 0.22, 0.43, 0.65, 0.87 and 0.93.
    const std::vector<double> expected{0.5 * mic / total, mic / total, (mic + 0.5 * system) / total,
                                       (mic + system) / total, (mic + system + 0.3 * 0.5 * system) / total};
    ASSERT_EQ(result.reports.size(), expected.size()); // nothing of the pipeline's own
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(result.reports[i], expected[i], 1e-12) << i;
    }

    const Transcript& transcript = result.outcome->value();
    // On the recording's clock the turns are 2 to 22, 22 to 42 and 42 to 62, so 3 to 5 falls to S1
    // and 44 to 46 to S3.
    EXPECT_EQ(speakersOf(transcript), (QStringList{"Ich", "S1", "S3"})); // turns shifted by the offset 2
    EXPECT_EQ(engines.transcribed, (QStringList{"Ich@0", "Andere@2"}));
    // Only the system track is separated; the microphone keeps its one speaker.
    EXPECT_EQ(engines.diarized, QStringList{fixture.recording.systemTrackPath()});
    EXPECT_EQ(transcript.engine, "Whisper large-v3 turbo");
    ASSERT_TRUE(transcript.speakerEmbeddings);
    // S2 keeps its embedding although no segment was given to it.
    EXPECT_EQ(transcript.speakerEmbeddings->keys(), (QStringList{"S1", "S2", "S3"}));
    // No voice has been taught, so the names are left unset rather than stored empty.
    EXPECT_FALSE(transcript.speakerNames);
    EXPECT_FALSE(transcript.recognized);
    EXPECT_TRUE(result.statuses.isEmpty());
}

TEST_F(TranscriberTest, SeparationAndVoiceSwitches) {
    twoTracks(6);
    engines.tracks["Ich"].segments = {segment(1, 2, "Ich", "Eins")};
    engines.tracks["Andere"].segments = {segment(3, 4, "Andere", "Zwei")};
    engines.turns = threeSpeakers(6);
    // The same vector as S1's embedding. S1's turn runs from 2 to 4 on the recording's clock and
    // so takes the segment at 3 to 4.
    voices->remember("Bea", {1, 0, 0});
    // Embeddings need both switches: without separation there are no speakers to describe, and
    // without recognition the speakers are still split but no embeddings are stored.
    const struct {
        bool separate, recognize;
        QStringList speakers;
        bool embeddings, names;
    } cases[] = {
        {true, true, {"Ich", "S1"}, true, true},
        {false, true, {"Ich", "Andere"}, false, false},
        {true, false, {"Ich", "S1"}, false, false},
    };
    for (const auto& c : cases) {
        config.separateSpeakers = c.separate;
        config.recognizeVoices = c.recognize;
        // Otherwise the calls of the earlier cases would be counted too.
        engines.diarized.clear();
        const auto result = run();
        ASSERT_TRUE(result.outcome->ok());
        const Transcript& transcript = result.outcome->value();
        EXPECT_EQ(speakersOf(transcript), c.speakers) << c.separate << c.recognize;
        EXPECT_EQ(engines.diarized.size(), c.separate ? 1 : 0);
        EXPECT_EQ(transcript.speakerEmbeddings.has_value(), c.embeddings);
        EXPECT_EQ(transcript.speakerNames.has_value(), c.names);
        EXPECT_EQ(transcript.recognized.has_value(), c.names);
        if (c.names) {
            EXPECT_EQ(*transcript.speakerNames, (QMap<QString, QString>{{"S1", "Bea"}}));
            EXPECT_EQ(*transcript.recognized, QStringList{"S1"});
        }
    }
}

TEST_F(TranscriberTest, ASilentSystemTrackIsLeftOut) {
    // The track itself holds a tone, so it is the flag in the meta file that leaves it out, not
    // its level.
    twoTracks(4, true);
    engines.tracks["Ich"].segments = {segment(1, 2, "Ich", "Eins")};
    engines.turns = threeSpeakers(4);
    const auto result = run();
    ASSERT_TRUE(result.outcome->ok());
    EXPECT_EQ(engines.transcribed, QStringList{"Ich@0"});
    EXPECT_TRUE(engines.diarized.isEmpty());
    ASSERT_EQ(result.reports.size(), 2u);
    // The reports are 2/4 and 4/4. With the system track in the total the last one would be 4/9.2,
    // about 0.43.
    EXPECT_NEAR(result.reports.back(), 1.0, 1e-12); // the total covers the microphone only
}

TEST_F(TranscriberTest, WithoutUsableTracksTheAudioFileIsOneSpeaker) {
    // The first case has no tracks at all. In the second only the system track is empty, yet the
    // usable microphone track is dropped with it. In the third both tracks are fine but their
    // offsets cannot be read.
    const struct {
        const char* name;
        bool emptyTrack, damagedMeta;
    } cases[] = {{"imported file", false, false},
                 {"zero-length track", true, false},
                 {"unreadable meta", false, true}};
    for (const auto& c : cases) {
        RecordingFixture local;
        local.writeMixed(toneIn(5, {{0, 5}}));
        if (c.emptyTrack || c.damagedMeta) {
            local.writeMic(toneIn(5, {{0, 5}}));
            local.writeSystem(c.emptyTrack ? std::vector<float>{} : toneIn(5, {{0, 5}}));
            local.writeMeta(0.5, 1.5);
        }
        if (c.damagedMeta) {
            local.writeFile(local.recording.metaPath(), "{ kaputt");
        }
        // New for each case, so that the recorded calls are those of this case alone.
        ScriptedEngines scripted;
        scripted.tracks["Sprecher"].segments = {segment(1, 2, "Sprecher", "Hallo")};
        scripted.turns = threeSpeakers(5);
        std::optional<Outcome<Transcript>> outcome;
        // Progress and status callbacks may be left empty.
        Transcriber::transcribe(local.recording, config, scripted, *voices, {}, {},
                                [&](Outcome<Transcript> o) { outcome.emplace(std::move(o)); });
        QElapsedTimer timer;
        timer.start();
        while (!outcome && timer.elapsed() < 30000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        ASSERT_TRUE(outcome && outcome->ok()) << c.name;
        // The mixed file starts at 0, whatever offsets the meta file gave the tracks.
        EXPECT_EQ(scripted.transcribed, QStringList{"Sprecher@0"}) << c.name;
        EXPECT_EQ(scripted.diarized, QStringList{local.recording.audio()}) << c.name;
        // The first turn ends at 5/3, about 1.67, so the segment from 1 to 2 overlaps S1 by 0.67
        // and S2 by 0.33.
        EXPECT_EQ(speakersOf(outcome->value()), QStringList{"S1"}) << c.name;
    }
}

TEST_F(TranscriberTest, AFailedSeparationKeepsTheTrackSpeakerAndSaysSo) {
    twoTracks(5);
    // No turns are scripted, which makes the separation fail, while the transcription goes
    // through.
    engines.tracks["Andere"].segments = {segment(3, 4, "Andere", "Zwei")};
    LogCatcher log;
    auto result = run();
    ASSERT_TRUE(result.outcome->ok());
    // The status is a fixed prefix followed by the engine's own error text; the run still
    // succeeds.
    EXPECT_EQ(result.statuses,
              QStringList{"Sprechertrennung fehlgeschlagen: Sprechertrennung nicht verfügbar"});
    EXPECT_EQ(speakersOf(result.outcome->value()), QStringList{"Andere"});
    EXPECT_EQ(log.count("Sprechertrennung fehlgeschlagen: "), 1);
    EXPECT_FALSE(result.outcome->value().speakerEmbeddings);

    // Cancelled while separating: a cancellation, no status.
    CancelToken cancel;
    // The hook holds a copy of the token, so cancelling through it must reach the token given to
    // run.
    engines.whileDiarizing = [cancel] { cancel.cancel(); };
    // Turns are still not scripted, yet the run ends as cancelled and not as a failed separation.
    result = run(cancel);
    EXPECT_TRUE(result.outcome->isCancelled());
    EXPECT_TRUE(result.statuses.isEmpty());
}

TEST_F(TranscriberTest, TheFirstReportedLanguageWins) {
    twoTracks(3);
    config.separateSpeakers = false;
    using L = std::optional<QString>;
    // The microphone is asked first, so its language wins when both report one. If neither does,
    // the transcript's language stays unset.
    const struct {
        L mic, system, expected;
    } cases[] = {{"de", "en", "de"}, {std::nullopt, "en", "en"}, {std::nullopt, std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        engines.tracks["Ich"].language = c.mic;
        engines.tracks["Andere"].language = c.system;
        const auto result = run();
        ASSERT_TRUE(result.outcome->ok());
        EXPECT_EQ(result.outcome->value().language, c.expected);
    }
}

TEST_F(TranscriberTest, AShortRecordingReportsAgainstOneSecond) {
    fixture.writeMixed(toneIn(0.5, {{0, 0.5}}));
    config.separateSpeakers = false;
    const auto result = run();
    ASSERT_TRUE(result.outcome->ok());
    ASSERT_FALSE(result.reports.empty());
    // The length used for the total is at least 1 second, so a finished half second gives 0.5/1.
    // The tolerance allows for a slightly different length after encoding.
    EXPECT_NEAR(*std::max_element(result.reports.begin(), result.reports.end()), 0.5, 0.05);
}

TEST_F(TranscriberTest, SegmentsAreSortedWithTheMicrophoneFirstAtEqualStarts) {
    twoTracks(6);
    config.separateSpeakers = false;
    // Both tracks deliver their segments out of order. The two that start at 2 end at 3 and 2.5,
    // so sorting ties by end would put the system track first.
    engines.tracks["Ich"].segments = {segment(4, 5, "Ich", "später"), segment(2, 3, "Ich", "gleich")};
    engines.tracks["Andere"].segments = {segment(2, 2.5, "Andere", "auch gleich"),
                                         segment(1, 2, "Andere", "zuerst")};
    // Applied to both tracks, and inside a longer text as well.
    config.vocabulary = Vocabulary::parse("gleich => sofort");
    const auto result = run();
    ASSERT_TRUE(result.outcome->ok());
    QStringList texts;
    for (const TranscriptSegment& s : result.outcome->value().segments) {
        texts << s.speaker + ":" + s.text;
    }
    EXPECT_EQ(texts, (QStringList{"Andere:zuerst", "Ich:sofort", "Andere:auch sofort", "Ich:später"}));
}

TEST_F(TranscriberTest, OnlySpeakersWithSegmentsAreOfferedForRecognition) {
    // Placeholder
    twoTracks(6);
    // Turns shifted by 2: S1 2–4, S2 4–6, S3 6–8; no segment lands on S3.
    engines.tracks["Andere"].segments = {segment(2.2, 3.5, "Andere", "Eins"),
                                         segment(4.2, 5.5, "Andere", "Zwei")};
    engines.turns = threeSpeakers(6);
    voices->remember("Cem", {0, 0, 1}); // would match S3
    const auto result = run();
    ASSERT_TRUE(result.outcome->ok());
    const Transcript& transcript = result.outcome->value();
    EXPECT_EQ(speakersOf(transcript), (QStringList{"S1", "S2"}));
    // Cem's voice equals S3's embedding, but S3 has no segment and is not offered, so nothing is
    // recognised.
    EXPECT_FALSE(transcript.speakerNames);
    EXPECT_FALSE(transcript.recognized);
    ASSERT_TRUE(transcript.speakerEmbeddings);
    // The embeddings are not narrowed in the same way: S3's is kept in the transcript.
    EXPECT_TRUE(transcript.speakerEmbeddings->contains("S3"));

    fixture.recording.saveTranscript(transcript);
    const QJsonObject saved = QJsonDocument::fromJson(readBytes(fixture.recording.transcriptPath())).object();
    // Unset values leave no key in the file, not even a null.
    EXPECT_FALSE(saved.contains("speakerNames"));
    EXPECT_FALSE(saved.contains("recognized"));
    EXPECT_TRUE(saved.contains("speakerEmbeddings"));
}

TEST_F(TranscriberTest, SegmentsOverSilenceAreDroppedAndCounted) {
    fixture.writeMic(toneIn(20, {{0, 20}}));
    fixture.writeSystem(toneIn(20, {{0, 8}})); // silent from 8 s on its own clock
    fixture.writeMeta(0, 1);
    config.separateSpeakers = false;
    engines.tracks["Ich"].segments = {segment(2, 4, "Ich", "Hallo")};
    // With the offset of 1 the silence begins at 9 on the recording's clock. The first segment
    // covers 1 to 3 of the track and stays; the one at 11 to 12 covers 10 to 11 and goes, as do
    // the two after it.
    engines.tracks["Andere"].segments = {segment(2, 4, "Andere", "Ja"), segment(11, 12, "Andere", "eins"),
                                         segment(13, 14, "Andere", "zwei"),
                                         segment(15, 16, "Andere", "drei")};
    LogCatcher log;
    auto result = run();
    ASSERT_TRUE(result.outcome->ok());
    // One segment from each track is left.
    EXPECT_EQ(result.outcome->value().segments.size(), 2u);
    EXPECT_EQ(log.lines().filter("erfundene Segmente").join('|'), "3 erfundene Segmente entfernt (Andere)");

    LogCatcher quiet;
    // Keeps only the segment over the tone; with nothing dropped, no line about zero segments is
    // logged.
    engines.tracks["Andere"].segments.resize(1);
    result = run();
    ASSERT_TRUE(result.outcome->ok());
    EXPECT_TRUE(quiet.lines().filter("erfundene Segmente").isEmpty());
}

TEST_F(TranscriberTest, CancellationAndEngineFailures) {
    fixture.writeMic(toneIn(4, {{0, 4}}));
    // Tone for 2 seconds and then silence, so both scripted segments lie over silence and will be
    // dropped.
    fixture.writeSystem(toneIn(12, {{0, 2}}));
    fixture.writeMeta(0, 0);
    config.separateSpeakers = false;
    engines.tracks["Andere"].segments = {segment(6, 7, "Andere", "eins"), segment(9, 10, "Andere", "zwei")};
    // Cancelled once the second track has been transcribed, while its levels are analysed: the
    // analysis still runs to its end, then the run stops.
    CancelToken cancel;
    engines.afterTranscribe = [cancel](const QString& speaker) {
        if (speaker == "Andere") {
            cancel.cancel();
        }
    };
    LogCatcher log;
    auto result = run(cancel);
    EXPECT_TRUE(result.outcome->isCancelled());
    // This line is logged by the analysis, so its presence shows that it finished despite the
    // cancellation.
    EXPECT_EQ(log.lines().filter("erfundene Segmente").join('|'), "2 erfundene Segmente entfernt (Andere)");

    // The engine fails on track two: that error, no status, no transcript.
    engines.afterTranscribe = nullptr;
    engines.tracks["Andere"].error = std::make_exception_ptr(SesviraError::message("Server weg"));
    // Runs with a new token, as the earlier one stays cancelled.
    result = run();
    ASSERT_FALSE(result.outcome->ok());
    EXPECT_FALSE(result.outcome->isCancelled());
    EXPECT_EQ(result.outcome->errorDescription(), "Server weg");
    // Unlike a failed separation, which gives a status and a transcript, an engine failure is
    // reported through the outcome alone.
    EXPECT_TRUE(result.statuses.isEmpty());
}

TEST_F(TranscriberTest, WeightsAndHelpers) {
    using Track = Transcriber::Track;
    const std::vector<Track> tracks{{"a", "Ich", 0, false}, {"b", "Andere", 0, true}};
    // The second track is marked for separation and counts 1.3 times: 20 becomes 26.
    EXPECT_EQ(Transcriber::trackWeights(tracks, {10, 20}), (std::vector<double>{10, 26}));
    // With fewer durations than tracks, only the tracks that have one get a weight.
    EXPECT_EQ(Transcriber::trackWeights(tracks, {10}), (std::vector<double>{10}));
    // A file that cannot be read counts as 1 second, which keeps the total above zero.
    EXPECT_EQ(Transcriber::trackDuration(fixture.dir.filePath("missing.m4a")), 1.0);

    const QMap<QString, std::vector<float>> embeddings{{"S1", {1}}, {"S2", {2}}};
    // Only names found on both sides remain: S1 has no segment, and Ich has no embedding.
    EXPECT_EQ(Transcriber::presentSpeakerEmbeddings(embeddings, {"S2", "Ich"}).keys(), QStringList{"S2"});
}
