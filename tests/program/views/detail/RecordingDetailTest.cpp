/*
 * Checks what the recording pane shows for a given state of the files and the model. A test
 * usually saves transcript, notes or summary first, builds the pane with makePane(), then sets
 * model state through setters such as setRunning() or setProgressEntry() in place of a real
 * engine, and reads the widgets. Files changed under an open pane are announced by raising the
 * version in model->transcriptFiles(), which reloads transcript and summary but not the notes. Two
 * tests near the end reach the pane through DetailColumn and MainWindow; they register a factory
 * first and clear it afterwards.
 */
#include "Sesvira/views/detail/RecordingDetail.h"
#include "Sesvira/views/common/DetailColumn.h"
#include "Sesvira/views/detail/AdaptiveRows.h"
#include "Sesvira/views/detail/EmptyState.h"
#include "Sesvira/views/detail/ExportMenu.h"
#include "Sesvira/views/detail/SummaryView.h"
#include "Sesvira/views/detail/TranscribeProgress.h"
#include "Sesvira/views/detail/TranscriptList.h"
#include "Sesvira/views/detail/TranscriptView.h"
#include "Sesvira/views/detail/WaveformView.h"
#include "Sesvira/views/main/MainWindow.h"
#include "SesviraKit/audio/Player.h"
#include "SesviraKit/remote/RemoteAI.h"
#include "SesviraKit/transcription/EngineManager.h"

#include "program/views/DetailTestSupport.h"

#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace Sesvira;
using DetailTest::segment;
using DetailTest::word;
using SesviraKit::RecordingNote;

namespace {

constexpr const char* turbo = "whisper-large-v3-turbo";

class RecordingDetailTest : public DetailPaneTest {
protected:
    // Enters the engine in the model's table and selects it. The Transcribe button needs both:
    // selecting alone leads to the "nicht installiert" notice. It works before makePane() as well
    // as on an open pane.
    void installTurbo() {
        model->engines().setInstalledEntry(
            QString::fromLatin1(turbo),
            SesviraKit::InstalledEngine{std::nullopt, QDateTime::currentDateTimeUtc(), {}});
        model->engines().setSelectedID(QString::fromLatin1(turbo));
    }

    // Two segments by two speakers. Several tests recognise this transcript again by its count of
    // 2.
    static SesviraKit::Transcript twoSegments() {
        return DetailTest::transcript({segment(0, 3, QStringLiteral("Ich"), QStringLiteral("Guten Morgen")),
                                       segment(3, 6, QStringLiteral("S1"), QStringLiteral("Hallo"))});
    }
};

TEST_F(RecordingDetailTest, WithoutTranscriptAndNotesOnlyTheEmptyState) {
    makePane();
    EXPECT_EQ(pane->title()->text(), QStringLiteral("Team"));
    // A QLabel guesses the format by default, so a title containing markup would be rendered
    // instead of shown as typed.
    EXPECT_EQ(pane->title()->textFormat(), Qt::PlainText);
    EXPECT_FALSE(pane->tabPicker()->isVisible());
    EXPECT_FALSE(pane->transcriptView()->isVisible());
    EXPECT_TRUE(pane->emptyState()->isVisible());
    EXPECT_EQ(pane->emptyState()->title(), QStringLiteral("Noch kein Transkript"));
    // It points at "Transkribieren" only while that button can be clicked.
    EXPECT_FALSE(pane->transcribeButton()->isEnabled());
    EXPECT_EQ(pane->emptyState()->description(),
              QStringLiteral("Erst eine Engine einrichten, dann auf Transkribieren klicken."));
    EXPECT_FALSE(pane->exportMenu()->isEnabled());
    EXPECT_FALSE(pane->silentHint()->isVisible());
    SesviraTest::saveScreenshot(*pane, QStringLiteral("detail-empty"));
    // The pane is already open: button and description have to follow the engine table without
    // being built again.
    installTurbo();
    EXPECT_TRUE(pane->transcribeButton()->isEnabled());
    EXPECT_EQ(pane->emptyState()->description(),
              QStringLiteral("Engine wählen und auf Transkribieren klicken."));
}

TEST_F(RecordingDetailTest, NotesWithoutTranscriptShowTheHintBelowThem) {
    recording->saveNotes({RecordingNote(4, QStringLiteral("Frage"))});
    SesviraKit::RecordingMeta meta(QDateTime::currentDateTimeUtc(), std::nullopt);
    // The flag comes from the saved meta data, so it is set and written before the pane is made.
    meta.systemSilent = true;
    recording->saveMeta(meta);
    makePane();
    EXPECT_FALSE(pane->tabPicker()->isVisible());
    EXPECT_TRUE(pane->transcriptView()->isVisible());
    // The only item is the note itself; a missing transcript adds no row.
    EXPECT_EQ(pane->transcriptView()->list()->items().size(), 1u);
    EXPECT_TRUE(pane->notesHint()->isVisible());
    EXPECT_GT(pane->notesHint()->y(), pane->transcriptView()->y());
    EXPECT_FALSE(pane->emptyState()->isVisible());
    EXPECT_TRUE(pane->silentHint()->isVisible());
    EXPECT_EQ(pane->silentHint()->text(),
              QStringLiteral("Hinweis: Der Systemton dieser Aufnahme ist stumm. Wird gerade etwas über "
                             "einen anderen Ausgang abgespielt?"));
}

TEST_F(RecordingDetailTest, TheSummaryTabWaitsWhileNoTranscriptIsLoaded) {
    recording->saveTranscript(twoSegments());
    makePane();
    EXPECT_TRUE(pane->tabPicker()->isVisible());
    EXPECT_TRUE(pane->exportMenu()->isEnabled());
    // Index 1 is the summary tab, index 0 the transcript.
    pane->tabPicker()->setCurrentIndex(1);
    EXPECT_EQ(pane->tab(), RecordingDetail::Tab::summary);
    EXPECT_TRUE(pane->summaryView()->isVisible());
    EXPECT_FALSE(pane->transcriptView()->isVisible());
    SesviraTest::saveScreenshot(*pane, QStringLiteral("detail-summary-tab"));

    QFile::remove(recording->transcriptPath());
    // Removing the file alone tells the pane nothing. The higher version makes it read again and
    // find no transcript.
    model->transcriptFiles().setVersion(model->transcriptFiles().version() + 1);
    // The choice of tab survives although neither tab can be shown. Without this, the summary
    // would not come back by itself below.
    EXPECT_EQ(pane->tab(), RecordingDetail::Tab::summary);
    EXPECT_FALSE(pane->summaryView()->isVisible());
    EXPECT_FALSE(pane->tabPicker()->isVisible());
    EXPECT_TRUE(pane->emptyState()->isVisible());

    recording->saveTranscript(twoSegments());
    model->transcriptFiles().setVersion(model->transcriptFiles().version() + 1);
    // No click in between: the remembered tab is shown as soon as a transcript is there again.
    EXPECT_TRUE(pane->summaryView()->isVisible());
    EXPECT_EQ(pane->tabPicker()->currentIndex(), 1);
}

TEST_F(RecordingDetailTest, PlaybackCannotStartWhileRecording) {
    makePane();
    EXPECT_TRUE(pane->playButton()->isEnabled());
    EXPECT_EQ(pane->playButton()->toolTip(), QStringLiteral("Abspielen"));
    // Only the state is set and nothing is recorded. The pane reacts to the state, in both
    // directions.
    model->recorder().setState(
        Sesvira::RecorderState::recording(QDateTime::currentDateTimeUtc(), std::nullopt));
    EXPECT_FALSE(pane->playButton()->isEnabled());
    EXPECT_EQ(pane->playButton()->toolTip(),
              QStringLiteral("Während einer Aufnahme spielt Sesvira nichts ab."));
    model->recorder().setState(Sesvira::RecorderState::idle());
    EXPECT_TRUE(pane->playButton()->isEnabled());
}

TEST_F(RecordingDetailTest, WaveformFollowsThePlayerAndTheNotes) {
    recording->saveNotes({RecordingNote(5, QStringLiteral("a")), RecordingNote(15, QStringLiteral("b"))});
    makePane();
    // The fixture's first audio file cannot be decoded, so its duration is 0. Markers are
    // fractions of the duration and cannot be worked out from it.
    EXPECT_EQ(model->player().duration(), 0);
    EXPECT_TRUE(pane->waveform()->markers().empty()) << "no markers without a duration";
    EXPECT_EQ(pane->waveform()->progress(), 0);
    // Waits for the loading to end; before that, empty peaks would only mean "not yet".
    EXPECT_TRUE(waitUntil([&] { return !model->player().loadingPeaks(); }));
    EXPECT_TRUE(pane->waveform()->peaks().empty()) << "the audio file is not readable";

    // The pane goes before the audio file is replaced, so the next one starts with the readable
    // file.
    pane.reset();
    makeRealAudio(20);
    recording->saveNotes({RecordingNote(5, QStringLiteral("a")), RecordingNote(15, QStringLiteral("b"))});
    makePane();
    ASSERT_TRUE(waitUntil([&] { return !pane->waveform()->peaks().empty(); }));
    // Notes at 5 s and 15 s of 20 s give 5/20 = 0.25 and 15/20 = 0.75. Both are exact in binary,
    // so they can be compared without a tolerance.
    EXPECT_EQ(pane->waveform()->markers(), (std::vector<double>{0.25, 0.75}));
    // onSeek takes a fraction of the width, not seconds: 0.5 of 20 s is 10 s. The small tolerances
    // below leave the player room to land slightly beside it.
    pane->waveform()->onSeek(0.5);
    EXPECT_NEAR(model->player().currentTime(), 10, 0.05);
    EXPECT_NEAR(pane->waveform()->progress(), 0.5, 0.01);
    EXPECT_EQ(pane->timeLabel()->text(), QStringLiteral("0:10 / 0:20"));
    pane->backButton()->click();
    // Going back from 10 s ends at the start.
    EXPECT_NEAR(model->player().currentTime(), 0, 0.05);
}

TEST_F(RecordingDetailTest, RetranscribingAsksFirstAndEscapeKeepsTheTranscript) {
    installTurbo();
    recording->saveTranscript(twoSegments());
    makePane();
    ASSERT_TRUE(pane->transcribeButton()->isEnabled());
    pane->transcribeButton()->click();
    ASSERT_TRUE(pane->confirmRetranscribe());
    QMessageBox* box = pane->confirmation();
    EXPECT_EQ(box->text(), QStringLiteral("Neu transkribieren?"));
    // Return and Escape both lead to "Abbrechen", so a hasty key press cannot replace a
    // transcript.
    EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("Abbrechen"));
    EXPECT_EQ(box->escapeButton()->text(), QStringLiteral("Abbrechen"));
    QTest::keyClick(box, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !pane->confirmRetranscribe(); }, 2000));
    // Read from disk and not from the pane: the file itself has to be untouched.
    EXPECT_EQ(recording->loadTranscript()->segments.size(), 2u);
}

TEST_F(RecordingDetailTest, EngineNoticeSaysWhyTranscribingIsOff) {
    // Selected but not entered as installed, unlike in installTurbo().
    model->engines().setSelectedID(QString::fromLatin1(turbo));
    makePane();
    EXPECT_FALSE(pane->transcribeButton()->isEnabled());
    EXPECT_TRUE(pane->engineNotice()->isVisible());
    EXPECT_EQ(pane->engineNoticeText()->text(),
              QStringLiteral("Whisper large-v3 turbo ist noch nicht installiert."));
    EXPECT_EQ(pane->engineNoticeButton()->text(), QStringLiteral("Engines verwalten …"));
    EXPECT_EQ(pane->enginePicker()->currentText(),
              QStringLiteral("Whisper large-v3 turbo (nicht installiert)"));

    // 99.9 % is shown as 99 %: the value is cut, not rounded, so 100 % does not appear while the
    // download still runs.
    model->engines().setProgressEntry(QString::fromLatin1(turbo), 0.999);
    EXPECT_EQ(pane->engineNoticeText()->text(),
              QStringLiteral("Whisper large-v3 turbo wird geladen (99 %). Danach kannst du transkribieren."));
    EXPECT_TRUE(pane->engineProgress()->isVisible());
    EXPECT_EQ(pane->transcribeButton()->toolTip(),
              QStringLiteral("Whisper large-v3 turbo wird noch geladen"));
    // The table is keyed by audio path. With this recording waiting, the same download gets a
    // different second sentence, because the user has nothing left to do.
    model->transcriptionJobs().setWaiting({{recording->audio(), *recording}});
    EXPECT_EQ(pane->engineNoticeText()->text(),
              QStringLiteral("Whisper large-v3 turbo wird geladen (99 %). Danach transkribiert Sesvira diese "
                             "Aufnahme von selbst."));
    SesviraTest::saveScreenshot(*pane, QStringLiteral("detail-engine-download"));

    model->engines().removeProgressEntry(QString::fromLatin1(turbo));
    pane->engineNoticeButton()->click();
    EXPECT_EQ(model->windows().settingsTab(), SettingsTab::engines);
    EXPECT_EQ(model->windows().sheet(), Sesvira::Sheet::settings);
}

TEST_F(RecordingDetailTest, TheServerIsListedOnlyWhileSwitchedOn) {
    makePane();
    // Reads the picker again on each call, since its entries change with the server's switch. The
    // item data holds the engine IDs; the visible text may carry a suffix.
    auto entries = [&] {
        QStringList items;
        for (int i = 0; i < pane->enginePicker()->count(); ++i) {
            items << pane->enginePicker()->itemData(i).toString();
        }
        return items;
    };
    EXPECT_FALSE(entries().contains(QStringLiteral("remote")));
    SesviraKit::RemoteAI::shared().setEnabled(true);
    ASSERT_TRUE(entries().contains(QStringLiteral("remote")));
    const int remote = int(entries().indexOf(QStringLiteral("remote")));
    EXPECT_TRUE(pane->enginePicker()->itemText(remote).endsWith(QStringLiteral(" (nicht eingerichtet)")));
    // setCurrentIndex() does not send activated, so the choice counts as the user's only with the
    // emit that follows.
    pane->enginePicker()->setCurrentIndex(remote);
    emit pane->enginePicker()->activated(remote);
    EXPECT_EQ(model->engines().selectedID(), QStringLiteral("remote"));
    EXPECT_EQ(pane->engineNoticeText()->text(),
              QStringLiteral("Der externe Server ist noch nicht eingerichtet."));
    // The notice depends on the engine: for the server its button opens the remote tab instead of
    // the list of engines.
    EXPECT_EQ(pane->engineNoticeButton()->text(), QStringLiteral("Externe KI öffnen …"));
    EXPECT_FALSE(pane->transcribeButton()->isEnabled());
    SesviraTest::saveScreenshot(*pane, QStringLiteral("detail-engine-server"));
    pane->engineNoticeButton()->click();
    EXPECT_EQ(model->windows().settingsTab(), SettingsTab::remote);
}

TEST_F(RecordingDetailTest, TheLanguageChoiceBelongsToThisPane) {
    model->settings().setLanguage(QStringLiteral("de"));
    makePane();
    EXPECT_EQ(pane->languagePicker()->currentText(), QStringLiteral("Deutsch"));
    // The cap keeps a long language name from widening the row of controls.
    EXPECT_EQ(pane->languagePicker()->maximumWidth(), 220);
    const int english = pane->languagePicker()->findData(QStringLiteral("en"));
    pane->languagePicker()->setCurrentIndex(english);
    emit pane->languagePicker()->activated(english);
    // The choice is held by the pane as an override; the setting checked next stays as it was.
    EXPECT_EQ(pane->language(), QStringLiteral("en"));
    EXPECT_EQ(model->settings().language(), QStringLiteral("de"));

    makePane();
    // An empty language means that the pane follows the setting. A new pane starts that way, even
    // for the same recording.
    EXPECT_FALSE(pane->language());
    EXPECT_EQ(pane->languagePicker()->currentText(), QStringLiteral("Deutsch"));
}

TEST_F(RecordingDetailTest, ACancelledTranscriptionShowsTheOldTranscriptAndNoError) {
    installTurbo();
    recording->saveTranscript(twoSegments());
    makePane();
    // Kept by the test to see the cancellation: it shares its state with what the model holds, so
    // a click in the pane becomes visible here.
    const SesviraKit::CancelToken token;
    model->transcriptionJobs().setTaskForTesting(recording->audio(), token);
    // The running set is what swaps the Transcribe button for progress and Cancel.
    model->transcriptionJobs().setRunning({recording->audio()});
    EXPECT_TRUE(pane->progress()->isVisible());
    EXPECT_TRUE(pane->cancelButton()->isVisible());
    EXPECT_FALSE(pane->transcribeButton()->isVisible());
    // Began a minute ago and half done, so the screenshot has figures for an estimate of the time
    // left.
    model->transcriptionJobs().setBeganForTesting(recording->audio(),
                                                  QDateTime::currentDateTimeUtc().addSecs(-60));
    model->transcriptionJobs().setProgressTable({{recording->audio(), 0.5}});
    SesviraTest::saveScreenshot(*pane, QStringLiteral("detail-transcribing"));

    pane->cancelButton()->click();
    EXPECT_TRUE(token.isCancelled());
    // What the model does when the cancelled task ends.
    model->transcriptionJobs().setTaskForTesting(recording->audio(), std::nullopt);
    model->transcriptionJobs().setProgressTable({});
    model->transcriptionJobs().setRunning({});
    // Makes the pane read the transcript again, as after a finished job. The old file is still
    // there, so it comes back with its two segments.
    model->transcriptFiles().setVersion(model->transcriptFiles().version() + 1);
    EXPECT_FALSE(pane->errorText()->isVisible());
    EXPECT_TRUE(pane->transcribeButton()->isVisible());
    ASSERT_TRUE(pane->transcript());
    EXPECT_EQ(pane->transcript()->segments.size(), 2u);

    // The counterpart to the check above: an error for this recording does show, so the label was
    // not hidden for some other reason.
    model->transcriptionJobs().setErrors(
        {{recording->audio(), QStringLiteral("Die Engine ist abgestürzt.")}});
    EXPECT_TRUE(pane->errorText()->isVisible());
    EXPECT_EQ(pane->errorText()->text(), QStringLiteral("Die Engine ist abgestürzt."));
}

TEST_F(RecordingDetailTest, AVersionChangeReloadsTranscriptAndSummaryNotNotes) {
    // Kept in a variable so that both saves below contain the very same note, which is later
    // deleted.
    const RecordingNote old(1, QStringLiteral("alt"));
    recording->saveNotes({old});
    makePane();
    EXPECT_FALSE(pane->transcript());
    recording->saveTranscript(twoSegments());
    recording->saveSummary(
        SesviraKit::Summary{QStringLiteral("M"), QDateTime::currentDateTimeUtc(), 1, QStringLiteral("neu")});
    // Written behind the pane's back together with the other files. The version does not speak for
    // notes, so the pane goes on showing one.
    recording->saveNotes({old, RecordingNote(2, QStringLiteral("neu"))});
    model->transcriptFiles().setVersion(model->transcriptFiles().version() + 1);
    EXPECT_TRUE(pane->transcript());
    EXPECT_TRUE(pane->summary());
    EXPECT_EQ(pane->notes().size(), 1u);

    // Deleting a note reads the notes again.
    pane->transcriptView()->onDeleteNote(pane->notes()[0]);
    ASSERT_EQ(pane->notes().size(), 1u);
    // The file held two notes when the old one was deleted. "neu", unknown to the pane until now,
    // has to survive: saving the pane's own list without the deleted note would have lost it.
    EXPECT_EQ(pane->notes()[0].text, QStringLiteral("neu"));
    EXPECT_EQ(recording->loadNotes().size(), 1u);
}

TEST_F(RecordingDetailTest, OnlyThisRecordingsExportNoticeShows) {
    makePane();
    // The notice is a single one for the whole model, so the pane compares its path with its own
    // recording before showing it.
    model->transcriptFiles().setExportNotice(Sesvira::ExportNotice{
        QStringLiteral("/anderswo/Andere.m4a"), QStringLiteral("Gespeichert: Andere.txt")});
    EXPECT_FALSE(pane->exportNotice()->isVisible());
    model->transcriptFiles().setExportNotice(
        Sesvira::ExportNotice{recording->audio(), QStringLiteral("Gespeichert: Team.txt")});
    EXPECT_TRUE(pane->exportNotice()->isVisible());
    EXPECT_EQ(pane->exportNotice()->text(), QStringLiteral("Gespeichert: Team.txt"));
}

TEST_F(RecordingDetailTest, TheControlRowFoldsIntoTwoThenThreeRows) {
    installTurbo();
    recording->saveTranscript(twoSegments());
    makePane(1200);
    // The arrangement counts the folding: 0 is one row, 1 is two rows, 2 is three.
    EXPECT_EQ(pane->controlRow()->arrangement(), 0);
    SesviraTest::saveScreenshot(*pane, QStringLiteral("detail-wide"));
    pane->resize(620, 700);
    // The layout follows the resize through events, so they are handled before the arrangement is
    // read.
    QCoreApplication::processEvents();
    EXPECT_EQ(pane->controlRow()->arrangement(), 1);
    SesviraTest::saveScreenshot(*pane, QStringLiteral("detail-medium"));
    pane->resize(360, 700);
    QCoreApplication::processEvents();
    EXPECT_EQ(pane->controlRow()->arrangement(), 2);
    SesviraTest::saveScreenshot(*pane, QStringLiteral("detail-narrow"));
    pane->resize(1200, 700);
    QCoreApplication::processEvents();
    // Widening again has to unfold the row, so the folded state may not stick.
    EXPECT_EQ(pane->controlRow()->arrangement(), 0);

    // The pane fits a narrow detail column: the pickers give way below their longest entry.
    EXPECT_LE(pane->minimumSizeHint().width(), 420);
    // Goes to the smallest width the pane itself allows, where a clipped control would show first.
    pane->resize(pane->minimumSizeHint().width(), 700);
    QCoreApplication::processEvents();
    EXPECT_EQ(pane->controlRow()->arrangement(), 2);
    // Maps the picker's right edge into the pane and keeps 20 pixels free. In a pane 400 wide, for
    // example, the edge may lie at 380 at most.
    EXPECT_LE(pane->languagePicker()->mapTo(pane.get(), QPoint(pane->languagePicker()->width(), 0)).x(),
              pane->width() - 20);
    SesviraTest::saveScreenshot(*pane, QStringLiteral("detail-narrowest"));
}

TEST_F(RecordingDetailTest, TabReachesTheControlsInOrder) {
    // Tab passes over disabled widgets. The engine and the transcript are needed so that the
    // Transcribe button and the export menu are enabled and take their turn.
    installTurbo();
    recording->saveTranscript(twoSegments());
    makePane();
    // A widget has keyboard focus only in an active window, and activation can take a moment,
    // hence the wait below.
    pane->activateWindow();
    pane->backButton()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return pane->backButton()->hasFocus(); }, 2000));
    const std::vector<QWidget*> order = {pane->playButton(),       pane->forwardButton(),
                                         pane->enginePicker(),     pane->languagePicker(),
                                         pane->transcribeButton(), pane->exportMenu()};
    for (QWidget* next : order) {
        // Each key goes to the widget that has the focus now, so the presses form a chain. After a
        // failure, look at the first mismatch: the later ones follow from it.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next) << next->metaObject()->className();
    }
}

TEST_F(RecordingDetailTest, TheDetailColumnMakesOnePanePerRecording) {
    // DetailColumn gets its pane from the registered factory, so this has to come before
    // showRecording().
    registerRecordingDetail();
    DetailColumn column(*model);
    column.showRecording(*recording);
    auto* first = qobject_cast<RecordingDetail*>(column.pane());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->recording(), *recording);
    // Moves the pane away from its default tab, so a new pane can be told from this one further
    // down.
    first->setTab(RecordingDetail::Tab::summary);
    column.showRecording(*recording);
    EXPECT_EQ(column.pane(), first) << "the same recording keeps its pane";
    // Showing nothing in between gives up the pane, so the same recording gets a new one
    // afterwards.
    column.showRecording(std::nullopt);
    column.showRecording(*recording);
    auto* fresh = qobject_cast<RecordingDetail*>(column.pane());
    ASSERT_TRUE(fresh);
    // The tab is compared, not the pointer: a new pane may be given the address of the deleted
    // one.
    EXPECT_EQ(fresh->tab(), RecordingDetail::Tab::transcript);
    // The factory is global. An empty one keeps it from reaching tests that did not register it.
    setRecordingDetailFactory({});
}

TEST_F(RecordingDetailTest, TheMainWindowShowsThePaneOfTheSelection) {
    registerRecordingDetail();
    recording->saveTranscript(twoSegments());
    // Brings the listing up to date with the files on disk before the recording is selected in it.
    model->reloadRecordings();
    MainWindow window(*model);
    window.resize(1280, 760);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The selection is an audio path. It is made after the window is shown, so the window has to
    // react to the change.
    model->listing().setSelection(recording->audio());
    QCoreApplication::processEvents();
    // Searches the whole widget tree, wherever the window puts the pane. The window owns the
    // result.
    auto* shown = window.findChild<RecordingDetail*>();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->recording().audio(), recording->audio());
    EXPECT_TRUE(shown->isVisible());
    ASSERT_TRUE(shown->transcript());
    SesviraTest::saveScreenshot(window, QStringLiteral("detail-in-main-window"));
    setRecordingDetailFactory({});
}

// Fills each part of the pane at once for a picture. Apart from waiting for the waveform it checks
// nothing.
TEST_F(RecordingDetailTest, Screenshot) {
    installTurbo();
    makeRealAudio(30);
    // The first segment has an empty text and timed words, the others only text, so both kinds
    // appear in the picture.
    SesviraKit::Transcript t = DetailTest::transcript(
        {segment(0, 6, QStringLiteral("Ich"), QString(),
                 std::vector{word(QStringLiteral("Guten"), 0, 0.5), word(QStringLiteral("Morgen,"), 0.5, 1),
                             word(QStringLiteral("wir"), 1, 1.3),
                             word(QStringLiteral("starten"), 1.3, 2, 0.3f),
                             word(QStringLiteral("mit"), 2, 2.3), word(QStringLiteral("dem"), 2.3, 2.5),
                             word(QStringLiteral("Zeitplan."), 2.5, 3.2)}),
         segment(6, 12, QStringLiteral("S1"), QStringLiteral("Danke, ich habe die Zahlen mitgebracht.")),
         segment(12, 20, QStringLiteral("S2"), QStringLiteral("Dann fangen wir mit dem Angebot an."))});
    recording->saveTranscript(t);
    // A note at 9 s falls inside the second segment, which runs from 6 to 12 s.
    recording->saveNotes({RecordingNote(9, QStringLiteral("Zahlen prüfen"))});
    model->transcriptFiles().setExportNotice(
        Sesvira::ExportNotice{recording->audio(), QStringLiteral("Gespeichert: Team.txt, Team.pdf")});
    makePane(1100);
    // The peaks load in the background; without the wait the picture could show an empty waveform.
    ASSERT_TRUE(waitUntil([&] { return !pane->waveform()->peaks().empty(); }));
    // 7 s lies in the second segment, so the picture shows playback part of the way through and
    // not at the start.
    model->player().seek(7);
    SesviraTest::saveScreenshot(*pane, QStringLiteral("detail-transcript-tab"));
}

} // namespace
