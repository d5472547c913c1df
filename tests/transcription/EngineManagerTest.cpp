/*
 * Checks the state EngineManager keeps without any download: the selection and its fallback,
 * readiness, updates, change signals and the test for its own model paths. Records and the stored
 * selection are written first, and the manager is built afterwards because it reads them when
 * constructed. Tests then change its tables directly or change the server client it refers to, and
 * some call validateSelection to apply the fallback rules. Settings and engines.json are shared
 * state, so loops over cases reset them on each pass.
 */
#include "SesviraKit/transcription/EngineManager.h"
#include "SesviraKit/core/AppSupport.h"
#include "SesviraKit/remote/RemoteAI.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

#include <memory>

using namespace SesviraKit;

namespace {

// The date is fixed and there is no path, so such a record counts as installed without any model
// files.
InstalledEngine record(std::optional<QString> revision = std::nullopt) {
    return InstalledEngine{revision, *AppSupport::decodeDate("2025-06-01T10:00:00Z"), std::nullopt};
}

EngineInfo engine(const char* id) {
    // Dereferenced without a check, so the id has to be in the catalogue.
    return *EngineInfo::find(QString::fromLatin1(id));
}

// A server client of its own (own keyring entry), switched and configured as a case needs.
std::unique_ptr<RemoteAI> server(bool enabled, const QString& transcriptionModel = {}) {
    // The random suffix keeps the keyring entries of different clients apart.
    auto remote = std::make_unique<RemoteAI>(nullptr, QStringLiteral("com.kestrova.sesvira.test-") +
                                                          QUuid::createUuid().toString(QUuid::WithoutBraces));
    remote->setBaseURL(QStringLiteral("http://127.0.0.1:9"));
    remote->setTranscriptionModel(transcriptionModel);
    remote->setEnabled(enabled);
    return remote;
}

// Has to run before the manager is constructed to have an effect on it.
void writeRecords(const InstalledTable& table) {
    InstalledStore{QStringLiteral("engines.json")}.save(table);
}

} // namespace

TEST(EngineManager, AFirstStartSelectsTurboWhichIsNotReady) {
    const auto remote = server(false);
    EngineManager manager(*remote);
    EXPECT_EQ(manager.selectedID(), "whisper-large-v3-turbo");
    EXPECT_TRUE(manager.installed().isEmpty());
    // The default is a catalogue entry, so selected() finds it although it is not installed.
    ASSERT_TRUE(manager.selected());
    EXPECT_FALSE(manager.isReady(*manager.selected()));
    EXPECT_FALSE(QSettings().contains("engine")); // the default is not written back
    EXPECT_EQ(manager.whisperFolder(), AppSupport::folder() + "/Engines/whisper");
    // Asking for the folder does not create it.
    EXPECT_FALSE(QDir(manager.whisperFolder()).exists());
}

TEST(EngineManager, RemovingTheSelectedEngineSelectsTheFirstInstalledInCatalogueOrder) {
    // The records are deliberately not in catalogue order. With whisper-large-v3 gone, parakeet-v3
    // comes before parakeet-ultra in the catalogue and is chosen, although ultra is listed first
    // here.
    writeRecords({{"parakeet-ultra", record()}, {"whisper-large-v3", record()}, {"parakeet-v3", record()}});
    QSettings().setValue("engine", "whisper-large-v3");
    const auto remote = server(false);
    EngineManager manager(*remote);
    EXPECT_EQ(manager.selectedID(), "whisper-large-v3");

    manager.removeInstalledEntry("whisper-large-v3");
    // Removing an entry does not move the selection by itself; this call does.
    manager.validateSelection();
    EXPECT_EQ(manager.selectedID(), "parakeet-v3");
    // A fallback is stored as well, so the next start begins with it.
    EXPECT_EQ(QSettings().value("engine").toString(), "parakeet-v3");

    manager.removeInstalledEntry("parakeet-v3");
    manager.removeInstalledEntry("parakeet-ultra");
    manager.validateSelection();
    EXPECT_EQ(manager.selectedID(), "parakeet-v3"); // nothing installed: left on the removed id
}

TEST(EngineManager, TheServerStaysSelectedWhileItsSwitchIsOn) {
    struct Case {
        const char* name;
        bool enabled;
        const char* model;
        bool parakeetInstalled;
        const char* selection;
        bool remoteReady;
    };
    // The switch decides whether "remote" stays selected, and the model name decides whether it is
    // ready. So a blank name keeps the selection but is not ready, while a switched-off server
    // gives way only if another engine is installed.
    const Case cases[] = {
        {"on, no transcription model", true, "", false, "remote", false},
        {"on, blank model", true, "  ", true, "remote", false},
        {"on and configured", true, "whisper-1", true, "remote", true},
        {"off, nothing installed", false, "whisper-1", false, "remote", false},
        {"off, an engine installed", false, "whisper-1", true, "parakeet-ultra", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a record written by an earlier case would remain and offer a fallback
        // where none is meant to exist.
        QFile::remove(InstalledStore{"engines.json"}.path());
        if (c.parakeetInstalled) {
            writeRecords({{"parakeet-ultra", record()}});
        }
        QSettings().setValue("engine", "remote");
        const auto remote = server(c.enabled, QString::fromLatin1(c.model));
        EngineManager manager(*remote);
        EXPECT_EQ(manager.selectedID(), c.selection);
        EXPECT_EQ(manager.isReady(engine("remote")), c.remoteReady);
    }
}

TEST(EngineManager, AServerFoundUnableToTranscribeHandsOverToAnInstalledEngine) {
    struct Case {
        const char* name;
        bool parakeetInstalled;
        const char* selection;
    };
    const Case cases[] = {
        {"an engine installed", true, "parakeet-ultra"},
        // Nothing to fall back to: the server stays selected, but no longer counts as ready.
        {"nothing installed", false, "remote"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(InstalledStore{"engines.json"}.path());
        if (c.parakeetInstalled) {
            writeRecords({{"parakeet-ultra", record()}});
        }
        QSettings().setValue("engine", "remote");
        const auto remote = server(true, QStringLiteral("whisper-1"));
        // Each pass starts from an unknown ability, so the server counts as ready before the
        // failure is learned.
        remote->learnTranscription(RemoteAI::Ability::unknown);
        EngineManager manager(*remote);
        ASSERT_EQ(manager.selectedID(), "remote");
        ASSERT_TRUE(manager.isReady(engine("remote")));

        remote->learnTranscription(RemoteAI::Ability::no,
                                   QStringLiteral("Der Server kann nicht transkribieren."));
        // No validateSelection call comes before this: the manager reacts to the client's change
        // on its own.
        EXPECT_EQ(manager.selectedID(), c.selection);
        EXPECT_FALSE(manager.isReady(engine("remote")));
        // Selecting it again is refused at the next validation, not silently kept.
        manager.setSelectedID("remote");
        manager.validateSelection();
        EXPECT_EQ(manager.selectedID(), c.selection);

        // What was learned is for this model name; another one is worth a try.
        remote->setTranscriptionModel(QStringLiteral("whisper-large"));
        // Readiness returns with the new name even where the selection has already moved to
        // parakeet-ultra, since the two are judged separately.
        EXPECT_TRUE(manager.isReady(engine("remote")));
    }
}

TEST(EngineManager, SelectionsOutsideTheCatalogue) {
    const auto remote = server(false);
    QSettings().setValue("engine", "whisper-tiny");
    {
        // Its own scope ends this manager before the records change, so the second one reads them
        // fresh.
        EngineManager manager(*remote);
        EXPECT_EQ(manager.selectedID(), "whisper-tiny"); // nothing installed: unchanged
        // The id is kept, but no catalogue entry belongs to it, so callers have to expect an empty
        // result.
        EXPECT_FALSE(manager.selected());
    }
    writeRecords({{"whisper-tiny", record()}, {"parakeet-v3", record()}});
    EngineManager manager(*remote);
    EXPECT_EQ(manager.selectedID(), "whisper-tiny"); // it has a record, so it stays
}

TEST(EngineManager, ReadinessBusyAndUpdates) {
    const auto remote = server(false);
    EngineManager manager(*remote);
    // An update needs a recorded revision and a different latest one. Here "aaa" against "bbb"
    // gives an update, a record without a revision gives none, and "ccc" against "ccc" gives none.
    manager.setInstalledEntry("whisper-large-v3", record(QString("aaa")));
    manager.setInstalledEntry("parakeet-v3", record());
    manager.setInstalledEntry("parakeet-ultra", record(QString("ccc")));
    manager.setLatest({{"whisper-large-v3", "bbb"},
                       {"parakeet-v3", "zzz"},
                       {"parakeet-ultra", "ccc"},
                       {"whisper-large-v3-turbo", "ddd"}});
    // An entry in the progress table is what makes an engine busy, whatever its fraction.
    manager.setProgress({{"whisper-large-v3-turbo", 0.25}});

    EXPECT_TRUE(manager.hasUpdate(engine("whisper-large-v3")));
    EXPECT_FALSE(manager.hasUpdate(engine("parakeet-v3")));            // record without revision
    EXPECT_FALSE(manager.hasUpdate(engine("parakeet-ultra")));         // same revision
    EXPECT_FALSE(manager.hasUpdate(engine("whisper-large-v3-turbo"))); // not installed
    EXPECT_TRUE(manager.isReady(engine("parakeet-v3")));
    EXPECT_FALSE(manager.isReady(engine("whisper-large-v3-turbo")));
    EXPECT_TRUE(manager.isBusy(engine("whisper-large-v3-turbo")));
    EXPECT_FALSE(manager.isBusy(engine("parakeet-v3")));

    remote->setTranscriptionModel("whisper-1");
    remote->setEnabled(true);
    EXPECT_TRUE(manager.isReady(engine("remote"))); // follows the server whatever is selected
}

TEST(EngineManager, EqualAssignmentsNotifyNobody) {
    const auto remote = server(false);
    EngineManager manager(*remote);
    // The spies come after construction, so signals sent while the manager starts are not counted.
    QSignalSpy progress(&manager, &EngineManager::progressChanged);
    QSignalSpy latest(&manager, &EngineManager::latestChanged);
    QSignalSpy errors(&manager, &EngineManager::errorsChanged);
    QSignalSpy installed(&manager, &EngineManager::installedChanged);
    QSignalSpy selection(&manager, &EngineManager::selectedIDChanged);

    manager.setProgress({{"parakeet-v3", 0.5}});
    manager.setProgress({{"parakeet-v3", 0.5}});
    // The second call brings an equal table and is dropped.
    EXPECT_EQ(progress.count(), 1);
    manager.setProgressEntry("parakeet-v3", 0.5); // one entry in place always notifies
    EXPECT_EQ(progress.count(), 2);
    manager.removeProgressEntry("parakeet-v3");
    EXPECT_EQ(progress.count(), 3);

    manager.setLatest({});
    manager.setErrors({});
    // Both tables were already empty, so assigning empty ones sends nothing.
    EXPECT_EQ(latest.count() + errors.count(), 0);
    manager.setErrorEntry("parakeet-v3", "Fehler");
    manager.removeErrorEntry("parakeet-v3");
    // One signal for adding the entry and one for removing it.
    EXPECT_EQ(errors.count(), 2);

    manager.setInstalled(manager.installed()); // records are not compared
    EXPECT_EQ(installed.count(), 1);

    manager.setSelectedID("whisper-large-v3-turbo");
    EXPECT_EQ(selection.count(), 0);
    EXPECT_EQ(QSettings().value("engine").toString(), "whisper-large-v3-turbo"); // written all the same
    manager.setSelectedID("parakeet-v3");
    EXPECT_EQ(selection.count(), 1);
    // The selection can also be read by name through Qt's property system.
    EXPECT_EQ(manager.property("selectedID").toString(), "parakeet-v3");
}

TEST(EngineManager, OnlyPathsInsideTheEnginesFolderCountAsOwn) {
    // A path counts as own only if it resolves to something below the engines folder. Removal
    // depends on this, since it deletes the folder a record names.
    const QString engines = EngineManager::enginesFolder();
    ASSERT_TRUE(QDir().mkpath(engines + "/whisper/openai_whisper-large-v3"));
    QTemporaryDir outside;
    // The link sits inside the folder but leads out, so it must be judged by its target.
    ASSERT_TRUE(QFile::link(outside.path(), engines + "/whisper/link"));

    EXPECT_TRUE(EngineManager::isOwnModelPath(engines + "/whisper/openai_whisper-large-v3"));
    // The engines folder itself is not a model; accepting it would let one removal delete every
    // engine.
    EXPECT_FALSE(EngineManager::isOwnModelPath(engines));
    EXPECT_FALSE(EngineManager::isOwnModelPath(engines + "/whisper/link"));
    // After the two steps up this names a sibling folder that begins with "Engines", which a plain
    // prefix comparison would let through.
    EXPECT_FALSE(EngineManager::isOwnModelPath(engines + "/whisper/../../Engines-x"));
    EXPECT_FALSE(EngineManager::isOwnModelPath(outside.path()));
    // A relative path is refused even though its names match the existing model folder.
    EXPECT_FALSE(EngineManager::isOwnModelPath("whisper/openai_whisper-large-v3"));
    EXPECT_FALSE(EngineManager::isOwnModelPath(""));
}
