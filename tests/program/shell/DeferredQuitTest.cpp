/*
 * Tests how the program ends while idle or recording, and what the next start makes of an
 * interrupted recording. For the signal tests, this test binary starts itself again as a child
 * process that runs the disabled test below. The child reports readiness by writing a marker file
 * holding the audio path, after which the parent sends signals and inspects exit status, files and
 * log. The tray test stays in one process and replaces the quit function to record the exit code.
 */
#include "program/RecordingTestSupport.h"
#include "support/AppModelFixture.h"

#include "Sesvira/recording/RecordingSession.h"
#include "Sesvira/shell/AppDelegate.h"
#include "Sesvira/shell/QuitHandler.h"
#include "Sesvira/shell/TrayMenu.h"
#include "SesviraKit/audio/AudioFile.h"
#include "SesviraKit/audio/TrackWriter.h"
#include "SesviraKit/library/RecordingStage.h"
#include "support/LogCatcher.h"
#include "support/TestEnvironment.h"

#include <QAction>
#include <QElapsedTimer>
#include <QProcess>
#include <QSaveFile>
#include <QTest>

#include <csignal>
#include <unistd.h>

using Sesvira::AppModel;

namespace {

constexpr const char* modeVariable = "SESVIRA_QUIT_CHILD";

bool lists(const AppModel& m, const QString& audio) {
    return std::any_of(m.listing().recordings().begin(), m.listing().recordings().end(),
                       [&](const auto& recording) { return recording.audio() == audio; });
}

// A missing file and an empty one both give an empty string, which the parent takes as "not ready
// yet".
QString readMarker(const QString& file) {
    QFile in(file);
    return in.open(QIODevice::ReadOnly) ? QString::fromUtf8(in.readAll()).trimmed() : QString();
}

// The program as a child process: records (or idles) until a signal ends it.
class Child {
public:
    explicit Child(const QString& mode) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(modeVariable), mode);
        environment.insert(QStringLiteral("SESVIRA_TEST_INHERIT_XDG"), QStringLiteral("1"));
        environment.insert(QStringLiteral("SESVIRA_QUIT_MARKER"), marker);
        process.setProcessEnvironment(environment);
        // Forwarding lets assertion failures in the child appear in the parent's test output.
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        // The filter picks the one child test. The second flag is needed because GoogleTest skips
        // tests with the DISABLED_ prefix, which also keeps it out of ordinary runs.
        process.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--gtest_filter=DeferredQuit.DISABLED_Child"),
                       QStringLiteral("--gtest_also_run_disabled_tests")});
        process.waitForStarted(5000);
    }
    // A failed ASSERT returns from the test early, possibly with the child still recording. It is
    // ended here, before the temporary folder goes away.
    ~Child() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    bool ready() {
        return QTest::qWaitFor([&] { return !readMarker(marker).isEmpty(); }, 20000);
    }
    // Call this only while the child counts as running: processId() is 0 otherwise, and kill()
    // with pid 0 signals the caller's whole process group.
    void signal(int number) { ::kill(pid_t(process.processId()), number); }

    // The order of these members matters: marker is built from dir, and process is destroyed
    // before the folder is removed.
    QTemporaryDir dir;
    QString marker = dir.filePath(QStringLiteral("audio"));
    QProcess process;
};

class DeferredQuitTest : public AppModelTest {
protected:
    void SetUp() override {
        AppModelTest::SetUp();
        useTempFolder();
        appSettings().setValue(QStringLiteral("autoTranscribe"), false);
        appSettings().setValue(QStringLiteral("autoRecord"), false);
        appSettings().setValue(QStringLiteral("notesOnRecord"), false);
        // The child is another process and reads the settings from storage, so they must be
        // written out before it starts.
        appSettings().sync();
    }
};

} // namespace

TEST(DeferredQuit, DISABLED_Child) {
    const QString mode = qEnvironmentVariable(modeVariable);
    if (mode.isEmpty()) {
        GTEST_SKIP() << "only run as the child of the DeferredQuit tests";
    }
    Sesvira::ModelServices services;
    services.meetingSources = std::make_shared<ScriptedMeetingSources>();
    Sesvira::AppDelegate delegate(services);
    // Must come before the marker is written, because the parent may signal as soon as it sees it.
    // Without a handler, SIGTERM would simply terminate the process.
    delegate.quitHandler().installSignalHandlers();
    QString audio = QStringLiteral("idle");
    if (mode == QLatin1String("record")) {
        AppModel& m = delegate.model();
        m.startRecording();
        ASSERT_TRUE(m.recorder().session()) << m.windows().lastError().value_or(QString()).toStdString();
        // A nonzero host time means the track has received data. Waiting for both tracks ensures
        // that a signal sent after the marker meets a recording with content.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return m.recorder().session()->mic().writer()->firstHostTime() != 0; }, 10000));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return m.recorder().session()->system().writer()->firstHostTime() != 0; }, 10000));
        audio = m.recorder().session()->recording().audio();
    }
    // QSaveFile puts the file in place at commit(), so the parent never reads half a path. In idle
    // mode the text is "idle", since an empty marker would not count as ready.
    QSaveFile marker(qEnvironmentVariable("SESVIRA_QUIT_MARKER"));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.write(audio.toUtf8());
    ASSERT_TRUE(marker.commit());
    // Runs until the quit handler ends the event loop. _exit() then passes its code straight to
    // the parent, bypassing GoogleTest's own result and static destructors; it does not flush
    // stdio, hence the fflush() before it.
    const int code = QCoreApplication::exec();
    std::fflush(nullptr);
    ::_exit(code);
}

TEST_F(DeferredQuitTest, SigtermWhileIdleQuitsAtOnce) {
    Child child(QStringLiteral("idle"));
    ASSERT_TRUE(child.ready());
    child.signal(SIGTERM);
    ASSERT_TRUE(child.process.waitForFinished(10000));
    // A normal exit shows that the signal was handled; dying from SIGTERM itself would be reported
    // as CrashExit.
    EXPECT_EQ(child.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.process.exitCode(), 0);
}

TEST_F(DeferredQuitTest, SigtermWhileRecordingSavesFirst) {
    SV_REQUIRE_SERVICE(SesviraTest::pulseAudioMissing());
    Child child(QStringLiteral("record"));
    ASSERT_TRUE(child.ready());
    const QString audio = readMarker(child.marker);
    QTest::qWait(3000);
    child.signal(SIGTERM);
    // Longer than the idle limit, because the recording has to be finished and saved before the
    // process exits.
    ASSERT_TRUE(child.process.waitForFinished(60000));
    EXPECT_EQ(child.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.process.exitCode(), 0);
    ASSERT_TRUE(QFileInfo::exists(audio));
    // The recording runs from before the ready marker until the signal is handled: at least the
    // wait, and not much more.
    EXPECT_GT(seconds(audio), 2.0);
    EXPECT_LT(seconds(audio), 10.0);
}

TEST_F(DeferredQuitTest, SecondSigtermEndsAtOnceAndTheNextStartRecovers) {
    SV_REQUIRE_SERVICE(SesviraTest::pulseAudioMissing());
    {
        Child child(QStringLiteral("record"));
        ASSERT_TRUE(child.ready());
        QTest::qWait(2000);
        child.signal(SIGTERM);
        // Sent without returning to the event loop, so QProcess still holds the process id even if
        // the first signal has already ended the child.
        child.signal(SIGTERM);
        ASSERT_TRUE(child.process.waitForFinished(10000));
        EXPECT_EQ(child.process.exitCode(), 0);
        const QString audio = readMarker(child.marker);
        // Either outcome is valid, depending on how far saving got before the second signal. This
        // must be read before the next start, which may create the file itself; a recovery message
        // is expected only if the file was missing.
        const bool finished = QFileInfo::exists(audio);
        LogCatcher log;
        AppModel& m = start();
        ASSERT_TRUE(waitUntil([&] { return lists(m, audio); }, 30000)) << "listed after the next start";
        if (!finished) {
            EXPECT_GE(log.count(QStringLiteral("Aufnahme wiederhergestellt: ")), 1);
        }
        EXPECT_GT(seconds(audio), 0.5);
    }
}

TEST_F(DeferredQuitTest, KilledRecordingIsHandedOverAndMixedAtTheNextStart) {
    SV_REQUIRE_SERVICE(SesviraTest::pulseAudioMissing());
    // Started before the child, so the elapsed time is an upper bound on the recording. If startup
    // takes 1.5 s and the wait 3 s, the audio may last little more than 5 s.
    QElapsedTimer sinceChildStart;
    sinceChildStart.start();
    Child child(QStringLiteral("record"));
    ASSERT_TRUE(child.ready());
    const QString audio = readMarker(child.marker);
    QTest::qWait(3000);
    // SIGKILL can't be caught, so no saving takes place and the exit counts as a crash.
    child.signal(SIGKILL);
    ASSERT_TRUE(child.process.waitForFinished(10000));
    const double ranAtMost = double(sinceChildStart.elapsed()) / 1000.0;
    EXPECT_EQ(child.process.exitStatus(), QProcess::CrashExit);
    ASSERT_FALSE(QFileInfo::exists(audio)) << "a killed recording was never finished";
    ASSERT_EQ(SesviraKit::RecordingStage::pending().size(), 1u) << "its tracks are still staged";

    const QString name = QFileInfo(audio).completeBaseName();
    // Has to exist before start(), or messages logged during startup would be missed. The base
    // name ties the counts below to this one recording.
    LogCatcher log;
    AppModel& m = start();
    ASSERT_TRUE(waitUntil([&] { return lists(m, audio); }, 60000))
        << "listed after the reload: " << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(log.count(QStringLiteral("Spuren übergeben: ") + name), 1);
    EXPECT_EQ(log.count(QStringLiteral("Aufnahme wiederhergestellt: ") + name), 1);
    EXPECT_TRUE(SesviraKit::RecordingStage::pending().empty()) << "the stage is gone";
    // The 3 s after the child was ready, less what had not reached the tracks at the kill.
    EXPECT_GT(seconds(audio), 1.5);
    EXPECT_LT(seconds(audio), ranAtMost + 0.5);
}

TEST_F(DeferredQuitTest, TrayQuitWhileRecordingSavesThenQuits) {
    SV_REQUIRE_SERVICE(SesviraTest::pulseAudioMissing());
    Sesvira::ModelServices services;
    services.meetingSources = sources;
    Sesvira::AppDelegate delegate(services);
    QList<int> codes;
    // Replaces the real quit, which would end the test process, and keeps each code so that a
    // double quit would show.
    delegate.quitHandler().quit = [&](int code) { codes.append(code); };
    AppModel& m = delegate.model();
    m.startRecording();
    ASSERT_TRUE(m.recorder().session()) << m.windows().lastError().value_or(QString()).toStdString();
    // Taken while the session exists; the file is checked after the recorder has returned to idle.
    const QString audio = m.recorder().session()->recording().audio();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return m.recorder().session()->mic().writer()->firstHostTime() != 0; }, 10000));
    QTest::qWait(1500);
    delegate.tray().action(QStringLiteral("Beenden"))->trigger();
    // Checked right after the trigger: the recording must already be finishing, while the quit is
    // still held back.
    EXPECT_TRUE(m.recorder().state().isFinishing());
    EXPECT_TRUE(codes.isEmpty()) << "waits for the finish step";
    // A second request while finishing changes nothing, and nothing stops twice.
    delegate.quitHandler().requestQuit();
    ASSERT_TRUE(waitUntil([&] { return !codes.isEmpty(); }, 60000));
    // Exactly one code, although quitting was requested twice.
    EXPECT_EQ(codes, QList<int>{0});
    EXPECT_TRUE(QFileInfo::exists(audio));
    EXPECT_TRUE(m.recorder().state().isIdle());
}
