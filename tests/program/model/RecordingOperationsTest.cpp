/*
 * Tests how the program's model moves, renames, trashes and imports recordings, working on real
 * files below a temporary folder. A test lays out files, starts the model, calls one operation and
 * then compares three things: the files on disk, the listing with its selection, and the last
 * error or sheet the user would see. Order matters: what is written before the start is there for
 * the model's first look, while what is written afterwards shows whether a listing was renewed.
 * Tree snapshots taken before an operation prove that a refused or failed one touched nothing.
 */
#include "program/LibraryFixture.h"

#include "Sesvira/model/FlatpakImport.h"
#include "SesviraKit/audio/Player.h"

#include <QStandardPaths>

using Sesvira::AppModel;
using SesviraKit::Project;
using SesviraKit::Recording;

namespace {

// Compared with the model's last error as a whole, so a change to the wording there has to be made
// here too.
const QString busyText =
    QStringLiteral("Bitte warten, bis Transkription, Zusammenfassung bzw. Bereinigung fertig ist.");

class RecordingOperations : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        folder = useChosenFolder();
    }

    // The project lands in the member, for the tests to pass on. The check is an EXPECT because a
    // fatal ASSERT only compiles in functions returning void; after a failure the test therefore
    // runs on with an empty project.
    AppModel& startWithProject() {
        AppModel& m = start();
        project = m.createProject(QStringLiteral("Kunde"), path(QStringLiteral("Kunde")));
        EXPECT_TRUE(project);
        return m;
    }

    // Builds the step that moveRecording is given to carry out on the library. Recording and name
    // are captured by value, so the function does not depend on the caller's arguments staying
    // alive.
    std::function<std::optional<Recording>(const SesviraKit::RecordingLibrary&)>
    renameTo(const Recording& recording, const QString& name) {
        return [recording, name](const SesviraKit::RecordingLibrary& library) {
            return library.rename(recording, name);
        };
    }

    QString folder;
    std::optional<Project> project;
};

} // namespace

// A recording that is being transcribed, summarised or cleaned is neither moved, renamed nor
// trashed, and the listing is not renewed.
TEST_F(RecordingOperations, ABusyRecordingIsLeftAlone) {
    const Recording recording = makeRecording(folder, QStringLiteral("Läuft"));
    AppModel& m = startWithProject();
    // Each entry marks the same audio path as busy in a different place. The lambdas hold
    // references to the model and the recording, which both outlive the loops.
    const std::pair<const char*, std::function<void()>> busyWays[] = {
        {"transcribing", [&] { m.transcriptionJobs().setRunning({recording.audio()}); }},
        {"summarizing",
         [&] {
             m.summaryJobs().setProgressTable({{recording.audio(), 0.5}});
         }},
        {"cleaning", [&] { m.transcriptFiles().setCleaning({recording.audio()}); }},
    };
    const std::pair<const char*, std::function<void()>> operations[] = {
        {"move", [&] { m.moveToProject(recording, project); }},
        {"rename", [&] { m.moveRecording(recording, renameTo(recording, QStringLiteral("Neu"))); }},
        {"trash", [&] { m.deleteRecording(recording); }},
    };
    // Loaded up front so that the path check in the loop shows a refused operation leaves the
    // player alone.
    m.player().load(recording.audio());
    const auto before = tree(temp.path());
    for (const auto& [busy, makeBusy] : busyWays) {
        for (const auto& [operation, run] : operations) {
            SCOPED_TRACE(std::string(busy) + " " + operation);
            // All three states are emptied before one is set, so each of the nine combinations is
            // refused because of that one state and not a leftover from the pass before.
            m.transcriptionJobs().setRunning({});
            m.summaryJobs().setProgressTable({});
            m.transcriptFiles().setCleaning({});
            makeBusy();
            // Without this the text from the previous pass would still be there and satisfy the
            // check.
            m.windows().setLastError(std::nullopt);
            // Gives a renewed listing something new to find. The spy is created after this and
            // after the busy state is set, so it counts only what the operation itself triggers.
            makeRecording(folder, QStringLiteral("Unbemerkt"));
            QSignalSpy relisted(&m.listing(), &Sesvira::Listing::recordingsChanged);
            run();
            EXPECT_EQ(m.windows().lastError(), busyText);
            EXPECT_EQ(relisted.count(), 0);
            EXPECT_EQ(m.player().path(), recording.audio());
            // The extra recording's audio, Markdown and sidecar folder all have to go before the
            // tree can equal the snapshot again.
            QFile::remove(folder + QStringLiteral("/Unbemerkt.m4a"));
            QFile::remove(folder + QStringLiteral("/Unbemerkt.md"));
            QDir(folder + QStringLiteral("/.sesvira/Unbemerkt")).removeRecursively();
            EXPECT_EQ(tree(temp.path()), before);
        }
    }
}

TEST_F(RecordingOperations, MovingIntoItsOwnFolderChangesNoFileAndRelists) {
    const Recording recording = makeRecording(path(QStringLiteral("Kunde")), QStringLiteral("Schon da"));
    AppModel& m = startWithProject();
    // Written after the start, so the listing can reach two entries, this one and "Schon da", only
    // by being read again.
    makeRecording(folder, QStringLiteral("Später"));
    const auto before = tree(temp.path());
    // A stale error, to show that a successful move clears it.
    m.windows().setLastError(QStringLiteral("alter Fehler"));
    m.moveToProject(recording, project);
    EXPECT_FALSE(m.windows().lastError().has_value());
    EXPECT_EQ(tree(temp.path()), before);
    EXPECT_EQ(m.listing().recordings().size(), 2u) << "listed anew";
}

TEST_F(RecordingOperations, MovingAndRenamingCarryTheSelection) {
    const Recording selected = makeRecording(folder, QStringLiteral("Gewählt"));
    const Recording other = makeRecording(folder, QStringLiteral("Andere"));
    AppModel& m = startWithProject();
    m.listing().setSelection(selected.audio());

    m.moveRecording(other, renameTo(other, QStringLiteral("Umbenannt")));
    EXPECT_EQ(m.listing().selection(), selected.audio()) << "renaming another recording leaves the selection";
    EXPECT_EQ(readFile(folder + QStringLiteral("/Umbenannt.m4a")), QByteArray("audio Andere"));

    // Outer spaces are dropped and the colon becomes a hyphen, while the inner space stays: "
    // Neuer: Name " ends up as "Neuer- Name".
    m.moveRecording(selected, renameTo(selected, QStringLiteral("  Neuer: Name ")));
    const QString renamed = folder + QStringLiteral("/Neuer- Name.m4a");
    EXPECT_EQ(m.listing().selection(), renamed);
    EXPECT_EQ(readFile(renamed), QByteArray("audio Gewählt"));
    EXPECT_TRUE(audioOf(m.listing().recordings()).contains(renamed));
    EXPECT_FALSE(m.windows().lastError().has_value());

    // The old object still names the path from before the rename, so a new one is built from the
    // current path.
    m.moveToProject(Recording(renamed, {}), project);
    const QString moved = path(QStringLiteral("Kunde/Neuer- Name.m4a"));
    EXPECT_EQ(m.listing().selection(), moved);
    // The sidecar folder takes the new name and follows into the project; its content still
    // carries the original name, which proves it is the same transcript.
    EXPECT_EQ(readFile(path(QStringLiteral("Kunde/.sesvira/Neuer- Name/transcript.json"))),
              QByteArray("transcript Gewählt"));
    EXPECT_TRUE(audioOf(m.listing().recordings()).contains(moved));
}

// The player lets go of the file before the move, also when the move then fails; the library's
// conflict text reaches the user and nothing moved.
TEST_F(RecordingOperations, AFailingMoveUnloadsThePlayerAndSaysWhy) {
    const Recording recording = makeRecording(folder, QStringLiteral("Doppelt"));
    AppModel& m = startWithProject();
    // Same file name in the target folder, which is what makes the move fail.
    writeTestFile(path(QStringLiteral("Kunde/Doppelt.m4a")), "schon im Projekt");
    m.player().load(recording.audio());
    // Guards the check after the move: an empty path there means nothing unless the player had the
    // file before.
    ASSERT_EQ(m.player().path(), recording.audio());
    m.listing().setSelection(recording.audio());
    const auto before = tree(temp.path());

    m.moveToProject(recording, project);
    EXPECT_TRUE(m.player().path().isEmpty());
    EXPECT_EQ(m.windows().lastError(), QStringLiteral("„Doppelt“ gibt es dort schon."));
    EXPECT_EQ(tree(temp.path()), before);
    EXPECT_EQ(m.listing().selection(), recording.audio());
}

TEST_F(RecordingOperations, ImportCopiesAudioAndNamesTheRest) {
    writeTestFile(path(QStringLiteral("Quelle/Eins.m4a")), "eins");
    writeTestFile(path(QStringLiteral("Quelle/Zwei.MP3")), "zwei");
    writeTestFile(path(QStringLiteral("Quelle/x.txt")), "text");
    // Occupies the name in the target, so the imported file has to become "Zwei (2).MP3".
    writeTestFile(folder + QStringLiteral("/Zwei.MP3"), "schon da");
    AppModel& m = start();
    m.importFiles({path(QStringLiteral("Quelle/Eins.m4a")), path(QStringLiteral("Quelle/x.txt")),
                   path(QStringLiteral("Quelle/Zwei.MP3"))},
                  std::nullopt);
    ASSERT_TRUE(importsDone(m));
    EXPECT_EQ(readFile(folder + QStringLiteral("/Eins.m4a")), QByteArray("eins"));
    EXPECT_EQ(readFile(folder + QStringLiteral("/Zwei (2).MP3")), QByteArray("zwei"));
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/x.txt")));
    // The selection goes to the last file that was actually imported.
    EXPECT_EQ(m.listing().selection(), folder + QStringLiteral("/Zwei (2).MP3"));
    EXPECT_EQ(m.windows().lastError(), QStringLiteral("Nicht hinzugefügt: x.txt (keine Audiodatei)"));
    // The file that was already there, "Eins" and "Zwei (2)".
    EXPECT_EQ(m.listing().recordings().size(), 3u);

    // Importing the same source again makes a second, numbered copy and clears the error of the
    // previous import.
    m.importFiles({path(QStringLiteral("Quelle/Eins.m4a"))}, std::nullopt);
    ASSERT_TRUE(importsDone(m));
    EXPECT_FALSE(m.windows().lastError().has_value());
    EXPECT_EQ(m.listing().selection(), folder + QStringLiteral("/Eins (2).m4a"));
}

// Into the sandboxed build's recordings folder nothing is copied and the folder sheet comes up;
// a project folder elsewhere takes the import all the same.
TEST_F(RecordingOperations, ImportIntoAFolderNotChosenAsksForOne) {
    const QString home = path(QStringLiteral("home"));
    const QString sandboxed = Sesvira::FlatpakImport::containerRoot(home) + QStringLiteral("/Aufnahmen");
    QDir().mkpath(sandboxed);
    // Has to be stored before the start, so that the model comes up with this folder.
    appSettings().setValue(QStringLiteral("folder"), sandboxed);
    writeTestFile(path(QStringLiteral("Quelle/Eins.m4a")), "eins");
    Sesvira::ModelServices services;
    services.flatpakHome = home;
    AppModel& m = start(services);
    ASSERT_FALSE(m.folderIsChosen());
    const auto customer = m.createProject(QStringLiteral("Kunde"), path(QStringLiteral("Kunde")));
    ASSERT_TRUE(customer);
    // Emptied so that a selection seen after the refused import could only come from it.
    m.listing().setSelection(std::nullopt);

    m.importFiles({path(QStringLiteral("Quelle/Eins.m4a"))}, std::nullopt);
    EXPECT_TRUE(tree(m.settings().folder()).empty());
    EXPECT_EQ(m.windows().sheet(), Sesvira::Sheet::folder);
    EXPECT_FALSE(m.listing().selection().has_value());

    // Closed again, so the last check shows that the import into the project does not bring the
    // sheet back.
    m.windows().setSheet(std::nullopt);
    m.importFiles({path(QStringLiteral("Quelle/Eins.m4a"))}, customer);
    ASSERT_TRUE(importsDone(m));
    EXPECT_EQ(readFile(path(QStringLiteral("Kunde/Eins.m4a"))), QByteArray("eins"));
    EXPECT_EQ(m.listing().selection(), path(QStringLiteral("Kunde/Eins.m4a")));
    EXPECT_FALSE(m.windows().sheet().has_value());
}

TEST_F(RecordingOperations, TrashingKeepsTheSelectionAndReportsWhatStayed) {
    const Recording gone = makeRecording(folder, QStringLiteral("Weg"));
    const Recording stays = makeRecording(folder, QStringLiteral("Bleibt"));
    AppModel& m = start();
    m.listing().setSelection(gone.audio());
    m.player().load(gone.audio());
    m.deleteRecording(gone);
    EXPECT_FALSE(QFileInfo::exists(gone.audio()));
    EXPECT_FALSE(QFileInfo::exists(gone.sidecarFolder()));
    EXPECT_FALSE(QFileInfo::exists(gone.markdownPath()));
    // The selection still names the trashed path, although the file and its list entry are gone.
    EXPECT_EQ(m.listing().selection(), gone.audio());
    EXPECT_TRUE(m.player().path().isEmpty());
    EXPECT_EQ(audioOf(m.listing().recordings()), QStringList{stays.audio()});
    EXPECT_FALSE(m.windows().lastError().has_value());

    // A file where the trash folder belongs: nothing can go to the trash, and the user hears so.
    const QString trash =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash");
    // A file cannot be written where a folder of that name exists, so the folder goes first.
    QDir(trash).removeRecursively();
    writeTestFile(trash, "kein Ordner");
    m.deleteRecording(stays);
    EXPECT_EQ(m.windows().lastError(),
              QStringLiteral("„Bleibt“ konnte nicht in den Papierkorb gelegt werden."));
    EXPECT_EQ(readFile(stays.audio()), QByteArray("audio Bleibt"));
    EXPECT_EQ(audioOf(m.listing().recordings()), QStringList{stays.audio()});
    // Removes the blocking file so that it does not keep later deletions from using the trash.
    QFile::remove(trash);
}
