/*
 * Checks how settings travel between the stored QSettings, the running model and the parts that
 * depend on them, such as the detector and the listing. A typical test assigns a value, looks at
 * its stored form, destroys the model and starts it again to see the value read back. Where an
 * equal assignment has to write all the same, the key is first removed behind the model's back, so
 * that its return proves the write. A reference taken from start() is dead after model.reset(),
 * which is why later steps go through `model` or a new reference.
 */
#include "support/AppModelFixture.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/recording/MeetingDetector.h"
#include "SesviraKit/transcription/VoiceStore.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using Sesvira::AppModel;
using Sesvira::SettingsTab;

namespace {

// The content does not matter to the callers; it is the existence of the file that the listing or
// the start reacts to.
void touch(const QString& file, const QByteArray& bytes = "x") {
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes);
}

} // namespace

TEST_F(AppModelTest, EqualFolderAssignmentWritesAndListsWithoutSignal) {
    useTempFolder();
    AppModel& m = start();
    const QString folder = m.settings().folder();
    EXPECT_EQ(folder, path(QStringLiteral("Aufnahmen")));
    EXPECT_TRUE(QFileInfo(folder).isDir()) << "made at start";
    EXPECT_TRUE(m.listing().recordings().empty());

    touch(folder + QStringLiteral("/Besprechung.m4a"));
    // With the key gone, finding it again below proves that assigning the equal folder wrote it.
    appSettings().remove(QStringLiteral("folder"));
    QSignalSpy folderSpy(&m.settings(), &Sesvira::UserSettings::folderChanged);
    m.assignFolder(folder);
    EXPECT_EQ(folderSpy.count(), 0);
    EXPECT_EQ(appSettings().value(QStringLiteral("folder")).toString(), folder);
    ASSERT_EQ(m.listing().recordings().size(), 1u) << "the library is listed again";

    // A different folder shows the other side: one signal, and a listing that no longer holds the
    // file from the old folder.
    m.assignFolder(path(QStringLiteral("Anderswo")));
    EXPECT_EQ(folderSpy.count(), 1);
    EXPECT_TRUE(m.listing().recordings().empty());
}

TEST_F(AppModelTest, EqualProjectsWriteAndList) {
    useTempFolder();
    AppModel& m = start();
    const SesviraKit::Project project(QStringLiteral("Kunde"), path(QStringLiteral("Kunde")));
    QDir().mkpath(project.folder);
    QSignalSpy spy(&m.settings(), &Sesvira::UserSettings::projectsChanged);
    m.setProjects({project});
    EXPECT_EQ(spy.count(), 1);

    // The file appears after the first listing, so the count of one further down can only come
    // from the second, equal assignment listing again.
    touch(project.folder + QStringLiteral("/Termin.m4a"));
    appSettings().remove(QStringLiteral("projects"));
    m.setProjects({project});
    EXPECT_EQ(spy.count(), 1) << "equal list announces nothing";
    EXPECT_TRUE(appSettings().contains(QStringLiteral("projects")));
    EXPECT_EQ(m.listing().recordings().size(), 1u);

    // Compact JSON bytes that decode to the same project at the next start.
    const QByteArray stored = appSettings().value(QStringLiteral("projects")).toByteArray();
    // Indented JSON from Qt contains line breaks, compact JSON does not.
    EXPECT_FALSE(stored.contains('\n'));
    model.reset();
    AppModel& again = start();
    ASSERT_EQ(again.settings().projects().size(), 1);
    EXPECT_EQ(again.settings().projects().first(), project);
}

TEST_F(AppModelTest, AlwaysAnnouncedFieldsAnnounceEqualValues) {
    useTempFolder();
    AppModel& m = start();
    QSignalSpy levels(&m.recorder(), &Sesvira::Recorder::levelsChanged);
    QSignalSpy finishing(&m.recorder(), &Sesvira::Recorder::finishingChanged);
    QSignalSpy state(&m.recorder(), &Sesvira::Recorder::stateChanged);
    m.recorder().setLevels({0.5f, 0.25f});
    m.recorder().setLevels({0.5f, 0.25f});
    m.recorder().setFinishing(std::nullopt);
    m.recorder().setState(Sesvira::RecorderState::idle());
    // Levels and finishing announce each assignment, even two equal pairs of levels or a finishing
    // value that was already empty. The state announces only a change, so setting idle on an idle
    // recorder gives no signal.
    EXPECT_EQ(levels.count(), 2);
    EXPECT_EQ(finishing.count(), 1);
    EXPECT_EQ(state.count(), 0);

    // Taken once, so that the first two states below are truly equal. The third keeps the time but
    // drops the name, which makes it a change: three assignments, two signals.
    const QDateTime since = QDateTime::currentDateTime();
    m.recorder().setState(Sesvira::RecorderState::recording(since, QStringLiteral("Zoom")));
    m.recorder().setState(Sesvira::RecorderState::recording(since, QStringLiteral("Zoom")));
    m.recorder().setState(Sesvira::RecorderState::recording(since, std::nullopt));
    EXPECT_EQ(state.count(), 2) << "equality covers both values";
}

TEST_F(AppModelTest, RecordTargetNoneRemovesTheKey) {
    useTempFolder();
    AppModel& m = start();
    const QUuid id = QUuid::createUuid();
    m.settings().setRecordTarget(id);
    // The stored form is upper case without braces, while QUuid writes lower case by itself, hence
    // the conversion.
    EXPECT_EQ(appSettings().value(QStringLiteral("recordTarget")).toString(),
              id.toString(QUuid::WithoutBraces).toUpper());
    model.reset();
    EXPECT_EQ(start().settings().recordTarget(), id);

    // Goes through `model`, because `m` refers to the model destroyed above.
    model->settings().setRecordTarget(std::nullopt);
    // No target is stored as a missing key and not as an empty value, and the next start reads
    // that back as none.
    EXPECT_FALSE(appSettings().contains(QStringLiteral("recordTarget")));
    model.reset();
    EXPECT_EQ(start().settings().recordTarget(), std::nullopt);
}

// Stored values of the wrong form give the defaults; the stored value stays until assigned.
TEST_F(AppModelTest, StoredValuesOfTheWrongFormGiveDefaults) {
    useTempFolder();
    {
        // The scope ends before the model starts, so the values are written out by then.
        QSettings settings = appSettings();
        settings.setValue(QStringLiteral("projects"), QByteArray("[{\"id\":1}]"));
        // One element that is not a text spoils the whole list: the valid first entry is not kept,
        // and the default set applies.
        settings.setValue(QStringLiteral("watchedApps"), QVariantList{QStringLiteral("us.zoom."), 7});
        settings.setValue(QStringLiteral("autoRecord"), QStringLiteral("ja"));
        settings.setValue(QStringLiteral("notesOnRecord"), QStringLiteral("1"));
        // The texts "true" and "false" do count as Booleans, unlike "ja" and "1" above. This one
        // therefore gives false.
        settings.setValue(QStringLiteral("separateSpeakers"), QStringLiteral("false"));
        settings.setValue(QStringLiteral("language"), QStringLiteral("fr"));
        settings.setValue(QStringLiteral("recordTarget"), QStringLiteral("kein-uuid"));
    }
    AppModel& m = start();
    EXPECT_TRUE(m.settings().projects().isEmpty());
    EXPECT_EQ(appSettings().value(QStringLiteral("projects")).toByteArray(), QByteArray("[{\"id\":1}]"));
    EXPECT_EQ(m.settings().watchedApps(), Sesvira::MeetingDetector::defaultEnabled());
    EXPECT_TRUE(m.settings().autoRecord()) << "\"ja\" is no Boolean";
    EXPECT_TRUE(m.settings().notesOnRecord()) << "\"1\" is no Boolean";
    EXPECT_FALSE(m.settings().separateSpeakers());
    // Any text passes as a language here, even one that is neither of the two defaults "de" and
    // "en".
    EXPECT_EQ(m.settings().language(), QStringLiteral("fr"));
    EXPECT_EQ(m.settings().recordTarget(), std::nullopt);
    EXPECT_EQ(m.settings().consentNotice(), AppModel::defaultConsentNotice());
}

TEST_F(AppModelTest, WatchedAppsRoundTripSortedAndReachTheDetector) {
    useTempFolder();
    AppModel& m = start();
    // A QSet has no fixed order, so the list is sorted when stored; otherwise equal sets could
    // give different stored values.
    const QSet<QString> apps{QStringLiteral("us.zoom."), QStringLiteral("com.microsoft.teams")};
    m.setWatchedApps(apps);
    EXPECT_EQ(m.detector().enabled, apps);
    EXPECT_EQ(appSettings().value(QStringLiteral("watchedApps")).toStringList(),
              (QStringList{QStringLiteral("com.microsoft.teams"), QStringLiteral("us.zoom.")}));
    m.setBrowserMeetOnly(false);
    EXPECT_FALSE(m.detector().meetOnly);

    // One element (stored by Qt as a plain text) and none at all both read back.
    for (const QSet<QString>& value : {QSet<QString>{QStringLiteral("us.zoom.")}, QSet<QString>{}}) {
        // Each round replaces the model, so `m` may no longer be used here. The empty set has to
        // come back empty and not as the default selection.
        model->setWatchedApps(value);
        model.reset();
        EXPECT_EQ(start().settings().watchedApps(), value);
        EXPECT_EQ(model->detector().enabled, value);
    }
}

// A stored value wins whatever the engines file says. Without one, the default is true only if
// engines.json is absent: the file alone gives false, as the second case shows.
TEST_F(AppModelTest, ConfirmAutoStartDependsOnInstalledEngines) {
    useTempFolder();
    const QString engines = QDir(SesviraKit::AppSupport::folder()).filePath(QStringLiteral("engines.json"));
    struct Case {
        bool enginesFile;
        std::optional<bool> stored;
        bool expected;
    };
    for (const Case& c : {Case{false, std::nullopt, true}, Case{true, std::nullopt, false},
                          Case{true, true, true}, Case{false, false, false}}) {
        // Clearing also drops the folder setting, so the temporary folder has to be set again
        // before the next start.
        appSettings().clear();
        useTempFolder();
        QFile::remove(engines);
        if (c.enginesFile) {
            touch(engines, "{}");
        }
        if (c.stored) {
            appSettings().setValue(QStringLiteral("confirmAutoStart"), *c.stored);
        }
        model.reset();
        EXPECT_EQ(start().settings().confirmAutoStart(), c.expected) << c.enginesFile;
        // The derived default is stored at once, so a later start reads the value and no longer
        // looks at whether the engines file exists.
        EXPECT_EQ(appSettings().value(QStringLiteral("confirmAutoStart")).toBool(), c.expected)
            << "written back";
    }
}

TEST_F(AppModelTest, RecognizeVoicesDefaultIsStoredOnce) {
    useTempFolder();
    AppModel& m = start();
    EXPECT_FALSE(m.settings().recognizeVoices());
    // Compared as text, because toBool() would give false for a missing key as well and could not
    // show that the value was stored.
    EXPECT_EQ(appSettings().value(QStringLiteral("recognizeVoices")).toString(), QStringLiteral("false"));

    // The voice outlives the model. That lets the same voice have no effect while the key is
    // stored and turn the default to true once the key is removed.
    m.voices().remember(QStringLiteral("Anna"), {1.0f, 0.0f});
    model.reset();
    EXPECT_FALSE(start().settings().recognizeVoices()) << "the stored value holds, whatever the voices";

    appSettings().remove(QStringLiteral("recognizeVoices"));
    model.reset();
    EXPECT_TRUE(start().settings().recognizeVoices()) << "absent, with a voice";
    EXPECT_TRUE(appSettings().value(QStringLiteral("recognizeVoices")).toBool());
}

TEST_F(AppModelTest, OpenSettingsAndSelectedRecording) {
    useTempFolder();
    AppModel& m = start();
    QSignalSpy sheet(&m.windows(), &Sesvira::Windows::sheetChanged);
    QSignalSpy tab(&m.windows(), &Sesvira::Windows::settingsTabChanged);
    m.openSettings();
    EXPECT_EQ(m.windows().sheet(), Sesvira::Sheet::settings);
    m.openSettings();
    EXPECT_EQ(sheet.count(), 1);
    // Opening without a tab leaves the tab alone, and opening the sheet that is already shown
    // gives no second signal.
    EXPECT_EQ(tab.count(), 0);
    m.openSettings(SettingsTab::engines);
    EXPECT_EQ(m.windows().settingsTab(), SettingsTab::engines);
    EXPECT_EQ(sheet.count(), 1);
    EXPECT_EQ(tab.count(), 1);
    // Moves to another sheet first, so that the next call really has to switch back and could
    // reset the tab on the way.
    m.windows().setSheet(Sesvira::Sheet::help);
    m.openSettings();
    EXPECT_EQ(m.windows().sheet(), Sesvira::Sheet::settings);
    EXPECT_EQ(m.windows().settingsTab(), SettingsTab::engines) << "keeps the last tab";

    touch(m.settings().folder() + QStringLiteral("/Eins.m4a"));
    m.reloadRecordings();
    ASSERT_EQ(m.listing().recordings().size(), 1u);
    m.listing().setSelection(m.settings().folder() + QStringLiteral("/Eins.m4a"));
    ASSERT_TRUE(m.listing().selectedRecording());
    EXPECT_EQ(m.listing().selectedRecording()->name(), QStringLiteral("Eins"));
    // A selection may name a path that is not listed. It then yields no recording, rather than the
    // one selected before.
    m.listing().setSelection(m.settings().folder() + QStringLiteral("/Weg.m4a"));
    EXPECT_EQ(m.listing().selectedRecording(), std::nullopt);
    m.listing().setSelection(std::nullopt);
    EXPECT_EQ(m.listing().selectedRecording(), std::nullopt);
}

// Checks both directions for each pair, so a raw value changed on one side only would fail. The
// lookup is case-sensitive: "Settings" finds nothing.
TEST_F(AppModelTest, SheetRawValues) {
    for (const auto& [sheet, raw] :
         std::vector<std::pair<Sesvira::Sheet, QString>>{{Sesvira::Sheet::settings, "settings"},
                                                         {Sesvira::Sheet::about, "about"},
                                                         {Sesvira::Sheet::licenses, "licenses"},
                                                         {Sesvira::Sheet::feedback, "feedback"},
                                                         {Sesvira::Sheet::folder, "folder"},
                                                         {Sesvira::Sheet::help, "help"}}) {
        EXPECT_EQ(AppModel::rawValue(sheet), raw);
        EXPECT_EQ(AppModel::sheetFromRawValue(raw), sheet);
    }
    EXPECT_EQ(AppModel::sheetFromRawValue(QStringLiteral("Settings")), std::nullopt);
}
