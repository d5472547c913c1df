/*
 * Works the projects page of the settings sheet with simulated clicks and key presses, then reads
 * the model or the page to see what changed. tab() prepares the shared state: it starts the app,
 * gives the model a project list, asks for the projects page and opens the view, so a test calls
 * it before firstRow() or submit(). Edits go from a row into the model and the page follows the
 * model, which is why several tests look rows up again after a change.
 */
#include "program/views/SettingsFixture.h"

#include "Sesvira/views/common/NewProjectSheet.h"
#include "Sesvira/views/settings/ElidedLabel.h"
#include "Sesvira/views/settings/ProjectRow.h"
#include "Sesvira/views/settings/ProjectSettings.h"
#include "program/views/DesktopFakes.h"
#include "support/PrivateSessionBus.h"

#include <QDBusConnectionInterface>
#include <QDesktopServices>
#include <QDialog>
#include <QPushButton>
#include <QTest>

using Sesvira::ProjectRow;
using Sesvira::SettingsTab;

namespace {

class ProjectSettings : public SettingsTest {
protected:
    // Two projects with folders on disk, then the sheet on the projects tab.
    Sesvira::ProjectSettings& tab(int projects = 2) {
        start();
        Sesvira::ProjectList list;
        // Names count from 1, so the default of 2 makes "Projekt 1" and "Projekt 2" under
        // folder(). With 0 the loop is skipped and the page opens without rows.
        for (int i = 0; i < projects; ++i) {
            const QString name = QStringLiteral("Projekt %1").arg(i + 1);
            const QString where = QDir(folder()).filePath(name);
            QDir().mkpath(where);
            list << SesviraKit::Project(name, where);
        }
        model->setProjects(list);
        model->openSettings(SettingsTab::projects);
        openView();
        return page<Sesvira::ProjectSettings>(SettingsTab::projects);
    }

    // value(0) returns a null pointer for an empty list instead of asserting, so callers need at
    // least one project before they use the result.
    ProjectRow* firstRow() { return page<Sesvira::ProjectSettings>(SettingsTab::projects).rows().value(0); }

    void submit(ProjectRow* row, const QString& text) {
        row->nameField()->setFocus();
        row->nameField()->selectAll();
        QTest::keyClicks(row->nameField(), text);
        QTest::keyClick(row->nameField(), Qt::Key_Return);
    }
};

} // namespace

TEST_F(ProjectSettings, NoProjectsShowsTheEmptyText) {
    Sesvira::ProjectSettings& settings = tab(0);
    EXPECT_TRUE(settings.emptyLabel()->isVisibleTo(view.get()));
    EXPECT_EQ(settings.emptyLabel()->text(), "Noch keine Projekte.");
    EXPECT_TRUE(settings.rows().isEmpty());
    view->resize(680, 600);
    SesviraTest::saveScreenshot(*view, QStringLiteral("settings-projects-empty"));

    model->setProjects({SesviraKit::Project(QStringLiteral("Später"), folder())});
    EXPECT_FALSE(settings.emptyLabel()->isVisibleTo(view.get()));
    EXPECT_EQ(settings.rows().size(), 1);
}

TEST_F(ProjectSettings, ReturnRenamesAndPressesNothingElse) {
    Sesvira::ProjectSettings& settings = tab();
    ProjectRow* row = settings.rows().first();
    const QUuid id = row->project().id;

    submit(row, QStringLiteral("  Neu  "));
    QCoreApplication::processEvents();
    // Searches the model by id on every call, because the name is what changes. A project that has
    // vanished gives an empty string, which fails the comparison with "Neu".
    auto stored = [&] {
        for (const auto& project : model->settings().projects()) {
            if (project.id == id) {
                return project.name;
            }
        }
        return QString();
    };
    EXPECT_EQ(stored(), "Neu");
    // In a dialog Return can also press a default button. These checks show that it neither
    // started a new project nor closed the sheet.
    EXPECT_FALSE(settings.adding());
    EXPECT_EQ(settings.newProjectSheet(), nullptr);
    EXPECT_EQ(model->windows().sheet(), Sesvira::Sheet::settings);
    EXPECT_TRUE(view->isVisible());

    for (const QString& blank : {QStringLiteral("   "), QString()}) {
        // An empty entry and one of three spaces both keep "Neu". The row is fetched by id again,
        // so the test does not rely on the old row outliving the rename.
        ProjectRow* current = settings.row(id);
        ASSERT_NE(current, nullptr);
        current->nameField()->setFocus();
        current->nameField()->selectAll();
        QTest::keyClick(current->nameField(), Qt::Key_Backspace);
        QTest::keyClicks(current->nameField(), blank);
        QTest::keyClick(current->nameField(), Qt::Key_Return);
        EXPECT_EQ(stored(), "Neu");
    }
}

TEST_F(ProjectSettings, CaptionShowsPathAndSize) {
    struct Case {
        int64_t bytes;
        QString text;
    };
    // Units are decimal: 1'500'000 / 1'000'000 gives 1,5 MB, while a divisor of 1024 * 1024 would
    // round to 1,4. Zero is spelled out and 999 stays in bytes.
    for (const Case& c : {Case{0, "Null Byte"}, Case{999, "999 Byte"}, Case{1'500'000, "1,5 MB"},
                          Case{2'000'000'000, "2,0 GB"}}) {
        EXPECT_EQ(ProjectRow::byteCount(c.bytes), c.text) << c.bytes;
    }

    tab(1);
    ProjectRow* row = firstRow();
    EXPECT_EQ(row->pathLabel()->fullText(), row->project().folder);
    // Until a size is known the caption is the bare path. A known size of 0 still adds its text,
    // so zero and unknown stay distinct.
    Sesvira::ProjectSizes sizes;
    sizes[row->project().id] = 0;
    model->listing().setProjectSizes(sizes);
    EXPECT_EQ(row->pathLabel()->fullText(), row->project().folder + " · Null Byte");
}

TEST_F(ProjectSettings, LongPathIsCutInTheMiddle) {
    tab(0);
    const QString where = QDir(folder()).filePath(QString(60, u'a') + QStringLiteral("/ende-des-pfads"));
    model->setProjects({SesviraKit::Project(QStringLiteral("Lang"), where)});
    view->resize(680, 600);
    // The label cuts to its width, so the resize has to be processed before its text is read.
    QCoreApplication::processEvents();
    ProjectRow* row = firstRow();
    const QString shown = row->pathLabel()->text();
    EXPECT_LT(shown.size(), where.size());
    EXPECT_TRUE(shown.startsWith(where.left(5))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("ende-des-pfads"))) << shown.toStdString();
    SesviraTest::saveScreenshot(*view, QStringLiteral("settings-projects"));
}

TEST_F(ProjectSettings, RemovingTheTargetClearsItAndKeepsTheFolder) {
    tab();
    ProjectRow* row = firstRow();
    // Copied before the click, because the row goes away with its project and the folder is needed
    // afterwards.
    const SesviraKit::Project project = row->project();
    model->settings().setRecordTarget(project.id);
    row->removeButton()->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(model->settings().recordTarget(), std::nullopt);
    EXPECT_EQ(model->settings().projects().size(), 1);
    EXPECT_TRUE(QDir(project.folder).exists());
    EXPECT_EQ(page<Sesvira::ProjectSettings>(SettingsTab::projects).rows().size(), 1);
}

TEST_F(ProjectSettings, RevealAsksTheFileManager) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning()) << bus.failure().toStdString();
    // The file manager on the same connection, so the blocking call is answered in-process.
    QDBusConnection manager = bus.connect(QStringLiteral("fileManager"));
    FakeFileManager fake;
    ASSERT_TRUE(manager.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fake,
                                       QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(manager.registerService(QStringLiteral("org.freedesktop.FileManager1")));

    Sesvira::ProjectSettings& settings = tab(1);
    settings.setRevealBus(manager);
    FolderOpener opener;
    // Links to files handed to QDesktopServices land in opener, which lets the test prove that the
    // fallback stayed unused.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "open");
    ProjectRow* row = firstRow();
    EXPECT_EQ(row->revealButton()->toolTip(), "Im Dateimanager zeigen");
    row->revealButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !fake.shown.isEmpty(); }));
    // The folder travels as an encoded file URL: the space in "Projekt 1" arrives as %20.
    EXPECT_EQ(fake.shown,
              QStringList{QUrl::fromLocalFile(row->project().folder).toString(QUrl::FullyEncoded)});
    EXPECT_TRUE(opener.opened.isEmpty()) << "no fallback when the file manager answers";
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

TEST_F(ProjectSettings, NewProjectOpensTheSharedSheet) {
    Sesvira::ProjectSettings& settings = tab(0);
    settings.newProjectButton()->click();
    EXPECT_TRUE(settings.adding());
    // The cast gives null for a missing sheet as well as for one of another type, so the next
    // check covers both.
    auto* sheet = qobject_cast<Sesvira::NewProjectSheet*>(settings.newProjectSheet());
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    QTest::keyClicks(sheet->nameField(), QStringLiteral("Kunde A"));
    sheet->createButton()->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(settings.adding());
    ASSERT_EQ(settings.rows().size(), 1);
    EXPECT_EQ(settings.rows().first()->nameField()->text(), "Kunde A");
    EXPECT_EQ(model->windows().sheet(), Sesvira::Sheet::settings);
}
