#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/SesviraError.h"
#include "library/FileFixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace SesviraKit;
using LibraryTest::readFile;
using LibraryTest::writeFile;

namespace {

dev_t deviceOf(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_dev : 0;
}

} // namespace

TEST(FileSystemMove, NeverReplacesAnExistingItem) {
    QTemporaryDir dir;
    const QString from = dir.filePath(QStringLiteral("a.m4a"));
    const QString to = dir.filePath(QStringLiteral("b.m4a"));
    writeFile(from, "neu");
    writeFile(to, "alt");
    EXPECT_THROW(FileSystem::move(from, to), SesviraError);
    EXPECT_EQ(readFile(to), QByteArray("alt"));
    EXPECT_EQ(readFile(from), QByteArray("neu"));

    QFile::remove(to);
    FileSystem::move(from, to);
    EXPECT_EQ(readFile(to), QByteArray("neu"));
    EXPECT_FALSE(QFileInfo::exists(from));
}

TEST(FileSystemMove, CrossesFileSystemsForFilesAndFolders) {
    QTemporaryDir dir;
    QTemporaryDir other(QStringLiteral("/dev/shm/sesvira-test-XXXXXX"));
    if (!other.isValid() || deviceOf(other.path()) == deviceOf(dir.path())) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    const QString file = dir.filePath(QStringLiteral("spur.m4a"));
    writeFile(file, "spur");
    FileSystem::move(file, other.filePath(QStringLiteral("spur.m4a")));
    EXPECT_EQ(readFile(other.filePath(QStringLiteral("spur.m4a"))), QByteArray("spur"));
    EXPECT_FALSE(QFileInfo::exists(file));

    const QString folder = dir.filePath(QStringLiteral(".sesvira/Runde"));
    writeFile(folder + QStringLiteral("/meta.json"), "{}");
    writeFile(folder + QStringLiteral("/tief/ich.m4a"), "ich");
    const QString target = other.filePath(QStringLiteral("Runde"));
    FileSystem::move(folder, target);
    EXPECT_EQ(readFile(target + QStringLiteral("/tief/ich.m4a")), QByteArray("ich"));
    EXPECT_FALSE(QFileInfo::exists(folder));
    // No temporary copy is left beside the target.
    EXPECT_EQ(QDir(other.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 2);

    // Across file systems an existing target is not replaced either.
    writeFile(file, "zweite");
    EXPECT_THROW(FileSystem::move(file, other.filePath(QStringLiteral("spur.m4a"))), SesviraError);
    EXPECT_EQ(readFile(other.filePath(QStringLiteral("spur.m4a"))), QByteArray("spur"));
    EXPECT_TRUE(QFileInfo::exists(file));
}
