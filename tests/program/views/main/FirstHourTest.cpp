// What a new user meets first, on the real X display: the window of a fresh profile, the banner
// that follows every input of the self-diagnosis and agrees with the help window, and the tray
// menu during a recording.
#include "program/views/MainWindowFixture.h"

#include "Sesvira/model/FlatpakImport.h"
#include "Sesvira/shell/AppDelegate.h"
#include "Sesvira/shell/TrayMenu.h"
#include "Sesvira/views/help/HelpView.h"
#include "Sesvira/views/main/HelpBanner.h"
#include "SesviraKit/remote/RemoteAI.h"
#include "SesviraKit/transcription/EngineManager.h"
#include "support/TestEnvironment.h"

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>

using Sesvira::AppModel;
using Sesvira::HelpFinding;

namespace {

// The steps below install, select and remove this one id, so the removal hits the engine that is
// selected.
constexpr const char* turbo = "whisper-large-v3-turbo";

// RemoteAI::shared() is one object for the whole process, so whatever a test sets there would
// reach the tests after it. The fixture clears it before and after each test.
class FirstHourTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        SV_REQUIRE_SERVICE(SesviraTest::displayMissing());
        SV_REQUIRE_SERVICE(SesviraTest::pulseAudioMissing());
        serverOff();
    }
    void TearDown() override {
        serverOff();
        MainWindowTest::TearDown();
    }
    // Switches the server off and empties its address and both models. The step "server switched
    // off" only disables the server and keeps the rest filled in, which is a different state from
    // this one.
    static void serverOff() {
        auto& remote = SesviraKit::RemoteAI::shared();
        remote.setEnabled(false);
        remote.setBaseURL(QString());
        remote.setTranscriptionModel(QString());
        remote.setChatModel(QString());
    }

    // The titles of the current warnings, in check order.
    QStringList warnings() const {
        // Keeps the order of helpFindings(), so the first entry is the title the banner has to
        // show. The list is empty when no finding is a warning; callers must not use first()
        // before they have checked for that.
        QStringList titles;
        for (const HelpFinding& finding : model->helpFindings()) {
            if (finding.level == HelpFinding::Level::warning) {
                titles << finding.title;
            }
        }
        return titles;
    }
    // Reads the labels at any depth below the widget, hidden ones included. The null receiver
    // delivers the pending deletions of all objects, which processEvents() alone leaves waiting
    // when no event loop runs.
    static QStringList texts(const QWidget& widget) {
        // Rows the window replaced go with their deferred deletion.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QStringList list;
        for (const QLabel* label : widget.findChildren<QLabel*>()) {
            list << label->text();
        }
        return list;
    }
};

} // namespace

// A fresh profile: no folder sheet, no folder warning; the banner names the first real warning.
TEST_F(FirstHourTest, FirstStartOnAFreshProfile) {
    // Both traces of an earlier start go, the stored setting and the directory on disk, and they
    // go before open() so that the window comes up without them.
    appSettings().remove(QStringLiteral("folder"));
    QDir(AppModel::defaultFolder()).removeRecursively();
    open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // The absence is checked twice: the model asks for no sheet, and no such dialog hangs below
    // the window either.
    EXPECT_FALSE(model->windows().sheet().has_value()) << "no folder sheet at first start";
    EXPECT_FALSE(window->findChild<QDialog*>(QStringLiteral("standIn-folder")));
    Sesvira::HelpBanner* banner = content().helpBanner();
    ASSERT_FALSE(warnings().contains(QStringLiteral("Kein Aufnahmeordner gewählt")));
    // Guards the first() below, which needs a list that is not empty.
    ASSERT_FALSE(warnings().isEmpty());
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->titleLabel()->text(), warnings().first());
    shoot("first-start-fresh-profile");
}

// Each input of the findings changes the banner at once, and the banner's warning is always the
// first one the help window lists.
TEST_F(FirstHourTest, TheBannerFollowsEveryInputAndAgreesWithTheHelpWindow) {
    const QString home = path(QStringLiteral("home"));
    // The folder lies below the container root of the same home that the services carry, so it
    // counts as not chosen. That is why the first step has an empty change and still expects the
    // folder warning.
    appSettings().setValue(QStringLiteral("folder"),
                           Sesvira::FlatpakImport::containerRoot(home) + QStringLiteral("/Aufnahmen"));
    Sesvira::ModelServices services;
    services.flatpakHome = home;
    start(services);
    // Whether a microphone is found depends on the machine. Its finding could come ahead of the
    // titles in the table, so the test steps aside.
    const QList<HelpFinding> atStart = model->helpFindings();
    if (std::any_of(atStart.begin(), atStart.end(),
                    [](const HelpFinding& f) { return f.id == QLatin1String("microphone"); })) {
        GTEST_SKIP() << "no microphone source on this sound server";
    }
    open();
    // The help window is opened once and stays open through all steps, so its updates are tested
    // and not just how it is first filled.
    Sesvira::HelpView help(*model);
    help.resize(520, 640);
    help.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&help));
    auto& remote = SesviraKit::RemoteAI::shared();
    auto& engines = model->engines();

    // The changes add up: each step starts from the state the one before it left.
    struct Step {
        const char* name;
        std::function<void()> change;
        QString banner; // the banner's title; empty: hidden
        const char* screenshot;
    };
    // Two warnings can stand at once, and the order decides. With the engine removed and no
    // meeting app, the app's title comes first; once automatic recording is off, that warning goes
    // and the missing engine is named again.
    const std::vector<Step> steps{
        {"sandboxed folder", [] {}, QStringLiteral("Kein Aufnahmeordner gewählt"),
         "banner-folder-not-chosen"},
        {"folder chosen", [&] { model->setFolder(folder()); },
         QStringLiteral("Keine Transkriptions-Engine installiert"), "banner-after-choosing-folder"},
        {"server set up as the engine",
         [&] {
             // The settings and the selection change within one step, so the states in between are
             // not checked.
             remote.setBaseURL(QStringLiteral("http://127.0.0.1:9"));
             remote.setTranscriptionModel(QStringLiteral("whisper-1"));
             remote.setEnabled(true);
             engines.setSelectedID(QStringLiteral("remote"));
         },
         QString(), nullptr},
        {"server switched off", [&] { remote.setEnabled(false); },
         QStringLiteral("Externer Server nicht bereit"), "banner-after-server-off"},
        {"local engine installed and chosen",
         [&] {
             // The server is still off from the step before, so this step shows that its warning
             // can go without the server coming back.
             engines.setInstalledEntry(
                 QString::fromLatin1(turbo),
                 SesviraKit::InstalledEngine{std::nullopt, QDateTime::currentDateTimeUtc(), {}});
             engines.setSelectedID(QString::fromLatin1(turbo));
         },
         QString(), nullptr},
        {"engine removed", [&] { engines.removeInstalledEntry(QString::fromLatin1(turbo)); },
         QStringLiteral("Keine Transkriptions-Engine installiert"), nullptr},
        {"no meeting app", [&] { model->setWatchedApps({}); }, QStringLiteral("Keine Meeting-App ausgewählt"),
         nullptr},
        {"automatic recording off", [&] { model->setAutoRecord(false); },
         QStringLiteral("Keine Transkriptions-Engine installiert"), nullptr},
    };
    Sesvira::HelpBanner* banner = content().helpBanner();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        // One pass delivers queued updates; there is no waiting, so a banner that changed late
        // would fail.
        QCoreApplication::processEvents();
        EXPECT_EQ(banner->isVisible(), !step.banner.isEmpty());
        if (!step.banner.isEmpty()) {
            EXPECT_EQ(banner->titleLabel()->text(), step.banner);
        }
        const QStringList current = warnings();
        // value(0) gives an empty string for an empty list, so a step without a banner also proves
        // that no warning is left.
        EXPECT_EQ(current.value(0), step.banner) << "the banner shows the first warning of the findings";
        const QStringList shown = texts(help);
        // Findings of every level have to be listed, each as the whole text of a label.
        for (const HelpFinding& finding : model->helpFindings()) {
            EXPECT_TRUE(shown.contains(finding.title)) << "help window lacks " << finding.title.toStdString();
        }
        // The opposite check finds rows that stayed behind: after "folder chosen" the folder title
        // is no longer a warning, so no label may still show it.
        for (const QString& title :
             {QStringLiteral("Kein Aufnahmeordner gewählt"), QStringLiteral("Externer Server nicht bereit"),
              QStringLiteral("Keine Transkriptions-Engine installiert"),
              QStringLiteral("Keine Meeting-App ausgewählt")}) {
            EXPECT_EQ(shown.contains(title), current.contains(title)) << title.toStdString();
        }
        if (step.screenshot) {
            shoot(QString::fromLatin1(step.screenshot));
        }
    }
}

// The tray menu of a running recording names its start on the local clock.
TEST_F(FirstHourTest, TrayMenuDuringARecording) {
    // The delegate brings its own model; the recording state is set there and not on the fixture's
    // model.
    Sesvira::AppDelegate delegate{Sesvira::ModelServices{}};
    // 125 seconds are more than two minutes, so the start falls in an earlier minute than now: at
    // 14:03:10 it is 14:01:05. A menu that named the present time would fail even without seconds.
    const QDateTime since = QDateTime::currentDateTimeUtc().addSecs(-125);
    delegate.model().recorder().setState(Sesvira::RecorderState::recording(since, QStringLiteral("Zoom")));
    QMenu* menu = delegate.tray().menu();
    const QString first = menu->actions().first()->text();
    EXPECT_EQ(first, QStringLiteral("Aufnahme läuft (Zoom) seit ") +
                         QLocale().toString(since.toLocalTime().time(), QLocale::ShortFormat));
    // popup() returns at once, unlike exec(), so the test can go on to the screenshot.
    menu->popup(QPoint(200, 120));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    SesviraTest::saveScreenshot(*menu, QStringLiteral("tray-menu-during-recording"));
    menu->hide();
    delegate.model().recorder().setState(Sesvira::RecorderState::idle());
}
