/*
 * Checks how a recording's tracks wait in a staging folder and then move to the recording's
 * sidecar folder. A stage gets its own folder under a root, with the target path in "target.txt"
 * and up to two tracks beside it. pending() finds the stages whose lock is free and whose target
 * is usable, and finalize() moves the tracks over or throws. Several tests therefore release the
 * lock before they scan. The files are real ones in a temporary folder, so the tests can compare
 * what is on disk before and after a call.
 */
#include "SesviraKit/library/RecordingStage.h"
#include "FileFixture.h"
#include "SesviraKit/core/AppSupport.h"
#include "SesviraKit/core/SesviraError.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

using namespace SesviraKit;
using LibraryTest::readFile;
using LibraryTest::writeFile;

namespace {

// Keeps the stage root and the recordings folder inside one temporary folder, so a single tree
// listing of it covers both sides of a hand-over.
class Staging : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        root = dir.filePath(QStringLiteral("Sesvira/Recording"));
        // Unlike the recordings folder, the root is not created here; the first stage has to make
        // it.
        library = dir.filePath(QStringLiteral("Aufnahmen"));
        ASSERT_TRUE(QDir().mkpath(library));
    }

    Recording recordingNamed(const QString& name) const {
        // Only a value is built: no audio file appears at this path.
        return Recording(library + QLatin1Char('/') + name + QStringLiteral(".m4a"),
                         QDateTime::currentDateTimeUtc());
    }

    QTemporaryDir dir;
    QString root;
    QString library;
};

} // namespace

TEST_F(Staging, RootIsInTheApplicationSupportFolder) {
    EXPECT_EQ(RecordingStage::root(), AppSupport::folder() + QStringLiteral("/Recording"));
}

TEST_F(Staging, NewStageWritesExactlyThePathBytes) {
    const Recording recording = recordingNamed(QStringLiteral("2024-05-01 09.30 Besprechung Müller & Söhne"));
    const RecordingStage stage(recording, root);
    const QString folderName = QFileInfo(stage.folder()).fileName();
    EXPECT_EQ(QFileInfo(stage.folder()).absolutePath(), root); // the root was created with it
    EXPECT_FALSE(QUuid::fromString(folderName).isNull());
    // fromString() accepts either letter case, so the upper case of the folder name needs its own
    // check.
    EXPECT_EQ(folderName, folderName.toUpper());
    // The whole file is compared, so a line break after the path would fail, as would any encoding
    // other than UTF-8 for the "ü".
    EXPECT_EQ(readFile(stage.folder() + QStringLiteral("/target.txt")), recording.audio().toUtf8());
    EXPECT_EQ(stage.micTrackPath(), stage.folder() + QStringLiteral("/ich.m4a"));
    EXPECT_EQ(stage.systemTrackPath(), stage.folder() + QStringLiteral("/andere.m4a"));
    EXPECT_EQ(stage.recording(), recording);

    // Made while the first stage still exists: two stages of one recording must not share a
    // folder.
    const RecordingStage second(recording, root);
    EXPECT_NE(second.folder(), stage.folder());
}

TEST_F(Staging, PendingListsOnlyStagesWithAUsableTarget) {
    // A root that does not exist gives an empty list, not an error.
    EXPECT_TRUE(RecordingStage::pending(dir.filePath(QStringLiteral("gibt-es-nicht"))).empty());

    const Recording recording = recordingNamed(QStringLiteral("Übrig geblieben"));
    RecordingStage good(recording, root);
    const struct {
        const char* folder;
        // nullopt leaves the folder without "target.txt", while an empty QByteArray writes a file
        // of zero bytes; both must be passed over.
        std::optional<QByteArray> target;
    } bad[] = {
        {"ohne-ziel", std::nullopt},
        {"leer", QByteArray()},
        {"kein-utf8", QByteArray("/a/\xff\xfe.m4a")},
        {"relativ", QByteArray("Aufnahmen/x.m4a")},
        {"keine-m4a", QByteArray("/home/nutzer/.bashrc")},
        {"mit-punkten", QByteArray("/home/nutzer/Aufnahmen/../../x.m4a")},
    };
    for (const auto& entry : bad) {
        const QString folder = root + QLatin1Char('/') + QLatin1String(entry.folder);
        ASSERT_TRUE(QDir().mkpath(folder));
        if (entry.target) {
            writeFile(folder + QStringLiteral("/target.txt"), *entry.target);
        }
    }
    writeFile(root + QStringLiteral("/stray.txt"), "nur eine Datei");

    // While its recorder holds the stage it is nobody else's; a crashed recorder holds nothing.
    EXPECT_TRUE(RecordingStage::pending(root).empty());
    // The lock is the only thing that changes between the two scans, so it alone decides whether
    // the good stage is listed.
    good.releaseLock();
    // One second of slack keeps the comparison below from depending on clock precision.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const auto stages = RecordingStage::pending(root);
    ASSERT_EQ(stages.size(), 1u);
    EXPECT_EQ(stages[0].folder(), good.folder());
    EXPECT_EQ(stages[0].recording().audio(), recording.audio());
    EXPECT_GE(stages[0].recording().created(), before); // the time of the scan
    // The scan leaves everything where it was.
    EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("/relativ/target.txt")));
    // The good stage, the six bad folders and "stray.txt" make 8.
    EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 8);
}

TEST_F(Staging, FinalizeMovesWhatExistsAndReplacesOldTracks) {
    const Recording recording = recordingNamed(QStringLiteral("Nur Mikrofon"));
    const RecordingStage stage(recording, root);
    writeFile(stage.micTrackPath(), "neues ich");
    writeFile(recording.micTrackPath(), "altes ich");
    // The stage still holds its own lock here, which must not hinder its hand-over.
    stage.finalize();
    EXPECT_EQ(readFile(recording.micTrackPath()), QByteArray("neues ich"));
    // A track that was never recorded must not appear as an empty file.
    EXPECT_FALSE(QFileInfo::exists(recording.systemTrackPath()));
    EXPECT_FALSE(QFileInfo::exists(stage.folder()));

    // A stage without any track still goes away and leaves a sidecar folder.
    const Recording empty = recordingNamed(QStringLiteral("Ohne Spuren"));
    RecordingStage(empty, root).finalize();
    EXPECT_TRUE(QFileInfo(empty.sidecarFolder()).isDir());
    EXPECT_TRUE(RecordingStage::pending(root).empty());
}

TEST_F(Staging, FinalizeAgainAfterAPartialFailureCompletesTheHandOver) {
    const Recording recording = recordingNamed(QStringLiteral("Halb übergeben"));
    RecordingStage stage(recording, root);
    writeFile(stage.micTrackPath(), "ich");
    writeFile(stage.systemTrackPath(), "andere");
    // A folder in the way of "andere.m4a" cannot be removed as a file.
    writeFile(recording.systemTrackPath() + QStringLiteral("/blockiert"), "x");

    // The folder "andere.m4a" blocks the system track. The microphone track has already moved by
    // then and stays moved, while the system track remains in the stage.
    EXPECT_THROW(stage.finalize(), SesviraError);
    EXPECT_EQ(readFile(recording.micTrackPath()), QByteArray("ich"));
    EXPECT_TRUE(QFileInfo::exists(stage.systemTrackPath()));
    stage.releaseLock(); // the recorder gave up; the next start takes the stage
    ASSERT_EQ(RecordingStage::pending(root).size(), 1u);

    ASSERT_TRUE(QDir(recording.systemTrackPath()).removeRecursively());
    // This stage has no microphone track any more. The second run must take that as done and leave
    // the track delivered earlier alone, not remove it as an old one.
    RecordingStage::pending(root).front().finalize();
    EXPECT_EQ(readFile(recording.micTrackPath()), QByteArray("ich"));
    EXPECT_EQ(readFile(recording.systemTrackPath()), QByteArray("andere"));
    EXPECT_FALSE(QFileInfo::exists(stage.folder()));
}

TEST_F(Staging, FinalizeRefusesATargetThatIsNotARecordingPath) {
    // pending() never lists such a stage; one made in memory hands nothing over either.
    const RecordingStage stage(Recording(QStringLiteral("relativ/x.m4a"), QDateTime::currentDateTimeUtc()),
                               root);
    // With a track present there is something to move, so the throw has to come from the check of
    // the target.
    writeFile(stage.micTrackPath(), "ich");
    EXPECT_THROW(stage.finalize(), SesviraError);
    EXPECT_TRUE(QFileInfo::exists(stage.micTrackPath()));
}

TEST_F(Staging, DiscardRemovesTheStage) {
    const RecordingStage stage(recordingNamed(QStringLiteral("Abgebrochen")), root);
    writeFile(stage.micTrackPath(), "ich");
    stage.discard();
    EXPECT_FALSE(QFileInfo::exists(stage.folder()));
    stage.discard(); // a second time is harmless
}

// A NUL in "target.txt" would make the system calls act on the folder before it: the stage is
// skipped like one with a relative target, and a hand-over of such a target changes nothing.
TEST_F(Staging, TargetWithNulIsRefusedAndNothingOnDiskChanges) {
    ASSERT_TRUE(QDir().mkpath(library + QStringLiteral("/Leerer Ordner")));
    writeFile(library + QStringLiteral("/Besprechung"), "Datei des Nutzers");
    // Cut at the NUL, the first target names the user's empty folder and the second the user's
    // file "Besprechung", both of which exist. The third has a line break instead of a NUL and is
    // refused too.
    const QString targets[] = {
        library + QStringLiteral("/Leerer Ordner") + QChar(u'\0') + QStringLiteral("/Besprechung.m4a"),
        library + QStringLiteral("/Besprechung") + QChar(u'\0') + QStringLiteral(".m4a"),
        library + QStringLiteral("/Zeile\nzwei.m4a")};
    for (const QString& target : targets) {
        const RecordingStage stage(Recording(target, QDateTime::currentDateTimeUtc()), root);
        writeFile(stage.micTrackPath(), "ich");
        writeFile(stage.systemTrackPath(), "andere");
        // Writes the full bytes, NUL included, so the case does not rest on what the constructor
        // stored.
        writeFile(stage.folder() + QStringLiteral("/target.txt"), target.toUtf8());
        // Taken after the last write, so any difference below comes from pending() or finalize().
        const auto before = LibraryTest::tree(dir.path());

        EXPECT_TRUE(RecordingStage::pending(root).empty());
        EXPECT_THROW(stage.finalize(), SesviraError);
        EXPECT_EQ(LibraryTest::tree(dir.path()), before);
        // Clears the refused stage away, so the next target starts with an empty root.
        stage.discard();
    }
}
