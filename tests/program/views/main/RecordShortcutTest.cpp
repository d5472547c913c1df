/*
 * Drives one real recording through the main window with the keyboard: Ctrl+Shift+R starts it, the
 * recorder bar counts the seconds, the same keys stop it, and one file has to be left in the
 * recordings folder. The fixture prepares the bus, the folder and the settings before the test
 * starts the model, and the window is built on that model afterwards.
 */
#include "support/AppModelFixture.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/views/main/ContentView.h"
#include "Sesvira/views/main/MainWindow.h"
#include "Sesvira/views/main/RecorderBar.h"
#include "support/PrivateSessionBus.h"
#include "support/Screenshot.h"
#include "support/TestEnvironment.h"

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QTest>

using Sesvira::AppModel;

class RecordShortcutTest : public AppModelTest {
protected:
    void SetUp() override {
        AppModelTest::SetUp();
        ASSERT_TRUE(bus.isRunning()) << bus.failure().toStdString();
        useTempFolder();
        // These are written before start() creates the running model. With automatic recording
        // off, the key press is what begins the recording.
        appSettings().setValue(QStringLiteral("autoTranscribe"), false);
        appSettings().setValue(QStringLiteral("autoRecord"), false);
        appSettings().setValue(QStringLiteral("notesOnRecord"), false);
    }
    void TearDown() override {
        // The window was built on the fixture's model, so it goes before the base class tears
        // down.
        window.reset();
        AppModelTest::TearDown();
    }
    PrivateSessionBus bus;
    std::unique_ptr<Sesvira::MainWindow> window;
};

TEST_F(RecordShortcutTest, ControlShiftRStartsAndStopsARealRecording) {
    SV_REQUIRE_SERVICE(SesviraTest::pulseAudioMissing());
    Sesvira::ModelServices services;
    services.notificationBus = bus.connect(QStringLiteral("model"));
    AppModel& m = start(services);
    window = std::make_unique<Sesvira::MainWindow>(m);
    window->resize(1000, 640);
    window->show();
    // The key click goes to the window, so it is shown, activated and given one pass of the event
    // loop first.
    window->activateWindow();
    QCoreApplication::processEvents();

    QTest::keyClick(window.get(), Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(m.recorder().state().isRecording())
        << m.windows().lastError().value_or(QString()).toStdString();
    EXPECT_EQ(window->recordAction()->text(), QStringLiteral("Aufnahme stoppen"));
    Sesvira::RecorderBar* bar = window->content()->recorderBar();
    EXPECT_TRUE(bar->recordingSection()->isVisible());
    EXPECT_TRUE(waitUntil([&] { return bar->elapsedLabel()->text() == QStringLiteral("0:01"); }, 5000))
        << bar->elapsedLabel()->text().toStdString();
    SesviraTest::saveScreenshot(*window, QStringLiteral("main-recording-live"));
    // Long enough for both tracks to hold audio.
    EXPECT_TRUE(waitUntil([&] { return bar->elapsedLabel()->text() == QStringLiteral("0:03"); }, 8000));

    QTest::keyClick(window.get(), Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    // Stopping has two stages: the recording state ends within the key press, but idle comes
    // later, once the recording has been finished. The file is counted after that, with up to 30
    // seconds allowed.
    EXPECT_FALSE(m.recorder().state().isRecording());
    ASSERT_TRUE(waitUntil([&] { return m.recorder().state().isIdle(); }, 30000));
    EXPECT_EQ(window->recordAction()->text(), QStringLiteral("Aufnahme starten"));
    EXPECT_EQ(
        QDir(path(QStringLiteral("Aufnahmen"))).entryList({QStringLiteral("*.m4a")}, QDir::Files).size(), 1)
        << m.windows().lastError().value_or(QString()).toStdString();
}
