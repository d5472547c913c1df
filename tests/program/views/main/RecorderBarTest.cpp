/*
 * Checks the recorder bar in its idle, recording and finishing states, and the help banner and
 * period bar of the main window around it. The bar tests build a lone RecorderBar with bar(), then
 * push states, levels and errors into the shared model and read the widgets back, so no sound is
 * recorded. The last two tests call start() and open() to get a whole window instead. Changes that
 * affect layout or painting need a pass of the event loop before they are measured; texts are
 * often read straight after the setter.
 */
#include "Sesvira/views/main/RecorderBar.h"
#include "Sesvira/views/common/LevelMeter.h"
#include "Sesvira/views/main/HelpBanner.h"
#include "Sesvira/views/main/PeriodBar.h"
#include "SesviraKit/remote/RemoteAI.h"
#include "program/views/MainWindowFixture.h"

#include <QClipboard>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using Sesvira::AppModel;
using Sesvira::LevelBar;
using Sesvira::RecorderBar;

// Owns the frame that carries a lone recorder bar. The model comes from the base class and is
// started on demand.
class RecorderBarTest : public MainWindowTest {
protected:
    // The bar alone in a sidebar-wide frame.
    RecorderBar& bar() {
        // A test may have started the model itself with its own settings; that one is kept.
        if (!model) {
            start();
        }
        // A second call would replace the frame and delete the bar in it, so references from an
        // earlier bar() must not be used after it.
        holder = std::make_unique<QWidget>();
        holder->resize(280, 200);
        auto* layout = new QVBoxLayout(holder.get());
        recorder = new RecorderBar(*model, holder.get());
        layout->addWidget(recorder);
        // The stretch takes the spare height of the frame, so the bar is not pulled taller than it
        // needs.
        layout->addStretch(1);
        holder->show();
        QCoreApplication::processEvents();
        return *recorder;
    }

    void shootBar(const QString& name) {
        QCoreApplication::processEvents();
        SesviraTest::saveScreenshot(*holder, name);
    }

    std::unique_ptr<QWidget> holder;
    // Not owning: the bar is a child of holder and is deleted with it.
    RecorderBar* recorder = nullptr;
};

namespace {

// Measures a level bar from its pixels. It scans the middle row for clearly green or clearly red
// pixels and takes the last one as the end of the fill: with 200 pixels and the last lit one at x
// = 99, the result is 100 / 200 = 0.5. The colour handed back is the LevelBar constant, not the
// pixel, so callers can compare it exactly even if the painted shade differs a little. With no lit
// pixel the result is 0 and the colour is left as it was.
double filled(LevelBar* bar, QColor* color) {
    const QImage image = bar->grab().toImage();
    int last = -1;
    for (int x = 0; x < image.width(); ++x) {
        const QColor pixel = image.pixelColor(x, image.height() / 2);
        if (pixel.green() > 150 && pixel.red() < 120) {
            last = x;
            *color = LevelBar::greenColor();
        } else if (pixel.red() > 200 && pixel.green() < 120) {
            last = x;
            *color = LevelBar::redColor();
        }
    }
    return double(last + 1) / image.width();
}

} // namespace

TEST_F(RecorderBarTest, MetersShowTheLevelsOfBothTracksAndTheirWarnings) {
    RecorderBar& recorderBar = bar();
    model->recorder().setState(Sesvira::RecorderState::recording(QDateTime::currentDateTime(), std::nullopt));
    // The fill is not the raw level: 0.25 is expected to cover half of the bar. 1.2 is above full
    // scale, so the fill stops at 1.0 and turns red.
    model->recorder().setLevels({0.25f, 1.2f});
    QCoreApplication::processEvents();
    EXPECT_TRUE(recorderBar.recordingSection()->isVisible());
    QColor mic, system;
    EXPECT_NEAR(filled(recorderBar.micMeter()->bar(), &mic), 0.5, 0.02);
    EXPECT_NEAR(filled(recorderBar.systemMeter()->bar(), &system), 1.0, 0.02);
    EXPECT_EQ(mic, LevelBar::greenColor());
    EXPECT_EQ(system, LevelBar::redColor());
    shootBar("main-recorder-recording");

    // The microphone is both stalled and unsaved, and the unsaved warning wins. The system track
    // is only stalled, so it announces the restart. A warning takes the place of the level bar.
    model->recorder().setStalled({true, true});
    model->recorder().setUnsaved({true, false});
    QCoreApplication::processEvents();
    EXPECT_FALSE(recorderBar.micMeter()->bar()->isVisible());
    EXPECT_EQ(recorderBar.micMeter()->warning()->text(), QStringLiteral("Wird nicht gespeichert"));
    EXPECT_EQ(recorderBar.systemMeter()->warning()->text(), QStringLiteral("Kein Ton, starte neu …"));
    shootBar("main-recorder-warnings");
}

TEST_F(RecorderBarTest, FinishingShowsTheCutPercentage) {
    RecorderBar& recorderBar = bar();
    model->recorder().setState(Sesvira::RecorderState::finishing());
    struct Case {
        std::optional<double> progress;
        const char* text;
        int bar;
    };
    // The text cuts the percentage down instead of rounding it, so 0.999 reads 99 % and 100 %
    // appears only when the work is done. 0.29 reads 28 % because 0.29 * 100 is slightly below 29
    // in floating point. The progress bar counts in thousandths and therefore still gets 290.
    const Case cases[] = {
        {0.5, "Aufnahme wird verarbeitet … 50 %", 500},
        {0.999, "Aufnahme wird verarbeitet … 99 %", 999},
        {1.0, "Aufnahme wird verarbeitet … 100 %", 1000},
        {0.29, "Aufnahme wird verarbeitet … 28 %", 290},
        {std::nullopt, "Aufnahme wird verarbeitet … 0 %", 0},
    };
    for (const Case& c : cases) {
        // Without progress the recorder stays in the finishing state but has no Finishing value;
        // the bar then shows 0 % rather than an old number. The label is read without running the
        // event loop, so it has to follow the setter at once.
        model->recorder().setFinishing(
            c.progress ? std::optional<Sesvira::Finishing>({folder(), "X", *c.progress}) : std::nullopt);
        EXPECT_EQ(recorderBar.finishingLabel()->text(), QString::fromUtf8(c.text));
        EXPECT_EQ(recorderBar.finishingProgress()->value(), c.bar);
    }
    EXPECT_TRUE(recorderBar.finishingSection()->isVisible());
    EXPECT_FALSE(recorderBar.idleSection()->isVisible());
    // The last case left the progress empty; the screenshot needs a half-filled bar.
    model->recorder().setFinishing(Sesvira::Finishing{folder(), "X", 0.5});
    shootBar("main-recorder-finishing");
}

TEST_F(RecorderBarTest, ElapsedTimeSwitchesToHoursAndNamesTheMeetingApp) {
    const QDateTime since = QDateTime::currentDateTime();
    // Fractions of a second are cut off: 3599.999 seconds are still 59:59. One millisecond more
    // reaches the hour, and the format gains a third field.
    EXPECT_EQ(RecorderBar::elapsedText(since, std::nullopt, since.addMSecs(3599'999)),
              QStringLiteral("59:59"));
    EXPECT_EQ(RecorderBar::elapsedText(since, std::nullopt, since.addSecs(3600)), QStringLiteral("1:00:00"));
    EXPECT_EQ(RecorderBar::elapsedText(since, QStringLiteral("Zoom"), since.addSecs(65)),
              QStringLiteral("1:05 · Zoom"));

    RecorderBar& recorderBar = bar();
    // A start 65 seconds in the past gives 1:05 without waiting. The step to 1:06 must then come
    // from the bar's own ticking, since the test changes nothing more.
    model->recorder().setState(Sesvira::RecorderState::recording(since.addSecs(-65), QStringLiteral("Zoom")));
    EXPECT_EQ(recorderBar.elapsedLabel()->text(), QStringLiteral("1:05 · Zoom"));
    EXPECT_TRUE(
        waitUntil([&] { return recorderBar.elapsedLabel()->text() == QStringLiteral("1:06 · Zoom"); }, 2500));
}

TEST_F(RecorderBarTest, LastErrorStandsAboveEveryStateAndWraps) {
    RecorderBar& recorderBar = bar();
    // The text is long on purpose: at a width of 280 pixels it has to wrap, and the height check
    // below expects more than two lines.
    const QString error = QStringLiteral("Die Aufnahme konnte nicht gestartet werden, weil der Ordner nicht "
                                         "beschreibbar ist. Bitte einen anderen Ordner wählen.");
    model->windows().setLastError(error);
    const std::vector<std::pair<Sesvira::RecorderState, QWidget*>> states{
        {Sesvira::RecorderState::idle(), recorderBar.idleSection()},
        {Sesvira::RecorderState::recording(QDateTime::currentDateTime(), std::nullopt),
         recorderBar.recordingSection()},
        {Sesvira::RecorderState::finishing(), recorderBar.finishingSection()},
    };
    for (const auto& [state, section] : states) {
        model->recorder().setState(state);
        // Visibility and geometry are compared next, so the layout has to settle after each change
        // of state.
        QCoreApplication::processEvents();
        EXPECT_TRUE(recorderBar.errorLabel()->isVisible());
        EXPECT_EQ(recorderBar.errorLabel()->text(), error);
        EXPECT_TRUE(recorderBar.errorLabel()->wordWrap());
        EXPECT_GT(recorderBar.errorLabel()->height(), 2 * recorderBar.errorLabel()->fontMetrics().height());
        EXPECT_LT(recorderBar.errorLabel()->geometry().bottom(), section->geometry().top());
    }
    model->recorder().setState(Sesvira::RecorderState::idle());
    shootBar("main-recorder-error");
    // Clearing the error hides the label at once, with no pass of the event loop.
    model->windows().setLastError(std::nullopt);
    EXPECT_FALSE(recorderBar.errorLabel()->isVisible());
}

TEST_F(RecorderBarTest, IdleCaptionFollowsAutomaticRecording) {
    RecorderBar& recorderBar = bar();
    EXPECT_TRUE(recorderBar.idleSection()->isVisible());
    EXPECT_EQ(recorderBar.autoCaption()->text(), QStringLiteral("Meetings werden automatisch aufgenommen."));
    shootBar("main-recorder-idle");
    // While the consent prompt asks, the bar says so instead of claiming that the meeting is recorded.
    Sesvira::MeetingApp teams;
    teams.name = QStringLiteral("Teams");
    // A pending meeting takes precedence over the caption about automatic recording, and clearing
    // it brings that caption back.
    model->recorder().setPendingMeeting(teams);
    EXPECT_EQ(recorderBar.autoCaption()->text(),
              QStringLiteral("Teams erkannt – aufnehmen? Die Frage steht oben rechts am Bildschirm."));
    shootBar("main-recorder-asking");
    model->recorder().setPendingMeeting(std::nullopt);
    EXPECT_EQ(recorderBar.autoCaption()->text(), QStringLiteral("Meetings werden automatisch aufgenommen."));
    model->setAutoRecord(false);
    EXPECT_EQ(recorderBar.autoCaption()->text(), QStringLiteral("Automatische Aufnahme ist aus."));
}

TEST_F(RecorderBarTest, CopyAndNotesButtons) {
    RecorderBar& recorderBar = bar();
    model->settings().setConsentNotice(QStringLiteral("Hinweis: Ich nehme auf."));
    // The old clipboard text makes a click that copies nothing fail the check.
    QApplication::clipboard()->setText(QStringLiteral("alt"));
    QSignalSpy notes(&recorderBar, &RecorderBar::notesPanelRequested);

    model->recorder().setState(Sesvira::RecorderState::recording(QDateTime::currentDateTime(), std::nullopt));
    QTest::mouseClick(recorderBar.copyButton(), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Hinweis: Ich nehme auf."));
    QTest::mouseClick(recorderBar.notesButton(), Qt::LeftButton);
    EXPECT_EQ(notes.count(), 1);

    // Notes belong to a running recording. Asking for the panel while idle or finishing emits no
    // signal, so the count stays at the one click above.
    for (const auto& state : {Sesvira::RecorderState::idle(), Sesvira::RecorderState::finishing()}) {
        model->recorder().setState(state);
        recorderBar.showNotesPanel();
    }
    EXPECT_EQ(notes.count(), 1);
}

TEST_F(RecorderBarTest, BannerShowsTheFirstWarningAndLeadsToHelp) {
    // A server that transcribes stands for an installed engine, so only the app choice warns.
    auto& remote = SesviraKit::RemoteAI::shared();
    remote.setEnabled(true);
    remote.setBaseURL(QStringLiteral("http://127.0.0.1:9"));
    remote.setTranscriptionModel(QStringLiteral("whisper-1"));
    start();
    const auto findings = model->helpFindings();
    // A missing microphone is a finding of its own and would disturb the check that the banner
    // starts out hidden. That depends on the machine, so the test is skipped there.
    if (std::any_of(findings.begin(), findings.end(),
                    [](const Sesvira::HelpFinding& f) { return f.id == QLatin1String("microphone"); })) {
        GTEST_SKIP() << "no microphone source on this sound server";
    }
    open(1000, 640);
    Sesvira::HelpBanner* banner = content().helpBanner();
    EXPECT_FALSE(banner->isVisible());

    // Automatic recording with no meeting app ticked is a warning.
    model->setWatchedApps({});
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->titleLabel()->text(), QStringLiteral("Keine Meeting-App ausgewählt"));
    EXPECT_EQ(banner->titleLabel()->textFormat(), Qt::PlainText);
    shoot("main-banner");
    QTest::mouseClick(banner->moreButton(), Qt::LeftButton);
    // The button leads to help through the model: it sets the sheet that the window state holds.
    EXPECT_EQ(model->windows().sheet(), Sesvira::Sheet::help);

    // Only an info finding left: no banner.
    model->setAutoRecord(false);
    EXPECT_FALSE(banner->isVisible());
}

TEST_F(RecorderBarTest, PeriodBarShowsTheDatesOnlyForACustomPeriod) {
    start();
    setLayout(Sesvira::ListLayout::columns);
    open();
    Sesvira::PeriodBar* periods = content().periodBar();
    // The columns layout has no button for a new project in this bar, so the accessor gives null.
    // The tree layout at the end of the test does have one.
    EXPECT_EQ(periods->newProjectButton(), nullptr);
    QStringList titles;
    for (int i = 0; i < periods->picker()->count(); ++i) {
        titles << periods->picker()->itemText(i);
    }
    EXPECT_EQ(titles,
              (QStringList{"Alle", "Heute", "Gestern", "Letzte 7 Tage", "Letzte 30 Tage", "Zeitraum …"}));
    EXPECT_FALSE(periods->datesRow()->isVisible());

    // Index 5 is the custom period and index 1 is today, in the order of the titles checked above.
    periods->picker()->setCurrentIndex(5);
    EXPECT_EQ(content().period(), Sesvira::Period::custom);
    EXPECT_TRUE(periods->datesRow()->isVisible());
    EXPECT_EQ(periods->fromEdit()->accessibleName(), QStringLiteral("Von"));
    EXPECT_EQ(periods->toEdit()->accessibleName(), QStringLiteral("bis"));
    const QDate day(2026, 3, 2);
    periods->fromEdit()->setDate(day);
    EXPECT_EQ(content().from().date(), day);
    shoot("main-custom-period");

    // Leaving the custom period hides the dates but does not reset them: 2 March 2026 is still
    // there when the period is chosen again.
    periods->picker()->setCurrentIndex(1);
    EXPECT_FALSE(periods->datesRow()->isVisible());
    EXPECT_EQ(content().from().date(), day);
    periods->picker()->setCurrentIndex(5);
    EXPECT_EQ(periods->fromEdit()->date(), day);
    // The window is dropped before the layout setting changes, and open() then builds a new one
    // that shows the tree.
    window.reset();

    setLayout(Sesvira::ListLayout::tree);
    open();
    ASSERT_NE(content().periodBar()->newProjectButton(), nullptr);
    QTest::mouseClick(content().periodBar()->newProjectButton(), Qt::LeftButton);
    EXPECT_TRUE(content().newProject());
}
