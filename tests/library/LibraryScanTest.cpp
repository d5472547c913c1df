/*
 * Checks how a folder becomes a list of recordings, how a path is matched to its project, and how
 * projects are validated and stored as JSON. The folder tests share a fixture with a fresh
 * temporary directory and an existing library folder inside it. They write small dummy files there
 * or beside it, build a RecordingLibrary from the library path and a list of projects, and compare
 * names, dates, paths or messages. The JSON test works on a Project alone and needs no disk.
 */
#include "SesviraKit/core/JsonCoding.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/library/RecordingLibrary.h"
#include "SesviraKit/library/RecordingMeta.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>

using namespace SesviraKit;

namespace {

// QFile::open does not create missing folders, so the parents are made first; a test can thus
// write straight into a project folder that does not exist yet. Opening with WriteOnly empties an
// existing file. ASSERT_TRUE needs a void function and leaves only this helper: after a failed
// open the test is marked as failed, but the caller runs on.
void writeFile(const QString& path, const QByteArray& bytes = "x") {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Keeps the order of the list, so tests of the sorting can compare it directly. The folder is
// dropped: files of the same name in different folders look alike here.
QStringList namesOf(const std::vector<Recording>& recordings) {
    QStringList names;
    for (const Recording& recording : recordings) {
        names.append(QFileInfo(recording.audio()).fileName());
    }
    return names;
}

class LibraryScan : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // its library folder.
        ASSERT_TRUE(dir.isValid());
        library = dir.filePath(QStringLiteral("Aufnahmen"));
        ASSERT_TRUE(QDir().mkpath(library));
    }

    // Resolves against the temporary directory, not the library: path("x") is a sibling of the
    // library folder, and its files are not found by scanning the library.
    QString path(const QString& relative) const { return dir.filePath(relative); }

    // GoogleTest builds a new fixture object for each test and QTemporaryDir deletes its folder
    // when destroyed, so no files carry over between tests.
    QTemporaryDir dir;
    QString library;
};

} // namespace

TEST_F(LibraryScan, EmptyAndMissingFoldersGiveNoRecordings) {
    // A missing folder must behave like an empty one, without an exception, both through a library
    // object and through the static listing.
    EXPECT_TRUE(RecordingLibrary(library, {}).allRecordings().empty());
    EXPECT_TRUE(RecordingLibrary(path(QStringLiteral("fehlt")), {}).allRecordings().empty());
    EXPECT_TRUE(RecordingLibrary::recordings(path(QStringLiteral("fehlt"))).empty());
}

TEST_F(LibraryScan, ListsAudioFilesOfAnyCaseAndNothingElse) {
    // The first three names are the ones expected back, with the extension in different cases. The
    // others drop out by their extension, by having none, or by the leading dot, which hides a
    // file even though it ends in ".m4a".
    for (const char* name : {"Meeting.WAV", "Call.Mp3", "Team.m4a", "notes.txt", "Meeting.md", "Team.txt",
                             "Team – Zusammenfassung.pdf", ".versteckt.m4a", "ohne-endung"}) {
        writeFile(library + QLatin1Char('/') + QString::fromUtf8(name));
    }
    // The scan does not descend: audio files in a subfolder, hidden or not, stay out of the list.
    writeFile(library + QStringLiteral("/.sesvira/Team/ich.m4a"));
    writeFile(library + QStringLiteral("/Unterordner/Tief.m4a"));
    QStringList names = namesOf(RecordingLibrary(library, {}).allRecordings());
    // Creation times would decide the order here, and they depend on how fast the files were
    // written. Sorting by name makes the comparison independent of them.
    names.sort();
    EXPECT_EQ(names, (QStringList{"Call.Mp3", "Meeting.WAV", "Team.m4a"}));
}

TEST_F(LibraryScan, EachFolderIsListedOnceHoweverItIsReached) {
    writeFile(library + QStringLiteral("/Eins.m4a"));
    const QString link = path(QStringLiteral("Verknüpfung"));
    ASSERT_TRUE(QFile::link(library, link));
    // One folder is given four times: as the library, with the same path, with a trailing slash
    // and through a symbolic link. Comparing plain path strings would catch only the second of
    // these, and the one file would be listed more than once.
    const RecordingLibrary recordingLibrary(
        library, {Project(QStringLiteral("Gleich"), library),
                  Project(QStringLiteral("Schrägstrich"), library + QLatin1Char('/')),
                  Project(QStringLiteral("Link"), link)});
    EXPECT_EQ(namesOf(recordingLibrary.allRecordings()), QStringList{"Eins.m4a"});
    // The library folder came first, so the paths are the library's own.
    EXPECT_EQ(recordingLibrary.allRecordings().front().audio(), library + QStringLiteral("/Eins.m4a"));
}

TEST_F(LibraryScan, NewestFirstAndEqualDatesKeepTheLibraryFirst) {
    const QString projectFolder = path(QStringLiteral("Kunde"));
    // The project folder does not exist yet at this point; the first writeFile below creates it.
    // The expected three recordings therefore depend on the folders being read when
    // allRecordings() is called, not when the library is built.
    const RecordingLibrary recordingLibrary(library, {Project(QStringLiteral("Kunde"), projectFolder)});
    writeFile(projectFolder + QStringLiteral("/Alt.m4a"));
    // The file system's clock is coarse: two files made back to back usually share a birth time.
    QDateTime libraryTime;
    QDateTime projectTime;
    // Tries up to 50 times to get two files with equal birth times. Both are removed first,
    // because rewriting an existing file would keep its old birth time; on the first pass there is
    // nothing to remove and the result is ignored.
    for (int attempt = 0; attempt < 50; ++attempt) {
        QFile::remove(library + QStringLiteral("/Gleich.m4a"));
        QFile::remove(projectFolder + QStringLiteral("/Gleich P.m4a"));
        writeFile(projectFolder + QStringLiteral("/Gleich P.m4a"));
        writeFile(library + QStringLiteral("/Gleich.m4a"));
        libraryTime = QFileInfo(library + QStringLiteral("/Gleich.m4a")).birthTime();
        projectTime = QFileInfo(projectFolder + QStringLiteral("/Gleich P.m4a")).birthTime();
        if (libraryTime == projectTime) {
            break;
        }
    }
    const auto all = recordingLibrary.allRecordings();
    ASSERT_EQ(all.size(), 3u);
    for (size_t i = 1; i < all.size(); ++i) {
        EXPECT_GE(all[i - 1].created(), all[i].created());
    }
    // If no attempt gave equal times, the tie rule cannot be observed and only the general order
    // above has been checked.
    if (libraryTime == projectTime) {
        // "Alt.m4a" may share that time too; only the library's file must come before the project's.
        const QStringList names = namesOf(all);
        EXPECT_LT(names.indexOf("Gleich.m4a"), names.indexOf("Gleich P.m4a"));
    }
}

// A recording of ours is dated by its start, the time its name gives (its audio file is only made
// when it is finished); a file without metadata, an import, by the file's date.
TEST_F(LibraryScan, OurRecordingsAreDatedByTheirStartImportsByTheirFile) {
    const QDateTime started(QDate(2026, 12, 19), QTime(16, 25, 3), QTimeZone::utc());
    struct Case {
        const char* name;
        QByteArray meta; // empty: no "meta.json"
        bool fromMeta;
    };
    // The first name looks like one of ours but has no metadata, so the name alone must not decide
    // the date. The second gets valid metadata through saveMeta. The third has metadata that is
    // not JSON and must be treated like a file with none.
    const Case cases[] = {
        {"2026-12-19 16.25 Teams", "", false},
        {"2026-12-19 16.25 Zoom", {}, true},
        {"Kaputt", "{nicht json", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString audio = library + QLatin1Char('/') + QString::fromUtf8(c.name) + QStringLiteral(".m4a");
        writeFile(audio);
        // Built by hand to reach metaPath() and saveMeta(). The date passed here does not reach
        // the list checked below, which is read anew from the folder.
        Recording recording(audio, QDateTime::currentDateTimeUtc());
        if (c.fromMeta) {
            recording.saveMeta(RecordingMeta(started, QStringLiteral("Zoom")));
        } else if (!c.meta.isEmpty()) {
            writeFile(recording.metaPath(), c.meta);
        }
        // Files of earlier cases stay in the library, so the right entry is picked by its path.
        // Without the flag, a recording missing from the list would pass unnoticed, since no check
        // in the loop would run.
        bool found = false;
        for (const Recording& listed : RecordingLibrary::recordings(library)) {
            if (listed.audio() == audio) {
                found = true;
                if (c.fromMeta) {
                    EXPECT_EQ(listed.created(), started);
                } else {
                    EXPECT_GT(listed.created(), started) << "the file's own date";
                }
            }
        }
        EXPECT_TRUE(found);
    }
}

TEST_F(LibraryScan, AFileWithoutReadableDatesComesLast) {
    writeFile(library + QStringLiteral("/Echt.m4a"));
    // QFile::link takes the target first. The target does not exist, so the entry has an audio
    // file's name but no dates to read.
    ASSERT_TRUE(QFile::link(path(QStringLiteral("nirgends.m4a")), library + QStringLiteral("/Kaputt.m4a")));
    const auto all = RecordingLibrary::recordings(library);
    EXPECT_EQ(namesOf(all), (QStringList{"Echt.m4a", "Kaputt.m4a"}));
    EXPECT_EQ(all.back().created().date().year(), 1);
}

TEST_F(LibraryScan, ProjectOfAFileLooksOnlyAtItsOwnFolder) {
    const QString projectFolder = path(QStringLiteral("Projekte/Kunde A"));
    ASSERT_TRUE(QDir().mkpath(projectFolder));
    const QString link = path(QStringLiteral("Kunde-Link"));
    ASSERT_TRUE(QFile::link(projectFolder, link));
    const Project kunde(QStringLiteral("Kunde A"), projectFolder);
    const RecordingLibrary recordingLibrary(library, {kunde});
    // None of the "x.m4a" files exist: the lookup goes by the folder part of the path. A link to
    // the project folder counts as that folder, while a subfolder of it does not.
    EXPECT_FALSE(recordingLibrary.project(library + QStringLiteral("/x.m4a")).has_value());
    EXPECT_EQ(recordingLibrary.project(projectFolder + QStringLiteral("/x.m4a")), kunde);
    EXPECT_EQ(recordingLibrary.project(link + QStringLiteral("/x.m4a")), kunde);
    EXPECT_FALSE(recordingLibrary.project(projectFolder + QStringLiteral("/tief/x.m4a")).has_value());
    EXPECT_EQ(recordingLibrary.destination(kunde), projectFolder);
    // Without a project, new files go to the library folder itself.
    EXPECT_EQ(recordingLibrary.destination(std::nullopt), library);
}

TEST_F(LibraryScan, MakeProjectValidatesTrimsAndCreatesTheFolder) {
    const Project intern(QStringLiteral("Intern"), path(QStringLiteral("Intern")));
    ASSERT_TRUE(QDir().mkpath(intern.folder));
    const RecordingLibrary recordingLibrary(library, {intern});

    const QString fresh = path(QStringLiteral("neu/tief/Kunde A"));
    // Whitespace around the name is cut off, including the final line break; the same character
    // inside a name is refused further down. Missing parents of the folder are created as well.
    const Project made = recordingLibrary.makeProject(QStringLiteral("  Kunde A\n"), fresh);
    EXPECT_EQ(made.name, QStringLiteral("Kunde A"));
    EXPECT_EQ(made.folder, fresh);
    EXPECT_TRUE(QFileInfo(fresh).isDir());
    EXPECT_NE(made.id, intern.id);

    // Gives the message of the SesviraError, or an empty string if the call went through. Other
    // exceptions are not caught and fail the test.
    const auto messageOf = [&](const QString& name, const QString& folder) {
        try {
            recordingLibrary.makeProject(name, folder);
        } catch (const SesviraError& error) {
            return error.errorDescription();
        }
        return QString();
    };
    EXPECT_EQ(messageOf(QStringLiteral(" \t "), path(QStringLiteral("x"))),
              QStringLiteral("Bitte einen Namen eingeben."));
    for (const QString& name : {QStringLiteral("Kunde\nB"), QStringLiteral("Kunde") + QChar(u'\0') + "B"}) {
        EXPECT_EQ(messageOf(name, path(QStringLiteral("x"))),
                  QStringLiteral("Der Name darf keine Zeilenumbrüche oder Steuerzeichen enthalten."));
    }
    // A folder path with U+0000 would name a shorter one: nothing is created.
    EXPECT_FALSE(
        messageOf(QStringLiteral("Kunde C"), path(QStringLiteral("x")) + QChar(u'\0') + "/y").isEmpty());
    // The trailing slash must not hide that the folder is already taken.
    EXPECT_EQ(messageOf(QStringLiteral("Zweites"), intern.folder + QLatin1Char('/')),
              QStringLiteral("Der Ordner gehört schon zum Projekt „Intern“."));
    // Has to come last: "x" is the folder passed with the refused names, and also what the path
    // with U+0000 would shrink to. Its absence shows that these calls were refused before a folder
    // was made.
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("x"))));
}

TEST(ProjectFormat, RoundTripsAndNeedsAllKeys) {
    const Project project(QStringLiteral("Kunde Ä"), QStringLiteral("/home/nutzer/Aufnahmen/Kunde Ä"));
    const QJsonObject json = project.toJSON();
    // QJsonObject returns its keys sorted, so this list does not depend on the order in which
    // toJSON() inserts them.
    EXPECT_EQ(json.keys(), (QStringList{"folder", "id", "name"}));
    EXPECT_TRUE(json.value("folder").toString().startsWith(QStringLiteral("file:///home/nutzer/")));
    EXPECT_EQ(Project::fromJSON(json), project);

    // The id is read regardless of letter case, and unknown keys are ignored rather than refused.
    QJsonObject lower = json;
    lower.insert("id", json.value("id").toString().toLower());
    lower.insert("extra", 1);
    EXPECT_EQ(Project::fromJSON(lower), project);
    for (const char* key : {"id", "name", "folder"}) {
        QJsonObject partial = json;
        partial.remove(key);
        EXPECT_THROW(Project::fromJSON(partial), Json::DecodeError) << key;
    }
    // A valid URL is not enough: the folder must be a local file URL.
    QJsonObject web = json;
    web.insert("folder", "https://example.invalid/x/");
    EXPECT_THROW(Project::fromJSON(web), Json::DecodeError);
    // "%00" would decode to U+0000 inside the path: the record counts as damaged.
    for (const char* folder : {"file:///home/nutzer/Leer%00/", "file:///home/nutzer/a%00b/c/"}) {
        QJsonObject nul = json;
        nul.insert("folder", folder);
        EXPECT_THROW(Project::fromJSON(nul), Json::DecodeError) << folder;
    }
}
