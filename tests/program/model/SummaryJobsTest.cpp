/*
 * Runs summary jobs against a scripted backend and checks what they leave in the job tables, the
 * log, the transcript version and the files beside the recording. The fixture starts a model and
 * makes summaries ready. A test then saves a transcript, sets the backend's hooks, calls summarize
 * and waits for the job to end. The hooks act while the job runs, so they have to be in place
 * before that wait. State checked straight after summarize is that of a job that has been entered
 * but not finished.
 */
#include "program/JobFixture.h"

#include "SesviraKit/library/RecordingNote.h"
#include "SesviraKit/library/Summary.h"

using SesviraKit::Recording;
using SesviraKit::TranscriptSegment;

namespace {

class SummaryJobs : public JobTest {
protected:
    void SetUp() override {
        JobTest::SetUp();
        startJobs();
        readySummaries();
    }
    // A job's progress entry goes away on success, failure and cancel alike, so true says only
    // that the job ended, not how. With no job entered it is true at once, so it proves something
    // only after a summarize that got past the guards.
    bool finished() {
        return waitUntil([this] { return model->summaryJobs().progressTable().isEmpty(); });
    }
};

} // namespace

TEST_F(SummaryJobs, GuardsChangeNothingAndLogNothing) {
    struct Case {
        const char* name;
        std::function<void(Sesvira::AppModel&)> arrange;
        bool withTranscript;
    };
    const Case cases[] = {
        {"no selected model", [](Sesvira::AppModel& m) { m.summaries().setSelectedID("gpt-9"); }, true},
        {"model not ready", [](Sesvira::AppModel& m) { m.summaries().setSelectedID("eurollm-22b"); }, true},
        {"no transcript", [](Sesvira::AppModel&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts a ready model back in place. Without this the selection of the case before would
        // carry over, and "no transcript" would be turned away because of "eurollm-22b" instead.
        readySummaries();
        const Recording r = recording(QString::fromLatin1(c.name));
        if (c.withTranscript) {
            r.saveTranscript(simpleTranscript());
        }
        c.arrange(*model);
        // Taken after arrange, so a difference can only come from summarize.
        const Tables before = tables();
        LogCatcher log;
        model->summarize(r);
        EXPECT_EQ(tables(), before);
        EXPECT_TRUE(log.lines().isEmpty());
    }
    // A damaged transcript counts as none.
    readySummaries();
    const Recording damaged = recording(QStringLiteral("kaputt"));
    damaged.saveTranscript(simpleTranscript());
    QFile file(damaged.transcriptPath());
    // WriteOnly empties the file first. The transcript still exists on disk but no longer parses,
    // so a check for the file alone would let the job start.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{ kein json");
    file.close();
    model->summarize(damaged);
    EXPECT_TRUE(model->summaryJobs().progressTable().isEmpty());

    // A job that runs already.
    const Recording r = recording();
    r.saveTranscript(simpleTranscript());
    model->summarize(r);
    // The snapshot already holds the running job, so equal tables mean the second call neither
    // restarted it nor reset its progress.
    const Tables before = tables();
    LogCatcher log;
    model->summarize(r);
    EXPECT_EQ(tables(), before);
    EXPECT_TRUE(log.lines().isEmpty());
    ASSERT_TRUE(finished());
    // The count covers the whole test: one load for the job that ran, none for the guarded calls
    // above, and no second job queued behind the first.
    EXPECT_EQ(backend->loads, 1);
}

TEST_F(SummaryJobs, ASavedSummaryCarriesTheModelTheTimesAndTheText) {
    const Recording r = recording();
    r.saveTranscript(simpleTranscript());
    backend->pieces = [](int) { return QStringList{"<think>x</think>", "## Kurzfassung\n", "Alles gut."}; };
    const QDateTime started = clock;
    // The clock moves only here: three pieces at 3 s make the 9 s expected below. The thinking
    // block counts as a piece for the time although it is dropped from the text.
    backend->afterPiece = [this](int) { clock = clock.addSecs(3); };
    model->summaryJobs().setErrors({{r.audio(), "alter Fehler"}});
    LogCatcher log;
    model->summarize(r);
    // The default of -1 tells a missing entry from a job that stands at 0.0.
    EXPECT_EQ(model->summaryJobs().progressTable().value(r.audio(), -1), 0.0);
    EXPECT_FALSE(model->summaryJobs().errors().contains(r.audio()));
    ASSERT_TRUE(model->summaryJobs().taskPaths().contains(r.audio()));
    ASSERT_TRUE(finished());
    const std::optional<SesviraKit::Summary> summary = r.loadSummary();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->model, "Qwen3 4B");
    EXPECT_EQ(summary->text, "## Kurzfassung\nAlles gut.");
    EXPECT_EQ(summary->created, started.addSecs(9));
    EXPECT_DOUBLE_EQ(summary->seconds, 9);
    EXPECT_EQ(model->transcriptFiles().version(), 1);
    EXPECT_TRUE(model->summaryJobs().taskPaths().isEmpty());
    EXPECT_TRUE(log.lines().isEmpty());
    EXPECT_TRUE(bytes(r.markdownPath()).contains("Alles gut."));
}

TEST_F(SummaryJobs, ACancelAfterTheTextArrivedSavesNothing) {
    const Recording r = recording();
    r.saveTranscript(simpleTranscript());
    // The cancel comes from inside the run, when the pieces have been delivered, so the job has to
    // look at its cancel state once more before it saves. It is logged but is no error, and the
    // version stays at 0, unlike after a cancelled transcription.
    backend->beforeFinish = [this, &r] { model->summaryJobs().cancel(r.audio()); };
    LogCatcher log;
    model->summarize(r);
    ASSERT_TRUE(finished());
    EXPECT_FALSE(QFile::exists(r.summaryPath()));
    EXPECT_EQ(log.count("Zusammenfassung abgebrochen: 2025-03-04 10.00 Zoom"), 1);
    EXPECT_FALSE(model->summaryJobs().errors().contains(r.audio()));
    EXPECT_EQ(model->transcriptFiles().version(), 0);
    EXPECT_TRUE(model->summaryJobs().taskPaths().isEmpty());
}

TEST_F(SummaryJobs, FailuresOfTheModelAreShownAndLogged) {
    const Recording r = recording();
    r.saveTranscript(simpleTranscript());
    // The load fails before there is any text. The same message goes to the error table under the
    // audio path and, with a prefix, to the log; as nothing was saved, the version stays.
    backend->loadError = QStringLiteral("Modelldatei beschädigt");
    LogCatcher log;
    model->summarize(r);
    ASSERT_TRUE(finished());
    EXPECT_EQ(model->summaryJobs().errors().value(r.audio()), "Modelldatei beschädigt");
    EXPECT_EQ(log.count("Zusammenfassung fehlgeschlagen: Modelldatei beschädigt"), 1);
    EXPECT_EQ(model->transcriptFiles().version(), 0);
}

TEST_F(SummaryJobs, AReportAfterTheEntryWasRemovedDoesNotBringItBack) {
    const Recording r = recording();
    r.saveTranscript(simpleTranscript());
    backend->pieces = [](int) { return QStringList(6, QStringLiteral("x")); };
    QList<bool> present;
    // Pieces count from 1. Piece 1 finds the entry, piece 2 removes it and then looks, and pieces
    // 3 to 6 show that later progress reports do not add it again: one true, five false.
    backend->afterPiece = [&](int piece) {
        if (piece == 2) {
            model->summaryJobs().setProgressTable({});
        }
        present << model->summaryJobs().progressTable().contains(r.audio());
    };
    model->summarize(r);
    // Waits for the task and not with finished(): the hook empties the progress table itself, so
    // finished() would return while the job still runs.
    ASSERT_TRUE(waitUntil([&] { return model->summaryJobs().taskPaths().isEmpty(); }));
    EXPECT_EQ(present, (QList<bool>{true, false, false, false, false, false}));
    EXPECT_TRUE(model->summaryJobs().progressTable().isEmpty());
}

TEST_F(SummaryJobs, TheJobKeepsTheModelItStartedWith) {
    const Recording r = recording();
    r.saveTranscript(simpleTranscript());
    // Changes the selection while text is still arriving. Both the model held by the backend and
    // the name in the saved summary must stay those of the start.
    backend->afterPiece = [this](int) { model->summaries().setSelectedID("ministral3-8b"); };
    model->summarize(r);
    ASSERT_TRUE(finished());
    ASSERT_TRUE(backend->held);
    EXPECT_EQ(backend->held->id, "qwen3-4b");
    EXPECT_EQ(r.loadSummary()->model, "Qwen3 4B");
}

TEST_F(SummaryJobs, ASummaryThatCannotBeSavedKeepsWhatWasThere) {
    // "summary.json" as a folder with content: nothing can replace it, also as root.
    const Recording r = recording();
    r.saveTranscript(simpleTranscript());
    ASSERT_TRUE(QDir().mkpath(r.summaryPath() + "/alt"));
    LogCatcher log;
    model->summarize(r);
    ASSERT_TRUE(finished());
    EXPECT_TRUE(QDir(r.summaryPath() + "/alt").exists());
    // The wording depends on the file system, so the test asks only for some text and for the same
    // text in the log.
    const QString text = model->summaryJobs().errors().value(r.audio());
    EXPECT_FALSE(text.isEmpty());
    EXPECT_EQ(log.count("Zusammenfassung fehlgeschlagen: " + text), 1);
    EXPECT_EQ(model->transcriptFiles().version(), 0);

    // An older summary stays when the Markdown file beside it cannot be rewritten either.
    const Recording other = recording(QStringLiteral("Zweite"));
    other.saveTranscript(simpleTranscript());
    other.saveSummary(SesviraKit::Summary{"Qwen3 4B", clock, 5, "## Alt"});
    // The file has to go first, as mkpath cannot make a folder where a file is. The older summary
    // is saved before that, while the path is still free.
    QFile::remove(other.markdownPath());
    ASSERT_TRUE(QDir().mkpath(other.markdownPath() + "/inhalt"));
    model->summarize(other);
    ASSERT_TRUE(finished());
    EXPECT_FALSE(model->summaryJobs().errors().value(other.audio()).isEmpty());
    EXPECT_EQ(model->transcriptFiles().version(), 0);
}

TEST_F(SummaryJobs, TheInputTextPutsANoteBeforeASegmentOfTheSameTime) {
    const Recording r = recording();
    // The later segment is stored first, yet the prompt must run in time order. 65.4 s and the
    // note's 65 s both print as [1:05].
    r.saveTranscript(
        transcript({TranscriptSegment(65.4, 70, QStringLiteral("Ich"), QStringLiteral("Zum Budget.")),
                    TranscriptSegment(3, 5, QStringLiteral("Andere"), QStringLiteral("Hallo."))}));
    r.saveNotes({SesviraKit::RecordingNote(65, QStringLiteral("Budget prüfen"))});
    model->summarize(r);
    ASSERT_TRUE(finished());
    ASSERT_EQ(backend->calls.size(), 1);
    const QString prompt = backend->calls[0].prompt;
    const qsizetype note = prompt.indexOf("[1:05] NOTIZ DES NUTZERS: Budget prüfen\n");
    const qsizetype segment = prompt.indexOf("[1:05] Ich: Zum Budget.");
    // indexOf gives -1 for a missing line, which would pass as "before the segment", so both must
    // be found before their order is compared.
    ASSERT_GE(note, 0) << prompt.toStdString();
    ASSERT_GE(segment, 0) << prompt.toStdString();
    EXPECT_LT(note, segment);
    EXPECT_LT(prompt.indexOf("[0:03] "), note);
}
