/*
 * Checks what happens to the files on disk when the user picks another recordings folder. Each
 * test fills the old folder, starts the model, takes a snapshot or spells out the expected tree,
 * calls setFolder and compares names and contents on both sides. Only recordings in the sandboxed
 * build's data move; the default folder and a folder the user chose are left as they are. The log
 * serves as a second witness, since a move reports how much it moved and skipped.
 */
#include "program/LibraryFixture.h"

#include "Sesvira/model/FlatpakImport.h"
#include "Sesvira/model/FolderAccess.h"
#include "SesviraKit/library/ExportFormat.h"
#include "support/LogCatcher.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

using Sesvira::AppModel;
using SesviraKit::Project;

namespace {

class FolderChange : public LibraryTest {
protected:
    // Writes the project list straight into the settings, so it has to run before start() for the
    // model to load it.
    void storeProjects(const QList<Project>& projects) {
        QJsonArray array;
        for (const Project& project : projects) {
            array.append(project.toJSON());
        }
        appSettings().setValue(QStringLiteral("projects"),
                               QJsonDocument(array).toJson(QJsonDocument::Compact));
    }

    // Matches only the beginning of the summary line, so zero means that no move was reported,
    // whatever its numbers would have been.
    static int moveLines(const LogCatcher& log) {
        return log.count(QStringLiteral("Aufnahmen aus dem Container"));
    }
};

} // namespace

// Choosing the folder it already has still stores it, renews its access and lists anew; nothing
// moves.
TEST_F(FolderChange, TheSameFolderAgainMovesNothing) {
    const QString folder = AppModel::defaultFolder();
    makeRecording(folder, QStringLiteral("Alt"));
    AppModel& m = start();
    ASSERT_EQ(m.settings().folder(), folder);
    ASSERT_TRUE(m.folderIsChosen()) << "the default folder is usable at once";
    // Both keys are taken away behind the running model, so finding them again later proves that
    // setFolder wrote them although the folder is the same.
    appSettings().remove(QStringLiteral("folder"));
    appSettings().remove(QStringLiteral("folderBookmarks"));
    // Added after the start, when the listing knew only "Alt"; two entries below therefore need a
    // new listing.
    makeRecording(folder, QStringLiteral("Neu"));
    const auto before = tree(folder);

    LogCatcher log;
    // The slash tests two spellings of one folder: the setting keeps the path as given, while the
    // bookmark is filed under the path without the slash.
    m.setFolder(folder + QStringLiteral("/"));
    EXPECT_EQ(appSettings().value(QStringLiteral("folder")).toString(), folder + QStringLiteral("/"));
    EXPECT_TRUE(Sesvira::FolderAccess::readBookmarks(appSettings()).contains(folder));
    EXPECT_EQ(m.listing().recordings().size(), 2u) << "listed anew";
    EXPECT_EQ(tree(folder), before);
    EXPECT_EQ(moveLines(log), 0);
    EXPECT_TRUE(m.folderIsChosen());
}

// From a folder that was not the user's choice everything moves into the chosen one, a recording
// only as a whole: "a" meets an audio file of its name there and keeps its transcript and Markdown
// beside it. Hidden items stay, except what lies in ".sesvira".
TEST_F(FolderChange, RecordingsMoveOutWholeOrStayWhole) {
    struct Case {
        const char* name;
        bool storeData; // the sandboxed build's data, else the never-set default folder
    };
    for (const Case& c : {Case{"sandboxed data", true}}) {
        SCOPED_TRACE(c.name);
        // The model goes first because it works with the settings and the folder that are cleared
        // next.
        model.reset();
        appSettings().clear();
        QDir(AppModel::defaultFolder()).removeRecursively();
        const QString home = path(QStringLiteral("home-%1").arg(c.name));
        // Built from the same made-up home that is handed to the model as flatpakHome below; this
        // is how the model can tell that the folder belongs to the sandboxed build.
        const QString old = c.storeData
                                ? Sesvira::FlatpakImport::containerRoot(home) + QStringLiteral("/Aufnahmen")
                                : AppModel::defaultFolder();
        const QString chosen = path(QStringLiteral("Gewählt %1").arg(c.name));

        makeRecording(old, QStringLiteral("a"));
        const SesviraKit::Recording b = makeRecording(old, QStringLiteral("b"));
        // The export's path is derived from the audio path, giving "b.txt" beside "b.m4a", so it
        // has to travel with recording b.
        writeTestFile(SesviraKit::ExportFormat(SesviraKit::ExportFormat::txt).path(b.audio()), "export b");
        writeTestFile(old + QStringLiteral("/Agenda.odt"), "agenda");
        writeTestFile(old + QStringLiteral("/.versteckt"), "hidden");
        writeTestFile(old + QStringLiteral("/Kunde/Im Projekt.m4a"), "audio im Projekt");
        writeTestFile(old + QStringLiteral("/.sesvira/c/ich.m4a"), "track c"); // interrupted recording
        // Tracks "c" exist only in the old folder and can move; "x" exists on both sides with
        // different contents, so a move that overwrote would show in either tree.
        writeTestFile(old + QStringLiteral("/.sesvira/x/ich.m4a"), "track x old");
        writeTestFile(chosen + QStringLiteral("/a.m4a"), "audio a new");
        writeTestFile(chosen + QStringLiteral("/.sesvira/x/ich.m4a"), "track x new");
        const Project customer(QStringLiteral("Kunde"), old + QStringLiteral("/Kunde"));
        storeProjects({customer});
        if (c.storeData) {
            appSettings().setValue(QStringLiteral("folder"), old);
        }

        Sesvira::ModelServices services;
        services.flatpakHome = home;
        AppModel& m = start(services);
        ASSERT_EQ(m.settings().folder(), old);
        // Counts a and b. The audio in "Kunde" and the tracks below ".sesvira" are not part of
        // this number.
        ASSERT_EQ(m.containerRecordingCount(), 2);
        LogCatcher log;
        m.setFolder(chosen);

        // The trees compare contents as well as names. All three files of a are still here
        // although only its audio file met a namesake, and nothing of b or "Kunde" is left behind.
        EXPECT_EQ(tree(old), (std::map<QString, QByteArray>{
                                 {"a.m4a", "audio a"},
                                 {"a.md", "markdown a"},
                                 {".sesvira/a/transcript.json", "transcript a"},
                                 {".sesvira/x/ich.m4a", "track x old"},
                                 {".versteckt", "hidden"},
                             }));
        EXPECT_EQ(tree(chosen), (std::map<QString, QByteArray>{
                                    {"a.m4a", "audio a new"},
                                    {"b.m4a", "audio b"},
                                    {"b.md", "markdown b"},
                                    {"b.txt", "export b"},
                                    {".sesvira/b/transcript.json", "transcript b"},
                                    {".sesvira/c/ich.m4a", "track c"},
                                    {".sesvira/x/ich.m4a", "track x new"},
                                    {"Agenda.odt", "agenda"},
                                    {"Kunde/Im Projekt.m4a", "audio im Projekt"},
                                }));
        // The four moved are b with its side files, "Agenda.odt", the folder "Kunde" and the
        // tracks "c"; the two skipped are a and "x". The hidden file counts as neither.
        EXPECT_EQ(
            log.count(QStringLiteral("Aufnahmen aus dem Container umgezogen: 4 verschoben, 2 übersprungen")),
            1)
            << log.lines().join('\n').toStdString();
        // A name already taken is a skip and not a failure, so no failure line may appear.
        EXPECT_EQ(log.count(QStringLiteral("Aufnahme nicht umgezogen")), 0);

        // The project whose folder moved along follows it, and its recording is listed.
        ASSERT_EQ(m.settings().projects().size(), 1);
        EXPECT_EQ(m.settings().projects()[0].id, customer.id);
        EXPECT_EQ(m.settings().projects()[0].folder,
                  Sesvira::FolderAccess::standardizedPath(chosen + QStringLiteral("/Kunde")));
        EXPECT_TRUE(
            audioOf(m.listing().recordings()).contains(chosen + QStringLiteral("/Kunde/Im Projekt.m4a")));
        EXPECT_TRUE(audioOf(m.listing().recordings()).contains(chosen + QStringLiteral("/b.m4a")));
        // Zero although a still lies in the old folder: the count looks at the folder now in use.
        EXPECT_EQ(m.containerRecordingCount(), 0);
        EXPECT_TRUE(m.folderIsChosen());
    }
}

// The default folder is a folder of the user's like any other: choosing another one leaves its
// recordings where they are.
TEST_F(FolderChange, ChoosingAnotherFolderLeavesTheDefaultFolderAsItIs) {
    const QString old = AppModel::defaultFolder();
    makeRecording(old, QStringLiteral("Bleibt"));
    const QString chosen = path(QStringLiteral("Neu"));
    QDir().mkpath(chosen);
    AppModel& m = start();
    // Taken after the start, so only what setFolder does can make a difference.
    const auto before = tree(old);
    LogCatcher log;
    m.setFolder(chosen);
    EXPECT_EQ(tree(old), before);
    // Rules out a copy, which the unchanged old folder alone would not show.
    EXPECT_TRUE(tree(chosen).empty());
    EXPECT_EQ(moveLines(log), 0);
}

// Only the sandboxed build's folder is emptied: a chosen one that became unusable keeps its
// recordings.
TEST_F(FolderChange, AChosenFolderThatBecameReadOnlyKeepsItsRecordings) {
    useTempFolder();
    const QString old = path(QStringLiteral("Aufnahmen"));
    makeRecording(old, QStringLiteral("Bleibt"));
    const QString chosen = path(QStringLiteral("Neu"));
    QDir().mkpath(chosen);
    AppModel& m = start();
    // Root writes through permission bits; the immutable flag stops even root.
    if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), old}) != 0) {
        // Also reached when the tool is missing, since execute then returns a negative number and
        // not an exit code.
        GTEST_SKIP() << "chattr +i is not available here";
    }
    // Takes the flag off again on every way out of the test, a failed ASSERT included; otherwise
    // the temporary folder could not be deleted. It is declared only once the flag is set, so a
    // skipped run has nothing to undo.
    struct Unlock {
        QString folder;
        ~Unlock() { QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), folder}); }
    } unlock{old};
    ASSERT_TRUE(m.folderIsChosen()) << "a read-only folder is still the user's choice";
    const auto before = tree(old);

    LogCatcher log;
    m.setFolder(chosen);
    EXPECT_EQ(tree(old), before);
    EXPECT_TRUE(tree(chosen).empty());
    EXPECT_EQ(moveLines(log), 0);
}
