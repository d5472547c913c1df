/*
 * Tests the tray menu inside the program, through its QActions and without a panel host. The
 * fixture builds one AppDelegate per test in a temporary folder; a test sets the recorder's state
 * on the model, looks an item up by its German text, triggers it and checks the window, sheet,
 * panels or settings. Quitting is replaced by a function that notes the exit code, so the test run
 * survives "Beenden". Items are looked up anew after a state change, because the menu's contents
 * follow the state.
 */
#include "program/AlertAnswer.h"
#include "program/MailFakes.h"
#include "support/AppModelFixture.h"

#include "Sesvira/recording/MeetingDetector.h"
#include "Sesvira/services/Diagnostics.h"
#include "Sesvira/services/Updater.h"
#include "Sesvira/shell/AppDelegate.h"
#include "Sesvira/shell/QuitHandler.h"
#include "Sesvira/shell/TrayMenu.h"
#include "Sesvira/shell/UpdatePrompt.h"
#include "Sesvira/shell/UpdateWindow.h"
#include "Sesvira/views/main/MainWindow.h"
#include "Sesvira/views/panels/ConsentPanel.h"
#include "Sesvira/views/panels/NotesPanel.h"
#include "support/HttpTestServer.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>

using Sesvira::AppModel;
using Sesvira::TrayMenu;

namespace {

class TrayMenuTest : public AppModelTest {
protected:
    void SetUp() override {
        AppModelTest::SetUp();
        useTempFolder();
        Sesvira::ModelServices services;
        services.meetingSources = sources;
        delegate = std::make_unique<Sesvira::AppDelegate>(services);
        // The handler would otherwise end the test process. An empty exitCodes means that nothing
        // asked to quit.
        delegate->quitHandler().quit = [this](int code) { exitCodes.append(code); };
    }
    void TearDown() override {
        // The delegate goes first, while the things the base fixture provides for it still exist.
        delegate.reset();
        AppModelTest::TearDown();
    }
    AppModel& m() { return delegate->model(); }
    TrayMenu& tray() { return delegate->tray(); }
    // The assertion leaves only this helper: for a missing item the failure is recorded and the
    // calling test goes on.
    void trigger(const QString& text) {
        QAction* item = tray().action(text);
        ASSERT_NE(item, nullptr) << text.toStdString();
        item->trigger();
    }
    std::unique_ptr<Sesvira::AppDelegate> delegate;
    QList<int> exitCodes;
};

// The part of the menu that is the same in every state; each state puts its own lines in front.
// The empty strings are entries without text that divide the groups.
const QStringList commonItems{QString(),
                              QStringLiteral("Meetings automatisch aufnehmen"),
                              QStringLiteral("Sesvira öffnen"),
                              QStringLiteral("Einstellungen …"),
                              QString(),
                              QStringLiteral("Frag Sesvira …"),
                              QStringLiteral("Feedback geben …"),
                              QStringLiteral("Diagnose senden …"),
                              QStringLiteral("Über Sesvira"),
                              QStringLiteral("Nach Updates suchen …"),
                              QString(),
                              QStringLiteral("Beenden")};

} // namespace

TEST_F(TrayMenuTest, ItemsFollowTheRecorderState) {
    // The lines contain a clock time, so the locale is fixed for the test and set back at its end.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const QDateTime since(QDate(2026, 3, 2), QTime(14, 3, 27));
    EXPECT_EQ(tray().itemTexts(), QStringList{QStringLiteral("Aufnahme starten")} + commonItems);
    EXPECT_EQ(tray().iconName(), QStringLiteral("waveform"));

    // A single & in an action's text marks a shortcut letter, so the title "Q&A" has to appear
    // doubled as "Q&&A" to be shown as written. The 27 seconds of the start time are dropped.
    m().recorder().setState(Sesvira::RecorderState::recording(since, QStringLiteral("Q&A")));
    EXPECT_EQ(tray().itemTexts(),
              (QStringList{QStringLiteral("Aufnahme läuft (Q&&A) seit 14:03"),
                           QStringLiteral("Notizfenster zeigen"), QStringLiteral("Aufnahme stoppen")} +
               commonItems));
    EXPECT_EQ(tray().iconName(), QStringLiteral("record.circle.fill"));
    EXPECT_FALSE(tray().menu()->actions().first()->isEnabled()) << "information lines are not clickable";

    m().recorder().setState(Sesvira::RecorderState::finishing());
    m().recorder().setFinishing(Sesvira::Finishing{m().settings().folder(), QStringLiteral("x"), 0.5});
    EXPECT_EQ(tray().itemTexts(),
              QStringList{QStringLiteral("Aufnahme wird verarbeitet … 50 %")} + commonItems);
    EXPECT_EQ(tray().iconName(), QStringLiteral("waveform"));
    for (QAction* item : tray().menu()->actions()) {
        EXPECT_TRUE(item->shortcut().isEmpty());
    }
    QLocale::setDefault(QLocale::system());
}

TEST(TrayMenuLines, RecordingAndFinishing) {
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const QDateTime since(QDate(2026, 3, 2), QTime(14, 3));
    EXPECT_EQ(TrayMenu::recordingLine(Sesvira::RecorderState::recording(since, QStringLiteral("Zoom"))),
              QStringLiteral("Aufnahme läuft (Zoom) seit 14:03"));
    EXPECT_EQ(TrayMenu::recordingLine(Sesvira::RecorderState::recording(since, std::nullopt)),
              QStringLiteral("Aufnahme läuft seit 14:03"));
    // The percentage is cut, not rounded: 0.999 gives 99, so 100 appears only at the very end.
    // Without a progress value no Finishing is passed at all, and the line shows 0.
    for (const auto& [progress, text] : std::vector<std::pair<std::optional<double>, QString>>{
             {0.5, "50"}, {0.999, "99"}, {1.0, "100"}, {std::nullopt, "0"}}) {
        std::optional<Sesvira::Finishing> finishing;
        if (progress) {
            finishing = Sesvira::Finishing{QStringLiteral("/x"), QStringLiteral("y"), *progress};
        }
        EXPECT_EQ(TrayMenu::finishingLine(finishing),
                  QStringLiteral("Aufnahme wird verarbeitet … %1 %").arg(text));
    }
    QLocale::setDefault(QLocale::system());
}

TEST_F(TrayMenuTest, ItemsOpenTheWindowWithTheirSheet) {
    auto& window = delegate->mainWindow();
    struct Case {
        const char* item;
        Sesvira::Sheet sheet;
    };
    for (const Case& c :
         {Case{"Frag Sesvira …", Sesvira::Sheet::help}, Case{"Feedback geben …", Sesvira::Sheet::feedback},
          Case{"Über Sesvira", Sesvira::Sheet::about}, Case{"Einstellungen …", Sesvira::Sheet::settings}}) {
        // Sheet and window are reset for each case, so a result cannot come from the case before.
        m().windows().setSheet(std::nullopt);
        window.hide();
        trigger(QString::fromUtf8(c.item));
        EXPECT_TRUE(window.isVisible()) << c.item;
        EXPECT_EQ(m().windows().sheet(), c.sheet) << c.item;
    }
    // The diagnosis writes its report and opens the mail without the main window. Here its report
    // cannot be written (a file where the logs folder belongs), so the run ends in its alert and
    // nothing reaches a mail program or file manager.
    window.hide();
    m().windows().setSheet(std::nullopt);
    ASSERT_NE(tray().action(QStringLiteral("Diagnose senden …")), nullptr);
    // The folder has to go first, since a file can take its path only when nothing is there.
    QDir(Sesvira::Diagnostics::reportFolder()).removeRecursively();
    writeTestFile(Sesvira::Diagnostics::reportFolder(), "kein Ordner");
    {
        auto seen = answerAlerts(QStringLiteral("OK"), &window);
        trigger(QStringLiteral("Diagnose senden …"));
        // The alert comes some time after the click, so the test waits for it before reading its
        // text.
        ASSERT_TRUE(waitUntil([&] { return seen->count > 0; })) << "the diagnosis ran";
        EXPECT_EQ(seen->text, QStringLiteral("Diagnose konnte nicht erstellt werden"));
    }
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(m().windows().sheet(), std::nullopt);
    // Clears the path again, so that a report folder can be created there later.
    QFile::remove(Sesvira::Diagnostics::reportFolder());

    // Settings are opened on the projects tab and then covered by the help sheet. The menu item
    // has to bring the settings back on the tab last used, not on the first one.
    m().openSettings(Sesvira::SettingsTab::projects);
    m().windows().setSheet(Sesvira::Sheet::help);
    trigger(QStringLiteral("Einstellungen …"));
    EXPECT_EQ(m().windows().sheet(), Sesvira::Sheet::settings);
    EXPECT_EQ(m().windows().settingsTab(), Sesvira::SettingsTab::projects);

    window.showMinimized();
    // Triggered twice: the first click restores the minimised window, and the second must neither
    // hide it nor create another.
    trigger(QStringLiteral("Sesvira öffnen"));
    trigger(QStringLiteral("Sesvira öffnen"));
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());
    int windows = 0;
    // Goes through all top-level widgets, hidden ones included, so a second main window would be
    // found even if it never showed.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        windows += widget->objectName() == QLatin1String("main") ? 1 : 0;
    }
    EXPECT_EQ(windows, 1);
}

TEST_F(TrayMenuTest, ToggleAndNotesItem) {
    QAction* toggle = tray().action(QStringLiteral("Meetings automatisch aufnehmen"));
    ASSERT_TRUE(toggle->isCheckable());
    EXPECT_EQ(toggle->isChecked(), m().settings().autoRecord());
    // A consent prompt that waits is withdrawn when automatic recording goes off.
    m().recorder().setPendingMeeting(Sesvira::MeetingApp::knownApps().front());
    delegate->panels().consent().show();
    // Triggering flips the check mark, so the expectations below rely on automatic recording being
    // on at the start. Turning it off has to reach the setting, its stored value, the waiting
    // prompt and the detector's polling.
    toggle->trigger();
    EXPECT_FALSE(m().settings().autoRecord());
    EXPECT_FALSE(appSettings().value(QStringLiteral("autoRecord")).toBool());
    EXPECT_EQ(m().recorder().pendingMeeting(), std::nullopt);
    EXPECT_FALSE(delegate->panels().consent().isVisible());
    EXPECT_FALSE(m().detector().isPolling());
    // Looked up again because the menu may have been rebuilt since the toggle was fetched.
    EXPECT_FALSE(tray().action(QStringLiteral("Meetings automatisch aufnehmen"))->isChecked());

    m().recorder().setState(Sesvira::RecorderState::recording(QDateTime::currentDateTime(), std::nullopt));
    QAction* notes = tray().action(QStringLiteral("Notizfenster zeigen"));
    ASSERT_NE(notes, nullptr);
    {
        // The recording stopped while the menu was open.
        const QSignalBlocker quiet(&m());
        // With the model's signals blocked, the item fetched during the recording is still there
        // to trigger although the state has moved on. Its click then has to leave the notes panel
        // closed.
        m().recorder().setState(Sesvira::RecorderState::finishing());
        notes->trigger();
    }
    EXPECT_FALSE(delegate->panels().notes().isVisible());
}

TEST_F(TrayMenuTest, UpdateCheckRunsDuringARecording) {
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
    SesviraTest::HttpTestServer server([](const SesviraTest::HttpTestServer::Request&) {
        SesviraTest::HttpTestServer::Response response;
        // A feed without entries offers no newer version, so the check ends with the message that
        // the program is up to date.
        response.body = "<rss version=\"2.0\"><channel></channel></rss>";
        return response;
    });
    // Points the updater at the local server; the request count at the end shows that one click
    // asks exactly once.
    appSettings().setValue(QLatin1String(Sesvira::Updater::feedKey),
                           server.baseUrl() + QStringLiteral("feed.xml"));
    m().recorder().setState(Sesvira::RecorderState::recording(QDateTime::currentDateTime(), std::nullopt));
    trigger(QStringLiteral("Nach Updates suchen …"));
    ASSERT_TRUE(delegate->updatePrompt().window());
    EXPECT_TRUE(waitUntil([&] {
        return delegate->updatePrompt().window()->message() ==
               QStringLiteral("Sesvira ist auf dem neuesten Stand.");
    }));
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(TrayMenuTest, QuitWhileIdleEndsAtOnce) {
    trigger(QStringLiteral("Beenden"));
    // Code 0 is noted during the click itself. The flag for quitting later stays off, as there is
    // no recording to wait for.
    EXPECT_EQ(exitCodes, QList<int>{0});
    EXPECT_FALSE(m().recorder().quitWhenFinished());
}

TEST_F(TrayMenuTest, ClosingTheWindowKeepsTheProgram) {
    auto& window = delegate->mainWindow();
    delegate->openMainWindow();
    m().recorder().setState(Sesvira::RecorderState::recording(QDateTime::currentDateTime(), std::nullopt));
    window.close();
    // Lets a quit that the close might have queued run before exitCodes is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(exitCodes.isEmpty());
    EXPECT_TRUE(m().recorder().state().isRecording());
    // The result depends on the desktop the test runs on: with a tray the window hides, and
    // without one it stays reachable as a minimised window.
    EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable() ? !window.isVisible() : window.isMinimized())
        << "no tray host: minimised, never invisible";
    delegate->openMainWindow();
    EXPECT_TRUE(window.isVisible());
}
