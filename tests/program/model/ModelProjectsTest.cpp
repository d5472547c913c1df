/*
 * Creates, sorts, renames and removes projects through AppModel and checks the returned project,
 * the list in the settings, lastError and the disk. The model has to be started with a chosen
 * recordings folder and with the test's own home for the sandboxed build's data, because
 * createProject refuses folders in that data. A refused creation leaves the project list unchanged
 * and explains itself in lastError. Renaming and removing change only the list and what refers to
 * it; the folders and recordings on disk stay as they are.
 */
#include "program/LibraryFixture.h"

#include "Sesvira/model/FlatpakImport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

using Sesvira::AppModel;
using SesviraKit::Project;

namespace {

class ModelProjects : public LibraryTest {
protected:
    // The folder is chosen before the model starts. Passing a home of its own keeps the check for
    // sandboxed data inside the test's files.
    AppModel& startChosen() {
        useChosenFolder();
        Sesvira::ModelServices services;
        services.flatpakHome = path(QStringLiteral("home"));
        return start(services);
    }

    // Keeps the list's order, so that comparing the result checks the sorting as well as the
    // names.
    static QStringList names(const Sesvira::ProjectList& projects) {
        QStringList result;
        for (const Project& project : projects) {
            result << project.name;
        }
        return result;
    }
};

} // namespace

// Numbers by value, case never decides, equal names keep their order; a new project takes its place.
TEST_F(ModelProjects, ProjectsSortLikeTheFileManager) {
    const Project alphaFirst(QStringLiteral("alpha"), QStringLiteral("/a1"));
    const Project alphaSecond(QStringLiteral("ALPHA"), QStringLiteral("/a2"));
    Sesvira::ProjectList list{Project(QStringLiteral("Projekt 10"), QStringLiteral("/p10")), alphaFirst,
                              Project(QStringLiteral("beta"), QStringLiteral("/b")),
                              Project(QStringLiteral("Projekt 9"), QStringLiteral("/p9")), alphaSecond};
    // As text, 10 would come before 9 because 1 is smaller than 9; by value 9 comes first. The
    // names alpha and ALPHA compare equal, so only a stable sort surely keeps them in the order of
    // the input, where they stand second and last.
    AppModel::sortProjects(list);
    EXPECT_EQ(names(list), (QStringList{"alpha", "ALPHA", "beta", "Projekt 9", "Projekt 10"}));
    EXPECT_EQ(list[0].id, alphaFirst.id);
    EXPECT_EQ(list[1].id, alphaSecond.id);

    AppModel& m = startChosen();
    // Created out of order on purpose: each new project has to be put in its sorted place.
    // Ignoring case, kunde is the beginning of Kunde B and so comes before it.
    for (const char* name : {"Projekt 10", "Projekt 2", "kunde", "Kunde B"}) {
        ASSERT_TRUE(m.createProject(QString::fromUtf8(name),
                                    path(QStringLiteral("Projekte/") + QString::fromUtf8(name))));
    }
    EXPECT_EQ(names(m.settings().projects()), (QStringList{"kunde", "Kunde B", "Projekt 2", "Projekt 10"}));
    // The test makes no such folder itself; createProject does.
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("Projekte/Projekt 2"))).isDir());
    EXPECT_FALSE(m.windows().lastError().has_value());
}

// Each refused call must return nothing, set its own message and leave the list with the first
// project alone.
TEST_F(ModelProjects, CreationFailuresLeaveTheListAlone) {
    AppModel& m = startChosen();
    // White space around the name, the line break included, is cut off before the name is stored.
    const auto first = m.createProject(QStringLiteral("  Kunde A \n"), path(QStringLiteral("Kunde A")));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, QStringLiteral("Kunde A"));
    // The link is another path to the same folder, so comparing paths as text would not notice the
    // duplicate. The same holds for the case with the leading dot and the trailing slash.
    ASSERT_TRUE(QFile::link(path(QStringLiteral("Kunde A")), path(QStringLiteral("Verknüpfung"))));

    struct Case {
        const char* name;
        QString projectName;
        QString folder;
        QString error;
    };
    const Case cases[] = {
        {"same folder", QStringLiteral("Zweiter"), path(QStringLiteral("Kunde A")),
         QStringLiteral("Der Ordner gehört schon zum Projekt „Kunde A“.")},
        {"same folder written otherwise", QStringLiteral("Zweiter"), path(QStringLiteral("./Kunde A/")),
         QStringLiteral("Der Ordner gehört schon zum Projekt „Kunde A“.")},
        {"through a symbolic link", QStringLiteral("Zweiter"), path(QStringLiteral("Verknüpfung")),
         QStringLiteral("Der Ordner gehört schon zum Projekt „Kunde A“.")},
        {"blank name", QStringLiteral(" \t\n "), path(QStringLiteral("Leer")),
         QStringLiteral("Bitte einen Namen eingeben.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Three cases expect the same message. Overwriting it first shows that each call sets it
        // anew and that none passes on what the case before left behind.
        m.windows().setLastError(QStringLiteral("vorher"));
        EXPECT_FALSE(m.createProject(c.projectName, c.folder));
        EXPECT_EQ(m.windows().lastError(), c.error);
        EXPECT_EQ(m.settings().projects(), Sesvira::ProjectList{*first});
    }
    // The blank name is refused before the folder is made.
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("Leer"))));
}

// While the recordings folder lies in the sandboxed build's data, no project folder is made inside
// it (it would stay behind when the recordings move out); the default folder takes projects at once.
TEST_F(ModelProjects, NoProjectFolderInAFolderThatWasNotChosen) {
    struct Case {
        const char* name;
        bool sandboxedFolder; // the recordings folder lies in the sandboxed build's data
        // A function, so that the path is worked out inside the loop, after the row's settings are
        // in place.
        std::function<QString()> folder;
        bool created;
    };
    const QString home = path(QStringLiteral("home"));
    const QString sandboxed = Sesvira::FlatpakImport::containerRoot(home) + QStringLiteral("/Aufnahmen");
    const Case cases[] = {
        {"inside the default folder", false,
         [] { return AppModel::defaultFolder() + QStringLiteral("/Kunde"); }, true},
        {"elsewhere", true, [this] { return path(QStringLiteral("Woanders/Kunde")); }, true},
        {"inside the sandboxed recordings folder", true, [&] { return sandboxed + QStringLiteral("/Kunde"); },
         false},
        {"sandboxed data", false,
         [&] { return Sesvira::FlatpakImport::containerRoot(home) + QStringLiteral("/Kunde"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from nothing. The old model goes before its settings are cleared, and
        // the default folder is removed so that a folder found later was made in this row.
        model.reset();
        appSettings().clear();
        QDir(AppModel::defaultFolder()).removeRecursively();
        if (c.sandboxedFolder) {
            QDir().mkpath(sandboxed);
            appSettings().setValue(QStringLiteral("folder"), sandboxed);
        }
        Sesvira::ModelServices services;
        services.flatpakHome = home;
        AppModel& m = start(services);
        // With no folder stored the default one counts as chosen; only the one in the sandboxed
        // data does not.
        ASSERT_EQ(m.folderIsChosen(), !c.sandboxedFolder);
        const QString folder = c.folder();
        const auto project = m.createProject(QStringLiteral("Kunde"), folder);
        // The project's own path decides, not whether the recordings folder is chosen: the second
        // row is created while it is not, and the last is refused although it is.
        EXPECT_EQ(project.has_value(), c.created);
        EXPECT_EQ(QFileInfo(folder).isDir(), c.created);
        if (c.created) {
            EXPECT_FALSE(m.windows().lastError().has_value());
            EXPECT_FALSE(m.windows().sheet().has_value());
        } else {
            EXPECT_EQ(m.windows().lastError(),
                      QStringLiteral("Bitte zuerst einen Ordner für Aufnahmen wählen."));
            EXPECT_TRUE(m.settings().projects().isEmpty());
            // The sheet comes up only where choosing a folder helps.
            EXPECT_EQ(m.windows().sheet(),
                      c.sandboxedFolder ? std::optional(Sesvira::Sheet::folder) : std::nullopt);
        }
    }
}

// Aaa would sort before Beta but stays second, since renaming does not sort the list again.
TEST_F(ModelProjects, RenamingKeepsThePlaceAndIgnoresBlankNames) {
    AppModel& m = startChosen();
    const auto beta = m.createProject(QStringLiteral("Beta"), path(QStringLiteral("Beta")));
    const auto gamma = m.createProject(QStringLiteral("Gamma"), path(QStringLiteral("Gamma")));
    ASSERT_TRUE(beta && gamma);
    m.renameProject(gamma->id, QStringLiteral(" Aaa\n"));
    EXPECT_EQ(names(m.settings().projects()), (QStringList{"Beta", "Aaa"}));
    EXPECT_EQ(m.settings().projects()[1].folder, path(QStringLiteral("Gamma")))
        << "the folder keeps its name";
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("Gamma"))).isDir());
    m.renameProject(beta->id, QStringLiteral(" \n\t"));
    // An unknown id changes nothing.
    m.renameProject(QUuid::createUuid(), QStringLiteral("Niemand"));
    EXPECT_EQ(names(m.settings().projects()), (QStringList{"Beta", "Aaa"}));
    // The stored list follows.
    Sesvira::ProjectList stored;
    // Reads the stored JSON back and compares whole projects in order, so a rename that reached
    // only the memory would show.
    for (const QJsonValue& value :
         QJsonDocument::fromJson(appSettings().value(QStringLiteral("projects")).toByteArray()).array()) {
        stored.append(Project::fromJSON(value));
    }
    EXPECT_EQ(stored, m.settings().projects());
}

// Works in two steps. The target points at one project and the running recording at the other, so
// the first removal may clear only the running choice; the second clears both.
TEST_F(ModelProjects, RemovingClearsTargetAndRunningChoiceButNoFiles) {
    AppModel& m = startChosen();
    const auto kept = m.createProject(QStringLiteral("Bleibt"), path(QStringLiteral("Bleibt")));
    const auto gone = m.createProject(QStringLiteral("Weg"), path(QStringLiteral("Weg")));
    ASSERT_TRUE(kept && gone);
    makeRecording(gone->folder, QStringLiteral("Im Projekt"));
    m.reloadRecordings();
    // The recording has to be listed now for the empty list after the removal to mean something.
    // The test does not reload there: removeProject updates the listing itself.
    ASSERT_EQ(m.listing().recordings().size(), 1u);

    m.settings().setRecordTarget(kept->id);
    m.recorder().setRecordingProject(gone->id);
    m.removeProject(gone->id);
    EXPECT_EQ(m.settings().recordTarget(), kept->id) << "another project's target stays";
    EXPECT_FALSE(m.recorder().recordingProject().has_value());
    EXPECT_EQ(m.settings().projects(), Sesvira::ProjectList{*kept});
    EXPECT_TRUE(m.listing().recordings().empty());
    EXPECT_EQ(readFile(gone->folder + QStringLiteral("/Im Projekt.m4a")), QByteArray("audio Im Projekt"));

    m.recorder().setRecordingProject(kept->id);
    m.removeProject(kept->id);
    EXPECT_FALSE(m.settings().recordTarget().has_value());
    EXPECT_FALSE(m.recorder().recordingProject().has_value());
    // The key is taken out of the settings, not stored with an empty value.
    EXPECT_FALSE(appSettings().contains(QStringLiteral("recordTarget")));
}
