/*
 * Checks what the start makes of its surroundings: settings imported from a Flatpak home, the
 * stored folder, the language variables and files left by interrupted saves. These tests prepare
 * everything first and call start() last, because the model takes it in at that moment. The
 * updater test differs: it changes the recorder's state on a running model and asks whether a
 * background check is permitted.
 */
#include "support/AppModelFixture.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/model/FlatpakImport.h"
#include "Sesvira/model/FolderAccess.h"
#include "Sesvira/recording/MeetingDetector.h"
#include "Sesvira/services/GermanLocale.h"
#include "Sesvira/services/Updater.h"
#include "SesviraKit/ai/HelpLibrary.h"
#include "SesviraKit/ai/SummaryManager.h"
#include "SesviraKit/core/AppSupport.h"
#include "support/EnvironmentScope.h"
#include "support/LogCatcher.h"

#include <QFile>
#include <QLocale>

#include <map>
#include <optional>

using Sesvira::AppModel;

TEST_F(AppModelTest, ImportedSettingsAreThisStartsValues) {
    const QString home = path(QStringLiteral("home"));
    {
        // The scope closes these settings before the start, so the import finds them in the file.
        QSettings source(Sesvira::FlatpakImport::sourceSettings(home), QSettings::IniFormat);
        source.setValue(QStringLiteral("autoRecord"), false);
        source.setValue(QStringLiteral("folder"), path(QStringLiteral("Aufnahmen")));
        source.setValue(QStringLiteral("folderBookmarks"), QByteArray("{\"/x\":\"/x\"}"));
    }
    Sesvira::ModelServices services;
    services.flatpakHome = home;
    AppModel& m = start(services);
    EXPECT_FALSE(m.settings().autoRecord());
    // The import has to come before the settings are read: the imported false already keeps the
    // detector from polling in this very start.
    EXPECT_FALSE(m.detector().isPolling());
    EXPECT_EQ(m.settings().folder(), path(QStringLiteral("Aufnahmen")));
    // Bookmarks are the exception among the imported values: the entry for "/x" must not arrive.
    EXPECT_FALSE(Sesvira::FolderAccess::readBookmarks(appSettings()).contains(QStringLiteral("/x")));
    EXPECT_TRUE(appSettings().value(QLatin1String(Sesvira::FlatpakImport::doneKey)).toBool());
}

TEST_F(AppModelTest, RecordingsFolderIsMadeWithParentsOrIgnored) {
    // Neither "a" nor "b" exists yet, so the start has to make the whole chain.
    appSettings().setValue(QStringLiteral("folder"), path(QStringLiteral("a/b/Aufnahmen")));
    start();
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("a/b/Aufnahmen"))).isDir());
    model.reset();

    // A plain file takes the place of the parent folder, so "Datei/Aufnahmen" cannot be made. The
    // start has to go on with an empty listing and leave the file as it is.
    QFile blocker(path(QStringLiteral("Datei")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    appSettings().setValue(QStringLiteral("folder"), path(QStringLiteral("Datei/Aufnahmen")));
    LogCatcher log;
    AppModel& m = start();
    EXPECT_TRUE(m.listing().recordings().empty());
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("Datei"))).isFile());
    EXPECT_TRUE(log.lines().filter(QStringLiteral("Aufnahmen")).isEmpty()) << "silent";
}

TEST_F(AppModelTest, BusyTestHoldsWhileRecordingAndFinishing) {
    useTempFolder();
    AppModel& m = start();
    const auto refused = [&] {
        // permitCheck() returns a value when it refuses and nothing when the check may run.
        return m.updater().permitCheck(Sesvira::Updater::CheckKind::background).has_value();
    };
    EXPECT_FALSE(refused());
    m.recorder().setState(Sesvira::RecorderState::recording(QDateTime::currentDateTime(), std::nullopt));
    EXPECT_TRUE(refused());
    m.recorder().setState(Sesvira::RecorderState::finishing());
    EXPECT_TRUE(refused());
    m.recorder().setState(Sesvira::RecorderState::idle());
    EXPECT_FALSE(refused());
}

// The system's preferred language decides help, prompts and the transcription language's default,
// as it stands when the program has already put its own German locale in place; the window stays
// German.
TEST_F(AppModelTest, HelpAndPromptsFollowThePreferredLanguageWhileTheWindowStaysGerman) {
    useTempFolder();
    using Variables = std::map<std::string, std::optional<std::string>>;
    struct Case {
        const char* name;
        Variables variables;
        bool english;
    };
    // Each case sets a stronger variable against a weaker one. LANGUAGE comes first and only its
    // first entry decides, so "de_AT:en" is German; then follow LC_ALL, LC_MESSAGES and LANG. The
    // C locale and no variable at all both give German.
    const std::vector<Case> cases{
        {"LANGUAGE first", {{"LANGUAGE", "en_GB:de"}, {"LANG", "de_DE.UTF-8"}}, true},
        {"LANGUAGE German", {{"LANGUAGE", "de_AT:en"}, {"LANG", "en_US.UTF-8"}}, false},
        {"LC_ALL before LANG", {{"LC_ALL", "en_US.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, true},
        {"LC_MESSAGES before LANG", {{"LC_MESSAGES", "de_CH.UTF-8"}, {"LANG", "en_US.UTF-8"}}, false},
        {"LANG alone", {{"LANG", "en_US.UTF-8"}}, true},
        {"C locale", {{"LANG", "C.UTF-8"}}, false},
        {"nothing set", {{"LANG", std::nullopt}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so that no variable set for one case is carried into the next
        // by this object.
        SesviraTest::EnvironmentScope environment;
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
            // All four are cleared first, otherwise a variable of the machine running the test
            // could outrank those of the case.
            environment.set(name, std::nullopt);
        }
        for (const auto& [name, value] : c.variables) {
            environment.set(name, value);
        }
        // As at the program's start: its German locale first, then the model.
        Sesvira::installGermanLocale();
        model.reset();
        // A stored language would be taken instead of the default that this case is about.
        appSettings().remove(QStringLiteral("language"));
        AppModel& m = start();
        EXPECT_EQ(SesviraKit::SummaryManager::prefersEnglish(), c.english);
        EXPECT_EQ(m.help().remote(),
                  c.english ? SesviraKit::HelpLibrary::englishURL() : SesviraKit::HelpLibrary::germanURL());
        EXPECT_TRUE(m.help().cache().endsWith(c.english ? QStringLiteral("Help/help.md")
                                                        : QStringLiteral("Help/hilfe.md")));
        EXPECT_EQ(m.settings().language(), c.english ? QStringLiteral("en") : QStringLiteral("de"));
        // The default QLocale stays German in the English cases too, since only help, prompts and
        // the transcription default follow the system.
        EXPECT_EQ(QLocale().language(), QLocale::German);
    }
}

// What a kill during an atomic save leaves beside the program's own files ("<file>.XXXXXX") is gone
// after the next start; the files themselves and other names stay.
TEST_F(AppModelTest, StartRemovesWhatInterruptedSavesLeft) {
    const QString support = SesviraKit::AppSupport::folder();
    const QFileInfo settings(appSettings().fileName());
    struct Case {
        QString path;
        bool removed;
    };
    // A leftover is recognised by a known file name plus a dot and exactly six letters or digits.
    // Letters alone are enough, as in "QQQQQQ".
    const Case cases[] = {
        {support + QStringLiteral("/voices.json.Ab12Cd"), true},
        {support + QStringLiteral("/engines.json.x9Y8z7"), true},
        {support + QStringLiteral("/summary-models.json.QQQQQQ"), true},
        {settings.absoluteFilePath() + QStringLiteral(".Zz0Zz0"), true},
        {support + QStringLiteral("/voices.json.Ab12C"), false},  // not six characters
        {support + QStringLiteral("/voices.json.Ab-2Cd"), false}, // not letters and digits
        {support + QStringLiteral("/fremd.json.Ab12Cd"), false},  // not one of ours
    };
    // Nothing has started yet, so neither folder need exist, and QFile would not create them.
    QDir().mkpath(support);
    QDir().mkpath(settings.absolutePath());
    for (const Case& c : cases) {
        QFile file(c.path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("{\"halb\": ");
        // Has to come before the time is set: bytes still in the buffer would be written on
        // closing and renew the modification time.
        file.flush();
        // Left by an earlier run.
        file.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime);
        file.close();
    }
    start();
    for (const Case& c : cases) {
        // A file has to exist exactly when it is not marked as removed, so this also catches a
        // start that deletes too much.
        EXPECT_EQ(QFileInfo::exists(c.path), !c.removed) << c.path.toStdString();
    }
}
