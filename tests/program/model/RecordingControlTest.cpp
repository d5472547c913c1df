/*
 * Runs recordings through AppModel from the start to the saved file and follows them by the
 * recorder's state, lastError, the files and the posted notifications. All tests but one record on
 * the PulseAudio test server; WaitsForAChosenFolder ends before sound is needed. The fixture sets
 * up a private session bus with a notification server that collects what the model posts. A start
 * or stop changes the recorder's state within the call, while notifications, first audio buffers
 * and the end of finishing come later, so the tests wait for those. Settings have to be written
 * before startModel.
 */
#include "program/RecordingTestSupport.h"
#include "support/AppModelFixture.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/model/FlatpakImport.h"
#include "Sesvira/recording/MeetingDetector.h"
#include "Sesvira/recording/MeetingSources.h"
#include "Sesvira/recording/RecordingSession.h"
#include "Sesvira/views/panels/ConsentPanel.h"
#include "Sesvira/views/panels/ConsentPanelView.h"
#include "Sesvira/views/panels/FloatingPanel.h"
#include "Sesvira/views/panels/NotesPanel.h"
#include "SesviraKit/audio/AudioFile.h"
#include "SesviraKit/audio/TrackWriter.h"
#include "SesviraKit/platform/hub/HubClient.h"
#include "SesviraKit/platform/pulse/PulseContext.h"
#include "SesviraKit/transcription/EngineManager.h"
#include "support/FakeHub.h"
#include "support/LogCatcher.h"
#include "support/PrivateSessionBus.h"
#include "support/TestEnvironment.h"
#include "support/TestNotificationServer.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <atomic>

using Sesvira::AppModel;

namespace {

// Returns an empty string on success and a message otherwise, so that comparing the result with an
// empty QString prints the reason. A program that cannot be started, takes more than 30 seconds or
// exits with a code other than 0 counts as failed.
QString run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        return program + QStringLiteral(" failed: ") + QString::fromUtf8(process.readAllStandardError());
    }
    return {};
}

// A paplay that is stopped when the test ends.
class Playback {
public:
    // Returns as soon as the process has started, so the sound plays while the test goes on.
    // Without a device paplay uses the default output.
    Playback(const QString& file, const QString& device = {}) {
        QStringList arguments;
        if (!device.isEmpty()) {
            arguments << QStringLiteral("--device=") + device;
        }
        process_.start(QStringLiteral("paplay"), arguments << file);
        process_.waitForStarted(5000);
    }
    // Kills the player even in the middle of a file: a sound longer than the enclosing block ends
    // with the block.
    ~Playback() {
        process_.kill();
        process_.waitForFinished(2000);
    }

private:
    QProcess process_;
};

// Makes the monitor of the speakers the default source for as long as the object lives, which
// makes a start of the recorder fail. The setting belongs to the sound server and would outlast
// the test, so the destructor puts the previous source back, also when a failed assertion leaves
// the test early.
class MonitorAsDefaultSource {
public:
    MonitorAsDefaultSource() {
        QProcess info;
        info.start(QStringLiteral("pactl"), {QStringLiteral("get-default-source")});
        info.waitForFinished(5000);
        // Asked before the change, or the monitor itself would be remembered. The trim removes the
        // line break pactl prints.
        previous_ = QString::fromUtf8(info.readAllStandardOutput()).trimmed();
        ok_ = run(QStringLiteral("pactl"),
                  {QStringLiteral("set-default-source"), QStringLiteral("sesvira_speakers.monitor")})
                  .isEmpty();
    }
    ~MonitorAsDefaultSource() {
        run(QStringLiteral("pactl"), {QStringLiteral("set-default-source"), previous_});
    }
    // An unknown previous source counts as a failure too, since there would be nothing to go back
    // to.
    bool ok() const { return ok_ && !previous_.isEmpty(); }

private:
    QString previous_;
    bool ok_ = false;
};

class RecordingControlTest : public AppModelTest {
protected:
    void SetUp() override {
        AppModelTest::SetUp();
        ASSERT_TRUE(bus.isRunning()) << bus.failure().toStdString();
        // The server is on the bus before a model starts, so that even the first notification
        // finds it.
        server = std::make_unique<TestNotificationServer>(bus.connect(QStringLiteral("server")),
                                                          QStringList{QStringLiteral("body")});
        useTempFolder();
        // Off by default, so that nothing but the test starts a recording and saving one brings no
        // transcription. A test that needs either switches it on before startModel.
        appSettings().setValue(QStringLiteral("autoTranscribe"), false);
        appSettings().setValue(QStringLiteral("autoRecord"), false);
    }
    // The model goes first, while the server it posts to and the bus are still there.
    void TearDown() override {
        model.reset();
        server.reset();
        AppModelTest::TearDown();
    }
    // The wait after a failed automatic start is half a minute by default, long enough to stay out
    // of most tests; the one about the retry passes 200 ms. A transcriber or meeting sources are
    // given only where a test is about them.
    AppModel& startModel(int retryMs = 30000, Sesvira::TranscribeRecording transcriber = {},
                         std::shared_ptr<Sesvira::MeetingSources> meetingSources = {}) {
        Sesvira::ModelServices services;
        // The sandboxed build's data lies below this home: a recordings folder there is not chosen.
        services.flatpakHome = path(QStringLiteral("home"));
        services.notificationBus = bus.connect(QStringLiteral("model"));
        services.autoStartRetryMs = retryMs;
        services.transcriber = std::move(transcriber);
        services.meetingSources = std::move(meetingSources);
        return start(services);
    }
    // The recordings folder in the sandboxed build's data, the one that is not the user's choice.
    void useSandboxedFolder() {
        // Uses the same home as startModel and has to be called before it, or the model comes up
        // with another folder.
        appSettings().setValue(QStringLiteral("folder"),
                               Sesvira::FlatpakImport::containerRoot(path(QStringLiteral("home"))) +
                                   QStringLiteral("/Aufnahmen"));
    }
    // Keeps the order of posting and repeated titles, so that a test can count how often something
    // was posted.
    QStringList titles() const {
        QStringList list;
        for (const auto& call : server->calls()) {
            list.append(call.summary);
        }
        return list;
    }
    // Searches from the newest call backwards. It returns null when the title was never posted, so
    // the tests wait for the title first. The pointer leads into the server's own list and is read
    // at once, not kept across a wait.
    const TestNotificationServer::Call* lastCall(const QString& title) const {
        for (auto it = server->calls().rbegin(); it != server->calls().rend(); ++it) {
            if (it->summary == title) {
                return &*it;
            }
        }
        return nullptr;
    }
    // Declared before the server, so it is destroyed after it.
    PrivateSessionBus bus;
    std::unique_ptr<TestNotificationServer> server;
};

} // namespace

// Follows one recording through all its states and tries the calls that must have no effect on the
// way: a second start while recording, then a stop and a start while finishing.
TEST_F(RecordingControlTest, ByHandStartStopAndFinish) {
    SV_REQUIRE_SERVICE(SesviraTest::pulseAudioMissing());
    QTemporaryDir sounds;
    const QString speech = sounds.filePath(QStringLiteral("andere.wav"));
    const QString tone = sounds.filePath(QStringLiteral("ich.wav"));
    ASSERT_EQ(run(QStringLiteral("espeak-ng"),
                  {QStringLiteral("-v"), QStringLiteral("de"), QStringLiteral("-w"), speech,
                   QStringLiteral("Guten Morgen zusammen, wir sprechen über das Budget.")}),
              QString());
    // Six seconds of tone, more than the four the test records, so the microphone side does not
    // run dry.
    ASSERT_EQ(
        run(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("48000"),
                                    QStringLiteral("-c"), QStringLiteral("1"), tone, QStringLiteral("synth"),
                                    QStringLiteral("6"), QStringLiteral("sine"), QStringLiteral("440")}),
        QString());

    AppModel& m = startModel();
    // Started before the recording and read after the stop, so the time is an upper bound for the
    // length of the file.
    QElapsedTimer recorded;
    recorded.start();
    m.startRecording();
    ASSERT_TRUE(m.recorder().state().isRecording())
        << m.windows().lastError().value_or(QString()).toStdString();
    ASSERT_TRUE(m.recorder().session());
    EXPECT_EQ(m.recorder().state().app(), std::nullopt);
    EXPECT_TRUE(panels->notes().isVisible()) << "notesOnRecord is on";
    ASSERT_TRUE(waitUntil([&] { return titles().contains(QStringLiteral("Aufnahme läuft")); }));
    EXPECT_EQ(lastCall(QStringLiteral("Aufnahme läuft"))->body,
              QStringLiteral("Bitte informiere die Teilnehmer, dass du aufnimmst."));

    // A second start changes nothing.
    const auto sessionBefore = m.recorder().session();
    // Counted after the first notification has arrived, so any increase would come from the second
    // start.
    const int calls = server->calls().size();
    m.startRecording(QStringLiteral("Zoom"));
    EXPECT_EQ(m.recorder().session(), sessionBefore);
    // Notifications travel over the bus; the pause gives an unwanted one time to arrive.
    QTest::qWait(100);
    EXPECT_EQ(server->calls().size(), calls);

    // A fresh null sink may take a moment before it delivers; the length counts from the first buffer.
    ASSERT_TRUE(waitUntil([&] { return m.recorder().session()->mic().writer()->firstHostTime() != 0; }));
    ASSERT_TRUE(waitUntil([&] { return m.recorder().session()->system().writer()->firstHostTime() != 0; }));
    QSignalSpy levels(&m.recorder(), &Sesvira::Recorder::levelsChanged);
    {
        // The speech goes to the default output and stands for the other participants, the tone to
        // sesvira_mic for the user's own voice. Both players are stopped at the end of the block.
        Playback other(speech);
        Playback own(tone, QStringLiteral("sesvira_mic"));
        QTest::qWait(4000);
    }
    // Ten ticks a second over 4 seconds make about 40; asking for half of that leaves room on a
    // slow machine.
    EXPECT_GE(levels.count(), 20) << "the meters tick ten times a second";
    // Read now, because the session is gone from the recorder once stopRecording returns.
    const QString name = m.recorder().session()->recording().name();
    const QString audio = m.recorder().session()->recording().audio();

    m.stopRecording();
    const double wall = double(recorded.elapsed()) / 1000.0;
    // Levels and stall flags are set back with the stop itself and do not wait for the file to be
    // finished.
    EXPECT_EQ(m.recorder().levels(), Sesvira::Levels{});
    EXPECT_EQ(m.recorder().stalled(), Sesvira::SourceFlags{});
    EXPECT_TRUE(m.recorder().state().isFinishing());
    // The name now comes from finishing(), since there is no session left to ask.
    ASSERT_TRUE(m.recorder().finishing());
    EXPECT_EQ(m.recorder().finishing()->name, name);
    EXPECT_FALSE(panels->notes().isVisible());
    EXPECT_FALSE(m.recorder().session());
    EXPECT_TRUE(m.isFinishing(std::nullopt));
    m.stopRecording();  // while finishing: nothing
    m.startRecording(); // nor a start
    EXPECT_TRUE(m.recorder().state().isFinishing());
    EXPECT_FALSE(m.recorder().session());

    ASSERT_TRUE(waitUntil([&] { return m.recorder().state().isIdle(); }, 60000));
    EXPECT_EQ(m.recorder().finishing(), std::nullopt);
    EXPECT_EQ(m.windows().lastError(), std::nullopt);
    // At least the 4 s played after both tracks delivered, at most the time the recording ran.
    EXPECT_GE(seconds(audio), 3.5);
    // The margin of half a second is for the file's length only; the recording itself cannot run
    // longer than the measured time.
    EXPECT_LE(seconds(audio), wall + 0.5);
    EXPECT_EQ(m.listing().selection(), audio);
    EXPECT_TRUE(m.listing().selectedRecording());
    ASSERT_TRUE(waitUntil([&] { return titles().contains(QStringLiteral("Aufnahme gespeichert")); }));
    EXPECT_EQ(lastCall(QStringLiteral("Aufnahme gespeichert"))->body, name);
}

// The app's name given to the start ends up in the recorder's state and in the notification's
// title.
TEST_F(RecordingControlTest, AppNameInTheTitleAndNoNotesPanelWhenOff) {
    SV_REQUIRE_SERVICE(SesviraTest::pulseAudioMissing());
    appSettings().setValue(QStringLiteral("notesOnRecord"), false);
    AppModel& m = startModel();
    m.startRecording(QStringLiteral("Zoom"));
    ASSERT_TRUE(m.recorder().state().isRecording())
        << m.windows().lastError().value_or(QString()).toStdString();
    EXPECT_EQ(m.recorder().state().app(), QStringLiteral("Zoom"));
    EXPECT_FALSE(panels->notes().isVisible());
    ASSERT_TRUE(waitUntil([&] { return titles().contains(QStringLiteral("Aufnahme läuft (Zoom)")); }));
    QTest::qWait(1500);
    m.stopRecording();
    ASSERT_TRUE(waitUntil([&] { return m.recorder().state().isIdle(); }, 60000));
}

// Failures are reported once for each start by hand and once for each meeting. After a failed
// automatic start the detector forgets the meeting, so the same call can be tried again, but a
// further failure stays silent until the meeting has ended.
TEST_F(RecordingControlTest, FailedStartsAndTheAutomaticRetry) {
    SV_REQUIRE_SERVICE(SesviraTest::pulseAudioMissing());
    AppModel& m = startModel(200);
    const MonitorAsDefaultSource monitor;
    ASSERT_TRUE(monitor.ok());
    // The start fails within the call: state, session and lastError can be checked at once, and
    // only the notification has to be waited for.
    m.startRecording();
    EXPECT_TRUE(m.recorder().state().isIdle());
    EXPECT_FALSE(m.recorder().session());
    ASSERT_TRUE(m.windows().lastError());
    ASSERT_TRUE(
        waitUntil([&] { return titles().count(QStringLiteral("Aufnahme konnte nicht starten")) == 1; }));
    EXPECT_EQ(lastCall(QStringLiteral("Aufnahme konnte nicht starten"))->body, *m.windows().lastError());

    // Automatic: the meeting is forgotten after the wait, and one meeting posts the failure once.
    m.setAutoRecord(true);
    // Without the question a detected meeting goes straight to a start.
    m.settings().setConfirmAutoStart(false);
    // Switching automatic recording on began the polling. The sources go on reporting Zoom, so a
    // running poll would find the call again after it was forgotten and disturb the counts.
    m.detector().stop();
    // The result is dereferenced unchecked, so the table has to contain a Zoom row.
    const Sesvira::MeetingApp zoom =
        *std::find_if(Sesvira::MeetingApp::knownApps().begin(), Sesvira::MeetingApp::knownApps().end(),
                      [](const auto& app) { return app.name == QStringLiteral("Zoom"); });
    sources->setInputs({QStringLiteral("us.zoom.xos")});
    m.detector().poll();
    ASSERT_TRUE(waitUntil([&] { return m.detector().current().has_value(); }));
    // The failed start must not leave the mark of an automatic recording behind.
    EXPECT_FALSE(m.recorder().autoStarted());
    ASSERT_TRUE(waitUntil([&] { return !m.detector().current().has_value(); }, 5000))
        << "cleared after the wait";
    // A second report with no meetingEnded in between stands for the retry. It fails as well, and
    // the count stays at 2.
    m.meetingStarted(zoom);
    QTest::qWait(300);
    EXPECT_EQ(titles().count(QStringLiteral("Aufnahme konnte nicht starten")), 2)
        << "the by-hand failure and the first automatic one";
    // Ending the meeting allows the next failure to be posted, which makes the count 3.
    m.meetingEnded();
    m.meetingStarted(zoom);
    ASSERT_TRUE(waitUntil([&] {
        return titles().count(QStringLiteral("Aufnahme konnte nicht starten")) == 3;
    })) << "a new meeting reports again";
}

// The order matters here: the recording is saved while its engine is still downloading, waits
// under its audio path, and is transcribed once the download is done. The hub holds the model file
// back, so this order does not depend on speed.
TEST_F(RecordingControlTest, AutomaticTranscriptionWaitsForTheEngineBeingDownloaded) {
    SV_REQUIRE_SERVICE(SesviraTest::pulseAudioMissing());
    const QString turbo = QStringLiteral("whisper-large-v3-turbo");
    // The model file is held back until the recording is saved, so the download surely runs meanwhile.
    FakeHub hub;
    hub.setFile(QStringLiteral("ggml-large-v3-turbo.bin"), FakeHub::File{FakeHub::bytes(200'000, 't'), true});
    std::atomic<bool> released = false;
    // Holds only the requests for files; others are answered at once. Returning nullopt leaves the
    // answer to the hub. The flag is atomic because this loop waits while the test goes on in its
    // own thread.
    hub.intercept = [&](const FakeHub::Request& request) -> std::optional<FakeHub::Response> {
        if (request.path.contains("/resolve/")) {
            QDeadlineTimer deadline(120000);
            while (!released && !deadline.hasExpired()) {
                QThread::msleep(20);
            }
        }
        return std::nullopt;
    };
    // A failed assertion leaves the test early; the guard then lets a held request go instead of
    // leaving it to its two-minute limit.
    const auto release = qScopeGuard([&] { released = true; });
    // Sends the download to the fake hub. The next line takes back the fixture's setting, and both
    // have to be stored before the model starts.
    appSettings().setValue(SesviraKit::HubClient::settingsKey(), hub.baseUrl());
    appSettings().setValue(QStringLiteral("autoTranscribe"), true);

    QList<SesviraKit::Recording> transcribed;
    // Notes the recording and never reports an end. That is why the job still counts as running
    // when the test checks it last.
    AppModel& m = startModel(
        30000, [&](const SesviraKit::Recording& recording, auto&&...) { transcribed.append(recording); });
    m.engines().setSelectedID(turbo);
    const SesviraKit::EngineInfo engine = *SesviraKit::EngineInfo::find(turbo);
    // An engine that were ready already would transcribe at once, and nothing would wait.
    ASSERT_FALSE(m.engines().isReady(engine));
    m.engines().install(engine, false);
    ASSERT_TRUE(m.engines().progress().contains(turbo));

    m.startRecording();
    ASSERT_TRUE(m.recorder().session()) << m.windows().lastError().value_or(QString()).toStdString();
    ASSERT_TRUE(waitUntil([&] { return m.recorder().session()->mic().writer()->firstHostTime() != 0; }));
    QTest::qWait(1500);
    const QString name = m.recorder().session()->recording().name();
    const QString audio = m.recorder().session()->recording().audio();
    // Set up before the stop, since the line about waiting is written while the recording
    // finishes.
    LogCatcher log;
    m.stopRecording();
    ASSERT_TRUE(waitUntil([&] { return m.recorder().state().isIdle(); }, 60000));
    ASSERT_TRUE(QFileInfo::exists(audio)) << m.windows().lastError().value_or(QString()).toStdString();
    // The checks that follow mean something only while the engine is still missing.
    ASSERT_TRUE(m.engines().progress().contains(turbo)) << "the download still runs";
    EXPECT_EQ(m.transcriptionJobs().waiting().keys(), QStringList{audio});
    EXPECT_EQ(log.count(QStringLiteral("Transkription wartet auf Engine: ") + name), 1);
    EXPECT_TRUE(transcribed.isEmpty());
    EXPECT_TRUE(m.transcriptionJobs().running().isEmpty());

    // The download completes: the waiting recording is transcribed, and nothing waits any more.
    released = true;
    // Released, the download ends by itself and the model picks up the waiting recording without a
    // further call from the test. If that fails, the engine's own error is printed.
    ASSERT_TRUE(waitUntil([&] { return !transcribed.isEmpty(); }, 60000))
        << m.engines().errors().value(turbo).toStdString();
    EXPECT_TRUE(m.engines().isReady(engine));
    ASSERT_EQ(transcribed.size(), 1);
    EXPECT_EQ(transcribed[0].audio(), audio);
    EXPECT_TRUE(m.transcriptionJobs().waiting().isEmpty());
    EXPECT_TRUE(m.transcriptionJobs().running().contains(audio));
    EXPECT_EQ(log.count(QStringLiteral("Transkription nachgeholt: ") + name), 1);
}

// Goes the whole way with real parts: a process opens the microphone, the detector sees it on the
// sound server, the panel asks, a click records, and the end of the process stops the recording.
// No test calls of the model stand in between.
TEST_F(RecordingControlTest, AZoomCallOnTheSoundServerAsksRecordsAndStopsAtItsEnd) {
    SV_REQUIRE_SERVICE(SesviraTest::pulseAudioMissing());
    appSettings().setValue(QStringLiteral("autoRecord"), true);
    appSettings().setValue(QStringLiteral("confirmAutoStart"), true);
    appSettings().setValue(QStringLiteral("notesOnRecord"), false);
    // The detector asks the sound server itself.
    AppModel& m =
        startModel(30000, {}, Sesvira::makeSystemMeetingSources(SesviraKit::Pulse::Context::shared()));
    ASSERT_TRUE(m.detector().isPolling());

    // A process that records from the microphone as the Zoom client does.
    QProcess zoom;
    // The raw sound goes to standard output, which nobody reads here; sent to the null device it
    // does not pile up in the QProcess.
    zoom.setStandardOutputFile(QProcess::nullDevice());
    // The application id is what marks this stream as Zoom; the same id appears in activeInputs
    // below.
    zoom.start(QStringLiteral("parecord"),
               {QStringLiteral("--raw"), QStringLiteral("--property=application.id=us.zoom.Zoom")});
    ASSERT_TRUE(zoom.waitForStarted(5000));
    // Ends the process when an assertion leaves the test early. After the regular end further down
    // it has nothing left to do.
    const auto stopZoom = qScopeGuard([&] {
        zoom.kill();
        zoom.waitForFinished(5000);
    });

    ASSERT_TRUE(waitUntil([&] { return panels->consent().isVisible(); }, 30000)) << "the call is detected";
    EXPECT_TRUE(m.recorder().state().isIdle()) << "nothing records before the answer";
    ASSERT_TRUE(m.recorder().pendingMeeting());
    EXPECT_EQ(m.recorder().pendingMeeting()->name, QStringLiteral("Zoom"));
    auto* view = panels->consent().panel->findChild<Sesvira::ConsentPanelView*>();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->headlineLabel()->text(),
              QStringLiteral("Zoom-Meeting erkannt. Sind alle Teilnehmer informiert?"));
    EXPECT_TRUE(m.recorder().activeInputs().contains(QStringLiteral("us.zoom.Zoom")));

    // The click confirms and starts within the same call, so the state can be checked right after
    // it. The recording counts as automatic, and only such a one stops with the meeting.
    view->recordButton()->click();
    ASSERT_TRUE(m.recorder().state().isRecording())
        << m.windows().lastError().value_or(QString()).toStdString();
    EXPECT_EQ(m.recorder().state().app(), QStringLiteral("Zoom"));
    EXPECT_TRUE(m.recorder().autoStarted());
    EXPECT_FALSE(panels->consent().isVisible());
    ASSERT_TRUE(m.recorder().session());
    // Kept for the checks after the stop, when the session can no longer be asked.
    const QString audio = m.recorder().session()->recording().audio();
    EXPECT_TRUE(audio.endsWith(QStringLiteral(" Zoom.m4a"))) << audio.toStdString();
    ASSERT_TRUE(waitUntil([&] { return titles().contains(QStringLiteral("Aufnahme läuft (Zoom)")); }));
    ASSERT_TRUE(waitUntil([&] { return m.recorder().session()->mic().writer()->firstHostTime() != 0; }));
    QTest::qWait(1500);

    EXPECT_TRUE(m.recorder().state().isRecording()) << "the call goes on";

    // The call ends: once the detector has seen it gone for its grace time, the automatic recording
    // stops and is saved. (The grace time itself is the detector's own test.)
    QStringList events;
    // Each event is noted the first time it happens, so the list shows the order: the input has to
    // vanish before the recording stops. A stop for another reason would come first or alone.
    QObject::connect(&m.recorder(), &Sesvira::Recorder::activeInputsChanged, &m, [&] {
        if (!m.recorder().activeInputs().contains(QStringLiteral("us.zoom.Zoom")) &&
            !events.contains(QStringLiteral("gone"))) {
            events << QStringLiteral("gone");
        }
    });
    QObject::connect(&m.recorder(), &Sesvira::Recorder::stateChanged, &m, [&] {
        if (!m.recorder().state().isRecording() && !events.contains(QStringLiteral("stopped"))) {
            events << QStringLiteral("stopped");
        }
    });
    LogCatcher log;
    zoom.terminate();
    ASSERT_TRUE(zoom.waitForFinished(5000));
    // Thirty seconds leave room for the scans and the grace time before the detector gives the
    // call up.
    ASSERT_TRUE(waitUntil([&] { return !m.recorder().state().isRecording(); }, 30000))
        << "the end of the call stops it";
    EXPECT_EQ(events, (QStringList{QStringLiteral("gone"), QStringLiteral("stopped")}));
    EXPECT_EQ(log.count(QStringLiteral("Meeting beendet: Zoom")), 1);
    ASSERT_TRUE(waitUntil([&] { return m.recorder().state().isIdle(); }, 60000));
    EXPECT_FALSE(m.detector().current());
    // Nothing played into the speakers during the call.
    EXPECT_EQ(m.windows().lastError(),
              QStringLiteral("Der Systemton war stumm. Wird gerade etwas über einen anderen Ausgang "
                             "abgespielt? Bitte in den Toneinstellungen das Ausgabegerät prüfen."));
    ASSERT_TRUE(QFileInfo::exists(audio));
    // The test waited 1.5 seconds after the first microphone buffer, so more than one second has
    // to be in the file.
    EXPECT_GT(seconds(audio), 1.0);
    EXPECT_EQ(m.listing().selection(), audio);
    ASSERT_TRUE(waitUntil([&] { return titles().contains(QStringLiteral("Aufnahme gespeichert")); }));
    EXPECT_EQ(lastCall(QStringLiteral("Aufnahme gespeichert"))->body, QFileInfo(audio).completeBaseName());
    EXPECT_FALSE(panels->consent().isVisible());
}

// The start is put off before any sound device is needed, so this test does without the sound
// server.
TEST_F(RecordingControlTest, WaitsForAChosenFolder) {
    useSandboxedFolder();
    AppModel& m = startModel();
    // Set by hand to make the start look automatic. While it waits, the mark moves into
    // startAfterFolder, and autoStarted is cleared because nothing is running.
    m.recorder().setAutoStartedForTesting(true);
    m.startRecording(QStringLiteral("Teams"));
    EXPECT_TRUE(m.recorder().state().isIdle());
    ASSERT_TRUE(m.recorder().startAfterFolder());
    EXPECT_EQ(m.recorder().startAfterFolder()->app, QStringLiteral("Teams"));
    EXPECT_TRUE(m.recorder().startAfterFolder()->automatic);
    EXPECT_FALSE(m.recorder().autoStarted());
    EXPECT_EQ(m.windows().sheet(), Sesvira::Sheet::folder);
    ASSERT_TRUE(waitUntil([&] { return titles().contains(QStringLiteral("Ordner für Aufnahmen wählen")); }));
    EXPECT_EQ(lastCall(QStringLiteral("Ordner für Aufnahmen wählen"))->body,
              QStringLiteral("Sesvira nimmt auf, sobald du einen Ordner gewählt hast."));
}

// Suspending the source cuts off the microphone alone, so just one of the two stall flags may be
// set, and the loss and the return are each posted a single time.
TEST_F(RecordingControlTest, SuspendedMicrophoneIsReportedOnceAndItsReturnToo) {
    SV_REQUIRE_SERVICE(SesviraTest::pulseAudioMissing());
    appSettings().setValue(QStringLiteral("notesOnRecord"), false);
    AppModel& m = startModel();
    m.startRecording();
    ASSERT_TRUE(m.recorder().session()) << m.windows().lastError().value_or(QString()).toStdString();
    ASSERT_TRUE(waitUntil([&] { return m.recorder().session()->mic().writer()->firstHostTime() != 0; }));
    // Both sources have to deliver first; otherwise a slow start could be taken for the stall that
    // the test brings about.
    ASSERT_TRUE(waitUntil([&] { return m.recorder().session()->system().writer()->firstHostTime() != 0; }));
    // The suspension belongs to the sound server and would reach into later tests, so it is lifted
    // even when an assertion leaves this one early.
    const auto resume = qScopeGuard([] {
        run(QStringLiteral("pactl"),
            {QStringLiteral("suspend-source"), QStringLiteral("sesvira_microphone"), QStringLiteral("0")});
    });
    ASSERT_EQ(run(QStringLiteral("pactl"), {QStringLiteral("suspend-source"),
                                            QStringLiteral("sesvira_microphone"), QStringLiteral("1")}),
              QString());
    // The message speaks of about 10 seconds without sound; 40 leave room for a slow machine.
    ASSERT_TRUE(
        waitUntil([&] { return titles().contains(QStringLiteral("Sesvira empfängt keinen Ton")); }, 40000));
    EXPECT_TRUE(m.recorder().stalled().mic);
    EXPECT_FALSE(m.recorder().stalled().system);
    EXPECT_EQ(lastCall(QStringLiteral("Sesvira empfängt keinen Ton"))->body,
              QStringLiteral(
                  "Mikrofon (Ich) seit etwa 10 Sekunden ohne Ton. Sesvira versucht es weiter. Prüfe Headset "
                  "oder Audiogerät."));
    // Long enough for a repeated message to show while the microphone is still silent.
    QTest::qWait(4500);
    EXPECT_EQ(titles().count(QStringLiteral("Sesvira empfängt keinen Ton")), 1) << "once";

    run(QStringLiteral("pactl"),
        {QStringLiteral("suspend-source"), QStringLiteral("sesvira_microphone"), QStringLiteral("0")});
    ASSERT_TRUE(waitUntil([&] { return titles().contains(QStringLiteral("Aufnahme läuft wieder")); }, 20000));
    QTest::qWait(4500);
    EXPECT_EQ(titles().count(QStringLiteral("Aufnahme läuft wieder")), 1);

    m.stopRecording();
    // Created after the stop, so the reset of the levels is not counted. At ten ticks a second,
    // the final 300 ms alone would show about three if the meters still ran.
    QSignalSpy ticks(&m.recorder(), &Sesvira::Recorder::levelsChanged);
    ASSERT_TRUE(waitUntil([&] { return m.recorder().state().isIdle(); }, 60000));
    QTest::qWait(300);
    EXPECT_EQ(ticks.count(), 0) << "no tick after the stop";
}

// The folder change runs the start that waited for it, once, as the automatic start it was, and the
// recording lies in the chosen folder.
TEST_F(RecordingControlTest, AChosenFolderRunsTheWaitingStartOnce) {
    SV_REQUIRE_SERVICE(SesviraTest::pulseAudioMissing());
    useSandboxedFolder();
    appSettings().setValue(QStringLiteral("notesOnRecord"), false);
    AppModel& m = startModel();
    m.recorder().setAutoStartedForTesting(true);
    m.startRecording(QStringLiteral("Teams"));
    ASSERT_TRUE(m.recorder().startAfterFolder());

    const QString chosen = path(QStringLiteral("Gewählt"));
    QDir().mkpath(chosen);
    // The waiting start runs inside setFolder, so the recording can be checked on the next line.
    m.setFolder(chosen);
    ASSERT_TRUE(m.recorder().state().isRecording());
    EXPECT_EQ(m.recorder().state().app(), QStringLiteral("Teams"));
    // The mark that waited in startAfterFolder is back on the recorder, so the recording would
    // stop with its meeting.
    EXPECT_TRUE(m.recorder().autoStarted());
    EXPECT_FALSE(m.recorder().startAfterFolder().has_value());
    EXPECT_EQ(m.recorder().session()->recording().folder(), chosen);
    // The waiting start has been used up, so the same folder again starts nothing; the count at
    // the end confirms it.
    m.setFolder(chosen);
    ASSERT_TRUE(waitUntil([&] { return titles().contains(QStringLiteral("Aufnahme läuft (Teams)")); }));
    // Waits for sound from the microphone, so that the stop has something to save.
    ASSERT_TRUE(waitUntil([&] { return m.recorder().session()->mic().writer()->firstHostTime() != 0; }));
    m.stopRecording();
    ASSERT_TRUE(waitUntil([&] { return m.recorder().state().isIdle(); }, 60000));
    EXPECT_EQ(titles().count(QStringLiteral("Aufnahme läuft (Teams)")), 1);
}
