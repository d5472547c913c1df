/*
 * Runs transcription jobs with a scripted transcriber that records its calls, so the test plays
 * the pipeline by calling progress, status and done itself. What done causes in the transcription
 * tables is there when it returns and can be checked on the next line; the tests that use the real
 * pipeline have to wait instead. Loops that start a new model drop the old one at the end of the
 * pass and, where files or recorded calls would disturb the next pass, clear those too. Time comes
 * from the fixture's clock, which moves only when a test moves it.
 */
#include "program/JobFixture.h"

#include "support/AudioFiles.h"
#include "support/HttpTestServer.h"
#include "support/ServerReplies.h"

#include "SesviraKit/remote/RemoteAI.h"
#include "SesviraKit/transcription/Vocabulary.h"

#include <QSettings>

using SesviraKit::Outcome;
using SesviraKit::Recording;
using SesviraKit::Transcript;

namespace {

// Adds no start of its own: the tests call startJobs or start themselves, as some need a new model
// for each pass or services of their own.
class TranscriptionJobs : public JobTest {};

} // namespace

TEST_F(TranscriptionJobs, EachGuardLeavesEveryTableAndTheLogAlone) {
    struct Case {
        const char* name;
        std::function<void(Sesvira::AppModel&, const Recording&)> arrange;
    };
    const Case cases[] = {
        {"being cleaned",
         [](Sesvira::AppModel& m, const Recording& r) { m.transcriptFiles().setCleaning({r.audio()}); }},
        {"no selected engine",
         [](Sesvira::AppModel& m, const Recording&) { m.engines().setSelectedID("whisper-tiny"); }},
        {"engine not ready", [](Sesvira::AppModel& m, const Recording&) { m.engines().setInstalled({}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startJobs();
        readyEngine();
        const Recording r = recording();
        c.arrange(*model, r);
        // Taken after arrange, because arrange may change the very tables that are compared.
        const Tables before = tables();
        LogCatcher log;
        model->transcribe(r);
        EXPECT_EQ(tables(), before);
        EXPECT_TRUE(log.lines().isEmpty());
        EXPECT_EQ(transcriber.count(), 0);
        model.reset();
        transcriber.calls->clear();
    }

    // A job that runs already.
    startJobs();
    readyEngine();
    const Recording r = recording();
    model->transcribe(r);
    ASSERT_EQ(transcriber.count(), 1);
    // Leaves a value in the table that a job started over would lose, so the comparison below
    // would notice it.
    transcriber.last().progress(0.2);
    const Tables before = tables();
    LogCatcher log;
    // Asking for another language does not get past the guard either: a recording has one job at a
    // time.
    model->transcribe(r, QStringLiteral("en"));
    EXPECT_EQ(tables(), before);
    EXPECT_TRUE(log.lines().isEmpty());
    EXPECT_EQ(transcriber.count(), 1);
}

TEST_F(TranscriptionJobs, TheLanguageAndTheConfigurationComeFromTheSettingsAtTheStart) {
    // The override wins over the setting, and "auto" from either side becomes no language. So "de"
    // with the override "auto" expects none and does not fall back to "de".
    struct Case {
        const char* setting;
        std::optional<QString> override;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"de", QStringLiteral("auto"), std::nullopt},           {"auto", std::nullopt, std::nullopt},
        {"de", QStringLiteral("en"), QStringLiteral("en")},     {"en", std::nullopt, QStringLiteral("en")},
        {"de", QStringLiteral("Auto"), QStringLiteral("Auto")}, // only the exact code asks for detection
    };
    startJobs();
    readyEngine();
    model->settings().setVocabulary(QStringLiteral("Kubernetes\nsesvira => Sesvira"));
    model->settings().setSeparateSpeakers(false);
    model->settings().setRecognizeVoices(true);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        model->settings().setLanguage(QString::fromLatin1(c.setting));
        // These jobs are never finished, so each pass needs a recording of its own; the same one
        // would be turned away as running. The name uses n before the step and the count uses it
        // after: "Aufnahme 0" is call 1.
        model->transcribe(recording(QStringLiteral("Aufnahme %1").arg(n++)), c.override);
        ASSERT_EQ(transcriber.count(), n);
        const SesviraKit::TranscriptionConfig& config = transcriber.last().config;
        EXPECT_EQ(config.options.language, c.expected);
        EXPECT_EQ(config.engine.id, "whisper-large-v3-turbo");
        EXPECT_FALSE(config.separateSpeakers);
        EXPECT_TRUE(config.recognizeVoices);
        EXPECT_EQ(
            config.vocabulary.replacements,
            SesviraKit::Vocabulary::parse(QStringLiteral("Kubernetes\nsesvira => Sesvira")).replacements);
        // A line without "=>" counts as well, so the two lines give two entries.
        EXPECT_EQ(config.vocabulary.replacements.size(), 2u);
    }
    // Settings changed while a job runs do not reach it.
    model->settings().setSeparateSpeakers(true);
    EXPECT_FALSE(transcriber.last().config.separateSpeakers);
}

TEST_F(TranscriptionJobs, ACancelledJobLeavesTheFilesAndBumpsTheVersion) {
    // Cancelled through the token while the pipeline runs; also when a transcript still arrives.
    for (const bool transcriptArrives : {false, true}) {
        SCOPED_TRACE(transcriptArrives);
        startJobs();
        readyEngine();
        const Recording r = recording();
        r.saveTranscript(simpleTranscript(QStringLiteral("Alt.")));
        // Gives the backup "Alt." while the transcript goes on to "Vorher.". With different
        // contents, a backup refreshed by the cancelled job would show as a change.
        QFile::copy(r.transcriptPath(), r.transcriptBackupPath());
        r.saveTranscript(simpleTranscript(QStringLiteral("Vorher.")));
        const QByteArray transcriptBefore = bytes(r.transcriptPath());
        const QByteArray backupBefore = bytes(r.transcriptBackupPath());
        // The saves above went through the recording and not the model, so the step is measured
        // from here.
        const int version = model->transcriptFiles().version();

        LogCatcher log;
        model->transcribe(r);
        transcriber.last().progress(0.4);
        EXPECT_EQ(model->transcriptionJobs().progressTable().value(r.audio()), 0.4);
        ASSERT_TRUE(model->transcriptionJobs().taskPaths().contains(r.audio()));
        model->transcriptionJobs().cancel(r.audio());
        EXPECT_TRUE(transcriber.last().token.isCancelled());
        // The token decides, not the result: a finished transcript that comes in after the cancel
        // is dropped just like a cancellation error, and "Neu." never reaches the disk.
        transcriber.last().done(transcriptArrives
                                    ? Outcome<Transcript>(simpleTranscript(QStringLiteral("Neu.")))
                                    : Outcome<Transcript>::failure(cancellation()));

        EXPECT_EQ(bytes(r.transcriptPath()), transcriptBefore);
        EXPECT_EQ(bytes(r.transcriptBackupPath()), backupBefore);
        EXPECT_EQ(log.count("Transkription abgebrochen: 2025-03-04 10.00 Zoom"), 1);
        EXPECT_FALSE(model->transcriptionJobs().errors().contains(r.audio()));
        EXPECT_FALSE(model->transcriptionJobs().running().contains(r.audio()));
        EXPECT_FALSE(model->transcriptionJobs().progressTable().contains(r.audio()));
        EXPECT_FALSE(model->transcriptionJobs().began(r.audio()).has_value());
        EXPECT_FALSE(model->transcriptionJobs().taskPaths().contains(r.audio()));
        // The version goes up although no file changed, so it marks the end of a job and not only
        // a new transcript.
        EXPECT_EQ(model->transcriptFiles().version(), version + 1);
        model.reset();
        transcriber.calls->clear();
        // The next pass uses the same recording name, and QFile::copy does not overwrite: a backup
        // left here would make its copy fail.
        QDir(r.sidecarFolder()).removeRecursively();
    }
}

TEST_F(TranscriptionJobs, ABackupThatCannotBeWrittenFailsTheJob) {
    startJobs();
    readyEngine();
    // Summaries are ready and automatic, so if none starts below, the failed job is the reason and
    // not a missing condition.
    readySummaries();
    model->settings().setAutoSummarize(true);
    const Recording r = recording();
    r.saveTranscript(simpleTranscript(QStringLiteral("Vorher.")));
    const QByteArray before = bytes(r.transcriptPath());
    // A non-empty folder where the backup goes cannot be removed, also by root.
    ASSERT_TRUE(QDir().mkpath(r.transcriptBackupPath() + "/inhalt"));

    LogCatcher log;
    model->transcribe(r);
    transcriber.last().done(simpleTranscript(QStringLiteral("Neu.")));
    // The backup comes before the new transcript is written. When it fails, the old transcript is
    // still the only copy and must stay byte for byte.
    EXPECT_EQ(bytes(r.transcriptPath()), before);
    const QString text = model->transcriptionJobs().errors().value(r.audio());
    EXPECT_TRUE(text.contains("transcript-backup.json")) << text.toStdString();
    EXPECT_EQ(log.count("Transkription fehlgeschlagen: " + text), 1);
    EXPECT_EQ(model->transcriptFiles().version(), 1);
    EXPECT_TRUE(model->summaryJobs().progressTable().isEmpty());
    // Turns the event loop for a moment, so a summary that was merely queued would have the time
    // to load the backend.
    SesviraTest::spin(50);
    EXPECT_EQ(backend->loads, 0);
}

TEST_F(TranscriptionJobs, ASuccessfulJobKeepsABackupAndAStatusTextReportedOnTheWay) {
    startJobs();
    readyEngine();
    const Recording r = recording();
    r.saveTranscript(simpleTranscript(QStringLiteral("Vorher.")));
    const QByteArray before = bytes(r.transcriptPath());
    model->transcriptionJobs().setErrors({{r.audio(), "alter Fehler"}});

    LogCatcher log;
    model->transcribe(r);
    EXPECT_FALSE(model->transcriptionJobs().errors().contains(r.audio())); // a new job clears the old text
    transcriber.last().progress(0.5);
    // A status text does not end the job. It is kept while the job goes on and becomes a note once
    // the transcript is saved.
    transcriber.last().status(QStringLiteral("Sprechertrennung fehlgeschlagen: Modell fehlt"));
    const Transcript made = simpleTranscript(QStringLiteral("Neu."));
    transcriber.last().done(made);

    // A note beside the transcript, not an error of the transcription.
    EXPECT_EQ(model->transcriptionJobs().notes().value(r.audio()),
              "Sprechertrennung fehlgeschlagen: Modell fehlt");
    EXPECT_FALSE(model->transcriptionJobs().errors().contains(r.audio()));
    // The backup is the transcript as it was before this job, compared byte for byte.
    EXPECT_EQ(bytes(r.transcriptBackupPath()), before);
    ASSERT_TRUE(r.loadTranscript());
    EXPECT_EQ(r.loadTranscript()->segments, made.segments);
    EXPECT_TRUE(QFile::exists(r.markdownPath()));
    EXPECT_TRUE(log.lines().isEmpty());
    EXPECT_EQ(model->transcriptFiles().version(), 1);
    EXPECT_TRUE(model->transcriptionJobs().running().isEmpty());
    EXPECT_TRUE(model->transcriptionJobs().progressTable().isEmpty());
}

TEST_F(TranscriptionJobs, ANoteGoesWithAFailedJobAndAFailureWithTheEngine) {
    startJobs();
    readyEngine();
    model->engines().setInstalledEntry(
        QStringLiteral("parakeet-v3"),
        SesviraKit::InstalledEngine{std::nullopt, QDateTime::currentDateTimeUtc(), path("parakeet")});
    const Recording failing = recording();
    const Recording edited = recording(QStringLiteral("2025-03-04 11.00 Teams"));
    model->transcribe(failing);
    transcriber.last().status(QStringLiteral("Sprechertrennung fehlgeschlagen: Modell fehlt"));
    transcriber.last().done(
        Outcome<Transcript>::failure(std::make_exception_ptr(SesviraKit::SesviraError::message("kaputt"))));
    // The note belongs to a transcript. With none made it goes, and only the error is left.
    EXPECT_FALSE(model->transcriptionJobs().notes().contains(failing.audio()));
    EXPECT_EQ(model->transcriptionJobs().errors().value(failing.audio()), "kaputt");
    // An error of a transcript edit is not the engine's.
    model->transcriptionJobs().setErrors(
        {{failing.audio(), "kaputt"}, {edited.audio(), "nicht gespeichert"}});

    // Another engine makes the failure stale; the edit's error stays.
    model->engines().setSelectedID(QStringLiteral("parakeet-v3"));
    EXPECT_EQ(model->transcriptionJobs().errors(),
              (Sesvira::TextTable{{edited.audio(), "nicht gespeichert"}}));
}

TEST_F(TranscriptionJobs, ARecordingTheServerCannotTranscribeGoesToTheEngineOnThisComputer) {
    // llama-server at the one address for chat and transcription.
    SesviraTest::HttpTestServer llama([](const SesviraTest::HttpTestServer::Request& request) {
        return SesviraTest::ServerReplies::llamaServer(request);
    });
    struct Case {
        const char* name;
        bool localEngine;
    };
    for (const Case c : {Case{"an engine on this computer", true}, Case{"none installed", false}}) {
        SCOPED_TRACE(c.name);
        SesviraKit::RemoteAI& server = SesviraKit::RemoteAI::shared();
        server.setBaseURL(llama.baseUrl() + QStringLiteral("v1"));
        server.setTranscriptionModel(QStringLiteral("whisper-1"));
        server.setEnabled(true);
        // The server object is shared and outlives the model, and the first pass leaves its
        // ability at "no". Without this reset the server would not be ready in the second pass and
        // no job would start.
        server.learnTranscription(SesviraKit::RemoteAI::Ability::unknown);
        // The real pipeline for the server, a scripted one for the engine on this computer.
        QList<SesviraKit::TranscriptionConfig> local;
        Sesvira::ModelServices services;
        services.clock = [this] { return clock; };
        services.transcriber =
            [&local](const Recording& recording, const SesviraKit::TranscriptionConfig& config,
                     SesviraKit::TranscriptionEngines& engines, SesviraKit::VoiceStore& voices,
                     std::function<void(double)> progress, std::function<void(QString)> status,
                     std::function<void(Outcome<Transcript>)> done, SesviraKit::CancelToken token) {
                if (config.engine.isRemote()) {
                    SesviraKit::Transcriber::transcribe(recording, config, engines, voices, progress, status,
                                                        done, token);
                    return;
                }
                local.append(config);
                // Calls done from the event loop and not from inside the transcribe call, as a
                // real engine would finish later. done is captured by value because the parameter
                // is gone by then.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [done] { done(simpleTranscript(QStringLiteral("Hier."))); },
                    Qt::QueuedConnection);
            };
        start(std::move(services));
        if (c.localEngine) {
            readyEngine();
        }
        // Comes after readyEngine, so that the server is the selection even when a local engine is
        // installed.
        model->engines().setSelectedID(QStringLiteral("remote"));
        // An ability that is still unknown counts as ready: the server is tried once and learns
        // "no" from the answer.
        ASSERT_TRUE(model->engines().isReady(*model->engines().selected()));
        const Recording r = recording();
        // 16000 samples at 16000 Hz are one second of sound. The scripted jobs need no audio, but
        // the real pipeline reads this file.
        std::vector<float> speech(16000, 0.1f);
        SesviraTest::writeAudio(r.audio(), speech, 16000);

        LogCatcher log;
        model->transcribe(r);
        ASSERT_TRUE(waitUntil([&] { return model->transcriptionJobs().running().isEmpty(); }, 30000));
        EXPECT_EQ(server.transcriptionAbility(), SesviraKit::RemoteAI::Ability::no);
        if (c.localEngine) {
            // The fallback moves the selection as well, so later recordings go straight to the
            // local engine.
            EXPECT_EQ(model->engines().selectedID(), "whisper-large-v3-turbo");
            ASSERT_EQ(local.size(), 1);
            EXPECT_EQ(local[0].engine.id, "whisper-large-v3-turbo");
            EXPECT_TRUE(model->transcriptionJobs().errors().isEmpty())
                << model->transcriptionJobs().errors().value(r.audio()).toStdString();
            ASSERT_TRUE(r.loadTranscript());
            EXPECT_EQ(log.count("Transkription mit Whisper large-v3 turbo nachgeholt: 2025-03-04 10.00 Zoom"),
                      1);
        } else {
            // Said once, in German first, with what to choose.
            EXPECT_EQ(model->engines().selectedID(), "remote");
            EXPECT_EQ(model->transcriptionJobs().errors().value(r.audio()),
                      "Der Server kann nicht transkribieren (501): „The current model does not support audio "
                      "input.“ Wähle unter Einstellungen › Engines eine Engine auf diesem Computer oder "
                      "trage unter "
                      "Externe KI einen Server ein, der transkribiert.");
            EXPECT_FALSE(model->engines().isReady(*model->engines().selected()));
            // The server is now known to be unable, so the next recording must be stopped by the
            // guard before any request is sent. The pause gives a late request time to show up in
            // the count.
            const int requests = int(llama.requests().size());
            model->transcribe(recording(QStringLiteral("2025-03-04 12.00 Zoom")));
            EXPECT_TRUE(model->transcriptionJobs().running().isEmpty());
            SesviraTest::spin(100);
            EXPECT_EQ(int(llama.requests().size()), requests);
        }
        model.reset();
        QDir(r.sidecarFolder()).removeRecursively();
    }
}

TEST_F(TranscriptionJobs, TheRemainingTimeCountsFromTheFirstReport) {
    startJobs();
    readyEngine();
    const Recording r = recording();
    model->transcribe(r);
    EXPECT_FALSE(model->transcriptionETA(r.audio())); // no report yet
    const QDateTime first = clock;
    transcriber.last().progress(0.03);
    clock = clock.addSecs(40);
    // The limit is exclusive: at 0.03 there is still no estimate, at 0.031 there is one.
    EXPECT_FALSE(model->transcriptionETA(r.audio())); // 0.03 itself gives none
    transcriber.last().progress(0.031);
    EXPECT_EQ(model->transcriptionJobs().began(r.audio()).value_or(QDateTime()), first);
    const std::optional<double> eta = model->transcriptionETA(r.audio());
    ASSERT_TRUE(eta);
    // The time left is the rest of the work at the pace so far: 0.969 * 40 / 0.031, about 1250 s.
    EXPECT_NEAR(*eta, (1 - 0.031) * 40 / 0.031, 1e-6);
    model->transcriptionJobs().setBeganForTesting(r.audio(), std::nullopt);
    EXPECT_FALSE(model->transcriptionETA(r.audio())); // no start time, no estimate
}

// Near the end a step without reports (the server working on the last part, the speaker
// separation) must not make the estimate grow: from half way on it only falls, and once it is
// used up none is shown.
TEST_F(TranscriptionJobs, TheRemainingTimeFallsAsTheJobNearsItsEnd) {
    startJobs();
    readyEngine();
    const Recording r = recording();
    model->transcribe(r);
    const QDateTime start = clock;
    // Sets the fixture's clock and leaves it there, so a progress report that follows has to set
    // its own time first.
    auto at = [&](int seconds) {
        clock = start.addSecs(seconds);
        return model->transcriptionETA(r.audio());
    };
    // The first report at second 0 is where the pace starts to count.
    transcriber.last().progress(0.1);
    clock = start.addSecs(10);
    transcriber.last().progress(0.5);
    ASSERT_TRUE(at(10));
    // Half the work in 10 s leaves 10 s. From here the estimate is a fixed end at second 20 that
    // later reports can only bring forward.
    EXPECT_NEAR(*at(10), 10, 1e-6);
    // No report for a while: the pace so far would now say 14 s.
    ASSERT_TRUE(at(14));
    // Second 20 less 14 leaves 6, though 0.5 * 14 / 0.5 would say 14.
    EXPECT_NEAR(*at(14), 6, 1e-6);
    // A report whose pace says more (13 s) does not raise it.
    clock = start.addSecs(16);
    transcriber.last().progress(0.55);
    ASSERT_TRUE(at(16));
    // 0.45 * 16 / 0.55 is about 13 s, later than the end already promised, so 20 - 16 = 4 stays.
    EXPECT_NEAR(*at(16), 4, 1e-6);
    // One that says less lowers it.
    clock = start.addSecs(17);
    transcriber.last().progress(0.95);
    ASSERT_TRUE(at(17));
    // About 0.9 s, less than the 3 s still left of the old end, so the end moves forward to just
    // before second 18.
    EXPECT_NEAR(*at(17), 0.05 * 17 / 0.95, 1e-6);
    EXPECT_FALSE(at(30)) << "used up: no estimate rather than a wrong one";
    clock = start.addSecs(31);
    // The pace alone would now give 0.04 * 31 / 0.96, about 1.3 s, but an estimate that is used up
    // does not come back.
    transcriber.last().progress(0.96);
    EXPECT_FALSE(at(31));
}

TEST_F(TranscriptionJobs, WaitingRecordingsStartOnceAnEngineIsInstalled) {
    startJobs();
    const Recording kept = recording(QStringLiteral("Bleibt"));
    const Recording gone = recording(QStringLiteral("Weg"));
    // A recording can be deleted while it waits. Its entry must then go from the table without a
    // job and without a log line.
    QFile::remove(gone.audio());
    const Sesvira::RecordingTable waiting{{kept.audio(), kept}, {gone.audio(), gone}};
    model->transcriptionJobs().setWaiting(waiting);

    model->transcribeWaiting(); // the selected engine is not ready
    // As long as no engine is ready the table stays whole, including the entry whose file is gone;
    // it is sorted out only when the jobs can start.
    EXPECT_EQ(model->transcriptionJobs().waiting(), waiting);
    EXPECT_EQ(transcriber.count(), 0);

    LogCatcher log;
    // The entry has to be there before the callback runs, because the waiting recordings start
    // only if the selected engine is ready.
    model->engines().setInstalledEntry(
        "whisper-large-v3-turbo",
        SesviraKit::InstalledEngine{std::nullopt, QDateTime::currentDateTimeUtc(), path("w")});
    ASSERT_TRUE(model->engines().onInstalled);
    model->engines().onInstalled(*SesviraKit::EngineInfo::find("whisper-large-v3-turbo"));
    EXPECT_TRUE(model->transcriptionJobs().waiting().isEmpty());
    ASSERT_EQ(transcriber.count(), 1);
    EXPECT_EQ(transcriber.last().recording, kept);
    // Compares the whole log, so a line about the missing recording would fail here.
    EXPECT_EQ(log.lines(), QStringList{"Transkription nachgeholt: Bleibt"});
    EXPECT_TRUE(model->transcriptionJobs().running().contains(kept.audio()));

    // The callback holds the model weakly.
    const auto callback = model->engines().onInstalled;
    model.reset();
    callback(*SesviraKit::EngineInfo::find("whisper-large-v3-turbo"));
}

TEST_F(TranscriptionJobs, AFinishedRecordingWaitsOnlyWhileAnEngineDownloadRuns) {
    struct Case {
        const char* name;
        bool automatic;
        bool ready;       // the selected engine is installed
        bool selected;    // false: the selected id names no engine
        bool downloading; // another engine's download runs
        bool waits;
        bool transcribed;
    };
    // Waiting needs all of it together: automatic transcription on, a known engine selected, that
    // engine not ready and a download running. Take away one and the recording is left alone or,
    // with the engine ready, transcribed at once.
    const Case cases[] = {
        {"automatic transcription off", false, false, true, true, false, false},
        {"selected engine ready", true, true, true, true, false, true},
        {"not ready and no download", true, false, true, false, false, false},
        {"no selected engine", true, false, false, true, false, false},
        {"not ready while a download runs", true, false, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startJobs();
        model->settings().setAutoTranscribe(c.automatic);
        if (c.ready) {
            readyEngine();
        } else {
            model->engines().setInstalled({});
        }
        model->engines().setSelectedID(c.selected ? QStringLiteral("whisper-large-v3-turbo")
                                                  : QStringLiteral("whisper-tiny"));
        if (c.downloading) {
            // A progress entry is what counts as a running download, and it need not be that of
            // the selected engine.
            model->engines().setProgressEntry(QStringLiteral("parakeet-v3"), 0.4);
        }
        const Recording r = recording(QStringLiteral("2025-03-04 10.00 Teams"));
        // The recorded calls are not cleared between passes, so the test looks at the increase.
        const int calls = transcriber.count();
        LogCatcher log;
        // finishRecording is the last step of a recording, so the recorder is put in the state
        // before it and must be idle afterwards.
        model->recorder().setState(Sesvira::RecorderState::finishing());
        model->finishRecording(Outcome<Recording>(r), {});
        EXPECT_TRUE(model->recorder().state().isIdle());
        EXPECT_EQ(model->transcriptionJobs().waiting().contains(r.audio()), c.waits);
        EXPECT_EQ(log.count(QStringLiteral("Transkription wartet auf Engine: 2025-03-04 10.00 Teams")),
                  c.waits ? 1 : 0);
        EXPECT_EQ(transcriber.count() - calls, c.transcribed ? 1 : 0);
        EXPECT_EQ(model->transcriptionJobs().running().contains(r.audio()), c.transcribed);
        model.reset();
    }
}

TEST_F(TranscriptionJobs, OnlyASavedTranscriptStartsTheAutomaticSummary) {
    struct Case {
        const char* name;
        bool autoSummarize;
        // A function and not a value, so the outcome is made only when its case runs.
        std::function<Outcome<Transcript>()> result;
        int summaries;
    };
    const Case cases[] = {
        {"saved", true, [] { return Outcome<Transcript>(simpleTranscript()); }, 1},
        {"saved, automatic summaries off", false, [] { return Outcome<Transcript>(simpleTranscript()); }, 0},
        {"failed", true,
         [] {
             return Outcome<Transcript>::failure(
                 std::make_exception_ptr(SesviraKit::SesviraError::message("Engine kaputt")));
         },
         0},
        {"cancelled", true, [] { return Outcome<Transcript>::failure(cancellation()); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startJobs();
        readyEngine();
        readySummaries();
        // The backend is not replaced with the model, so its count would carry over from the pass
        // before.
        backend->loads = 0;
        model->settings().setAutoSummarize(c.autoSummarize);
        const Recording r = recording();
        // An earlier transcript exists, so a summary could start whatever the job's outcome.
        r.saveTranscript(simpleTranscript(QStringLiteral("Vorher.")));
        model->transcribe(r);
        transcriber.last().done(c.result());
        // The summary job is entered while done runs, so it is in the table at once. The load is
        // checked only after the wait.
        EXPECT_EQ(model->summaryJobs().progressTable().size(), c.summaries);
        ASSERT_TRUE(waitUntil([&] { return model->summaryJobs().progressTable().isEmpty(); }));
        EXPECT_EQ(backend->loads, c.summaries);
        EXPECT_EQ(QFile::exists(r.summaryPath()), c.summaries == 1);
        model.reset();
        transcriber.calls->clear();
        // A summary left by the "saved" case would otherwise be found by the later cases, which
        // expect none.
        QDir(r.sidecarFolder()).removeRecursively();
    }
}

TEST_F(TranscriptionJobs, StartUpWiresTheEngineCallbackAndTheSummaryManager) {
    // The other tests build on this state: the callback starts waiting recordings, and the default
    // selection is the one that readySummaries replaces.
    startJobs();
    EXPECT_TRUE(model->engines().onInstalled);
    EXPECT_EQ(model->summaries().selectedID(), "apple");
}

TEST_F(TranscriptionJobs, WithoutAScriptTheFrameworkPipelineRuns) {
    // An engine whose record points at no model: the real pipeline runs and fails with its own text.
    start();
    readyEngine();
    const Recording r = recording();
    model->transcribe(r);
    ASSERT_TRUE(model->transcriptionJobs().running().contains(r.audio()));
    ASSERT_TRUE(waitUntil([&] { return model->transcriptionJobs().running().isEmpty(); }, 30000));
    const QString text = model->transcriptionJobs().errors().value(r.audio());
    EXPECT_TRUE(text.contains("Whisper-Modell")) << text.toStdString();
    EXPECT_FALSE(QFile::exists(r.transcriptPath()));
    // A failed job raises the version too, although it wrote no transcript.
    EXPECT_EQ(model->transcriptFiles().version(), 1);
}
