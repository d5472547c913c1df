#include "Sesvira/views/detail/RecordingDetail.h"

#include "JobFixture.h"

#include "Sesvira/views/detail/TranscribeProgress.h"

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
    RecordingDetail& makePane(const SesviraKit::Recording& shown) {
        pane = std::make_unique<RecordingDetail>(*model, shown);
        pane->resize(1000, 600);
        pane->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(pane.get()));
        return *pane;
    }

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
    model->setLanguage(QStringLiteral("de"));
    const SesviraKit::Recording first = recording(QStringLiteral("Erste"));
    makePane(first);

    choose(QStringLiteral("en"));
    pane->transcribeButton()->click();
    ASSERT_EQ(transcriber.count(), 1);
    EXPECT_EQ(transcriber.last().config.options.language, QStringLiteral("en"));
    EXPECT_EQ(model->language(), QStringLiteral("de"));
    EXPECT_TRUE(pane->progress()->isVisible());
    transcriber.last().done(simpleTranscript());
    ASSERT_TRUE(waitUntil([&] { return pane->transcript().has_value(); }));

    const SesviraKit::Recording second = recording(QStringLiteral("Zweite"));
    makePane(second);
    choose(QStringLiteral("auto"));
    pane->transcribeButton()->click();
    ASSERT_EQ(transcriber.count(), 2);
    EXPECT_FALSE(transcriber.last().config.options.language) << "the engine detects the language";
    transcriber.last().done(simpleTranscript());
    ASSERT_TRUE(waitUntil([&] { return pane->transcript().has_value(); }));

    const SesviraKit::Recording third = recording(QStringLiteral("Dritte"));
    makePane(third);
    EXPECT_EQ(pane->languagePicker()->currentData().toString(), QStringLiteral("de"));
    pane->transcribeButton()->click();
    ASSERT_EQ(transcriber.count(), 3);
    EXPECT_EQ(transcriber.last().config.options.language, QStringLiteral("de"));
}

TEST_F(RecordingDetailJobsTest, ReplacingATranscriptTakesTheConfirmation) {
    startJobs();
    readyEngine();
    const SesviraKit::Recording shown = recording();
    shown.saveTranscript(simpleTranscript(QStringLiteral("Alt")));
    makePane(shown);

    pane->transcribeButton()->click();
    ASSERT_TRUE(pane->confirmRetranscribe());
    EXPECT_EQ(transcriber.count(), 0) << "nothing starts before the answer";
    QPushButton* replace = nullptr;
    for (QAbstractButton* button : pane->confirmation()->buttons()) {
        if (button->text() == QStringLiteral("Neu transkribieren")) {
            replace = qobject_cast<QPushButton*>(button);
        }
    }
    ASSERT_TRUE(replace);
    replace->click();
    ASSERT_EQ(transcriber.count(), 1);
    EXPECT_TRUE(waitUntil([&] { return !pane->confirmRetranscribe(); }, 2000));

    // Cancelling ends the job without an error; the pane shows the old transcript again.
    pane->cancelButton()->click();
    EXPECT_TRUE(transcriber.last().token.isCancelled());
    transcriber.last().done(SesviraKit::Outcome<SesviraKit::Transcript>::failure(cancellation()));
    ASSERT_TRUE(waitUntil([&] { return !model->transcribing().contains(shown.audio()); }));
    EXPECT_FALSE(pane->errorText()->isVisible());
    ASSERT_TRUE(pane->transcript());
    EXPECT_EQ(pane->transcript()->segments[0].text, QStringLiteral("Alt"));
}

} // namespace
