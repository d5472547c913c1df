/*
 * Checks how the listing and the sizes per project follow files changed on disk, and that equal
 * notifications are not merged into one. The recordings are current as soon as reloadRecordings()
 * returns, while the sizes arrive later from a task, so the tests assert the former at once and
 * wait for the latter. Sizes of recordings directly in the settings folder stand under
 * std::nullopt, those of a project under its id.
 */
#include "support/AppModelFixture.h"

#include "Sesvira/model/AppModel.h"
#include "support/PrivateSessionBus.h"
#include "support/TestNotificationServer.h"

#include <QFile>
#include <QTest>

#include <unistd.h>

using Sesvira::AppModel;

namespace {

void writeBytes(const QString& file, qint64 size) {
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(QByteArray(size, 'a'));
    // flush() hands Qt's buffer to the system and fsync() has it written out, so that a size
    // measured afterwards, even one counted in allocated blocks, has settled.
    out.flush();
    ::fsync(out.handle());
}

class AppModelListingTest : public AppModelTest {
protected:
    AppModel& startWithProject() {
        useTempFolder();
        project = SesviraKit::Project(QStringLiteral("Kunde"), path(QStringLiteral("Kunde")));
        QDir().mkpath(project.folder);
        AppModel& m = start();
        m.setProjects({project});
        return m;
    }
    bool sizesSettle(AppModel& m, const Sesvira::ProjectSizes& expected) {
        // Returns at the first match, so it does not show that the sizes stay that way.
        return waitUntil([&] { return m.listing().projectSizes() == expected; });
    }
    SesviraKit::Project project;
};

} // namespace

TEST_F(AppModelListingTest, SizesPerProject) {
    AppModel& m = startWithProject();
    writeBytes(m.settings().folder() + QStringLiteral("/Frei.m4a"), 40000);
    writeBytes(project.folder + QStringLiteral("/Termin.m4a"), 80000);
    writeBytes(project.folder + QStringLiteral("/.sesvira/Termin/notes.json"), 12000);
    m.reloadRecordings();
    ASSERT_EQ(m.listing().recordings().size(), 2u);
    const SesviraKit::Recording free(m.settings().folder() + QStringLiteral("/Frei.m4a"), {});
    const SesviraKit::Recording inProject(project.folder + QStringLiteral("/Termin.m4a"), {});
    // Built with totalSize() itself, so the comparison tests the grouping by project and does not
    // depend on how a file system counts sizes.
    const Sesvira::ProjectSizes expected{{std::nullopt, free.totalSize()},
                                         {project.id, inProject.totalSize()}};
    EXPECT_GT(inProject.totalSize(), 80000) << "the sidecar folder counts";
    EXPECT_TRUE(sizesSettle(m, expected));

    QFile::remove(m.settings().folder() + QStringLiteral("/Frei.m4a"));
    QDir(project.folder).removeRecursively();
    m.reloadRecordings();
    EXPECT_TRUE(m.listing().recordings().empty());
    EXPECT_TRUE(sizesSettle(m, {})) << "no recordings: the empty map";
}

TEST_F(AppModelListingTest, EqualListingRenewsOnlyTheSizes) {
    AppModel& m = startWithProject();
    const QString audio = m.settings().folder() + QStringLiteral("/Frei.m4a");
    writeBytes(audio, 4096);
    m.reloadRecordings();
    // The first sizes have to be there before at() can read the entry that serves as the baseline.
    ASSERT_TRUE(waitUntil([&] { return !m.listing().projectSizes().empty(); }));
    const int64_t before = m.listing().projectSizes().at(std::nullopt);

    QSignalSpy recordings(&m.listing(), &Sesvira::Listing::recordingsChanged);
    // A bigger sidecar: the listing stays equal, the sizes do not.
    writeBytes(m.settings().folder() + QStringLiteral("/.sesvira/Frei/transcript.json"), 400000);
    m.reloadRecordings();
    EXPECT_EQ(recordings.count(), 0);
    EXPECT_TRUE(waitUntil([&] { return m.listing().projectSizes().at(std::nullopt) > before; }));
}

TEST_F(AppModelListingTest, BurstOfReloadsEndsWithTheLastListing) {
    AppModel& m = startWithProject();
    // No wait between the reloads, so size tasks for shorter listings may still be running when
    // the last one, with all 20 files, begins.
    for (int i = 0; i < 20; ++i) {
        writeBytes(m.settings().folder() + QStringLiteral("/Aufnahme %1.m4a").arg(i), 8192);
        m.reloadRecordings();
    }
    ASSERT_EQ(m.listing().recordings().size(), 20u);
    int64_t total = 0;
    for (const auto& recording : m.listing().recordings()) {
        total += recording.totalSize();
    }
    QSignalSpy sizes(&m.listing(), &Sesvira::Listing::projectSizesChanged);
    EXPECT_TRUE(sizesSettle(m, {{std::nullopt, total}}));
    // Gives a late result of an earlier reload time to overwrite the final map, which the wait
    // above could not notice.
    QTest::qWait(300);
    EXPECT_EQ(m.listing().projectSizes(), (Sesvira::ProjectSizes{{std::nullopt, total}}))
        << "no older map comes after";
}

TEST_F(AppModelListingTest, CancelledSizeTaskPublishesNothing) {
    AppModel& m = startWithProject();
    writeBytes(m.settings().folder() + QStringLiteral("/Frei.m4a"), 8192);
    m.reloadRecordings();
    ASSERT_TRUE(waitUntil([&] { return !m.listing().projectSizes().empty(); }));
    // Created after the regular sizes have arrived, so that their signal is not counted against
    // the cancelled task.
    QSignalSpy sizes(&m.listing(), &Sesvira::Listing::projectSizesChanged);
    SesviraKit::CancelToken token;
    token.cancel();
    AppModel::computeProjectSizes(m.library(), m.listing().recordings(), &m, token, 0);
    QTest::qWait(200);
    EXPECT_EQ(sizes.count(), 0);
}

TEST_F(AppModelListingTest, EqualNotificationsBothArrive) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning()) << bus.failure().toStdString();
    TestNotificationServer server(bus.connect(QStringLiteral("server")), {QStringLiteral("body")});
    useTempFolder();
    Sesvira::ModelServices services;
    // The bus goes in with the services, so the model has its connection before the first
    // notify().
    services.notificationBus = bus.connect(QStringLiteral("model"));
    AppModel& m = start(services);
    m.notify(QStringLiteral("Aufnahme gespeichert"), QStringLiteral("2026-03-01 09.00"));
    m.notify(QStringLiteral("Aufnahme gespeichert"), QStringLiteral("2026-03-01 09.00"));
    ASSERT_TRUE(waitUntil([&] { return server.calls().size() == 2; }));
    // Two different ids show that the second notification did not replace the first.
    EXPECT_NE(server.calls()[0].id, server.calls()[1].id);
}
