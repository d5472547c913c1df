/*
 * Drives the toolbar, the menus and the sheets of the main window the way a user does, by clicks,
 * keys and triggered actions, and reads the outcome from the model, the settings, the disk or the
 * visible sheet. A modal file dialog blocks the call that opens it, so its answer has to be
 * scheduled beforehand. Web and mail addresses are caught by a URL handler instead of leaving the
 * program. Sheets are requested through the model or the content view, and closing one must clear
 * that request again.
 */
#include "Sesvira/services/BuildInfo.h"
#include "Sesvira/views/common/NewProjectSheet.h"
#include "Sesvira/views/main/AboutView.h"
#include "Sesvira/views/main/SheetRouter.h"
#include "SesviraKit/core/JsonCoding.h"
#include "program/views/DesktopFakes.h"
#include "program/views/MainWindowFixture.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <functional>

using Sesvira::AboutView;
using Sesvira::AppModel;
using Sesvira::ListLayout;
using Sesvira::NewProjectSheet;

namespace {

// Answers the next modal file dialog: picks the path (none: cancels). The dialog lists folders in
// the background, so accepting is tried again until it closes.
void answerFileDialog(const std::optional<QString>& pick, int tries = 60) {
    // The timer fires inside the dialog's own event loop while the calling test is blocked. With
    // 60 tries at 50 ms each, it keeps trying for about three seconds.
    QTimer::singleShot(50, [pick, tries] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            // The dialog may not be open yet, so this counts as one try. When none are left, it
            // gives up without a message.
            if (tries > 0) {
                answerFileDialog(pick, tries - 1);
            }
            return;
        }
        if (!pick) {
            dialog->reject();
            return;
        }
        // The mark on the dialog makes sure that folder and name are filled in only once; later
        // tries just accept again and do not restart the folder listing.
        if (!dialog->property("picked").toBool()) {
            dialog->setProperty("picked", true);
            dialog->setDirectory(QFileInfo(*pick).absolutePath());
            // The field is found by the object name used in Qt's own file dialog, which a native
            // dialog does not have.
            if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
                name->setText(QFileInfo(*pick).fileName());
            }
        }
        // accept is protected in QFileDialog, so it is called by name through the meta-object.
        QMetaObject::invokeMethod(dialog, "accept");
        // Still visible means the dialog did not take the answer yet. These repeats use up the
        // same supply of tries.
        if (dialog->isVisible() && tries > 0) {
            answerFileDialog(pick, tries - 1);
        }
    });
}

// Returns null for no visible dialog and also for more than one, so a match with the expected
// sheet proves that it is the only one showing.
QDialog* shownDialog() {
    QDialog* shown = nullptr;
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible()) {
            shown = dialog;
            ++count;
        }
    }
    return count == 1 ? shown : nullptr;
}

} // namespace

class ToolbarSheetTest : public MainWindowTest {};

TEST_F(ToolbarSheetTest, ToolbarButtonsInOrder) {
    open();
    QStringList buttons;
    for (QAction* action : window->toolbar()->actions()) {
        // Separators and other entries without text are left out of the comparison.
        if (!action->text().isEmpty()) {
            buttons << action->text() + " | " + action->toolTip();
        }
    }
    EXPECT_EQ(
        buttons,
        (QStringList{
            "Audiodatei hinzufügen | Audiodateien in den Aufnahme-Ordner kopieren (oder in die Liste ziehen)",
            "Neu laden | Neu laden",
            "Frag Sesvira | Fragen zur Bedienung und zu deinen Aufnahmen, dazu Prüfung von Sesvira (F1)",
            "Einstellungen | Einstellungen (Strg+,)"}));
}

TEST_F(ToolbarSheetTest, AddedFilesGoToTheShownProjectElseTheLibrary) {
    start();
    const auto project = addProject(QStringLiteral("P"));
    QDir().mkpath(path("draussen"));
    writeFile(path("draussen/Anruf.mp3"), "audio");
    writeFile(path("draussen/Zweiter.MP3"), "audio");
    setLayout(ListLayout::columns);
    appSettings().setValue("folder.shown", SesviraKit::Json::uuidText(project.id));
    open();

    // Scheduled first, because addAudioFiles does not return before the dialog is closed.
    // Cancelling must copy nothing.
    answerFileDialog(std::nullopt);
    content().addAudioFiles();
    EXPECT_FALSE(QFileInfo::exists(project.folder + "/Anruf.mp3"));

    answerFileDialog(path("draussen/Anruf.mp3"));
    content().addAudioFiles();
    // Copying goes on after the call returns, so the disk is checked only once the imports are
    // done.
    ASSERT_TRUE(importsDone(*model));
    EXPECT_TRUE(QFileInfo::exists(project.folder + "/Anruf.mp3"));
    window.reset();

    setLayout(ListLayout::tree);
    open();
    // The setting still names the project, but the tree shows no single project, so the file goes
    // to the library folder. The upper-case extension is accepted and kept.
    answerFileDialog(path("draussen/Zweiter.MP3"));
    content().addAudioFiles();
    ASSERT_TRUE(importsDone(*model));
    EXPECT_TRUE(QFileInfo::exists(folder() + "/Zweiter.MP3"));
}

TEST_F(ToolbarSheetTest, OneSheetAtATimeAndEveryCloseClearsIt) {
    start();
    open();
    model->windows().setSheet(Sesvira::Sheet::about);
    auto* about = qobject_cast<AboutView*>(window->sheets()->current());
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(about->isVisible());
    EXPECT_EQ(about->width(), 440);
    shoot("actions-about-behind");
    SesviraTest::saveScreenshot(*about, QStringLiteral("actions-about"));

    // Opening the licenses from the about sheet replaces it; the two must not be stacked.
    QTest::mouseClick(about->licensesButton(), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(model->windows().sheet(), Sesvira::Sheet::licenses);
    ASSERT_NE(window->sheets()->current(), nullptr);
    EXPECT_EQ(window->sheets()->current()->objectName(), QStringLiteral("LicensesView"));
    // processEvents alone does not carry out pending deleteLater calls here, so they are run
    // explicitly before the visible dialogs are counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(shownDialog(), window->sheets()->current());

    QTest::keyClick(window->sheets()->current(), Qt::Key_Escape);
    // The model's value and the router's current sheet must be cleared together, whichever way the
    // sheet is closed.
    EXPECT_EQ(model->windows().sheet(), std::nullopt);
    EXPECT_EQ(window->sheets()->current(), nullptr);

    // Escape closes the about sheet as "Schließen" does.
    model->windows().setSheet(Sesvira::Sheet::about);
    QTest::keyClick(window->sheets()->current(), Qt::Key_Escape);
    EXPECT_EQ(model->windows().sheet(), std::nullopt);
}

class AboutSheetTest : public MainWindowTest {};

TEST_F(AboutSheetTest, VersionLine) {
    using Sesvira::BuildInfo::versionText;
    struct Case {
        std::optional<QString> version, build;
        const char* text;
    };
    // A missing version becomes "?". The build is added in brackets only if it exists and differs
    // from the version, so 1.2 with build 1.2 stays "1.2".
    const Case cases[] = {
        {QStringLiteral("1.2"), QStringLiteral("45"), "1.2 (45)"},
        {QStringLiteral("1.2"), QStringLiteral("1.2"), "1.2"},
        {std::nullopt, QStringLiteral("45"), "? (45)"},
        {std::nullopt, std::nullopt, "?"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(versionText(c.version, c.build), QString::fromUtf8(c.text));
    }
    start();
    AboutView about(*model);
    EXPECT_TRUE(about.versionLabel()->text().startsWith(QStringLiteral("Version ")));
    EXPECT_EQ(about.findChild<QWidget*>(QStringLiteral("KestrovaLogo"))->accessibleName(),
              QStringLiteral("KESTROVA"));
    // Without a site the link is hidden.
    EXPECT_FALSE(about.siteLink()->isVisibleTo(&about));
    appSettings().setValue("siteURL", "https://sesvira.example");
    // Each setting gets its own view, so that the link is set up from the address stored at that
    // moment.
    AboutView withSite(*model);
    // Asks whether the link would show together with its view. isVisible would be false in every
    // case, since the view itself is never shown.
    EXPECT_TRUE(withSite.siteLink()->isVisibleTo(&withSite));
    // The link text is the bare host, without the scheme.
    EXPECT_TRUE(withSite.siteLink()->text().contains(QStringLiteral(">sesvira.example<")));
    // An address with another scheme gives no link, just like a missing one.
    appSettings().setValue("siteURL", "javascript:alert(1)");
    AboutView unsafe(*model);
    EXPECT_FALSE(unsafe.siteLink()->isVisibleTo(&unsafe));
}

class NewProjectSheetTest : public MainWindowTest {};

TEST_F(NewProjectSheetTest, TargetFolderFromTheName) {
    const QString base = QStringLiteral("/home/u/Aufnahmen");
    struct Case {
        QString name;
        std::optional<QString> target;
    };
    // Outer whitespace is trimmed first. A name that is then empty or starts with a dot has no
    // target. Slashes and colons become hyphens, so "a/b: c" ends up as "a-b- c".
    const std::vector<Case> cases{
        {"", std::nullopt},      {"  ", std::nullopt},         {".x", std::nullopt},
        {" \n.x", std::nullopt}, {"a/b: c", base + "/a-b- c"}, {"  Website \n", base + "/Website"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NewProjectSheet::targetFolder(c.name, std::nullopt, base), c.target)
            << c.name.toStdString();
    }
    // A chosen folder is taken as it is, even if the name alone would give no target.
    EXPECT_EQ(NewProjectSheet::targetFolder(".x", QStringLiteral("/elsewhere"), base),
              QStringLiteral("/elsewhere"));
}

TEST_F(NewProjectSheetTest, CreatesOrStaysWithTheModelsError) {
    start();
    const auto taken = addProject(QStringLiteral("X"));
    open();
    content().setNewProject(true);
    QCoreApplication::processEvents();
    NewProjectSheet* sheet = window->newProjectSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->width(), 480);
    // Without a usable name there is no path to show, so a dash stands in its place and creating
    // is off. The button back to the default folder appears only after a folder was picked.
    EXPECT_EQ(sheet->pathLabel()->text(), QStringLiteral("–"));
    EXPECT_FALSE(sheet->createButton()->isEnabled());
    EXPECT_FALSE(sheet->defaultButton()->isVisible());

    // Typed key by key, so the path label must follow the field without any confirmation.
    QTest::keyClicks(sheet->nameField(), QStringLiteral("a/b: c"));
    EXPECT_EQ(sheet->pathLabel()->text(), folder() + "/a-b- c");
    EXPECT_TRUE(sheet->createButton()->isEnabled());

    // A picked folder wins; a blank name takes the folder's name.
    sheet->nameField()->setText(QStringLiteral("  "));
    // The taken folder is picked on purpose: it fills in the blank name here and provokes the
    // model's error further down.
    answerFileDialog(taken.folder);
    sheet->chooseFolder();
    EXPECT_EQ(sheet->nameField()->text(), QStringLiteral("X"));
    EXPECT_EQ(sheet->pathLabel()->text(), taken.folder);
    EXPECT_TRUE(sheet->defaultButton()->isVisible());

    // The folder belongs to "X" already: the sheet stays with the model's text in red.
    sheet->nameField()->setText(QStringLiteral("Neu"));
    QTest::keyClick(sheet->nameField(), Qt::Key_Return);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->errorLabel()->text(), QStringLiteral("Der Ordner gehört schon zum Projekt „X“."));
    EXPECT_TRUE(sheet->errorLabel()->isVisible());
    EXPECT_TRUE(sheet->errorLabel()->styleSheet().contains(QStringLiteral("#ff3b30")));
    SesviraTest::saveScreenshot(*sheet, QStringLiteral("actions-new-project-error"));

    // Drops the picked folder, so the path is again derived from the name, which is still "Neu".
    QTest::mouseClick(sheet->defaultButton(), Qt::LeftButton);
    EXPECT_EQ(sheet->pathLabel()->text(), folder() + "/Neu");
    EXPECT_FALSE(sheet->defaultButton()->isVisible());
    QTest::keyClick(sheet->nameField(), Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(window->newProjectSheet(), nullptr);
    EXPECT_FALSE(content().newProject());
    // One project was there before, so two prove that the refused attempt added nothing.
    ASSERT_EQ(model->settings().projects().size(), 2);
    EXPECT_TRUE(QFileInfo(folder() + "/Neu").isDir());
    // The earlier refusal was shown in the sheet alone and must not turn up as the window's last
    // error.
    EXPECT_EQ(model->windows().lastError(), std::nullopt);

    content().setNewProject(true);
    QCoreApplication::processEvents();
    sheet = window->newProjectSheet();
    ASSERT_NE(sheet, nullptr);
    // Escape drops a valid name as well: the sheet closes and the number of projects stays at two.
    QTest::keyClicks(sheet->nameField(), QStringLiteral("Verworfen"));
    QTest::keyClick(sheet->nameField(), Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_EQ(window->newProjectSheet(), nullptr);
    EXPECT_EQ(model->settings().projects().size(), 2);
}

class MenuCommandsTest : public MainWindowTest {
protected:
    // A separator with a text is a section title and is put in brackets, while a plain one becomes
    // "—".
    QStringList texts(QMenu* menu) {
        QStringList result;
        for (QAction* action : menu->actions()) {
            result << (action->isSeparator()
                           ? (action->text().isEmpty() ? QStringLiteral("—") : "[" + action->text() + "]")
                           : action->text());
        }
        return result;
    }
};

TEST_F(MenuCommandsTest, MenusAndLayoutShortcuts) {
    setLayout(ListLayout::tree);
    open();
    window->activateWindow();
    EXPECT_EQ(texts(window->fileMenu()),
              (QStringList{"Aufnahme starten", "—", "Einstellungen …", "—", "Beenden"}));
    EXPECT_EQ(texts(window->viewMenu()),
              (QStringList{"[Aufnahmen anzeigen als]", "Baum", "Drei Spalten", "—"}));
    EXPECT_EQ(texts(window->helpMenu()),
              (QStringList{"Sesvira-Hilfe", "—", "Feedback geben …", "Diagnose senden …", "Lizenzen",
                           "Datenschutz", "—", "Support per E-Mail", "Sesvira im Web", "—",
                           "Nach Updates suchen …", "Über Sesvira"}));
    EXPECT_TRUE(window->treeAction()->isChecked());

    QTest::keyClick(window.get(), Qt::Key_3, Qt::ControlModifier | Qt::AltModifier);
    // The shortcut must change the stored layout, the visible lists and the check mark together.
    // The folder list exists only in the column layout, so its pointer tells which one is showing.
    EXPECT_EQ(appSettings().value("listLayout").toString(), QStringLiteral("columns"));
    EXPECT_NE(content().folderList(), nullptr);
    EXPECT_TRUE(window->columnsAction()->isChecked());
    QTest::keyClick(window.get(), Qt::Key_1, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(content().folderList(), nullptr);

    QTest::keyClick(window.get(), Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_EQ(model->windows().sheet(), Sesvira::Sheet::settings);
}

TEST_F(MenuCommandsTest, RecordItemFollowsTheState) {
    open();
    model->recorder().setState(Sesvira::RecorderState::recording(QDateTime::currentDateTime(), std::nullopt));
    EXPECT_EQ(window->recordAction()->text(), QStringLiteral("Aufnahme stoppen"));
    // While the last recording is being finished, the item already offers to start again, but
    // triggering it must leave the state alone.
    model->recorder().setState(Sesvira::RecorderState::finishing());
    EXPECT_EQ(window->recordAction()->text(), QStringLiteral("Aufnahme starten"));
    window->recordAction()->trigger();
    EXPECT_TRUE(model->recorder().state().isFinishing());
}

TEST_F(MenuCommandsTest, OutsideAddressesAndSheetsOfAHiddenWindow) {
    appSettings().setValue("siteURL", "https://sesvira.example/de");
    appSettings().setValue("supportAddress", "hilfe@sesvira.example");
    open();
    FolderOpener browser;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &browser, "open");
    auto trigger = [&](const QString& text) {
        for (QAction* action : window->helpMenu()->actions()) {
            if (action->text() == text) {
                // The menu is never really opened, so the signal is sent by hand to let it refresh
                // which items are enabled. A text that matches no item triggers nothing and shows
                // up later as a missing address.
                emit window->helpMenu()->aboutToShow();
                ASSERT_TRUE(action->isEnabled()) << text.toStdString();
                action->trigger();
            }
        }
    };
    trigger(QStringLiteral("Datenschutz"));
    trigger(QStringLiteral("Support per E-Mail"));
    trigger(QStringLiteral("Sesvira im Web"));
    // The privacy page is the site address plus "/privacy", and the mail address gets a fixed
    // subject. The list also fixes the order of the three calls.
    EXPECT_EQ(browser.opened, (QList<QUrl>{QUrl("https://sesvira.example/de/privacy"),
                                           QUrl("mailto:hilfe@sesvira.example?subject=Sesvira"),
                                           QUrl("https://sesvira.example/de")}));
    // The handlers apply to the whole application and point to a local object, so they are removed
    // once the addresses are checked.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));

    // No site: the items are off.
    appSettings().remove("siteURL");
    // Sent again because the items kept the state they had while a site was set.
    emit window->helpMenu()->aboutToShow();
    for (QAction* action : window->helpMenu()->actions()) {
        if (action->text() == QStringLiteral("Datenschutz") ||
            action->text() == QStringLiteral("Sesvira im Web")) {
            EXPECT_FALSE(action->isEnabled());
        }
    }

    // A sheet requested while the window is hidden has to bring the window back, or the sheet
    // would have nothing visible to belong to.
    window->hide();
    for (QAction* action : window->helpMenu()->actions()) {
        if (action->text() == QStringLiteral("Über Sesvira")) {
            action->trigger();
        }
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->isVisible());
    ASSERT_NE(qobject_cast<AboutView*>(window->sheets()->current()), nullptr);
    EXPECT_TRUE(window->sheets()->current()->isVisible());
}
