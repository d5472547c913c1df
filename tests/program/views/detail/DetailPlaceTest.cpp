// The detail pane keeps the reader's place: jobs of other recordings change nothing on screen, a
// reload of the shown recording keeps scroll position, selection and an open speaker editor, and a
// recording selected anew opens at the top.
#include "Sesvira/views/common/MarkdownText.h"
#include "Sesvira/views/detail/EmptyState.h"
#include "Sesvira/views/detail/RecordingDetail.h"
#include "Sesvira/views/detail/SpeakerBar.h"
#include "Sesvira/views/detail/SummaryView.h"
#include "Sesvira/views/detail/TranscriptList.h"
#include "Sesvira/views/detail/TranscriptView.h"
#include "SesviraKit/ai/SummaryManager.h"
#include "SesviraKit/transcription/EngineManager.h"

#include "program/views/DetailTestSupport.h"

#include <QComboBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <gtest/gtest.h>

using namespace Sesvira;
using DetailTest::segment;

namespace {

// Adds contents long enough to scroll and short ways to the list and the speaker chips. list() and
// chip() go through `pane`, so a test has to call makePane() first. Transcripts and summaries are
// mostly saved before that, so that the pane finds them when it is built.
class DetailPlaceTest : public DetailPaneTest {
protected:
    // Hides the version with size parameters, so that these tests share one size and scroll ranges
    // are comparable.
    RecordingDetail& makePane() { return DetailPaneTest::makePane(900, 640); }

    // Long enough to scroll: eighty rows of three speakers.
    static SesviraKit::Transcript longTranscript() {
        std::vector<SesviraKit::TranscriptSegment> segments;
        const QString speakers[] = {QStringLiteral("Ich"), QStringLiteral("S1"), QStringLiteral("S2")};
        for (int i = 0; i < 80; ++i) {
            // A segment lasts 4 seconds and starts 5 after the one before. The speakers take turns
            // by i % 3: row 1 is S1, and row 40 runs from 200 to 204 and is S1 too.
            segments.push_back(segment(i * 5, i * 5 + 4, speakers[i % 3],
                                       QStringLiteral("Abschnitt %1 mit etwas Text zum Lesen.").arg(i)));
        }
        return DetailTest::transcript(std::move(segments));
    }

    // 120 bullets, enough to give the summary a scroll range at the size of the pane.
    static SesviraKit::Summary longSummary() {
        QStringList lines;
        for (int i = 0; i < 120; ++i) {
            lines << QStringLiteral("- Punkt %1 der Zusammenfassung").arg(i);
        }
        return SesviraKit::Summary{QStringLiteral("Qwen3 4B"), QDateTime::currentDateTimeUtc(), 3,
                                   lines.join(QLatin1Char('\n'))};
    }

    TranscriptList& list() { return *pane->transcriptView()->list(); }
    // Compares the speaker's key and not the name shown, so "S1" is still found after it was
    // renamed to "Anna". Null when there is no such chip.
    SpeakerChip* chip(const QString& speaker) {
        for (SpeakerChip* chip : pane->transcriptView()->speakerBar()->chips()) {
            if (chip->speaker() == speaker) {
                return chip;
            }
        }
        return nullptr;
    }
    // Scrolls to the middle and selects a stretch of row 40.
    void scrollAndSelect() {
        QScrollBar* bar = list().verticalScrollBar();
        // A failure here leaves just this helper, not the test. The callers then compare anchor
        // and position, which are equal without a selection, and stop there.
        ASSERT_GT(bar->maximum(), 200);
        bar->setValue(bar->maximum() / 2);
        QTextCursor cursor(list().document()->findBlockByNumber(40));
        // Moves 3 characters in, then extends by 9, so the selection covers characters 3 to 12 of
        // the row.
        cursor.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, 3);
        cursor.movePosition(QTextCursor::Right, QTextCursor::KeepAnchor, 9);
        list().setTextCursor(cursor);
        // Setting the cursor can scroll the list to make it visible, so the middle position is set
        // a second time.
        bar->setValue(bar->maximum() / 2);
    }
};

// Plays through the jobs of a second recording while the shown one has a scroll position, a
// selection and a half-typed name. All of these are noted beforehand and compared afterwards.
TEST_F(DetailPlaceTest, AnotherRecordingsJobLeavesTheTranscriptAndAnOpenEditorAlone) {
    recording->saveTranscript(longTranscript());
    recording->saveSummary(longSummary());
    makePane();
    scrollAndSelect();
    const int scroll = list().verticalScrollBar()->value();
    const int anchor = list().textCursor().anchor();
    const int position = list().textCursor().position();
    ASSERT_NE(anchor, position);
    SpeakerChip* s1 = chip(QStringLiteral("S1"));
    ASSERT_TRUE(s1);
    QTest::mouseClick(s1, Qt::LeftButton);
    ASSERT_TRUE(s1->editor() && s1->editor()->isVisible());
    // The name is left unfinished and not confirmed; it lives just in the editor's field and would
    // be lost if the chip were built again.
    QTest::keyClicks(s1->editor()->field(), QStringLiteral("Frau Kr"));

    // A second recording is transcribed and summarised meanwhile.
    const SesviraKit::Recording other(path(QStringLiteral("Aufnahmen/Andere.m4a")),
                                      QDateTime::currentDateTime());
    QFile audio(other.audio());
    ASSERT_TRUE(audio.open(QIODevice::WriteOnly));
    audio.write("audio");
    audio.close();
    const QTextDocument* document = list().document();
    const QString before = document->toPlainText();
    // No real transcription runs. The test sets the list of running jobs itself, writes the result
    // to disk and clears the list again.
    model->transcriptionJobs().setRunning({other.audio()});
    other.saveTranscript(
        DetailTest::transcript({segment(0, 2, QStringLiteral("Ich"), QStringLiteral("Hallo"))}));
    model->transcriptionJobs().setRunning({});
    // The files were written directly through the recording, so the version is raised by hand to
    // announce the change. This happens once for the transcript and once for the summary.
    model->transcriptFiles().setVersion(model->transcriptFiles().version() + 1);
    other.saveSummary(longSummary());
    model->transcriptFiles().setVersion(model->transcriptFiles().version() + 1);
    // Runs the event loop for a moment, so that delayed updates have their chance to disturb the
    // view before the checks.
    QTest::qWait(50);

    EXPECT_EQ(list().verticalScrollBar()->value(), scroll);
    EXPECT_EQ(list().textCursor().anchor(), anchor);
    EXPECT_EQ(list().textCursor().position(), position);
    EXPECT_EQ(document->toPlainText(), before);
    // Compares the pointers: a new chip with the same name would not do, since the open editor
    // belongs to the old one.
    ASSERT_EQ(chip(QStringLiteral("S1")), s1) << "the chip being edited stays";
    EXPECT_TRUE(s1->editor()->isVisible());
    EXPECT_EQ(s1->editor()->field()->text(), QStringLiteral("Frau Kr"));
    SesviraTest::saveScreenshot(*pane, QStringLiteral("detail-place-editor-open"));
    s1->editor()->hide();
}

// Here the shown transcript itself changes while the editor of S2 is open. Renaming S1 forces a
// reload, and the place and the half-typed name must outlast it.
TEST_F(DetailPlaceTest, AReloadOfThisRecordingKeepsScrollSelectionAndTheEditorOfAnotherSpeaker) {
    recording->saveTranscript(longTranscript());
    makePane();
    scrollAndSelect();
    const int anchor = list().textCursor().anchor();
    const int position = list().textCursor().position();
    ASSERT_NE(anchor, position);
    // Notes the row at the top edge and not the scroll value, so the check is about the text the
    // reader sees and not about pixels.
    const int top = list().cursorForPosition(QPoint(0, 0)).block().blockNumber();
    SpeakerChip* s2 = chip(QStringLiteral("S2"));
    ASSERT_TRUE(s2);
    QTest::mouseClick(s2, Qt::LeftButton);
    QTest::keyClicks(s2->editor()->field(), QStringLiteral("Herr Ober"));

    // Naming another speaker rewrites the stored transcript: every row is built again.
    model->renameSpeaker(*recording, QStringLiteral("S1"), QStringLiteral("Anna"));
    QTest::qWait(50);
    ASSERT_EQ(pane->transcript()->displayName(QStringLiteral("S1")), QStringLiteral("Anna"));
    // Row 1 belongs to S1, so its label shows that the rows do carry the new name and the reload
    // took place.
    EXPECT_EQ(list().speakerLines(1), QStringList{QStringLiteral("Anna")});
    EXPECT_EQ(chip(QStringLiteral("S1"))->displayName(), QStringLiteral("Anna"));
    EXPECT_EQ(list().cursorForPosition(QPoint(0, 0)).block().blockNumber(), top);
    EXPECT_EQ(list().textCursor().anchor(), anchor);
    EXPECT_EQ(list().textCursor().position(), position);
    // The chip of S2 must be the same object, although the chip of S1 beside it now shows another
    // name.
    ASSERT_EQ(chip(QStringLiteral("S2")), s2);
    EXPECT_TRUE(s2->editor()->isVisible());
    EXPECT_EQ(s2->editor()->field()->text(), QStringLiteral("Herr Ober"));
    s2->editor()->hide();
}

TEST_F(DetailPlaceTest, ARecordingSelectedAnewOpensAtTheTop) {
    recording->saveTranscript(longTranscript());
    recording->saveSummary(longSummary());
    // The first round leaves its pane scrolled to the end. The second builds a new pane for the
    // same recording, which would show a position that was wrongly carried over.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        makePane();
        EXPECT_EQ(list().verticalScrollBar()->value(), 0);
        EXPECT_EQ(list().textCursor().position(), 0);
        pane->setTab(RecordingDetail::Tab::summary);
        MarkdownText* text = pane->summaryView()->text();
        ASSERT_TRUE(text->isVisible());
        // Without a scroll range the value would be 0 in any case, and the next check would prove
        // nothing.
        EXPECT_GT(text->verticalScrollBar()->maximum(), 0);
        EXPECT_EQ(text->verticalScrollBar()->value(), 0);
        EXPECT_EQ(text->textCursor().position(), 0);
        // Scrolled away before the pane goes: the next pane starts again at the top.
        text->verticalScrollBar()->setValue(text->verticalScrollBar()->maximum());
        pane->setTab(RecordingDetail::Tab::transcript);
        list().verticalScrollBar()->setValue(list().verticalScrollBar()->maximum());
        // Shown again, the same pane keeps its place.
        const int scroll = list().verticalScrollBar()->value();
        pane->hide();
        pane->show();
        EXPECT_EQ(list().verticalScrollBar()->value(), scroll);
    }
}

// The pane is on screen before there is a transcript, so its chips have to appear and get their
// size in a window that is already laid out.
TEST_F(DetailPlaceTest, ChipsShowTheirNamesRightAfterTheTranscription) {
    makePane();
    model->transcriptionJobs().setRunning({recording->audio()});
    // Saved before the running list is emptied, so that a reload at the end of the job finds the
    // file.
    recording->saveTranscript(longTranscript());
    model->transcriptionJobs().setRunning({});
    QTest::qWait(50);
    SpeakerBar* bar = pane->transcriptView()->speakerBar();
    // One chip for each of the speakers Ich, S1 and S2, however many rows they have.
    ASSERT_EQ(bar->chips().size(), 3u);
    for (SpeakerChip* chip : bar->chips()) {
        SCOPED_TRACE(chip->speaker().toStdString());
        EXPECT_TRUE(chip->isVisible());
        // A chip smaller than its size hint would cut off its name. The bar's viewport must be
        // high enough as well, or it would clip a chip of the right size.
        EXPECT_GE(chip->width(), chip->sizeHint().width());
        EXPECT_GE(chip->height(), chip->sizeHint().height());
        EXPECT_GE(bar->viewport()->height(), chip->sizeHint().height());
    }
    SesviraTest::saveScreenshot(*pane, QStringLiteral("detail-chips-after-transcription"));
}

// Takes the summary tab through three states: no summary yet, a job in progress and a finished
// summary. The place of the model picker is measured in the first and must be the same in the
// other two.
TEST_F(DetailPlaceTest, TheSummaryPaneKeepsItsModelRowInPlaceBeforeDuringAndAfter) {
    // Just an entry in the table of installed models; no model file is needed, because no summary
    // is computed here.
    model->summaries().setInstalledEntry(
        QStringLiteral("qwen3-4b"),
        SesviraKit::InstalledEngine{std::nullopt, QDateTime::currentDateTimeUtc(), {}});
    model->summaries().setSelectedID(QStringLiteral("qwen3-4b"));
    recording->saveTranscript(longTranscript());
    makePane();
    pane->setTab(RecordingDetail::Tab::summary);
    SummaryView* view = pane->summaryView();
    QTest::qWait(50);
    // Measured in the pane's coordinates, so a shift of a parent widget counts as a move too.
    const auto picker = [&] {
        return QRect(view->modelPicker()->mapTo(pane.get(), QPoint(0, 0)), view->modelPicker()->size());
    };
    const QRect before = picker();
    EXPECT_LT(before.top(), pane->height() / 2);
    EXPECT_FALSE(view->summarizeButton()->isVisible()) << "the empty state holds the one button";
    EXPECT_TRUE(view->emptyState()->action()->isEnabled());
    SesviraTest::saveScreenshot(*pane, QStringLiteral("summary-before"));

    const QString audio = recording->audio();
    model->summaryJobs().setProgressTable({{audio, 0.07}});
    QTest::qWait(50);
    EXPECT_EQ(picker(), before) << "the model row stays where it was";
    EXPECT_FALSE(view->cancelButton()->isFlat());
    const QRect bar = view->progressBar()->geometry();
    EXPECT_EQ(bar.width(), 120);
    // Going from 7 % to 100 % makes the number longer, which must not push the bar aside or resize
    // it.
    model->summaryJobs().setProgressTable({{audio, 1.0}});
    QTest::qWait(20);
    EXPECT_EQ(view->progressBar()->geometry(), bar) << "100 % moves nothing";
    // QRect::right() is left + width - 1: a bar at 10 with width 120 has its right edge at 129.
    // The button has to begin there or further right.
    EXPECT_EQ(view->cancelButton()->geometry().left() >= bar.right(), true);
    SesviraTest::saveScreenshot(*pane, QStringLiteral("summary-during"));

    // The job ends first, then the summary is saved, and the raised version comes last, so that a
    // reload it sets off finds the file.
    model->summaryJobs().setProgressTable({});
    recording->saveSummary(longSummary());
    model->transcriptFiles().setVersion(model->transcriptFiles().version() + 1);
    QTest::qWait(50);
    EXPECT_EQ(picker(), before);
    EXPECT_TRUE(view->summarizeButton()->isVisible());
    EXPECT_FALSE(view->pdfButton()->icon().isNull()) << "\"Als PDF\" with its icon";
    SesviraTest::saveScreenshot(*pane, QStringLiteral("summary-after"));
}

// Compares the place of the cancel button early in a job and later, when there is enough progress
// for an estimate. A progress text that grew and took more room would move the button.
TEST_F(DetailPlaceTest, TheTranscriptionProgressDoesNotWidenWhenTheTimeLeftAppears) {
    model->engines().setInstalledEntry(
        QStringLiteral("whisper-large-v3-turbo"),
        SesviraKit::InstalledEngine{std::nullopt, QDateTime::currentDateTimeUtc(), {}});
    makePane();
    const QString audio = recording->audio();
    model->transcriptionJobs().setRunning({audio});
    model->transcriptionJobs().setProgressTable({{audio, 0.01}});
    QTest::qWait(50);
    const QRect cancel(pane->cancelButton()->mapTo(pane.get(), QPoint(0, 0)), pane->cancelButton()->size());
    // Pretends the job began 600 seconds ago. With 20 % done, a steady pace would leave about
    // 2,400 seconds, so there is a time worth showing without waiting for it.
    model->transcriptionJobs().setBeganForTesting(audio, QDateTime::currentDateTimeUtc().addSecs(-600));
    model->transcriptionJobs().setProgressTable({{audio, 0.2}});
    QTest::qWait(50);
    EXPECT_EQ(QRect(pane->cancelButton()->mapTo(pane.get(), QPoint(0, 0)), pane->cancelButton()->size()),
              cancel);
    SesviraTest::saveScreenshot(*pane, QStringLiteral("detail-transcribing-time-left"));
    // Ends the pretended job, so the model has none running when the fixture is taken down.
    model->transcriptionJobs().setRunning({});
}

} // namespace
