/*
 * Follows transcriptions from a click in the pane through the model to a scripted transcriber and
 * back. The test plays the engine: transcriber.last() holds the configuration that arrived, and
 * its progress(), status() and done() send the answers. A start is visible right after the click,
 * while a result needs waitUntil() before the pane is read. startJobs() comes before the pane is
 * made, and an engine has to be chosen before a click can start anything. Two tests also change
 * RemoteAI::shared(), which outlives them, and reset its ability and its switch at the end.
 */
#include "Sesvira/views/detail/RecordingDetail.h"

#include "program/JobFixture.h"

#include "Sesvira/views/common/DetailStyle.h"
#include "Sesvira/views/detail/TranscribeProgress.h"
#include "Sesvira/views/detail/TranscriptView.h"
#include "SesviraKit/remote/RemoteAI.h"
#include "support/Screenshot.h"

#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using namespace Sesvira;

namespace {

// The pane over the real model, whose transcription pipeline is scripted: what the pane asks for
// arrives in the pipeline's configuration.
class RecordingDetailJobsTest : public JobTest {
protected:
    // Shows the pane for real, because isVisible() is false for every child of a hidden window. A
    // second call replaces the pane, and with it any choice made only there.
    RecordingDetail& makePane(const SesviraKit::Recording& shown) {
        pane = std::make_unique<RecordingDetail>(*model, shown);
        pane->resize(1000, 600);
        pane->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(pane.get()));
        return *pane;
    }

    // Qt sends activated only when a user picks an entry, not on setCurrentIndex(), so the helper
    // emits it by hand. The code must be in the picker: findData() gives -1 for an unknown one.
    void choose(const QString& code) {
        const int index = pane->languagePicker()->findData(code);
        pane->languagePicker()->setCurrentIndex(index);
        emit pane->languagePicker()->activated(index);
    }

    std::unique_ptr<RecordingDetail> pane;
};

TEST_F(RecordingDetailJobsTest, TheLanguageChosenInThePaneReachesThisTranscriptionOnly) {
    startJobs();
    readyEngine();
    // The setting differs from the choice made below, so the configuration shows which of the two
    // won.
    model->settings().setLanguage(QStringLiteral("de"));
    const SesviraKit::Recording first = recording(QStringLiteral("Erste"));
    makePane(first);

    choose(QStringLiteral("en"));
    pane->transcribeButton()->click();
    ASSERT_EQ(transcriber.count(), 1);
    EXPECT_EQ(transcriber.last().config.options.language, QStringLiteral("en"));
    EXPECT_EQ(model->settings().language(), QStringLiteral("de"));
    EXPECT_TRUE(pane->progress()->isVisible());
    // Ends the job, so that none is running when the second pane asks for its own.
    transcriber.last().done(simpleTranscript());
    ASSERT_TRUE(waitUntil([&] { return pane->transcript().has_value(); }));

    const SesviraKit::Recording second = recording(QStringLiteral("Zweite"));
    makePane(second);
    // "auto" is only the picker's code. It reaches the configuration as an unset language, not as
    // that text.
    choose(QStringLiteral("auto"));
    pane->transcribeButton()->click();
    ASSERT_EQ(transcriber.count(), 2);
    EXPECT_FALSE(transcriber.last().config.options.language) << "the engine detects the language";
    transcriber.last().done(simpleTranscript());
    ASSERT_TRUE(waitUntil([&] { return pane->transcript().has_value(); }));

    const SesviraKit::Recording third = recording(QStringLiteral("Dritte"));
    makePane(third);
    // No choice is made in this pane: neither "en" nor "auto" carries over from the earlier ones,
    // and the setting applies again.
    EXPECT_EQ(pane->languagePicker()->currentData().toString(), QStringLiteral("de"));
    pane->transcribeButton()->click();
    ASSERT_EQ(transcriber.count(), 3);
    EXPECT_EQ(transcriber.last().config.options.language, QStringLiteral("de"));
}

TEST_F(RecordingDetailJobsTest, ReplacingATranscriptTakesTheConfirmation) {
    startJobs();
    readyEngine();
    const SesviraKit::Recording shown = recording();
    // The text "Alt" marks the old transcript, so the last check can tell it from a new one.
    shown.saveTranscript(simpleTranscript(QStringLiteral("Alt")));
    makePane(shown);

    pane->transcribeButton()->click();
    ASSERT_TRUE(pane->confirmRetranscribe());
    EXPECT_EQ(transcriber.count(), 0) << "nothing starts before the answer";
    QPushButton* replace = nullptr;
    // The button is found by its label. If the label changes, replace stays null and the assertion
    // below stops the test before the click.
    for (QAbstractButton* button : pane->confirmation()->buttons()) {
        if (button->text() == QStringLiteral("Neu transkribieren")) {
            replace = qobject_cast<QPushButton*>(button);
        }
    }
    ASSERT_TRUE(replace);
    replace->click();
    ASSERT_EQ(transcriber.count(), 1);
    // The job starts within the click, but the question may close a little later, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return !pane->confirmRetranscribe(); }, 2000));

    // Cancelling ends the job without an error; the pane shows the old transcript again.
    pane->cancelButton()->click();
    // Cancelling only sets the token. The job stays in the running set until the transcriber
    // answers, which the next line does with a cancellation.
    EXPECT_TRUE(transcriber.last().token.isCancelled());
    transcriber.last().done(SesviraKit::Outcome<SesviraKit::Transcript>::failure(cancellation()));
    // Waits for the running set and not for a transcript, because the old one on disk would not
    // show that the job has ended.
    ASSERT_TRUE(waitUntil([&] { return !model->transcriptionJobs().running().contains(shown.audio()); }));
    EXPECT_FALSE(pane->errorText()->isVisible());
    ASSERT_TRUE(pane->transcript());
    EXPECT_EQ(pane->transcript()->segments[0].text, QStringLiteral("Alt"));
}

TEST_F(RecordingDetailJobsTest, AFailedSeparationIsANoteBesideTheTranscriptNotAnError) {
    startJobs();
    readyEngine();
    const SesviraKit::Recording shown = recording();
    makePane(shown);
    pane->transcribeButton()->click();
    ASSERT_EQ(transcriber.count(), 1);
    const QString status = QStringLiteral(
        "Sprechertrennung fehlgeschlagen: Der Modell-Hub ist nicht erreichbar: Connection refused");
    // The failed separation arrives as a plain status text before a successful result. done()
    // carries no error, so this text is what the note is built from.
    transcriber.last().status(status);
    transcriber.last().done(simpleTranscript());
    ASSERT_TRUE(waitUntil([&] { return pane->transcript().has_value(); }));

    EXPECT_FALSE(pane->errorText()->isVisible());
    ASSERT_TRUE(pane->transcriptNote()->isVisible());
    // The status is kept word for word as the first line; the explanation follows after the line
    // break.
    EXPECT_TRUE(pane->transcriptNoteText()->text().startsWith(status + "\n"));
    EXPECT_TRUE(
        pane->transcriptNoteText()->text().contains("Das Transkript ist fertig, nur ohne Sprechertrennung."));
    // Red would make the note look like an error, although the transcript is complete.
    EXPECT_NE(pane->transcriptNoteText()->palette().color(QPalette::WindowText), DetailStyle::red());
    EXPECT_TRUE(pane->transcriptView()->isVisible());
    SesviraTest::saveScreenshot(*pane, QStringLiteral("detail-separation-note"));

    // The two buttons lead to different tabs. The model records the requested tab, so no settings
    // window is needed to check it.
    pane->noteEnginesButton()->click();
    EXPECT_EQ(model->windows().settingsTab(), SettingsTab::engines);
    pane->noteSeparationButton()->click();
    EXPECT_EQ(model->windows().settingsTab(), SettingsTab::transcription);

    // The next transcription starts without the old note.
    pane->transcribe();
    // With a transcript present, transcribe() only asks. The next line starts the job straight
    // through the model, without answering the question.
    ASSERT_TRUE(pane->confirmRetranscribe());
    model->transcribe(shown);
    EXPECT_FALSE(pane->transcriptNote()->isVisible());
}

TEST_F(RecordingDetailJobsTest, AServerThatCannotTranscribeSaysWhatToChoose) {
    // The server is one object for the whole process, so this state is also seen by the model and
    // the pane without being passed to them.
    SesviraKit::RemoteAI& server = SesviraKit::RemoteAI::shared();
    server.setBaseURL(QStringLiteral("http://127.0.0.1:8080/v1"));
    server.setTranscriptionModel(QStringLiteral("whisper-1"));
    server.setEnabled(true);
    const QString refusal = QStringLiteral("Der Server kann nicht transkribieren (501): „The current model "
                                           "does not support audio input.“ Wähle unter "
                                           "Einstellungen › Engines eine Engine auf diesem Computer oder "
                                           "trage unter Externe KI einen Server ein, der "
                                           "transkribiert.");
    // Sets the answer by hand in place of a request. The text has to come out unchanged in the
    // pane's notice.
    server.learnTranscription(SesviraKit::RemoteAI::Ability::no, refusal);
    startJobs();
    model->engines().setSelectedID(QStringLiteral("remote"));
    makePane(recording());

    ASSERT_TRUE(pane->engineNotice()->isVisible());
    EXPECT_EQ(pane->engineNoticeText()->text(), refusal);
    EXPECT_EQ(pane->engineNoticeButton()->text(), QStringLiteral("Engines verwalten …"));
    EXPECT_FALSE(pane->transcribeButton()->isEnabled());
    SesviraTest::saveScreenshot(*pane, QStringLiteral("detail-server-cannot-transcribe"));
    pane->engineNoticeButton()->click();
    EXPECT_EQ(model->windows().settingsTab(), SettingsTab::engines);

    // Once an engine on this computer is chosen, the server is no longer offered.
    readyEngine();
    // The server is still switched on here. With its ability known as "no" and another engine
    // selected, it drops out of the picker without a new pane.
    QStringList offered;
    for (int i = 0; i < pane->enginePicker()->count(); ++i) {
        offered << pane->enginePicker()->itemData(i).toString();
    }
    EXPECT_FALSE(offered.contains(QStringLiteral("remote")));
    EXPECT_FALSE(pane->engineNotice()->isVisible());
    // Later tests get the same shared object, so the learned refusal and the switch are undone.
    server.learnTranscription(SesviraKit::RemoteAI::Ability::unknown);
    server.setEnabled(false);
}

// A finished transcript and summary, and later the engine became a server that cannot transcribe:
// the refusal stays out of the way until the user asks to transcribe again.
TEST_F(RecordingDetailJobsTest, AnEngineThatCannotTranscribeShowsOnlyWhenTheUserAsks) {
    SesviraKit::RemoteAI& server = SesviraKit::RemoteAI::shared();
    server.setBaseURL(QStringLiteral("http://127.0.0.1:8080/v1"));
    server.setTranscriptionModel(QStringLiteral("whisper-1"));
    server.setEnabled(true);
    server.learnTranscription(SesviraKit::RemoteAI::Ability::no,
                              QStringLiteral("Der Server kann nicht transkribieren (501)."));
    startJobs();
    model->engines().setSelectedID(QStringLiteral("remote"));
    const SesviraKit::Recording done = recording(QStringLiteral("Fertig"));
    done.saveTranscript(simpleTranscript());
    // Transcript and summary are saved before the pane is made, so it opens with a finished
    // recording.
    done.saveSummary(SesviraKit::Summary{QStringLiteral("Qwen3 4B"), QDateTime::currentDateTime(), 3,
                                         QStringLiteral("## Überblick\nAlles besprochen.")});
    makePane(done);
    ASSERT_TRUE(pane->transcript().has_value());
    EXPECT_FALSE(pane->engineNotice()->isVisible()) << "nothing to transcribe here";
    SesviraTest::saveScreenshot(*pane, QStringLiteral("detail-transcribed-server-cannot-transcribe"));

    // The button is off for the same engine when there is no transcript. Here it stays on, because
    // the click is what brings up the refusal.
    ASSERT_TRUE(pane->transcribeButton()->isEnabled()) << "the user can still ask";
    pane->transcribeButton()->click();
    // The engine's ability is checked before the question. The other order would let the user
    // agree to a replacement that cannot happen.
    EXPECT_FALSE(pane->confirmRetranscribe()) << "no question about replacing what cannot be replaced";
    ASSERT_TRUE(pane->engineNotice()->isVisible());
    EXPECT_EQ(pane->engineNoticeText()->text(),
              QStringLiteral("Der Server kann nicht transkribieren (501)."));
    EXPECT_EQ(transcriber.count(), 0);
    SesviraTest::saveScreenshot(*pane, QStringLiteral("detail-transcribed-asked-server-cannot-transcribe"));

    // A recording still to transcribe shows it at once, with the button off.
    makePane(recording(QStringLiteral("Neu")));
    // Same server, same refusal: only the missing transcript makes the notice appear without a
    // click.
    EXPECT_TRUE(pane->engineNotice()->isVisible());
    EXPECT_FALSE(pane->transcribeButton()->isEnabled());
    server.learnTranscription(SesviraKit::RemoteAI::Ability::unknown);
    server.setEnabled(false);
}

// Half way through, the server works on its last part without reports: the time left counts
// down instead of growing with the wait.
TEST_F(RecordingDetailJobsTest, TheTimeLeftFallsWhileTheLastStepRuns) {
    startJobs();
    readyEngine();
    const SesviraKit::Recording shown = recording();
    makePane(shown);
    pane->transcribeButton()->click();
    ASSERT_EQ(transcriber.count(), 1);
    // clock is the time the estimate reads. Moving it by hand gives exact waits without sleeping.
    const QDateTime start = clock;
    transcriber.last().progress(0.1);
    clock = start.addSecs(20);
    transcriber.last().progress(0.5);
    // Called directly, so the label is up to date without waiting for a timer.
    pane->progress()->refresh();
    // Half is done after 20 s, so the other half takes another 20 s at the same pace.
    EXPECT_EQ(pane->progress()->label()->text(), QStringLiteral("50 % · noch ca. 20 s"));
    clock = start.addSecs(32);
    pane->progress()->refresh();
    // 12 s have passed since the last report, which leaves 8 of the 20 s; the label shows 5.
    // Working it out anew from 32 s for one half would give 32 s, more than before.
    EXPECT_EQ(pane->progress()->label()->text(), QStringLiteral("50 % · noch ca. 5 s"));
    SesviraTest::saveScreenshot(*pane, QStringLiteral("detail-time-left-near-end"));
    clock = start.addSecs(45);
    pane->progress()->refresh();
    // The estimated end was 40 s after the start. At 45 s nothing is left to count down, so only
    // the percentage stays.
    EXPECT_EQ(pane->progress()->label()->text(), QStringLiteral("50 %"))
        << "no estimate rather than a wrong one";
}

} // namespace
