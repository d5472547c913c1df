/*
 * Runs import, rename, move and trash on real files in a temporary directory, then compares folder
 * contents, returned paths and German messages. The fixture makes a library folder with a project
 * folder beside it, and make() adds a recording whose items contain their original name, so later
 * reads show where content came from. A refused rename or move throws SesviraError, which errorOf
 * turns into text, and one with nothing to do returns an empty optional; for trash, empty means
 * success. Where nothing may change, a listing taken before is compared with one taken after.
 * Tests needing another file system mount one and do without it if that fails.
 */
#include "FileFixture.h"
#include "SesviraKit/core/AppSupport.h"
#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/library/ExportFormat.h"
#include "SesviraKit/library/RecordingLibrary.h"
#include "SesviraKit/library/SummaryPDF.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace SesviraKit;
using LibraryTest::writeFile;

namespace {

// A file that can't be opened reads as "<fehlt>", so a comparison tells a missing file from an
// empty one and a failed expectation shows which it was.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<fehlt>");
}

// The message of the SesviraError that the action throws, or a null string if it returns normally.
// Other exception types pass through and fail the test. A result of the action is dropped, so a
// call that quietly did nothing looks the same here as one that succeeded.
QString errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const SesviraError& error) {
        return error.errorDescription();
    }
    return QString();
}

// Every file below the folder with its content, to show that nothing was lost or overwritten.
QMap<QString, QByteArray> snapshot(const QString& folder) {
    QMap<QString, QByteArray> files;
    // Hidden is needed to descend into ".sesvira", where the sidecar folders are. Folders
    // themselves are not listed, so an empty one leaves no trace in the result; tests that care
    // about those use LibraryTest::tree, which reports them as "<Ordner>".
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Keys are relative to the folder, so expectations can be written without the random path
        // of the temporary directory.
        files.insert(QDir(folder).relativeFilePath(path), readFile(path));
    }
    return files;
}

class LibraryChange : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT in SetUp keeps the test body from running, so no test works on paths
        // below an invalid directory.
        ASSERT_TRUE(dir.isValid());
        library = dir.filePath(QStringLiteral("Aufnahmen"));
        projectFolder = dir.filePath(QStringLiteral("Kunde"));
        ASSERT_TRUE(QDir().mkpath(library));
        ASSERT_TRUE(QDir().mkpath(projectFolder));
        project = Project(QStringLiteral("Kunde"), projectFolder);
    }

    // Builds a new library object for each call. What one call leaves for the next is therefore on
    // disk and not in the object, as it would be after a restart of the program.
    RecordingLibrary recordingLibrary() const { return RecordingLibrary(library, {project}); }

    // A recording with the given companion items, each holding its own name as content.
    Recording make(const QString& name, bool sidecar, bool markdown, bool summaryPDF, bool text) const {
        // The creation time is fixed and in UTC, so a test can check that a rename carries it over
        // to the returned recording.
        const Recording recording(library + QLatin1Char('/') + name + QStringLiteral(".m4a"),
                                  QDateTime(QDate(2024, 5, 1), QTime(9, 30), Qt::UTC));
        // The content keeps the name from creation. After "meeting" has become "A-B-C", the audio
        // still reads "audio meeting", which proves that the same file was moved.
        writeFile(recording.audio(), "audio " + name.toUtf8());
        if (sidecar) {
            writeFile(recording.sidecarFile(QStringLiteral("ich.m4a")), "ich " + name.toUtf8());
        }
        if (markdown) {
            writeFile(recording.markdownPath(), "md " + name.toUtf8());
        }
        if (summaryPDF) {
            // The paths of companions are asked from the library's own classes, so the fixture
            // follows their naming and does not repeat it.
            writeFile(SummaryPDF::path(recording.audio()), "summary " + name.toUtf8());
        }
        if (text) {
            writeFile(ExportFormat(ExportFormat::txt).path(recording.audio()), "txt " + name.toUtf8());
        }
        return recording;
    }

    // Removed with all its content when the fixture is destroyed. Each test gets its own fixture,
    // so files made here don't reach the next test.
    QTemporaryDir dir;
    QString library;
    QString projectFolder;
    Project project;
};

} // namespace

TEST_F(LibraryChange, ImportPicksTheFirstFreeNameAndKeepsTheExtensionCase) {
    // This subfolder does not exist yet; the tests rely on writeFile to create missing parent
    // folders.
    const QString source = dir.filePath(QStringLiteral("von woanders/Talk.MP3"));
    writeFile(source, "neuer talk");
    writeFile(library + QStringLiteral("/Talk.MP3"), "eins");
    writeFile(library + QStringLiteral("/Talk (2).MP3"), "zwei");
    const QString notes = dir.filePath(QStringLiteral("von woanders/notes.pdf"));
    writeFile(notes, "pdf");

    // Without a project the library folder is the target. "Talk" and "Talk (2)" are taken, so the
    // counter goes on to 3. The result lists added files by full path but refused ones by bare
    // file name.
    const auto result = recordingLibrary().importFiles({source, notes}, std::nullopt);
    EXPECT_EQ(result.added, QStringList{library + QStringLiteral("/Talk (3).MP3")});
    EXPECT_EQ(result.notAdded, QStringList{"notes.pdf"});
    EXPECT_EQ(readFile(library + QStringLiteral("/Talk (3).MP3")), QByteArray("neuer talk"));
    EXPECT_EQ(readFile(library + QStringLiteral("/Talk.MP3")), QByteArray("eins"));
    EXPECT_EQ(readFile(source), QByteArray("neuer talk")); // copied, not moved
    EXPECT_FALSE(QFileInfo::exists(library + QStringLiteral("/notes.pdf")));
}

TEST_F(LibraryChange, ImportAvoidsNamesThatWouldShareASidecarFolder) {
    const QString source = dir.filePath(QStringLiteral("quelle/Team.m4a"));
    writeFile(source, "team neu");
    // Sidecar folders are named without the extension, so Team.wav and Team.m4a would both use
    // ".sesvira/Team". That makes "Team" taken although no Team.m4a exists. "Team (2)" has no
    // audio file at all, just a sidecar folder, and that is enough to be skipped too, which leaves
    // "Team (3)".
    writeFile(projectFolder + QStringLiteral("/Team.wav"), "team alt");
    writeFile(projectFolder + QStringLiteral("/.sesvira/Team (2)/transcript.json"), "{}");

    const auto result = recordingLibrary().importFiles({source}, project);
    EXPECT_EQ(result.added, QStringList{projectFolder + QStringLiteral("/Team (3).m4a")});
    // nameTaken expects the name without an extension. The import has just used "Team (3)", so
    // "(4)" is the next free one.
    EXPECT_TRUE(RecordingLibrary::nameTaken(projectFolder, QStringLiteral("Team")));
    EXPECT_TRUE(RecordingLibrary::nameTaken(projectFolder, QStringLiteral("Team (2)")));
    EXPECT_FALSE(RecordingLibrary::nameTaken(projectFolder, QStringLiteral("Team (4)")));
}

// Line breaks and other control characters never reach a recording's name, since rename, move and
// the start's recovery refuse them: an import puts a blank for each run of them, or, where nothing
// would be left of the name, adds nothing.
TEST_F(LibraryChange, ImportPutsBlanksForControlCharactersInTheName) {
    struct Case {
        QString name;
        QString added; // empty: not added
    };
    const Case cases[] = {
        {QStringLiteral("Weekly\nTeam.m4a"), QStringLiteral("Weekly Team.m4a")},
        {QStringLiteral("Tab\t\there.wav"), QStringLiteral("Tab here.wav")},
        {QStringLiteral("\x01\x02"
                        "Anfang.MP3"),
         QStringLiteral("Anfang.MP3")},
        {QStringLiteral("Ende\r\n.m4a"), QStringLiteral("Ende.m4a")},
        {QStringLiteral("Lösch\x7fzeichen.flac"), QStringLiteral("Lösch zeichen.flac")},
        {QStringLiteral("\n.m4a"), QString()},
        {QStringLiteral("\n\n.x.m4a"), QString()},
    };
    // A blank at either end is dropped after the replacement: "\x01\x02Anfang" becomes " Anfang"
    // and then "Anfang", and "Ende\r\n" ends as "Ende". In the last case ".x" would remain, a name
    // starting with a dot, which counts as no name here just as it does in a rename.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const QString source = dir.filePath(QStringLiteral("quelle/") + c.name);
        writeFile(source, "ton");
        const auto result = recordingLibrary().importFiles({source}, std::nullopt);
        if (c.added.isEmpty()) {
            EXPECT_TRUE(result.added.isEmpty());
            EXPECT_EQ(result.notAdded, QStringList{c.name});
            continue;
        }
        // Has to stop the test on a mismatch, since the following lines read added[0], which an
        // empty list doesn't have.
        ASSERT_EQ(result.added, QStringList{library + QLatin1Char('/') + c.added});
        EXPECT_EQ(readFile(result.added[0]), QByteArray("ton"));
        // The copy is a recording that moves like any other.
        const auto moved =
            recordingLibrary().move(Recording(result.added[0], QDateTime::currentDateTimeUtc()), project);
        ASSERT_TRUE(moved.has_value());
        EXPECT_EQ(readFile(moved->audio()), QByteArray("ton"));
    }
}

TEST_F(LibraryChange, ImportIntoAMissingProjectFolderAddsNothingAndCreatesNothing) {
    const QString source = dir.filePath(QStringLiteral("quelle/a.wav"));
    writeFile(source, "a");
    const Project gone(QStringLiteral("Weg"), dir.filePath(QStringLiteral("gibt es nicht")));
    // The same source is given twice on purpose: refused files are reported once per entry, not
    // once per distinct path.
    const auto result = RecordingLibrary(library, {gone}).importFiles({source, source}, gone);
    EXPECT_TRUE(result.added.isEmpty());
    EXPECT_EQ(result.notAdded, (QStringList{"a.wav", "a.wav"}));
    EXPECT_FALSE(QFileInfo::exists(gone.folder));
}

TEST_F(LibraryChange, RenameCleansTheNameOrDoesNothing) {
    const Recording recording = make(QStringLiteral("meeting"), true, false, false, false);
    // All four give an empty result and no error. Blanks at the ends are cut first, so "   " is
    // empty and " meeting " equals the present name; ".versteckt" would make the recording a
    // hidden file.
    const struct { const char* name; } ignored[] = {{"   "}, {".versteckt"}, {" meeting "}, {""}};
    for (const auto& c : ignored) {
        EXPECT_FALSE(recordingLibrary().rename(recording, QString::fromUtf8(c.name)).has_value()) << c.name;
    }
    EXPECT_TRUE(QFileInfo::exists(recording.audio()));

    // After trimming, the slash and the colon each become a hyphen, giving "a-b-c". A slash left
    // in would act as a path separator and point into a folder "a".
    const auto renamed = recordingLibrary().rename(recording, QStringLiteral(" a/b:c "));
    ASSERT_TRUE(renamed.has_value());
    EXPECT_EQ(renamed->audio(), library + QStringLiteral("/a-b-c.m4a"));
    EXPECT_EQ(renamed->created(), recording.created());
    EXPECT_EQ(readFile(renamed->sidecarFile(QStringLiteral("ich.m4a"))), QByteArray("ich meeting"));
    EXPECT_FALSE(QFileInfo::exists(recording.sidecarFolder()));

    // Only the letter case changes.
    const auto upper = recordingLibrary().rename(*renamed, QStringLiteral("A-B-C"));
    ASSERT_TRUE(upper.has_value());
    EXPECT_EQ(readFile(upper->audio()), QByteArray("audio meeting"));
    // The folder is listed instead of asking for the old name with exists(), because a file system
    // that ignores letter case would find "a-b-c.m4a" as well. The list also shows that no second
    // copy stayed behind.
    EXPECT_EQ(QDir(library).entryList(QDir::Files), QStringList{"A-B-C.m4a"});
}

TEST_F(LibraryChange, RenameStopsAtAnyTakenNameBeforeChangingAnything) {
    // Has a sidecar folder and a Markdown copy but no text export. "Nur Text.txt" must still block
    // the rename, as a later export would be written to that path.
    const Recording recording = make(QStringLiteral("Runde"), true, true, false, false);
    writeFile(library + QStringLiteral("/Besetzt.m4a"), "fremd");
    writeFile(library + QStringLiteral("/Nur Text.txt"), "fremder text");
    writeFile(library + QStringLiteral("/Andere Endung.wav"), "fremdes wav");
    const auto before = snapshot(dir.path());

    const struct {
        const char* name;
        const char* message;
    } cases[] = {
        {"Besetzt", "„Besetzt“ gibt es dort schon."},
        {"Nur Text", "„Nur Text.txt“ gibt es dort schon, bitte zuerst entfernen."},
        {"Andere Endung", "„Andere Endung“ gibt es dort schon."},
    };
    // A name held by another recording is reported without extension, whatever that extension is.
    // A stray companion file is named in full, with the request to remove it first, since it
    // doesn't show up as a recording.
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { recordingLibrary().rename(recording, QString::fromUtf8(c.name)); }),
                  QString::fromUtf8(c.message));
    }
    // The folder alone, with no audio file of that name, is enough to refuse the rename.
    writeFile(library + QStringLiteral("/.sesvira/Ordner belegt/x"), "y");
    EXPECT_EQ(errorOf([&] { recordingLibrary().rename(recording, QStringLiteral("Ordner belegt")); }),
              QStringLiteral("„Ordner belegt“ gibt es dort schon, bitte zuerst entfernen."));
    // Added after the first snapshot was taken, so it has to go before the two can be compared.
    QDir(library + QStringLiteral("/.sesvira/Ordner belegt")).removeRecursively();
    EXPECT_EQ(snapshot(dir.path()), before);
}

TEST_F(LibraryChange, RenameRefreshesTranscriptMarkdownAndExistingExports) {
    const Recording recording = make(QStringLiteral("Alt"), true, true, true, true);
    // The stored transcript is what the rename rebuilds the Markdown and the text export from.
    // Without one, companion files keep their old content, as the long-name test below sees with
    // its "md ..." file.
    recording.saveTranscript(
        Transcript(QStringLiteral("Whisper"), QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::UTC), 1,
                   {TranscriptSegment(0, 1, QStringLiteral("Ich"), QStringLiteral("Hallo"))}));
    const auto renamed = recordingLibrary().rename(recording, QStringLiteral("Neu"));
    ASSERT_TRUE(renamed.has_value());
    EXPECT_TRUE(readFile(renamed->markdownPath()).startsWith("# Neu\n"));
    EXPECT_TRUE(renamed->loadTranscript().has_value());
    // Only the text export existed, so only it is made again, now under the new name; the summary
    // PDF moves with its old content and no PDF export appears.
    const QByteArray text = readFile(library + QStringLiteral("/Neu.txt"));
    // The heading of the text export is made anew as well: three equals signs under the three
    // letters of "Neu".
    EXPECT_TRUE(text.startsWith("Neu\n===\n")) << text.constData();
    EXPECT_TRUE(text.contains("Hallo"));
    EXPECT_FALSE(QFileInfo::exists(library + QStringLiteral("/Neu.pdf")));
    EXPECT_EQ(readFile(SummaryPDF::path(renamed->audio())), QByteArray("summary Alt"));
    EXPECT_FALSE(QFileInfo::exists(library + QStringLiteral("/Alt.txt")));
    EXPECT_FALSE(QFileInfo::exists(library + QStringLiteral("/Alt.md")));
    EXPECT_FALSE(QFileInfo::exists(SummaryPDF::path(recording.audio())));
}

TEST_F(LibraryChange, AFailedMoveIsUndoneAndNothingIsLost) {
    // Four items exist; a name of 240 bytes fits for the audio file and the sidecar folder, but the
    // summary PDF (the third item moved) needs 24 bytes more than the 255 a file name may have.
    const Recording recording = make(QStringLiteral("Kurz"), true, false, true, true);
    // 240 bytes plus ".m4a" make 244, which fits. " – Zusammenfassung.pdf" takes 24 bytes, as the
    // dash alone needs three in UTF-8, so the PDF's name would be 264 bytes, 9 over the limit. By
    // then the audio file and the sidecar folder have already moved and must be brought back.
    const QString longName(240, QLatin1Char('n'));
    const auto before = snapshot(dir.path());

    const QString message = errorOf([&] { recordingLibrary().rename(recording, longName); });
    EXPECT_FALSE(message.isEmpty());
    // The message has to name the item that failed, not just the recording.
    EXPECT_TRUE(message.contains(QStringLiteral("Zusammenfassung"))) << message.toStdString();
    EXPECT_EQ(snapshot(dir.path()), before);
    EXPECT_FALSE(QFileInfo::exists(library + QLatin1Char('/') + longName + QStringLiteral(".m4a")));
}

TEST_F(LibraryChange, MoveBetweenFolders) {
    const Recording full = make(QStringLiteral("Voll"), true, true, true, true);
    // The link leads to the same folder under another path. A move to where the recording already
    // is returns an empty optional, and this has to be noticed even if the two paths differ as
    // text.
    const QString link = dir.filePath(QStringLiteral("Aufnahmen-Link"));
    ASSERT_TRUE(QFile::link(library, link));
    EXPECT_FALSE(RecordingLibrary(link, {project}).move(full, std::nullopt).has_value());

    const auto moved = recordingLibrary().move(full, project);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->audio(), projectFolder + QStringLiteral("/Voll.m4a"));
    EXPECT_EQ(snapshot(projectFolder),
              (QMap<QString, QByteArray>{{"Voll.m4a", "audio Voll"},
                                         {".sesvira/Voll/ich.m4a", "ich Voll"},
                                         {"Voll.md", "md Voll"},
                                         {"Voll – Zusammenfassung.pdf", "summary Voll"},
                                         {"Voll.txt", "txt Voll"}}));
    // Holds even if an empty ".sesvira" folder stays behind, because snapshot lists files and no
    // folders.
    EXPECT_TRUE(snapshot(library).isEmpty());

    // An imported file without sidecar folder moves alone; the destination gets a ".sesvira" folder.
    const Recording bare = make(QStringLiteral("Nackt"), false, false, false, false);
    // Nothing has created this folder: a move makes a missing project folder, whereas an import
    // into one adds nothing.
    const QString other = dir.filePath(QStringLiteral("Leer"));
    const auto movedBare = RecordingLibrary(library, {Project(QStringLiteral("Leer"), other)})
                               .move(bare, Project(QStringLiteral("Leer"), other));
    ASSERT_TRUE(movedBare.has_value());
    EXPECT_EQ(readFile(movedBare->audio()), QByteArray("audio Nackt"));
    EXPECT_TRUE(QFileInfo(other + QStringLiteral("/.sesvira")).isDir());
    EXPECT_FALSE(QFileInfo::exists(movedBare->sidecarFolder()));
}

TEST_F(LibraryChange, TrashTakesEveryExistingItem) {
    const Recording recording = make(QStringLiteral("Weg damit"), true, false, false, false);
    writeFile(library + QStringLiteral("/Bleibt.m4a"), "bleibt");
    // An empty optional means that everything went to the trash; a failure comes back as a message
    // and is not thrown.
    EXPECT_FALSE(recordingLibrary().trash(recording).has_value());
    EXPECT_FALSE(QFileInfo::exists(recording.audio()));
    EXPECT_FALSE(QFileInfo::exists(recording.sidecarFolder()));
    EXPECT_TRUE(QFileInfo::exists(library + QStringLiteral("/Bleibt.m4a")));

    const QString trash = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                          QStringLiteral("/Trash/files");
    // The sidecar folder lands in the trash as an entry of its own, beside the audio file and
    // without the ".sesvira" level above it.
    EXPECT_EQ(readFile(trash + QStringLiteral("/Weg damit.m4a")), QByteArray("audio Weg damit"));
    EXPECT_EQ(readFile(trash + QStringLiteral("/Weg damit/ich.m4a")), QByteArray("ich Weg damit"));
}

// A NUL would cut the new name short at the system call ("Teil1" without extension, gone from the
// library); names with line breaks or other control characters are refused the same way.
TEST_F(LibraryChange, RenameRefusesControlCharactersAndChangesNothing) {
    const Recording recording = make(QStringLiteral("Runde"), true, true, false, true);
    // tree is used here because it lists folders too, so a stray empty folder left by a refused
    // rename would be noticed.
    const auto before = LibraryTest::tree(dir.path());
    const QString names[] = {QStringLiteral("Teil1") + QChar(u'\0') + QStringLiteral("Teil2"),
                             QStringLiteral("Teil1\nTeil2"), QStringLiteral("Teil1\tTeil2")};
    for (const QString& name : names) {
        EXPECT_EQ(errorOf([&] { recordingLibrary().rename(recording, name); }),
                  QStringLiteral("Der Name darf keine Zeilenumbrüche oder Steuerzeichen enthalten."));
        EXPECT_EQ(LibraryTest::tree(dir.path()), before);
    }
}

// A file of the user's under the name of the Markdown copy or of an export makes the name taken, so
// no later save of the recording replaces it.
TEST_F(LibraryChange, ImportNeverTakesTheNameOfTheUsersMarkdownOrExportFiles) {
    const QString source = dir.filePath(QStringLiteral("quelle/Interview.m4a"));
    writeFile(source, "interview");
    for (const QString& own :
         {QStringLiteral("Interview.md"), QStringLiteral("Interview.txt"), QStringLiteral("Interview.pdf"),
          QStringLiteral("Interview – Zusammenfassung.pdf")}) {
        SCOPED_TRACE(own.toStdString());
        // A new folder for each round, so exactly one of the user's files is there to make the
        // name taken.
        QTemporaryDir target;
        writeFile(target.filePath(own), "eigener Text des Nutzers");
        const Project folder(QStringLiteral("Ziel"), target.path());
        const auto result = RecordingLibrary(library, {folder}).importFiles({source}, folder);
        ASSERT_EQ(result.added, QStringList{target.filePath(QStringLiteral("Interview (2).m4a"))});
        EXPECT_TRUE(RecordingLibrary::nameTaken(target.path(), QStringLiteral("Interview")));

        const Recording imported(result.added.front(), QDateTime::currentDateTimeUtc());
        // Saving writes the Markdown copy and the export below writes the text file. Had the
        // import taken "Interview", these two calls would have written to the user's
        // "Interview.md" and "Interview.txt".
        imported.saveTranscript(
            Transcript(QStringLiteral("Whisper"), QDateTime::currentDateTimeUtc(), 1,
                       {TranscriptSegment(0, 1, QStringLiteral("Ich"), QStringLiteral("Hallo"))}));
        imported.exportTranscript(ExportFormat(ExportFormat::txt));
        EXPECT_EQ(readFile(target.filePath(own)), QByteArray("eigener Text des Nutzers"));
        EXPECT_TRUE(QFileInfo::exists(target.filePath(QStringLiteral("Interview (2).md"))));
    }
}

using LibraryTest::Mount;

// Across file systems a move copies everything first: when the target folder is removed or renamed
// while the copies are made, or vanishes before they are put in place, every source is still
// there, unchanged, and nothing of the recording is left half at the new place.
TEST_F(LibraryChange, MoveAcrossFileSystemsIsAllOrNothing) {
    const QString mountPoint = dir.filePath(QStringLiteral("Anderes Laufwerk"));
    const auto mount = Mount::tmpfs(mountPoint, QStringLiteral("64m"));
    if (!mount) {
        GTEST_SKIP() << Mount::unavailable;
    }
    // Five items with one file each, the sidecar folder holding just "ich.m4a", so the fifth copy
    // is the last one and nothing has been put in place yet.
    const Recording recording = make(QStringLiteral("Voll"), true, true, true, true);
    const QString target = mountPoint + QStringLiteral("/Kunde");
    const Project other(QStringLiteral("Kunde"), target);
    const auto before = LibraryTest::tree(library);

    struct Case {
        const char* name;
        int atCopy;  // after which copy the target changes
        bool rename; // renamed, else removed
    };
    const Case cases[] = {{"removed after the audio copy", 1, false},
                          {"renamed after the audio copy", 1, true},
                          {"removed after the last copy", 5, false},
                          {"renamed after the last copy", 5, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round takes the target folder away, by removing or renaming it, so it is made again
        // here.
        ASSERT_TRUE(QDir().mkpath(target));
        int copies = 0;
        // The observer is set for the whole program and not for one library object. It captures
        // local variables by reference, so it must be cleared after the move, before they go out
        // of scope and before the undisturbed move at the end.
        FileSystem::setCopyObserver([&](const QString&) {
            // Compares for equality, so the target is changed once and not again by later copies.
            if (++copies == c.atCopy) {
                if (c.rename) {
                    ASSERT_TRUE(QDir().rename(target, target + QStringLiteral(" umbenannt")));
                } else {
                    ASSERT_TRUE(QDir(target).removeRecursively());
                }
            }
        });
        EXPECT_FALSE(errorOf([&] { RecordingLibrary(library, {other}).move(recording, other); }).isEmpty());
        FileSystem::setCopyObserver({});
        // No copy follows the one after which the target changed: with atCopy 1, the other four
        // items are not even started.
        EXPECT_EQ(copies, c.atCopy);
        EXPECT_EQ(LibraryTest::tree(library), before);
        EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral("/Voll.m4a")));
        // Only hidden leftovers of the copy can remain in a folder renamed under our feet.
        for (const QString& name : LibraryTest::tree(target + QStringLiteral(" umbenannt")).keys()) {
            EXPECT_TRUE(name.startsWith(QLatin1Char('.'))) << name.toStdString();
        }
        // Frees the name for the next round that renames, as QDir::rename fails if the new name
        // exists.
        QDir(target + QStringLiteral(" umbenannt")).removeRecursively();
    }

    // Undisturbed, the whole recording arrives and leaves.
    ASSERT_TRUE(QDir().mkpath(target));
    const auto moved = RecordingLibrary(library, {other}).move(recording, other);
    ASSERT_TRUE(moved.has_value());
    // Both listings have relative keys, so the target must match what the library held before,
    // including its ".sesvira" folder.
    EXPECT_EQ(LibraryTest::tree(target), before);
    // The emptied ".sesvira" folder stays in the library; just its content moves.
    EXPECT_EQ(LibraryTest::tree(library), (QMap<QString, QByteArray>{{".sesvira", "<Ordner>"}}));
}

// A full disk at the target says so in German, in a move as in a save, and leaves no copy behind.
TEST_F(LibraryChange, FullDiskReadsNotEnoughSpace) {
    const QString mountPoint = dir.filePath(QStringLiteral("Voll"));
    const auto mount = Mount::tmpfs(mountPoint, QStringLiteral("256k"));
    if (!mount) {
        GTEST_SKIP() << Mount::unavailable;
    }
    const Recording recording = make(QStringLiteral("Groß"), true, true, false, false);
    // Replaces the few bytes written by make() with 1 MiB, four times what the 256 KiB file system
    // can hold, so the audio copy can't fit.
    writeFile(recording.audio(), QByteArray(1 << 20, 'a'));
    const auto before = LibraryTest::tree(library);
    const Project full(QStringLiteral("Voll"), mountPoint);
    const QString diskFull = QStringLiteral("Nicht genug Speicherplatz auf dem Datenträger.");

    const QString moveError = errorOf([&] { RecordingLibrary(library, {full}).move(recording, full); });
    // Just the end of the message is compared, which leaves its beginning free to say what could
    // not be done.
    EXPECT_TRUE(moveError.endsWith(diskFull)) << moveError.toStdString();
    EXPECT_EQ(LibraryTest::tree(library), before);
    // The ".sesvira" folder made for the move may stay, but no partial copy.
    EXPECT_EQ(LibraryTest::tree(mountPoint), (QMap<QString, QByteArray>{{".sesvira", "<Ordner>"}}));

    // A recording on the full disk: saving its transcript fails with the same words.
    const Recording there(mountPoint + QStringLiteral("/Dort.m4a"), QDateTime::currentDateTimeUtc());
    // Must be written before the filler, since there is no room for it afterwards.
    writeFile(there.audio(), "a");
    QFile filler(mountPoint + QStringLiteral("/Füllung"));
    // Unbuffered, so each write reaches the file system at once. With QFile's own buffer a write
    // could report success and the full disk would show up later, when the buffer is flushed.
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    // Writes blocks of 4096 bytes until one is cut short or fails, which is how the full disk
    // shows itself. The work is all in the condition.
    while (filler.write(QByteArray(4096, 'f')) == 4096) {
    }
    filler.close();
    const QString saveError = errorOf([&] {
        there.saveTranscript(
            Transcript(QStringLiteral("Whisper"), QDateTime::currentDateTimeUtc(), 1,
                       {TranscriptSegment(0, 1, QStringLiteral("Ich"), QString(8192, 'x'))}));
    });
    EXPECT_TRUE(saveError.endsWith(diskFull)) << saveError.toStdString();
    // Nothing empty took the place of a file.
    EXPECT_FALSE(QFileInfo::exists(there.transcriptPath()));
    EXPECT_FALSE(QFileInfo::exists(there.markdownPath()));
}

// When one item refuses the trash (a read-only mount point here), the items already trashed come
// back: the recording stays whole where it was, is listed, and is never taken for an interrupted
// one at the next start.
TEST_F(LibraryChange, TrashIsAllOrNothing) {
    const QString trash =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash");
    for (const bool sidecarRefuses : {true, false}) {
        SCOPED_TRACE(sidecarRefuses ? "sidecar folder refuses" : "text export refuses");
        const Recording recording = make(QStringLiteral("Bleibt ganz"), true, true, false, true);
        // A mount point can't be renamed or removed while it is mounted, so exactly this one item
        // refuses and the others can go to the trash first.
        const auto mount =
            Mount::readOnlyBind(sidecarRefuses ? recording.sidecarFolder()
                                               : ExportFormat(ExportFormat::txt).path(recording.audio()));
        if (!mount) {
            GTEST_SKIP() << Mount::unavailable;
        }
        const auto before = LibraryTest::tree(library);
        EXPECT_EQ(recordingLibrary().trash(recording),
                  QStringLiteral("„Bleibt ganz“ konnte nicht in den Papierkorb gelegt werden."));
        EXPECT_EQ(LibraryTest::tree(library), before);
        // Both halves of a trash entry are checked: the item under "files" and its record under
        // "info". A record left alone would show an entry in the trash with nothing to restore.
        for (const QString& name : {QStringLiteral("Bleibt ganz.md"), QStringLiteral("Bleibt ganz"),
                                    QStringLiteral("Bleibt ganz.m4a")}) {
            EXPECT_FALSE(QFileInfo::exists(trash + QStringLiteral("/files/") + name)) << name.toStdString();
            EXPECT_FALSE(
                QFileInfo::exists(trash + QStringLiteral("/info/") + name + QStringLiteral(".trashinfo")))
                << name.toStdString();
        }
        EXPECT_TRUE(recordingLibrary().unfinishedRecordings().empty());
        const auto listed = recordingLibrary().allRecordings();
        // Stops the test if the list is empty, because front() below needs an element.
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed.front().audio(), recording.audio());
    }
}

// Only regular files are imported: a pipe named like a recording used to block the import until
// something wrote to it, a device would be copied as if it were audio.
TEST_F(LibraryChange, ImportRefusesPipesDevicesAndFoldersAtOnce) {
    const QString from = dir.filePath(QStringLiteral("quelle"));
    // A folder whose name ends like an audio file, so the ending alone can't decide what is
    // imported.
    ASSERT_TRUE(QDir().mkpath(from + QStringLiteral("/Ordner.m4a")));
    const QString pipe = from + QStringLiteral("/Pipe.m4a");
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    // A link with an audio ending that leads to a device: what counts is what the link points to.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/null"), from + QStringLiteral("/Gerät.wav")));
    writeFile(from + QStringLiteral("/Gut.m4a"), "gut");
    const QStringList files{pipe, from + QStringLiteral("/Ordner.m4a"), from + QStringLiteral("/Gerät.wav"),
                            from + QStringLiteral("/Gut.m4a")};

    // Runs on a thread of its own, because opening a pipe for reading blocks until a writer
    // appears. The test can then wait with a limit and report the failure. The future's destructor
    // waits for the thread as well, so a blocked import has to be released before the test can
    // end.
    auto import =
        std::async(std::launch::async, [&] { return recordingLibrary().importFiles(files, std::nullopt); });
    if (import.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Let the blocked open go on, so the test ends.
        const int writer = ::open(QFile::encodeName(pipe).constData(), O_WRONLY | O_NONBLOCK);
        ADD_FAILURE() << "the import waits on the pipe";
        // With O_NONBLOCK, opening the pipe for writing fails at once if no reader is waiting, so
        // there may be nothing to close. Closing gives the reader an end of file.
        if (writer >= 0) {
            ::close(writer);
        }
    }
    // Also rethrows here whatever the import threw on its thread.
    const auto result = import.get();
    EXPECT_EQ(result.added, QStringList{library + QStringLiteral("/Gut.m4a")});
    // Refused files keep the order in which they were given, and the good file after them is still
    // imported.
    EXPECT_EQ(result.notAdded, (QStringList{"Pipe.m4a", "Ordner.m4a", "Gerät.wav"}));
    // Hidden entries are included, so a leftover temporary copy would be seen, and so would a
    // ".sesvira" folder.
    EXPECT_EQ(QDir(library).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"Gut.m4a"});
}

// A file name holds 255 bytes, so a recording's name up to 251 ("<name>.m4a"). Every name a change
// makes for itself (its record, copies on the way to another drive, the places and records in the
// trash) is short or cut to fit, so such recordings can be renamed, moved and trashed like others.
TEST_F(LibraryChange, LongNamesCanBeRenamedMovedAndTrashed) {
    const QString mountPoint = dir.filePath(QStringLiteral("Anderes Laufwerk"));
    // May fail without ending the test: the rename, the move on the same drive and the trash are
    // checked anyway.
    const auto mount = Mount::tmpfs(mountPoint, QStringLiteral("16m"));
    const QString trash =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash");
    // Bytes, not characters: "ü" takes two.
    const auto nameOf = [](int bytes, QChar fill) {
        QString name;
        while (name.toUtf8().size() + QString(fill).toUtf8().size() <= bytes) {
            name += fill;
        }
        // Fills up the byte that a two-byte letter can't use. For 251 bytes of "ü" the loop stops
        // at 125 letters or 250 bytes; leftJustified counts characters, so the width is 251 - 250
        // + 125 = 126, which adds a single "x".
        return name.leftJustified(bytes - int(name.toUtf8().size()) + int(name.size()), QLatin1Char('x'));
    };
    for (const int bytes : {200, 215, 241, 251}) {
        for (const QChar fill : {QChar(u'a'), QChar(u'ü')}) {
            const QString name = nameOf(bytes, fill);
            ASSERT_EQ(name.toUtf8().size(), bytes);
            SCOPED_TRACE(QStringLiteral("%1 bytes of %2").arg(bytes).arg(fill).toStdString());
            // Without a summary PDF, as its 24 extra bytes would push the names of 241 and 251
            // bytes over the limit.
            const Recording recording = make(name, true, true, false, true);
            // "r" is neither of the fill letters, so this is a real rename each time and not one
            // to the present name.
            const QString renamedName = nameOf(bytes, QLatin1Char('r'));

            const auto renamed = recordingLibrary().rename(recording, renamedName);
            ASSERT_TRUE(renamed.has_value());
            EXPECT_EQ(readFile(renamed->sidecarFile(QStringLiteral("ich.m4a"))), "ich " + name.toUtf8());
            const auto moved = recordingLibrary().move(*renamed, project);
            ASSERT_TRUE(moved.has_value());
            EXPECT_EQ(readFile(moved->audio()), "audio " + name.toUtf8());
            // Follows the recording to where it is last, so the trash is tried on the other drive
            // if there is one and in the project folder if not.
            Recording last = *moved;
            if (mount) {
                const Project other(QStringLiteral("Laufwerk"), mountPoint);
                const auto across = RecordingLibrary(library, {project, other}).move(*moved, other);
                ASSERT_TRUE(across.has_value());
                // There is no transcript to rebuild it from, so the Markdown copy still has its
                // first content after the rename and both moves.
                EXPECT_EQ(readFile(across->markdownPath()), "md " + name.toUtf8());
                EXPECT_EQ(LibraryTest::tree(projectFolder),
                          (QMap<QString, QByteArray>{{".sesvira", "<Ordner>"}}));
                last = *across;
            }
            // This library object doesn't know the project on the other drive; trash has to manage
            // with the paths of the recording itself.
            EXPECT_FALSE(recordingLibrary().trash(last).has_value());
            EXPECT_FALSE(QFileInfo::exists(last.audio()));
            EXPECT_FALSE(QFileInfo::exists(last.sidecarFolder()));
            EXPECT_FALSE(QFileInfo::exists(last.markdownPath()));
            // Both fill letters of one length end in the same "r" name, so the trash is emptied to
            // let the next round start without an entry of that name.
            QDir(trash).removeRecursively();
        }
    }
    if (!mount) {
        // A printed note and not GTEST_SKIP, which would report the whole test as skipped although
        // the other steps ran.
        std::printf("moves onto another drive skipped: %s\n", Mount::unavailable);
    }
}
