#include "support/AppModelFixture.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/model/FlatpakImport.h"

#include <QFile>
#include <QStandardPaths>

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "support/TestEnvironment.h"

using Sesvira::AppModel;

namespace {

// The folder's last change, to the nanosecond; none when it cannot be read.
std::optional<std::pair<qint64, qint64>> changeTime(const QString& folder) {
    struct stat info {};
    if (::stat(QFile::encodeName(folder).constData(), &info) != 0) {
        return std::nullopt;
    }
    return std::pair<qint64, qint64>(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

void touch(const QString& file) {
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("x");
}

} // namespace

// Each row: how the folder comes about, and what the three checks say.
TEST_F(AppModelTest, FolderCheckTable) {
    struct Case {
        const char* name;
        std::function<QString()> prepare; // stores "folder" (or not) and returns the expected folder
        bool usable;
        int count;
    };
    const QString home = path(QStringLiteral("home"));
    const std::vector<Case> cases{
        {"absent key",
         [&] {
             const QString folder = AppModel::defaultFolder();
             touch(folder + QStringLiteral("/Alt.m4a"));
             touch(folder + QStringLiteral("/Projekt/Im Projekt.m4a"));
             return folder;
         },
         true, 0},
        {"sandboxed data",
         [&] {
             const QString folder = Sesvira::FlatpakImport::sourceData(home) + QStringLiteral("/Aufnahmen");
             touch(folder + QStringLiteral("/Eins.m4a"));
             touch(folder + QStringLiteral("/Zwei.m4a"));
             appSettings().setValue(QStringLiteral("folder"), folder);
             return folder;
         },
         false, 2},
        // A folder that cannot be written is the user's choice all the same; the write errors of a
        // recording or an import tell what is wrong with it.
        {"missing folder",
         [&] {
             // Below a file, so the start cannot make it.
             touch(path(QStringLiteral("Datei")));
             const QString folder = path(QStringLiteral("Datei/Aufnahmen"));
             appSettings().setValue(QStringLiteral("folder"), folder);
             return folder;
         },
         true, 0},
        {"proc file system",
         [&] {
             appSettings().setValue(QStringLiteral("folder"), QStringLiteral("/proc/self"));
             return QStringLiteral("/proc/self");
         },
         true, 0},
        {"chosen writable folder",
         [&] {
             const QString folder = path(QStringLiteral("Aufnahmen"));
             touch(folder + QStringLiteral("/Eins.m4a"));
             appSettings().setValue(QStringLiteral("folder"), folder);
             return folder;
         },
         true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model.reset();
        appSettings().clear();
        const QString folder = c.prepare();
        Sesvira::ModelServices services;
        services.flatpakHome = home;
        AppModel& m = start(services);
        ASSERT_EQ(m.settings().folder(), folder);
        const auto changed = changeTime(folder);
        EXPECT_EQ(m.containerRecordingCount(), c.count);

        m.windows().setSheet(Sesvira::Sheet::settings);
        m.checkFolderOnLaunch();
        EXPECT_EQ(m.windows().sheet(), Sesvira::Sheet::settings) << "an open sheet stays";
        m.windows().setSheet(std::nullopt);
        m.checkFolderOnLaunch();
        EXPECT_EQ(m.windows().sheet(), c.usable ? std::nullopt : std::optional(Sesvira::Sheet::folder));

        m.windows().setSheet(std::nullopt);
        QSignalSpy raised(&m, &AppModel::mainWindowWanted);
        EXPECT_EQ(m.ensureFolder(), c.usable);
        EXPECT_EQ(raised.count(), c.usable ? 0 : 1);
        EXPECT_EQ(m.windows().sheet(), c.usable ? std::nullopt : std::optional(Sesvira::Sheet::folder));

        const auto findings = m.helpFindings();
        EXPECT_EQ(
            std::any_of(findings.begin(), findings.end(), [](const auto& f) { return f.id == "folder"; }),
            !c.usable);
        // No check writes into the user's folder, not even a file it removes at once.
        EXPECT_EQ(changeTime(folder), changed);
    }
}

// A fresh profile records, imports and makes projects in the default folder at once; the folder
// itself appears only when something first goes into it.
TEST_F(AppModelTest, TheDefaultFolderIsUsableAtOnceAndMadeWhenFirstNeeded) {
    QDir(AppModel::defaultFolder()).removeRecursively();
    touch(path(QStringLiteral("Quelle/Eins.m4a")));
    AppModel& m = start();
    ASSERT_EQ(m.settings().folder(), AppModel::defaultFolder());
    EXPECT_TRUE(m.settings().folder().startsWith(SesviraTest::processTempRoot()))
        << "never the real documents folder";
    EXPECT_FALSE(QFileInfo::exists(m.settings().folder())) << "not made at start";
    m.checkFolderOnLaunch();
    EXPECT_FALSE(m.windows().sheet().has_value());
    EXPECT_TRUE(m.ensureFolder());
    EXPECT_TRUE(m.folderIsChosen());
    EXPECT_EQ(m.containerRecordingCount(), 0);

    m.importFiles({path(QStringLiteral("Quelle/Eins.m4a"))}, std::nullopt);
    ASSERT_TRUE(importsDone(m));
    EXPECT_FALSE(m.windows().lastError().has_value())
        << m.windows().lastError().value_or(QString()).toStdString();
    EXPECT_TRUE(QFileInfo::exists(m.settings().folder() + QStringLiteral("/Eins.m4a")));
    ASSERT_EQ(m.listing().recordings().size(), 1u);

    const auto project =
        m.createProject(QStringLiteral("Kunde"), m.settings().folder() + QStringLiteral("/Kunde"));
    EXPECT_TRUE(project.has_value()) << m.windows().lastError().value_or(QString()).toStdString();
}
