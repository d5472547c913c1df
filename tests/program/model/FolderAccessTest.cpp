/*
 * Checks that the stored folder bookmarks and the set of active folder accesses follow the
 * recordings folder and the project list, and that a restore at launch brings them back. The first
 * test drives a running model through setProjects and assignFolder and reads the settings again
 * after each step. The second writes bookmarks by hand and calls the restore function directly,
 * with no model involved. The active accesses are reached through a free function and not through
 * the model, so both tests empty them before they count on what is inside.
 */
#include "support/AppModelFixture.h"

#include "Sesvira/model/FolderAccess.h"
#include "support/LogCatcher.h"

#include <QFile>

namespace FolderAccess = Sesvira::FolderAccess;

TEST_F(AppModelTest, FolderAccessFollowsFolderAndProjects) {
    useTempFolder();
    Sesvira::AppModel& m = start();
    // Cleared after the start, so the access found for "Extern" below can only come from
    // setProjects.
    FolderAccess::activeFolderAccesses().clear();
    const QString inside = m.settings().folder() + QStringLiteral("/Projekt");
    const QString elsewhere = path(QStringLiteral("Extern"));
    QDir().mkpath(inside);
    QDir().mkpath(elsewhere);
    const SesviraKit::Project a(QStringLiteral("A"), inside);
    const SesviraKit::Project b(QStringLiteral("B"), elsewhere);
    m.setProjects({a, b});
    auto bookmarks = FolderAccess::readBookmarks(appSettings());
    EXPECT_EQ(QSet<QString>(bookmarks.keyBegin(), bookmarks.keyEnd()),
              (QSet<QString>{m.settings().folder(), elsewhere}))
        << "a project inside the recordings folder needs no entry of its own";
    EXPECT_TRUE(FolderAccess::activeFolderAccesses().contains(elsewhere));

    m.setProjects({a});
    bookmarks = FolderAccess::readBookmarks(appSettings());
    EXPECT_FALSE(bookmarks.contains(elsewhere));
    EXPECT_FALSE(FolderAccess::activeFolderAccesses().contains(elsewhere)) << "its access ends";

    // Moving the recordings folder away keeps the old entry while it holds a project folder.
    const QString old = m.settings().folder();
    // "Neu" is not created here, so there is nothing to bookmark, while project A still lies in
    // the old folder's "Projekt".
    m.assignFolder(path(QStringLiteral("Neu")));
    bookmarks = FolderAccess::readBookmarks(appSettings());
    EXPECT_TRUE(bookmarks.contains(old));
    EXPECT_FALSE(bookmarks.contains(path(QStringLiteral("Neu")))) << "missing: nothing stored";
}

TEST_F(AppModelTest, RestoringBookmarksAtLaunch) {
    const QString kept = path(QStringLiteral("Da"));
    const QString missing = path(QStringLiteral("Weg"));
    const QString moved = path(QStringLiteral("Verknüpft"));
    QDir().mkpath(kept);
    QDir().mkpath(path(QStringLiteral("Ziel")));
    // The entry for "Verknüpft" names the link itself, which leads to "Ziel"; restoring keeps the
    // key and replaces only the value.
    ASSERT_TRUE(QFile::link(path(QStringLiteral("Ziel")), moved));
    {
        QSettings settings = appSettings();
        FolderAccess::writeBookmarks(settings, {{kept, kept}, {missing, missing}, {moved, moved}});
    }
    FolderAccess::activeFolderAccesses().clear();
    LogCatcher log;
    QSettings settings = appSettings();
    FolderAccess::restoreFolderBookmarks(settings);
    const auto bookmarks = FolderAccess::readBookmarks(settings);
    EXPECT_EQ(log.count(QStringLiteral("Ordnerzugriff nicht wiederhergestellt: ") + missing), 1);
    EXPECT_TRUE(bookmarks.contains(missing)) << "the entry stays";
    EXPECT_FALSE(FolderAccess::activeFolderAccesses().contains(missing));
    EXPECT_TRUE(FolderAccess::activeFolderAccesses().contains(kept));
    EXPECT_EQ(bookmarks.value(moved), path(QStringLiteral("Ziel"))) << "a stale bookmark is renewed";

    // Garbage counts as empty.
    settings.setValue(QLatin1String(FolderAccess::bookmarksKey), QByteArray("{\"a\":1}"));
    EXPECT_TRUE(FolderAccess::readBookmarks(settings).isEmpty());
}
