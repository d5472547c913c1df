/*
 * Checks how a running transcription is shown: a waiting state first, then, from the first report
 * on, a bar with a percentage and an estimate of the time left. The wording of the estimate is
 * tested as a plain function. The other tests build the view through the fixture and then report
 * progress with a backdated start, so that an estimate of a minute needs no minute of waiting.
 */
#include "Sesvira/views/detail/TranscribeProgress.h"
#include "Sesvira/views/detail/BusyIndicator.h"

#include "program/views/DetailTestSupport.h"

#include <QLabel>
#include <QProgressBar>
#include <QTest>
#include <gtest/gtest.h>

using namespace Sesvira;

namespace {

TEST(TranscribeProgressTest, RemainingTimeInStepsOfFiveSecondsThenMinutes) {
    // Below a minute the time is cut down to a multiple of 5, but not below 5: 59.9 reads 55 s and
    // 0 reads 5 s. From 60 on it is rounded to whole minutes: 89 / 60 = 1.48 gives 1, 90 / 60 =
    // 1.5 gives 2.
    const std::vector<std::pair<double, QString>> cases = {
        {0, QStringLiteral("5 s")},     {3, QStringLiteral("5 s")},         {37, QStringLiteral("35 s")},
        {59.9, QStringLiteral("55 s")}, {60, QStringLiteral("1 Min.")},     {89, QStringLiteral("1 Min.")},
        {90, QStringLiteral("2 Min.")}, {7200, QStringLiteral("120 Min.")},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(TranscribeProgress::remainingTimeText(seconds), text) << seconds;
    }
}

class TranscribeProgressViewTest : public DetailViewTest {
protected:
    TranscribeProgress& makeView() {
        view = std::make_unique<TranscribeProgress>(start(), *recording);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        return *view;
    }

    // Backdates the start of the job and reports at the current time, so the view sees the given
    // span as elapsed. At a progress of 0.5 as much is left as has passed, which lets a test pick
    // the estimate directly: 61 s passed means 61 s left.
    void report(double progress, double secondsSinceFirstReport) {
        model->transcriptionJobs().setBeganForTesting(
            recording->audio(),
            QDateTime::currentDateTimeUtc().addMSecs(-qint64(secondsSinceFirstReport * 1000)));
        model->transcriptionJobs().report(recording->audio(), progress, QDateTime::currentDateTimeUtc());
    }

    std::unique_ptr<TranscribeProgress> view;
};

TEST_F(TranscribeProgressViewTest, WaitsForTheEngineUntilTheFirstReport) {
    makeView();
    EXPECT_TRUE(view->spinner()->isVisible());
    EXPECT_TRUE(view->waiting()->isVisible());
    EXPECT_EQ(view->waiting()->text(), QStringLiteral("Engine wird geladen …"));
    EXPECT_EQ(view->waiting()->toolTip(),
              QStringLiteral("Beim ersten Mal wird das Modell vorbereitet, das kann einige Minuten dauern."));
    EXPECT_FALSE(view->bar()->isVisible());
    SesviraTest::saveScreenshot(*view, QStringLiteral("detail-progress-waiting"));

    report(0.02, 60);
    EXPECT_FALSE(view->spinner()->isVisible());
    EXPECT_TRUE(view->bar()->isVisible());
    EXPECT_EQ(view->bar()->width(), 120);
    EXPECT_EQ(view->label()->text(), QStringLiteral("2 %")) << "no estimate at or below 3 %";

    // The estimate counts down from the report on: a second above the minute still reads 1 Min.
    report(0.5, 61);
    EXPECT_EQ(view->label()->text(), QStringLiteral("50 % · noch ca. 1 Min."));
    SesviraTest::saveScreenshot(*view, QStringLiteral("detail-progress-remaining"));
}

TEST_F(TranscribeProgressViewTest, TheRemainingTimeMovesOnWithoutNewReports) {
    makeView();
    // At 50 % the estimate equals the time since the first report: 40.4 s reads 40 s; from half
    // way on it counts down, so it reads 35 s half a second later (it never grows towards the end).
    report(0.5, 40.4);
    EXPECT_EQ(view->label()->text(), QStringLiteral("50 % · noch ca. 40 s"));
    EXPECT_TRUE(
        waitUntil([&] { return view->label()->text() == QStringLiteral("50 % · noch ca. 35 s"); }, 3000));
}

} // namespace
