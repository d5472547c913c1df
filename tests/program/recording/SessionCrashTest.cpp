#include "support/SessionFixtures.h"

#include "Sesvira/recording/RecordingSession.h"
#include "SesviraKit/audio/TrackWriter.h"
#include "SesviraKit/library/RecordingLibrary.h"
#include "SesviraKit/library/RecordingRecovery.h"
#include "support/PulseTestSink.h"
#include "support/TestChild.h"
#include "support/TestEnvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <signal.h>

using namespace SesviraKit;
using namespace SessionTest;
using Sesvira::RecordingSession;

namespace {

const char* const childVariable = "SESVIRA_SESSION_CRASH_DIR";

QString recordingsFolder(const QString& dir) {
    return dir + QStringLiteral("/Aufnahmen");
}

QStringList readLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
}

// In a child: starts recording and, once the first buffer is in, tells the parent where the stage
// lies and which temporary folder to clean up after the child ends.
void startAndTellTheParent(RecordingSession& session, const QString& dir) {
    session.start();
    // A fresh null sink may take a moment before it delivers; the parent times from the first buffer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.mic().writer()->firstHostTime() != 0; }, 10000));
    QSaveFile marker(dir + QStringLiteral("/started"));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.write((session.stage().folder() + QLatin1Char('\n') + SesviraTest::processTempRoot()).toUtf8());
    ASSERT_TRUE(marker.commit());
}

} // namespace

// Run only as the child of the test below: records until it is killed.
TEST(SessionCrash, DISABLED_RecordingChild) {
    const QString dir = qEnvironmentVariable(childVariable);
    if (dir.isEmpty()) {
        GTEST_SKIP() << "only run as the child of "
                        "SessionCrash.KilledRecordingIsRecoveredAtTheNextStart";
    }
    ASSERT_TRUE(QDir().mkpath(recordingsFolder(dir)));
    RecordingSession session(recordingsFolder(dir), std::nullopt);
    startAndTellTheParent(session, dir);
    QTest::qWait(60000);
    ADD_FAILURE() << "the child was not killed";
}

TEST(SessionCrash, KilledRecordingIsRecoveredAtTheNextStart) {
    SV_REQUIRE_SERVICE(SesviraTest::pulseAudioMissing());
    QTemporaryDir dir;
    const QString tone = dir.filePath(QStringLiteral("ton.wav"));
    ASSERT_EQ(
        run(QStringLiteral("sox"),
            {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("48000"), QStringLiteral("-c"),
             QStringLiteral("1"), tone, QStringLiteral("synth"), QStringLiteral("12"), QStringLiteral("sine"),
             QStringLiteral("440"), QStringLiteral("vol"), QStringLiteral("0.5")}),
        QString());

    QProcess child;
    SesviraTest::startTestChild(child, QStringLiteral("SessionCrash.DISABLED_RecordingChild"),
                                {{QString::fromLatin1(childVariable), dir.path()}});
    ASSERT_TRUE(child.waitForStarted(5000));
    const QString marker = dir.filePath(QStringLiteral("started"));
    const bool started = QTest::qWaitFor([&] { return QFileInfo::exists(marker); }, 15000);
    QProcess tonePlayback;
    tonePlayback.start(QStringLiteral("paplay"), {QStringLiteral("--device=sesvira_mic"), tone});
    QElapsedTimer recorded;
    recorded.start();
    if (started) {
        QTest::qWait(4500);
    }
    ::kill(pid_t(child.processId()), SIGKILL);
    const double killedAfter = double(recorded.elapsed()) / 1000.0;
    child.waitForFinished(5000);
    tonePlayback.kill();
    tonePlayback.waitForFinished(2000);
    ASSERT_TRUE(started) << child.readAllStandardOutput().toStdString();
    const QStringList lines = readLines(marker);
    ASSERT_EQ(lines.size(), 2);
    const QString stageFolder = lines[0];
    // The child's temporary folders outlive a kill.
    const auto cleanUp = qScopeGuard([&] { QDir(lines[1]).removeRecursively(); });

    // The next start: hand the stage over, then recover what has no audio file.
    const auto stages = RecordingStage::pending(QFileInfo(stageFolder).absolutePath());
    ASSERT_EQ(stages.size(), 1u);
    stages[0].finalize();
    EXPECT_FALSE(QFileInfo::exists(stageFolder));
    const RecordingLibrary library(recordingsFolder(dir.path()), {});
    const std::vector<Recording> unfinished = library.unfinishedRecordings();
    ASSERT_EQ(unfinished.size(), 1u);
    const Recording& recording = unfinished[0];
    EXPECT_EQ(recording.audio(), stages[0].recording().audio());
    ASSERT_FALSE(recording.tracks().empty());
    library.recover(recording);

    ASSERT_TRUE(QFileInfo::exists(recording.audio()));
    const auto meta = recording.loadMeta();
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->micOffset, 0);
    EXPECT_EQ(meta->systemOffset, 0);
    EXPECT_FALSE(meta->systemSilent);
    const std::vector<float> mix = decodeMono(recording.audio());
    const double seconds = double(mix.size()) / 48000.0;
    // Up to about a second before the kill survives.
    EXPECT_GT(seconds, killedAfter - 1.6);
    EXPECT_LT(seconds, killedAfter + 1.5);
    const std::vector<float> mic = decodeMono(recording.micTrackPath());
    EXPECT_NEAR(SesviraTest::dominantFrequency(mic, 48000), 440, 20);
    EXPECT_TRUE(library.unfinishedRecordings().empty());
}

namespace {

const char* const liveVariable = "SESVIRA_SESSION_LIVE_DIR";

} // namespace

// Run only as the child of the test below: records until told to stop, then finishes.
TEST(SessionCrash, DISABLED_LiveRecordingChild) {
    const QString dir = qEnvironmentVariable(liveVariable);
    if (dir.isEmpty()) {
        GTEST_SKIP() << "only run as the child of SessionCrash.ALiveRecordingIsLeftToItsRecorder";
    }
    ASSERT_TRUE(QDir().mkpath(recordingsFolder(dir)));
    RecordingSession session(recordingsFolder(dir), std::nullopt);
    startAndTellTheParent(session, dir);
    if (::testing::Test::HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(dir + QStringLiteral("/stop")); }, 60000));
    session.mic().stop();
    session.system().stop();
    if (const auto writer = session.system().writer()) {
        writer->finish();
    }
    const Recording done = session.finish();
    QSaveFile finished(dir + QStringLiteral("/finished"));
    ASSERT_TRUE(finished.open(QIODevice::WriteOnly));
    finished.write(done.audio().toUtf8());
    ASSERT_TRUE(finished.commit());
}

// A second program process starts while the first records: its recovery leaves the running stage
// alone (the recorder holds the stage's lock), and the first finishes its recording whole.
TEST(SessionCrash, ALiveRecordingIsLeftToItsRecorder) {
    SV_REQUIRE_SERVICE(SesviraTest::pulseAudioMissing());
    QTemporaryDir dir;
    QProcess child;
    SesviraTest::startTestChild(child, QStringLiteral("SessionCrash.DISABLED_LiveRecordingChild"),
                                {{QString::fromLatin1(liveVariable), dir.path()}});
    ASSERT_TRUE(child.waitForStarted(5000));
    const auto stopChild = qScopeGuard([&] {
        if (child.state() != QProcess::NotRunning) {
            ::kill(pid_t(child.processId()), SIGKILL);
            child.waitForFinished(5000);
        }
    });
    const QString marker = dir.filePath(QStringLiteral("started"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(marker); }, 15000))
        << child.readAllStandardOutput().toStdString();
    const QStringList lines = readLines(marker);
    ASSERT_EQ(lines.size(), 2);
    const QString stageFolder = lines[0];
    const auto cleanUp = qScopeGuard([&] { QDir(lines[1]).removeRecursively(); });
    QTest::qWait(1500);

    // The second process's start: nothing of the running recording is taken.
    const QString root = QFileInfo(stageFolder).absolutePath();
    const RecordingLibrary library(recordingsFolder(dir.path()), {});
    EXPECT_TRUE(RecordingStage::pending(root).empty());
    EXPECT_TRUE(RecordingRecovery::run(RecordingStage::pending(root), library).empty());
    EXPECT_TRUE(QFileInfo::exists(stageFolder + QStringLiteral("/ich.m4a")));
    EXPECT_TRUE(library.allRecordings().empty());
    EXPECT_TRUE(library.unfinishedRecordings().empty());

    QTest::qWait(1500);
    QSaveFile stop(dir.filePath(QStringLiteral("stop")));
    ASSERT_TRUE(stop.open(QIODevice::WriteOnly));
    ASSERT_TRUE(stop.commit());
    ASSERT_TRUE(child.waitForFinished(60000));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
    const QStringList finished = readLines(dir.filePath(QStringLiteral("finished")));
    ASSERT_EQ(finished.size(), 1);
    const auto listed = library.allRecordings();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].audio(), finished[0]);
    // The whole recording, about three seconds and more, not the part a second start took.
    EXPECT_GT(double(decodeMono(finished[0]).size()) / 48000.0, 2.5);
    EXPECT_FALSE(QFileInfo::exists(stageFolder));
    EXPECT_TRUE(library.unfinishedRecordings().empty());
}
