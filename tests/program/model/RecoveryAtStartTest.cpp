#include "support/AppModelFixture.h"

#include "Sesvira/model/AppModel.h"
#include "SesviraKit/audio/AudioFileWriter.h"
#include "SesviraKit/library/RecordingStage.h"
#include "support/LogCatcher.h"
#include "support/PrivateSessionBus.h"
#include "support/TestNotificationServer.h"

#include <QTest>
#include <QThreadPool>

#include <cmath>
#include <vector>

using Sesvira::AppModel;

namespace {

void writeTone(const QString& path, double seconds) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    SesviraKit::AudioFileWriter writer(path, SesviraKit::AudioFileWriter::Options{});
    const int64_t frames = int64_t(seconds * 48000);
    std::vector<float> samples(static_cast<size_t>(frames));
    for (int64_t i = 0; i < frames; ++i) {
        samples[size_t(i)] = 0.3f * float(std::sin(2.0 * M_PI * 440.0 * double(i) / 48000.0));
    }
    writer.write(samples.data(), frames);
    writer.close();
}

} // namespace

TEST_F(AppModelTest, InterruptedRecordingIsRestoredAndListedAtStart) {
    useTempFolder();
    const QString folder = path(QStringLiteral("Aufnahmen"));
    // What a crash leaves once the tracks are in the sidecar: tracks, no audio file.
    writeTone(folder + QStringLiteral("/.sesvira/2026-03-02 14.03/ich.m4a"), 1.0);
    // One that cannot be restored: a track that is no audio.
    QDir().mkpath(folder + QStringLiteral("/.sesvira/Kaputt"));
    {
        QFile bad(folder + QStringLiteral("/.sesvira/Kaputt/ich.m4a"));
        ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
        bad.write(QByteArray(4096, 'x'));
    }
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning()) << bus.failure().toStdString();
    TestNotificationServer server(bus.connect(QStringLiteral("server")), {QStringLiteral("body")});
    Sesvira::ModelServices services;
    services.notificationBus = bus.connect(QStringLiteral("model"));
    LogCatcher log;
    AppModel& m = start(services);
    ASSERT_TRUE(waitUntil([&] { return m.listing().recordings().size() == 1; }, 30000))
        << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(m.listing().recordings()[0].name(), QStringLiteral("2026-03-02 14.03"));
    EXPECT_EQ(log.count(QStringLiteral("Aufnahme wiederhergestellt: 2026-03-02 14.03")), 1);
    EXPECT_EQ(log.count(QStringLiteral("Aufnahme nicht wiederherstellbar: Kaputt")), 1);
    // The user is told that it is back; the one that could not be restored is only logged.
    ASSERT_TRUE(waitUntil([&] { return server.calls().size() == 1; }));
    EXPECT_EQ(server.calls()[0].summary, QStringLiteral("Aufnahme wiederhergestellt"));
    EXPECT_EQ(server.calls()[0].body,
              QStringLiteral("„2026-03-02 14.03“ war beim letzten Mal nicht fertig gesichert und "
                             "ist jetzt aus den aufgenommenen Spuren gemischt in der Liste."));
}

TEST_F(AppModelTest, AStageThatCannotBeHandedOverStaysAndTheOtherIsRestored) {
    useTempFolder();
    const QString folder = path(QStringLiteral("Aufnahmen"));
    QDir().mkpath(folder);
    // The failing one's recording belongs in a "folder" that is a plain file.
    {
        QFile blocker(folder + QStringLiteral("/Blockiert"));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    // Stages of recorders that crashed: they hold no lock.
    SesviraKit::RecordingStage failing(SesviraKit::Recording(
        folder + QStringLiteral("/Blockiert/2026-03-02 09.00.m4a"), QDateTime::currentDateTimeUtc()));
    writeTone(failing.micTrackPath(), 1.0);
    failing.releaseLock();
    SesviraKit::RecordingStage good(SesviraKit::Recording(
        folder + QStringLiteral("/2026-03-02 10.00 Zoom.m4a"), QDateTime::currentDateTimeUtc()));
    writeTone(good.micTrackPath(), 1.0);
    good.releaseLock();

    LogCatcher log;
    AppModel& m = start();
    ASSERT_TRUE(waitUntil([&] { return m.listing().recordings().size() == 1; }, 30000))
        << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(m.listing().recordings()[0].name(), QStringLiteral("2026-03-02 10.00 Zoom"));
    EXPECT_EQ(log.count(QStringLiteral("Spuren übergeben: 2026-03-02 10.00 Zoom")), 1);
    EXPECT_EQ(log.count(QStringLiteral("Aufnahme wiederhergestellt: 2026-03-02 10.00 Zoom")), 1);
    EXPECT_EQ(log.count(QStringLiteral("Spuren nicht übergeben: 2026-03-02 09.00 ")), 1);
    EXPECT_FALSE(QFileInfo::exists(good.folder()));
    // The failing stage is kept, with its track, for the next start.
    const auto left = SesviraKit::RecordingStage::pending();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].folder(), failing.folder());
    EXPECT_TRUE(QFileInfo::exists(failing.micTrackPath()));
}

TEST_F(AppModelTest, NothingToRecoverLogsNothingAndReloadsNothing) {
    useTempFolder();
    QDir().mkpath(path(QStringLiteral("Aufnahmen")));
    LogCatcher log;
    AppModel& m = start();
    // A recording that turns up after the start's own listing is only seen by a reload.
    writeTone(path(QStringLiteral("Aufnahmen/Später.m4a")), 0.2);
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(60000)) << "the recovery task ends";
    QTest::qWait(500); // a reload it asked for would have run now
    EXPECT_EQ(m.listing().recordings().size(), 0) << "no reload";
    EXPECT_EQ(log.count(QStringLiteral("Aufnahme wiederhergestellt")), 0);
    EXPECT_EQ(log.count(QStringLiteral("Spuren übergeben")), 0);
}
