/*
 * Drives the general settings page through its controls and checks that changes reach the model's
 * settings and the stored values, and that changes in the model reach the page. Most tests use the
 * page alone, built by tab() with two functions of the fixture: one answers whether window titles
 * can be read, the other takes the place of the folder dialog. A test steers them by changing
 * trusted and pick between clicks. The last test opens the whole settings view for its pictures.
 */
#include "program/views/SettingsFixture.h"

#include "Sesvira/model/FlatpakImport.h"
#include "Sesvira/recording/MeetingApp.h"
#include "Sesvira/services/Updater.h"
#include "Sesvira/views/settings/ElidedLabel.h"
#include "Sesvira/views/settings/GeneralSettings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

using Sesvira::SettingsTab;

namespace {

class GeneralSettings : public SettingsTest {
protected:
    // The tab on its own, with the trust answer and the chooser the test sets.
    Sesvira::GeneralSettings& tab() {
        // A test that needs special services or stored values calls start() itself first, and that
        // model is then kept.
        if (!model) {
            start();
        }
        // Both functions read the fixture's fields when they are called, so a test can change the
        // answers after the page is built. Each call of tab() replaces the page, which makes
        // earlier references to it invalid.
        general = std::make_unique<Sesvira::GeneralSettings>(
            *model, [this] { return trusted; },
            [this](const QString& start) {
                chooserStarts << start;
                return pick;
            });
        general->resize(640, 1400);
        general->show();
        QCoreApplication::processEvents();
        return *general;
    }

    void TearDown() override {
        // The page works on the model by reference, so it has to go before the base class tears
        // down.
        general.reset();
        SettingsTest::TearDown();
    }

    // Needs a page from tab() first, since general is null until then.
    QStringList microphoneTexts() { return visibleTexts(general->microphoneUsers()); }

    bool trusted = false;
    // Empty stands for a cancelled dialog, which must leave the folder setting as it is.
    std::optional<QString> pick;
    QStringList chooserStarts;
    std::unique_ptr<Sesvira::GeneralSettings> general;
};

} // namespace

TEST_F(GeneralSettings, WatchedAppTogglesEditTheSet) {
    Sesvira::GeneralSettings& settings = tab();
    // Apps are keyed by a prefix and not by a full id: "us.zoom." also covers an input such as
    // us.zoom.xos.
    QCheckBox* zoom = settings.appToggle(QStringLiteral("us.zoom."));
    ASSERT_NE(zoom, nullptr);
    zoom->setChecked(false);
    EXPECT_FALSE(model->settings().watchedApps().contains("us.zoom."));
    EXPECT_FALSE(appSettings().value("watchedApps").toStringList().contains("us.zoom."));
    zoom->setChecked(true);
    EXPECT_TRUE(model->settings().watchedApps().contains("us.zoom."));
    EXPECT_TRUE(appSettings().value("watchedApps").toStringList().contains("us.zoom."));

    // Every known app has its toggle, and the groups keep the table's order.
    for (const Sesvira::MeetingApp& app : Sesvira::MeetingApp::knownApps()) {
        EXPECT_NE(settings.appToggle(app.keyPrefix), nullptr) << app.name.toStdString();
    }
    QStringList labels;
    // Collects the boxes at any depth of the page, so a label that must be absent is missed
    // nowhere.
    for (QCheckBox* box : settings.findChildren<QCheckBox*>()) {
        EXPECT_NE(box->text(), "Updates automatisch installieren");
        labels << box->text();
    }
    // Only apps that exist on Linux, and the browsers Linux users run.
    for (const char* gone : {"FaceTime", "Telefon", "Safari", "Arc"}) {
        EXPECT_FALSE(labels.contains(QString::fromLatin1(gone))) << gone;
    }
    for (const char* browser :
         {"Firefox", "Chromium", "Google Chrome", "Brave", "Vivaldi", "Microsoft Edge"}) {
        EXPECT_TRUE(labels.contains(QString::fromLatin1(browser))) << browser;
    }
}

TEST_F(GeneralSettings, AutomaticRecordingRulesAndMicrophoneList) {
    Sesvira::GeneralSettings& settings = tab();
    // Switched on first to show that turning automatic recording off only disables this box. Its
    // tick and the stored value stay, so the choice is back when recording is turned on again.
    model->settings().setConfirmAutoStart(true);
    settings.autoRecordToggle()->setChecked(false);
    EXPECT_FALSE(model->settings().autoRecord());
    EXPECT_FALSE(settings.confirmAutoStartToggle()->isEnabled());
    EXPECT_TRUE(settings.confirmAutoStartToggle()->isChecked());
    EXPECT_TRUE(model->settings().confirmAutoStart());
    EXPECT_EQ(microphoneTexts(), QStringList{"nur bei eingeschalteter automatischer Aufnahme sichtbar"});

    settings.autoRecordToggle()->setChecked(true);
    EXPECT_TRUE(settings.confirmAutoStartToggle()->isEnabled());
    EXPECT_EQ(microphoneTexts(), QStringList{"keine App"});
    model->recorder().setActiveInputs({QStringLiteral("us.zoom.xos"), QStringLiteral("firefox")});
    EXPECT_EQ(microphoneTexts(), (QStringList{"us.zoom.xos", "firefox"}));
}

TEST_F(GeneralSettings, BrowserRowsAndTheAccessRow) {
    Sesvira::GeneralSettings& settings = tab();
    model->setBrowserMeetOnly(true);
    // The row needs both conditions: the Meet restriction is on and titles can't be read. Turning
    // the restriction off below hides it although trusted is still false.
    EXPECT_TRUE(settings.accessRow()->isVisibleTo(general.get()));
    EXPECT_TRUE(settings.meetOnlyExplanation()->text().startsWith("Sesvira liest nur die Fenstertitel"));

    settings.meetOnlyToggle()->setChecked(false);
    EXPECT_FALSE(model->settings().browserMeetOnly());
    EXPECT_FALSE(settings.accessRow()->isVisibleTo(general.get()));
    EXPECT_EQ(settings.meetOnlyExplanation()->text(),
              "Jede Website, die das Mikrofon nutzt, startet die Aufnahme.");

    // Asking again polls until titles can be read.
    settings.meetOnlyToggle()->setChecked(true);
    settings.accessButton()->click();
    EXPECT_TRUE(settings.trustPoll()->isActive());
    // Nothing tells the page about this change; it has to notice through its timer, hence the
    // wait. Once the answer is yes, the timer must stop by itself.
    trusted = true;
    ASSERT_TRUE(waitUntil([&] { return !settings.accessRow()->isVisibleTo(general.get()); }, 5000));
    EXPECT_FALSE(settings.trustPoll()->isActive());
}

TEST_F(GeneralSettings, WithAnXDisplayThereIsNoAccessRow) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        GTEST_SKIP() << "needs the X display of the test command";
    }
    start();
    model->setBrowserMeetOnly(true);
    // Built without the two functions, so the page uses its own check for readable titles. It is
    // not shown either, which is why isHidden() is asked: it is true only for a widget that was
    // hidden itself.
    Sesvira::GeneralSettings settings(*model);
    EXPECT_TRUE(settings.axTrusted());
    EXPECT_TRUE(settings.accessRow()->isHidden());
}

TEST_F(GeneralSettings, FolderRowAndChooser) {
    // The sandboxed build's recordings folder is the one that is not the user's choice.
    const QString sandboxed = Sesvira::FlatpakImport::containerRoot(path("home")) + "/Aufnahmen";
    appSettings().setValue("folder", sandboxed);
    Sesvira::ModelServices services;
    services.flatpakHome = path("home");
    start(services);
    Sesvira::GeneralSettings& settings = tab();
    EXPECT_EQ(settings.folderLabel()->fullText(), "Noch nicht gewählt");
    EXPECT_EQ(settings.folderLabel()->palette().color(QPalette::WindowText), Sesvira::SettingsForm::red());

    // With pick still empty this click is a cancelled dialog. As no folder counts as chosen yet,
    // the dialog starts in the documents folder.
    settings.changeFolderButton()->click();
    ASSERT_EQ(chooserStarts.size(), 1);
    EXPECT_EQ(chooserStarts.first(), QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    EXPECT_EQ(model->settings().folder(), sandboxed); // cancelled: nothing changes

    const QString chosen = path("Neu");
    // The folder must exist, because canonicalPath() is empty for a missing one and two empty
    // paths would compare as equal.
    QDir().mkpath(chosen);
    pick = chosen;
    settings.changeFolderButton()->click();
    EXPECT_EQ(QDir(model->settings().folder()).canonicalPath(), QDir(chosen).canonicalPath());
    EXPECT_EQ(settings.folderLabel()->fullText(), model->settings().folder());
    settings.changeFolderButton()->click();
    EXPECT_EQ(chooserStarts.last(), model->settings().folder());
}

TEST_F(GeneralSettings, LayoutUpdatesAndNotice) {
    Sesvira::GeneralSettings& settings = tab();
    QComboBox* layout = settings.layoutPicker();
    ASSERT_EQ(layout->count(), 2);
    EXPECT_EQ(layout->itemText(0), "Baum");
    EXPECT_EQ(layout->itemText(1), "Drei Spalten");
    layout->setFocus();
    // The End key jumps to the last entry, Drei Spalten, which is stored as "columns". The line
    // after the check goes the other way, from the setting to the picker.
    QTest::keyClick(layout, Qt::Key_End);
    EXPECT_EQ(appSettings().value("listLayout").toString(), "columns");
    setLayout(Sesvira::ListLayout::tree);
    EXPECT_EQ(layout->currentText(), "Baum");

    // Flips whatever the current value is, so the test doesn't depend on the default.
    settings.updatesToggle()->setChecked(!model->updater().automaticallyChecks());
    EXPECT_EQ(model->updater().automaticallyChecks(), settings.updatesToggle()->isChecked());

    EXPECT_EQ(settings.noticeEditor()->toPlainText(), model->settings().consentNotice());
    // An emptied notice must stay empty and not fall back to a default text.
    settings.noticeEditor()->clear();
    EXPECT_EQ(model->settings().consentNotice(), "");
    EXPECT_EQ(appSettings().value("consentNotice").toString(), "");
}

TEST_F(GeneralSettings, Screenshots) {
    start();
    model->recorder().setActiveInputs({QStringLiteral("us.zoom.xos")});
    model->windows().setSettingsTab(SettingsTab::general);
    openView();
    view->resize(680, 600);
    SesviraTest::saveScreenshot(*view, QStringLiteral("general-tab"));
    auto* area = qobject_cast<QScrollArea*>(view->tabs()->currentWidget());
    ASSERT_NE(area, nullptr);
    // At a height of 600 only part of the page fits, so the middle and the end get pictures of
    // their own.
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum() / 2);
    SesviraTest::saveScreenshot(*view, QStringLiteral("general-tab-apps"));
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    SesviraTest::saveScreenshot(*view, QStringLiteral("general-tab-end"));
}
