#include "SesviraKit/core/CanonicalPath.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using SesviraKit::canonicalPath;

TEST(CanonicalPath, SpellingsOfOneFolderAgree) {
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("x/y")));
    const QString x = dir.filePath(QStringLiteral("x"));
    ASSERT_TRUE(QFile::link(x, dir.filePath(QStringLiteral("link"))));
    const QString expected = QDir(x).canonicalPath();
    for (const QString& spelling :
         {x, x + QStringLiteral("/"), x + QStringLiteral("/."), x + QStringLiteral("/y/.."),
          dir.filePath(QStringLiteral("link")), dir.filePath(QStringLiteral("link/"))}) {
        EXPECT_EQ(canonicalPath(spelling), expected) << spelling.toStdString();
    }
}

TEST(CanonicalPath, MissingPathGivesItsCleanedForm) {
    EXPECT_EQ(canonicalPath(QStringLiteral("/nonexistent-sesvira/a/./b/../c/")),
              QStringLiteral("/nonexistent-sesvira/a/c"));
    EXPECT_EQ(canonicalPath(QStringLiteral("/")), QStringLiteral("/"));
}

TEST(CanonicalPath, ResultIsCachedForTheRun) {
    QTemporaryDir dir;
    QDir(dir.path()).mkpath(QStringLiteral("a"));
    QDir(dir.path()).mkpath(QStringLiteral("b"));
    const QString link = dir.filePath(QStringLiteral("current"));
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("a")), link));
    const QString first = canonicalPath(link);
    EXPECT_TRUE(first.endsWith(QStringLiteral("/a")));
    ASSERT_TRUE(QFile::remove(link));
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("b")), link));
    EXPECT_EQ(canonicalPath(link), first);
    EXPECT_EQ(canonicalPath(link + QStringLiteral("/")), first);
}
