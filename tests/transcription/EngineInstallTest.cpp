/*
 * Runs EngineManager's install, update, removal and update check against a fake model hub on the
 * local machine. The hub's address goes into the settings before the manager is created, downloads
 * land in the real engines folder of the test environment, and the outcome is read from the
 * manager's tables and from engines.json. Most work is asynchronous, so the tests spin the event
 * loop until a callback or a state change tells that it is over. Parakeet goes through a fake
 * backend instead of the hub's files.
 */
#include "support/AudioFiles.h"
#include "support/FakeHub.h"
#include "support/LogCatcher.h"
#include "support/TinyWhisper.h"
#include "transcription/EngineTestSupport.h"
#include "transcription/FakeParakeet.h"

#include "SesviraKit/platform/hub/HubClient.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace SesviraKit;
using namespace EngineTest;

namespace {

const char* turbo = "whisper-large-v3-turbo";

// Gives each test an empty engines folder, no records, no stored selection and a hub offering both
// Whisper models.
class EngineInstall : public ::testing::Test {
protected:
    void SetUp() override {
        // Folder, records and settings are stored outside the fixture and would carry over from
        // the previous test. They are cleared before the manager is built, since it starts from
        // the stored records and selection.
        QDir(EngineManager::enginesFolder()).removeRecursively();
        QFile::remove(InstalledStore{QStringLiteral("engines.json")}.path());
        QSettings().remove(EngineManager::selectionKey);
        // The hub is new for each test, so its address has to be written again.
        QSettings().setValue(HubClient::settingsKey(), hub.baseUrl());
        hub.setFile("ggml-large-v3-turbo.bin", TinyWhisper::build({}).bytes, true);
        hub.setFile("ggml-large-v3.bin", TinyWhisper::build({}).bytes, true);
        manager = std::make_unique<EngineManager>(*remote);
        // Besides counting calls, this notes whether the progress entry still existed when the
        // callback ran. That pins the order: callback first, removal of the entry second.
        manager->onInstalled = [this](const EngineInfo& engine) {
            installedCalls << engine.id;
            progressAtCallback = manager->progress().contains(engine.id);
        };
    }

    // Waits up to 60 seconds for the completion callback, which runs after a failure as well. A
    // caller therefore has to check the records or errors to learn how the install ended.
    void install(const char* id, bool update = false) {
        bool finished = false;
        manager->install(engine(id), update, [&] { finished = true; });
        ASSERT_TRUE(spinUntil([&] { return finished; }, 60000)) << id;
    }

    // The manager comes after the hub and the client, so it is destroyed before both of them.
    FakeHub hub;
    std::unique_ptr<RemoteAI> remote = server();
    std::unique_ptr<EngineManager> manager;
    QStringList installedCalls;
    bool progressAtCallback = false;
};

} // namespace

TEST_F(EngineInstall, AWhisperModelIsDownloadedRecordedAndTranscribes) {
    std::vector<ProgressTable> seen;
    // Keeps a copy of the whole table at every change, so that the sequence can be checked
    // afterwards.
    QObject::connect(manager.get(), &EngineManager::progressChanged,
                     [&] { seen.push_back(manager->progress()); });
    install(turbo);

    ASSERT_TRUE(manager->installed().contains(turbo)) << manager->errors().value(turbo).toStdString();
    const InstalledEngine record = manager->installed().value(turbo);
    ASSERT_TRUE(record.path);
    // Canonical paths resolve links on both sides, and the added slash keeps a sibling folder
    // whose name merely begins the same from matching.
    EXPECT_TRUE(QFileInfo(*record.path)
                    .canonicalFilePath()
                    .startsWith(QFileInfo(EngineManager::whisperFolder()).canonicalFilePath() + "/"))
        << record.path->toStdString();
    EXPECT_EQ(record.revision, QString::fromLatin1(FakeHub::sha));
    // The absolute difference allows for five seconds either way between the record and now.
    EXPECT_LE(std::abs(record.installed.secsTo(QDateTime::currentDateTimeUtc())), 5);
    EXPECT_FALSE(manager->hasUpdate(engine(turbo)));
    EXPECT_EQ(installedCalls, QStringList{turbo});
    EXPECT_TRUE(progressAtCallback); // the progress entry goes last
    EXPECT_TRUE(manager->progress().isEmpty());
    EXPECT_TRUE(manager->errors().isEmpty());
    // The record must also be on disk and read back equal, not just be held in memory.
    EXPECT_EQ(InstalledStore{QStringLiteral("engines.json")}.load().value(turbo), record);
    // The table went 0, then the download's own fractions up to 1, then the entry was removed.
    ASSERT_GE(seen.size(), 3u);
    // The default of -1 tells a missing entry from one that stands at 0.
    EXPECT_EQ(seen.front().value(turbo, -1), 0.0);
    EXPECT_EQ(seen[seen.size() - 2].value(turbo, -1), 1.0);
    EXPECT_FALSE(seen.back().contains(turbo));
    EXPECT_EQ(hub.downloads(), QStringList{"ggml-large-v3-turbo.bin"});

    // The downloaded model transcribes German speech.
    const QTemporaryDir dir;
    const QString speech = dir.filePath("ich.wav");
    // A failure to produce the speech file ends the test here, before the model is asked.
    ASSERT_TRUE(
        SesviraTest::speak(speech, "de", "Guten Morgen. Wir besprechen heute den Plan für die Woche."));
    Completion<EngineManager::Result> done;
    std::vector<double> reports;
    manager->transcribe(
        speech, engine(turbo), "Ich", 7.5, {QStringLiteral("de")}, [&](double f) { reports.push_back(f); },
        done.callback());
    ASSERT_TRUE(done.wait(120000));
    ASSERT_TRUE(done.outcome().ok()) << done.outcome().errorDescription().toStdString();
    const auto& result = done.outcome().value();
    EXPECT_EQ(result.language, QStringLiteral("de"));
    ASSERT_FALSE(result.segments.empty());
    for (const TranscriptSegment& segment : result.segments) {
        EXPECT_EQ(segment.speaker, "Ich");
        // The offset of 7.5 is added to every segment, so none may start earlier.
        EXPECT_GE(segment.start, 7.5);
        EXPECT_FALSE(segment.text.isEmpty());
    }
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), 0.0);
    for (double f : reports) {
        // Progress stays at or below 0.99; the end is told by the completion callback alone.
        EXPECT_LE(f, 0.99);
    }
}

TEST_F(EngineInstall, InstallGuards) {
    // The server needs no download: nothing is asked, nothing changes.
    QSignalSpy progress(manager.get(), &EngineManager::progressChanged);
    install("remote");
    // The completion callback still ran, otherwise install would have failed its wait.
    EXPECT_TRUE(hub.requests().isEmpty());
    EXPECT_EQ(progress.count(), 0);

    // A second install while one runs changes nothing; the running one goes on.
    hub.intercept = [](const FakeHub::Request& request) -> std::optional<FakeHub::Response> {
        // Delaying only the file requests keeps the first install running while the second is
        // tried. Returning nullopt lets the hub answer as usual.
        if (request.path.contains("/resolve/")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
        return std::nullopt;
    };
    bool first = false;
    manager->install(engine(turbo), false, [&] { first = true; });
    ASSERT_TRUE(spinUntil([&] { return hub.revisionRequests() >= 2; })); // lookup, then the listing
    const int before = progress.count();
    bool second = false;
    manager->install(engine(turbo), false, [&] { second = true; });
    // The refused install calls back before install() returns, so no waiting is needed.
    EXPECT_TRUE(second);
    EXPECT_EQ(progress.count(), before);
    ASSERT_TRUE(spinUntil([&] { return first; }, 60000));
    // One download and one callback in total show that the second call neither started work nor
    // disturbed the first.
    EXPECT_EQ(hub.downloads().size(), 1);
    EXPECT_EQ(installedCalls.size(), 1);
}

TEST_F(EngineInstall, TheFirstInstallIsSelectedAndAReinstallReplacesTheRecord) {
    // The selection names an engine without a record, so installing turbo takes it over. The
    // install of the other model at the end finds turbo usable and leaves the selection alone.
    manager->setSelectedID("whisper-large-v3");
    install(turbo);
    EXPECT_EQ(manager->selectedID(), turbo);
    const InstalledEngine first = manager->installed().value(turbo);

    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // dates have whole seconds
    hub.setCurrentSha("89abcdef0123456789abcdef0123456789abcdef");
    install(turbo);
    const InstalledEngine second = manager->installed().value(turbo);
    EXPECT_EQ(second.revision, QStringLiteral("89abcdef0123456789abcdef0123456789abcdef"));
    EXPECT_GT(second.installed, first.installed);
    // An install also stores the revision it looked up as the latest one, so no update is offered
    // straight afterwards.
    EXPECT_EQ(manager->latest().value(turbo), *second.revision);
    EXPECT_EQ(installedCalls.size(), 2);

    // A lookup that names no revision: the record has none, and the install still counts.
    hub.intercept = [](const FakeHub::Request& request) -> std::optional<FakeHub::Response> {
        // The answer is valid JSON without a revision, which is a different case from a failed
        // request.
        if (request.path.endsWith("/revision/main")) {
            return SesviraTest::HttpTestServer::json("{}");
        }
        return std::nullopt;
    };
    install("whisper-large-v3");
    ASSERT_TRUE(manager->installed().contains("whisper-large-v3"));
    EXPECT_FALSE(manager->installed().value("whisper-large-v3").revision);
    EXPECT_EQ(manager->selectedID(), turbo);
}

TEST_F(EngineInstall, AFailedUpdateKeepsTheRecordAndTheNextSuccessClearsTheError) {
    install(turbo);
    const InstalledEngine installed = manager->installed().value(turbo);
    // The hub now offers an entry that the install must reject; the previously installed model is
    // still recorded.
    hub.setFile("ggml-large-v3-turbo.bin", FakeHub::File{"changed", true, QByteArray(64, 'a'), "b1"});
    manager->update(engine(turbo));
    // update() takes no callback here, so the end is read from isBusy. This relies on the engine
    // being marked busy before update() returns; otherwise the wait would end at once.
    ASSERT_TRUE(spinUntil([&] { return !manager->isBusy(engine(turbo)); }, 60000));
    EXPECT_EQ(manager->installed().value(turbo), installed);
    EXPECT_FALSE(manager->errors().value(turbo).isEmpty());
    EXPECT_EQ(installedCalls.size(), 1);

    hub.setFile("ggml-large-v3-turbo.bin", TinyWhisper::build({}).bytes, true);
    bool sawErrorCleared = false;
    QObject::connect(manager.get(), &EngineManager::errorsChanged, [&] {
        // The flag stays set once it is true. It needs the error to be gone while the engine is
        // still busy, which shows that the error is cleared at the start and not on success.
        sawErrorCleared =
            sawErrorCleared || (!manager->errors().contains(turbo) && manager->isBusy(engine(turbo)));
    });
    install(turbo, true);
    EXPECT_TRUE(sawErrorCleared); // removed when the install starts
    EXPECT_FALSE(manager->errors().contains(turbo));
    EXPECT_EQ(installedCalls.size(), 2);
}

TEST_F(EngineInstall, ParakeetDownloadsIntoItsCacheAndFetchesAfreshOnlyOnUpdate) {
    // Without a runtime an install ends with a clear text.
    manager->setParakeetBackend(nullptr);
    // The install still calls back, and it leaves an error but neither a record nor a progress
    // entry.
    install("parakeet-v3");
    EXPECT_EQ(manager->errors().value("parakeet-v3"),
              "Parakeet ist auf diesem Computer noch nicht verfügbar.");
    EXPECT_FALSE(manager->installed().contains("parakeet-v3"));
    EXPECT_TRUE(manager->progress().isEmpty());

    auto parakeet = std::make_shared<FakeParakeet>();
    parakeet->root = EngineManager::enginesFolder() + "/parakeet";
    manager->setParakeetBackend(parakeet);
    install("parakeet-v3");
    install("parakeet-v3");
    install("parakeet-v3", true);
    // Installing again is not forced; only the update passes true, which makes the backend fetch
    // afresh.
    EXPECT_EQ(parakeet->forces, (std::vector<bool>{false, false, true}));
    // One entry for each of the three installs that reached the backend; the earlier attempt
    // without a runtime adds none.
    EXPECT_EQ(parakeet->dropped, (QStringList{"parakeet-v3", "parakeet-v3", "parakeet-v3"}));
    const InstalledEngine record = manager->installed().value("parakeet-v3");
    // A Parakeet record has no path, so its files are found through the backend's cache folder.
    EXPECT_FALSE(record.path);
    EXPECT_EQ(record.revision, QString::fromLatin1(FakeHub::sha));
    EXPECT_FALSE(manager->errors().contains("parakeet-v3"));

    parakeet->failDownload = true;
    install("parakeet-v3", true);
    // As with Whisper, a failed update leaves the old record complete, including its date and
    // revision.
    EXPECT_EQ(manager->installed().value("parakeet-v3"), record);
    EXPECT_EQ(manager->errors().value("parakeet-v3"), "Parakeet-Download fehlgeschlagen");

    // Removal takes the cache folder with it.
    ASSERT_TRUE(QDir(parakeet->cacheFolder(ParakeetVersion::v3)).exists());
    manager->remove(engine("parakeet-v3"));
    EXPECT_FALSE(QDir(parakeet->cacheFolder(ParakeetVersion::v3)).exists());
    EXPECT_FALSE(manager->installed().contains("parakeet-v3"));
}

TEST_F(EngineInstall, RemovalSelectsTheFirstInstalledAndDeletesOnlyOwnFiles) {
    install(turbo);
    install("whisper-large-v3");
    manager->setSelectedID("whisper-large-v3");
    // The paths are copied now because removal deletes the records that hold them.
    const QString turboPath = *manager->installed().value(turbo).path;
    const QString largePath = *manager->installed().value("whisper-large-v3").path;

    manager->remove(engine("whisper-large-v3"));
    EXPECT_EQ(manager->selectedID(), turbo);
    EXPECT_FALSE(QFileInfo::exists(largePath));
    EXPECT_TRUE(QFileInfo::exists(turboPath)); // one variant's removal leaves the other's files
    EXPECT_FALSE(InstalledStore{QStringLiteral("engines.json")}.load().contains("whisper-large-v3"));

    manager->remove(engine(turbo));
    EXPECT_EQ(manager->selectedID(), turbo); // nothing installed: the selection stays
    EXPECT_FALSE(QFileInfo::exists(turboPath));
    EXPECT_TRUE(manager->installed().isEmpty());

    // A record without path loses only the record; latest and errors stay.
    manager->setInstalledEntry(turbo, record(std::nullopt));
    manager->setErrorEntry(turbo, "alt");
    manager->remove(engine(turbo));
    EXPECT_FALSE(manager->installed().contains(turbo));
    EXPECT_EQ(manager->errors().value(turbo), "alt");
    // The revision learned during the install at the top outlives both removals.
    EXPECT_EQ(manager->latest().value(turbo), QString::fromLatin1(FakeHub::sha));
}

TEST_F(EngineInstall, FilesOutsideTheEnginesFolderSurviveRemoval) {
    const QTemporaryDir outside;
    // This file stands for user data: whatever a record's path says, it has to be there at the
    // end.
    const QString precious = outside.filePath("precious.txt");
    QFile file(precious);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("keep");
    file.close();
    ASSERT_TRUE(QDir().mkpath(EngineManager::whisperFolder()));
    // The link itself lies inside the engines folder but leads out of it, so a check on the
    // unresolved path would accept it.
    const QString link = EngineManager::whisperFolder() + "/openai_whisper-large-v3";
    ASSERT_TRUE(QFile::link(outside.path(), link));

    struct Case {
        const char* name;
        QString path;
    } cases[] = {{"outside", outside.path()}, {"link pointing out", link}};
    for (const Case& c : cases) {
        // A new catcher for each pass, so the expected count of 1 belongs to this case alone.
        LogCatcher log;
        manager->setInstalledEntry("whisper-large-v3", record(c.path));
        manager->remove(engine("whisper-large-v3"));
        // The record goes even though the folder is refused; otherwise the engine would stay
        // listed as installed.
        EXPECT_FALSE(manager->installed().contains("whisper-large-v3")) << c.name;
        EXPECT_TRUE(QFileInfo::exists(precious)) << c.name;
        EXPECT_EQ(log.count("Modellordner nicht gelöscht, er liegt nicht unter „Engines“"), 1) << c.name;
    }

    // A model folder holding a link to the outside loses the link, not its target.
    install(turbo);
    const QString model = *manager->installed().value(turbo).path;
    // The recorded path is a folder, so the link can be placed next to the downloaded model.
    ASSERT_TRUE(QFile::link(precious, model + "/linked.txt"));
    manager->remove(engine(turbo));
    EXPECT_FALSE(QFileInfo::exists(model));
    EXPECT_TRUE(QFileInfo::exists(precious));
}

TEST_F(EngineInstall, TheUpdateCheckAsksOnlyForInstalledEngines) {
    bool finished = false;
    manager->checkForUpdates([&] { finished = true; });
    // With nothing installed the check still calls back, but sends no request at all.
    ASSERT_TRUE(spinUntil([&] { return finished; }));
    EXPECT_TRUE(hub.requests().isEmpty());

    install(turbo);
    hub.setCurrentSha("fedcba9876543210fedcba9876543210fedcba98");
    const int before = hub.revisionRequests();
    finished = false;
    manager->checkForUpdates([&] { finished = true; });
    ASSERT_TRUE(spinUntil([&] { return finished; }));
    // Exactly one more request: turbo is asked for, the engines without a record are not.
    EXPECT_EQ(hub.revisionRequests(), before + 1);
    EXPECT_EQ(manager->latest().value(turbo), "fedcba9876543210fedcba9876543210fedcba98");
    EXPECT_TRUE(manager->hasUpdate(engine(turbo)));
    // Checking is no download, so it must leave no progress entry behind.
    EXPECT_TRUE(manager->progress().isEmpty());

    // A hub that reports nothing leaves the known revision.
    hub.setCurrentSha("");
    finished = false;
    manager->checkForUpdates([&] { finished = true; });
    ASSERT_TRUE(spinUntil([&] { return finished; }));
    // An empty answer must not overwrite what is known, or the offered update would vanish.
    EXPECT_EQ(manager->latest().value(turbo), "fedcba9876543210fedcba9876543210fedcba98");
}
