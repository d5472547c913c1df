/*
 * Runs a SummaryManager against a scripted hub on the loopback address, a fake backend and a
 * RemoteAI object, and checks which model it selects, what it records and which files it leaves on
 * disk. A typical test fills the hub or the records file, builds the manager, starts an install,
 * removal or update check, and spins the event loop until the callback arrives. The settings and
 * `summary-models.json` are written before the manager is built, because its start reads and
 * validates them. Several tests then compare memory with the settings or the records file, so both
 * have to agree.
 */
#include "SummaryTestSupport.h"

#include "SesviraKit/ai/SummaryManager.h"
#include "SesviraKit/core/AppSupport.h"
#include "SesviraKit/platform/hub/HubClient.h"
#include "SesviraKit/platform/hub/HubPath.h"
#include "SesviraKit/remote/RemoteAI.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using SesviraKit::HubClient;
using SesviraKit::InstalledEngine;
using SesviraKit::InstalledStore;
using SesviraKit::InstalledTable;
using SesviraKit::RemoteAI;
using SesviraKit::SummaryModelInfo;
using Manager = SesviraKit::SummaryManager;
namespace AppSupport = SesviraKit::AppSupport;
using SesviraTest::FakeBackend;
using SesviraTest::SummaryHub;

namespace {

// The id must be one the catalogue lists, because the optional is dereferenced directly. `apple`
// has no entry and cannot be passed here.
SummaryModelInfo model(const char* id) {
    return *SummaryModelInfo::find(QString::fromLatin1(id));
}

// The date is fixed so that two records with the same revision and path compare equal, which the
// tests rely on when they check that an older record was kept. Without arguments the record has
// neither a revision nor a path.
InstalledEngine record(std::optional<QString> revision = std::nullopt,
                       std::optional<QString> path = std::nullopt) {
    return InstalledEngine{revision, *AppSupport::decodeDate("2025-06-01T10:00:00Z"), path};
}

void writeRecords(const InstalledTable& table) {
    InstalledStore{QStringLiteral("summary-models.json")}.save(table);
}

// Spins the event loop until `flag` is set (15 s at most).
bool waitFor(const bool& flag) {
    // The flag is a reference that a callback sets while the loop spins. The loop ends at the
    // first round that finds it set, or after 1500 rounds of 10 ms, and then a false result means
    // that the time ran out.
    for (int i = 0; i < 1500 && !flag; ++i) {
        SesviraTest::spin(10);
    }
    return flag;
}

const QString qwenFolderTail = QStringLiteral("/Engines/llm/mlx-community/Qwen3-4B-Instruct-2507-4bit");

// The fixture takes the name SummaryManager within this namespace, which is why the class under
// test goes by the alias `Manager` in the tests.
class SummaryManager : public ::testing::Test {
protected:
    // The server starts switched off, so in a test that does not enable it only installed local
    // models can count as ready. The address points at this machine, so a stray request would not
    // leave it.
    void SetUp() override {
        remote.setBaseURL(QStringLiteral("http://127.0.0.1:9"));
        remote.setEnabled(false);
    }
    // Stores the hub's address in the settings. The tests call this before they build a manager,
    // and declare the hub first so that it outlives the manager.
    void useHub(const SummaryHub& hub) { QSettings().setValue(HubClient::settingsKey(), hub.baseUrl()); }
    // Makes the asynchronous install look synchronous by waiting for its callback, which comes
    // after failures too. It does not tell success from failure, so the tests check `installed()`
    // and `errors()` afterwards. A failed assertion leaves only this helper, and the test goes on.
    void install(Manager& manager, const char* id) {
        bool ended = false;
        manager.install(model(id), [&ended] { ended = true; });
        ASSERT_TRUE(waitFor(ended)) << "install did not end";
    }

    RemoteAI remote{nullptr, SesviraTest::privateKeychainService()};
};

} // namespace

TEST_F(SummaryManager, AFirstStartWithNothingReadyHasNoModel) {
    Manager manager(remote);
    // The default names the other platform's system model, which Linux does not offer.
    EXPECT_EQ(manager.selectedID(), "apple");
    // The id stands although the catalogue has no entry for it, so `selectedID()` alone does not
    // prove that a model exists.
    EXPECT_FALSE(manager.selectedModel());
    EXPECT_FALSE(QSettings().contains("summaryModel")); // the default is not written back
    EXPECT_TRUE(manager.installed().isEmpty());
    EXPECT_EQ(Manager::downloadFolder(), AppSupport::folder() + "/Engines/llm");
    EXPECT_FALSE(QDir(Manager::downloadFolder()).exists());
    EXPECT_FALSE(manager.assistantModel());
}

TEST_F(SummaryManager, PhysicalMemoryInWholeGiB) {
    // A GiB is 1073741824 bytes: 16 times that is 17179869184, and 24 times that is 25769803776.
    // One byte less than the latter no longer fills the 24th GiB.
    EXPECT_EQ(Manager::memoryGB(17179869184ull), 16);
    EXPECT_EQ(Manager::memoryGB(25769803776ull), 24);
    EXPECT_EQ(Manager::memoryGB(25769803775ull), 23); // rounded down
    EXPECT_GT(Manager::physicalMemoryGB(), 0);
    EXPECT_EQ(Manager::physicalMemoryGB(), Manager::physicalMemoryGB());
}

// The stored selection is checked when the manager is built. An installed local model stays, and
// the server stays as long as it is switched on. Otherwise the first installed local model in
// catalogue order takes over; the server steps in only for `apple`, and if nothing fits the stored
// id stays as it is.
TEST_F(SummaryManager, StartUpValidation) {
    struct Case {
        const char* name;
        const char* stored;
        bool serverOn;
        const char* chatModel;
        InstalledTable records;
        const char* selection;
    };
    // The first row shows the order: `eurollm-22b` and `ministral3-8b` are both installed, and the
    // second wins because the catalogue lists it earlier. The third row keeps `remote` although a
    // local model is installed, since the server is switched on.
    const Case cases[] = {
        {"server off: first installed local entry",
         "remote",
         false,
         "llama",
         {{"eurollm-22b", record()}, {"ministral3-8b", record()}},
         "ministral3-8b"},
        {"server off, nothing installed", "remote", false, "llama", {}, "remote"},
        {"server on without chat model", "remote", true, "", {{"qwen3-4b", record()}}, "remote"},
        {"unknown id", "gpt-9", false, "", {{"qwen3-30b", record()}}, "qwen3-30b"},
        {"unknown id, nothing ready", "gpt-9", false, "", {}, "gpt-9"},
        // An id of an earlier version, or any the catalogue lacks, never becomes the server.
        {"unknown id, server ready", "gpt-old", true, "llama", {}, "gpt-old"},
        {"unknown id, server ready, a local model",
         "gpt-old",
         true,
         "llama",
         {{"qwen3-4b", record()}},
         "qwen3-4b"},
        {"empty id, server ready", "", true, "llama", {}, ""},
        // A stored system-model selection: the first installed local model, else the server, else none.
        {"apple with a local model", "apple", true, "llama", {{"qwen3-4b", record()}}, "qwen3-4b"},
        {"apple, server ready", "apple", true, "llama", {}, "remote"},
        {"apple, server switched off", "apple", false, "llama", {}, "apple"},
        {"apple, server without chat model", "apple", true, "", {}, "apple"},
        {"installed selection stays",
         "eurollm-22b",
         false,
         "",
         {{"qwen3-4b", record()}, {"eurollm-22b", record()}},
         "eurollm-22b"},
        {"selection not installed moves",
         "qwen3-30b",
         true,
         "llama",
         {{"eurollm-22b", record()}},
         "eurollm-22b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share the settings, the records file and `remote`, so each begins by clearing
        // what the previous one left. The clear comes before the row's own values are stored, as
        // it would wipe them otherwise.
        QSettings().clear();
        QFile::remove(InstalledStore{"summary-models.json"}.path());
        writeRecords(c.records);
        QSettings().setValue("summaryModel", QString::fromLatin1(c.stored));
        remote.setChatModel(QString::fromLatin1(c.chatModel));
        remote.setEnabled(c.serverOn);
        Manager manager(remote);
        EXPECT_EQ(manager.selectedID(), c.selection);
        EXPECT_EQ(QSettings().value("summaryModel").toString(), c.selection);
        EXPECT_EQ(manager.installed(), c.records);
    }
    // The server that is switched on but cannot chat stays selected without being ready.
    remote.setChatModel(QString());
    remote.setEnabled(true);
    QSettings().setValue("summaryModel", "remote");
    // The records file still holds `eurollm-22b` from the last row, so a local model could take
    // over here; the server keeps its selection because it is switched on.
    Manager manager(remote);
    EXPECT_EQ(manager.selectedID(), "remote");
    EXPECT_FALSE(manager.isReady(model("remote")));
    remote.setChatModel("llama");
    EXPECT_TRUE(manager.isReady(model("remote")));
}

TEST_F(SummaryManager, TablesNotifyByTheRules) {
    Manager manager(remote);
    QSignalSpy installed(&manager, &Manager::installedChanged);
    QSignalSpy progress(&manager, &Manager::progressChanged);
    QSignalSpy selected(&manager, &Manager::selectedIDChanged);
    manager.setInstalled({});
    manager.setProgress({});
    EXPECT_EQ(installed.count(), 0); // equal whole tables notify nobody
    EXPECT_EQ(progress.count(), 0);
    // The first call changes the table and gives the one signal counted below; storing the same
    // table again adds none.
    manager.setInstalledEntry("qwen3-4b", record());
    manager.setInstalled(manager.installed());
    EXPECT_EQ(installed.count(), 1);
    manager.removeErrorEntry("qwen3-4b"); // removing one entry always notifies
    manager.setSelectedID("apple");
    EXPECT_EQ(selected.count(), 0);
    EXPECT_EQ(QSettings().value("summaryModel").toString(), "apple"); // written all the same
}

TEST_F(SummaryManager, UpdatesNeedARecordedRevision) {
    Manager manager(remote);
    manager.setInstalledEntry("qwen3-4b", record());
    manager.setInstalledEntry("ministral3-8b", record(QString("aaa")));
    manager.setInstalledEntry("eurollm-22b", record(QString("ccc")));
    // One case per model: no recorded revision, `aaa` against `bbb`, equal revisions, and a model
    // that is not installed. Only the second has a recorded revision that differs from the latest
    // one, so only it has an update.
    manager.setLatest(
        {{"qwen3-4b", "zzz"}, {"ministral3-8b", "bbb"}, {"eurollm-22b", "ccc"}, {"qwen3-30b", "ddd"}});
    manager.setProgress({{"qwen3-30b", 0.5}});
    EXPECT_FALSE(manager.hasUpdate(model("qwen3-4b")));
    EXPECT_TRUE(manager.hasUpdate(model("ministral3-8b")));
    EXPECT_FALSE(manager.hasUpdate(model("eurollm-22b")));
    EXPECT_FALSE(manager.hasUpdate(model("qwen3-30b")));
    EXPECT_TRUE(manager.isBusy(model("qwen3-30b")));
    EXPECT_FALSE(manager.isBusy(model("qwen3-4b")));
}

TEST_F(SummaryManager, InstallingDownloadsTheModelFilesAndSelectsOnlyWhenNothingIsUsable) {
    SummaryHub hub;
    hub.setFile("model.safetensors", QByteArray(300000, 'w'));
    hub.setFile("config.json", R"({"model_type":"qwen3"})");
    hub.setFile("chat_template.jinja", "{{ messages }}");
    hub.setFile("README.md", "# Qwen");
    useHub(hub);
    auto backend = std::make_shared<FakeBackend>();
    Manager manager(remote);
    manager.setLocalBackend(backend);

    QList<double> fractions;
    // The signal can also come for a table without this entry, as when it is removed at the end of
    // the install. Without the check, `value` would return 0.0 then and break the ascending order
    // tested below.
    QObject::connect(&manager, &Manager::progressChanged, [&] {
        if (manager.progress().contains("qwen3-4b")) {
            fractions << manager.progress().value("qwen3-4b");
        }
    });
    install(manager, "qwen3-4b");

    const QString folder = AppSupport::folder() + qwenFolderTail;
    ASSERT_TRUE(manager.installed().contains("qwen3-4b"));
    const InstalledEngine stored = manager.installed().value("qwen3-4b");
    EXPECT_EQ(stored.path, folder);
    EXPECT_EQ(stored.revision, QString::fromLatin1(SummaryHub::sha));
    EXPECT_EQ(manager.latest().value("qwen3-4b"), SummaryHub::sha);
    EXPECT_FALSE(manager.hasUpdate(model("qwen3-4b")));
    EXPECT_TRUE(QFile::exists(folder + "/model.safetensors"));
    EXPECT_TRUE(QFile::exists(folder + "/config.json"));
    EXPECT_TRUE(QFile::exists(folder + "/chat_template.jinja"));
    EXPECT_FALSE(QFile::exists(folder + "/README.md"));
    EXPECT_TRUE(manager.progress().isEmpty());
    EXPECT_TRUE(manager.errors().isEmpty());
    ASSERT_FALSE(fractions.isEmpty());
    EXPECT_EQ(fractions.first(), 0.0);
    for (qsizetype i = 1; i < fractions.size(); ++i) {
        EXPECT_GE(fractions[i], fractions[i - 1]); // applied in the order reported
    }
    EXPECT_EQ(backend->released, QStringList{"qwen3-4b"}); // a reinstall loads the new files
    EXPECT_EQ(manager.selectedID(), "qwen3-4b");
    EXPECT_EQ(InstalledStore{"summary-models.json"}.load(), manager.installed());

    install(manager, "ministral3-8b");
    EXPECT_TRUE(manager.installed().contains("ministral3-8b"));
    EXPECT_EQ(manager.selectedID(), "qwen3-4b"); // a usable selection is kept

    // Removing the selected model moves to the first ready local entry.
    manager.remove(model("qwen3-4b"));
    EXPECT_FALSE(QDir(folder).exists());
    EXPECT_FALSE(manager.installed().contains("qwen3-4b"));
    EXPECT_EQ(manager.selectedID(), "ministral3-8b");
    // Two installs and one removal make three releases, in that order; removal lets go of the
    // loaded model as well.
    EXPECT_EQ(backend->released, (QStringList{"qwen3-4b", "ministral3-8b", "qwen3-4b"}));
    EXPECT_EQ(manager.latest().value("qwen3-4b"), SummaryHub::sha); // removal leaves latest alone

    manager.remove(model("ministral3-8b"));
    EXPECT_TRUE(manager.installed().isEmpty());
    EXPECT_EQ(manager.selectedID(), "ministral3-8b"); // nothing ready: unchanged
    EXPECT_TRUE(InstalledStore{"summary-models.json"}.load().isEmpty());
}

TEST_F(SummaryManager, TheSystemModelAndTheServerInstallNothing) {
    SummaryHub hub;
    useHub(hub);
    Manager manager(remote);
    QSignalSpy progress(&manager, &Manager::progressChanged);
    // `remote` has no repository to fetch. The callback must still come, or the helper's wait
    // would fail.
    install(manager, "remote");
    EXPECT_EQ(progress.count(), 0);
    EXPECT_TRUE(manager.installed().isEmpty());
    EXPECT_TRUE(hub.requests().isEmpty());
}

TEST_F(SummaryManager, ASecondInstallWhileOneRunsReturnsAtOnce) {
    SummaryHub hub;
    hub.setFile("config.json", "{}");
    // The delay keeps the first install waiting for its listing while the second returns; with an
    // instant answer the busy check below could come too late.
    hub.delayMs = 200;
    useHub(hub);
    Manager manager(remote);
    bool first = false;
    bool second = false;
    manager.install(model("qwen3-4b"), [&] { first = true; });
    manager.install(model("qwen3-4b"), [&] { second = true; });
    EXPECT_TRUE(waitFor(second));
    EXPECT_TRUE(manager.isBusy(model("qwen3-4b"))); // the first one still runs
    EXPECT_TRUE(waitFor(first));
    int listings = 0;
    for (const auto& request : hub.requests()) {
        // Listing requests are told apart from file requests by `blobs=true` in the query. A
        // second listing would mean that the second call had started a download of its own.
        listings += request.path.contains("blobs=true") ? 1 : 0;
    }
    EXPECT_EQ(listings, 1);
}

TEST_F(SummaryManager, AFailingHubKeepsTheOlderRecordAndShowsTheError) {
    SummaryHub hub;
    hub.failWith = 500;
    useHub(hub);
    writeRecords({{"qwen3-4b", record(QString("old"))}});
    Manager manager(remote);
    manager.setErrorEntry("ministral3-8b", "älter");
    install(manager, "qwen3-4b");
    // The whole record is compared, so the failed attempt may change neither revision, date nor
    // path.
    EXPECT_EQ(manager.installed().value("qwen3-4b"), record(QString("old")));
    ASSERT_TRUE(manager.errors().contains("qwen3-4b"));
    EXPECT_FALSE(manager.errors().value("qwen3-4b").isEmpty());
    EXPECT_EQ(manager.errors().value("ministral3-8b"), "älter");
    EXPECT_TRUE(manager.progress().isEmpty());
    EXPECT_FALSE(manager.latest().contains("qwen3-4b"));

    // A new attempt clears the old text at its start; success leaves none.
    hub.failWith = 0;
    hub.setFile("config.json", "{}");
    install(manager, "qwen3-4b");
    EXPECT_FALSE(manager.errors().contains("qwen3-4b"));
    EXPECT_EQ(manager.installed().value("qwen3-4b").revision, QString::fromLatin1(SummaryHub::sha));
}

TEST_F(SummaryManager, ADownloadTheModelCannotRunFromIsNotInstalled) {
    // Ministral 3 as tekken.json alone and no chat template: said at the install, not at the first
    // summary. A first download of it goes again; an update leaves the older record standing.
    SummaryHub hub;
    hub.setFile("model.safetensors", QByteArray(1000, 'w'));
    hub.setFile("config.json", R"({"model_type":"mistral3"})");
    hub.setFile("tekken.json", "{}");
    useHub(hub);
    auto backend = std::make_shared<FakeBackend>();
    // The fake backend refuses whatever folder it is given as long as this is set; the content of
    // the hub's files does not decide the outcome.
    backend->cannotRun = QStringLiteral("Das Sprachmodell bringt keine Chat-Vorlage mit.");
    Manager manager(remote);
    manager.setLocalBackend(backend);
    const QString folder =
        AppSupport::folder() + "/Engines/llm/mlx-community/Ministral-3-8B-Instruct-2512-4bit";
    install(manager, "ministral3-8b");
    EXPECT_FALSE(manager.installed().contains("ministral3-8b"));
    EXPECT_EQ(manager.errors().value("ministral3-8b"), "Das Sprachmodell bringt keine Chat-Vorlage mit.");
    EXPECT_TRUE(manager.progress().isEmpty());
    // There was no earlier record, so the refused download is deleted along with its folder.
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_EQ(manager.selectedID(), "apple");
    EXPECT_FALSE(InstalledStore{"summary-models.json"}.load().contains("ministral3-8b"));

    writeRecords({{"qwen3-4b", record(QString("old"))}});
    // A new manager is needed to pick up the record just written. With that record the same
    // refusal counts as a failed update: the record and the folder stay, and only the error is
    // new.
    Manager updating(remote);
    updating.setLocalBackend(backend);
    install(updating, "qwen3-4b");
    EXPECT_EQ(updating.installed().value("qwen3-4b"), record(QString("old")));
    EXPECT_TRUE(updating.errors().contains("qwen3-4b"));
    EXPECT_TRUE(QFileInfo::exists(AppSupport::folder() + qwenFolderTail));

    backend->cannotRun.reset();
    install(manager, "ministral3-8b");
    EXPECT_TRUE(manager.installed().contains("ministral3-8b"));
    EXPECT_FALSE(manager.errors().contains("ministral3-8b"));
}

TEST_F(SummaryManager, RemovalDeletesOnlyFoldersInsideTheEnginesFolder) {
    QTemporaryDir outside;
    ASSERT_TRUE(QDir().mkpath(outside.path() + "/model"));
    QFile keep(outside.path() + "/model/weights.safetensors");
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.close();
    const QString inside = Manager::downloadFolder() + "/mlx-community/EuroLLM";
    ASSERT_TRUE(QDir().mkpath(inside));
    // A link inside "Engines" that leads outside counts as outside.
    const QString link = Manager::downloadFolder() + "/link";
    // The link's own path starts with the engines folder, so comparing the text of paths would not
    // be enough; its target has to be resolved.
    ASSERT_TRUE(QFile::link(outside.path() + "/model", link));
    writeRecords({{"qwen3-4b", record(std::nullopt, outside.path() + "/model")},
                  {"eurollm-22b", record(std::nullopt, inside)},
                  {"qwen3-30b", record(std::nullopt, link)}});
    auto backend = std::make_shared<FakeBackend>();
    Manager manager(remote);
    manager.setLocalBackend(backend);

    manager.remove(model("qwen3-4b"));
    manager.remove(model("qwen3-30b"));
    EXPECT_TRUE(QFile::exists(outside.path() + "/model/weights.safetensors"));
    manager.remove(model("eurollm-22b"));
    EXPECT_FALSE(QDir(inside).exists());
    // The records go in all three cases, including the two whose files were kept.
    EXPECT_TRUE(manager.installed().isEmpty());
    EXPECT_EQ(backend->released, (QStringList{"qwen3-4b", "qwen3-30b", "eurollm-22b"}));
}

TEST_F(SummaryManager, UpdateChecks) {
    SummaryHub hub;
    useHub(hub);
    {
        Manager manager(remote);
        bool ended = false;
        manager.checkUpdates([&] { ended = true; });
        // A fixed wait instead of `waitFor`, so that a request sent by mistake would have time to
        // show up in the hub's list.
        SesviraTest::spin(200);
        EXPECT_TRUE(ended);
        EXPECT_TRUE(hub.requests().isEmpty()); // nothing installed, nothing asked
    }
    writeRecords({{"qwen3-4b", record(QString("old"))}, {"eurollm-22b", record()}});
    Manager manager(remote);
    bool ended = false;
    manager.checkUpdates([&] { ended = true; });
    ASSERT_TRUE(waitFor(ended));
    // One request for each installed model, even for the one without a recorded revision.
    EXPECT_EQ(hub.requests().size(), 2);
    EXPECT_EQ(manager.latest().value("qwen3-4b"), SummaryHub::sha);
    EXPECT_TRUE(manager.hasUpdate(model("qwen3-4b")));
    EXPECT_FALSE(manager.hasUpdate(model("eurollm-22b"))); // no recorded revision
    EXPECT_TRUE(manager.errors().isEmpty());

    // A hub that answers nothing useful leaves `latest` as it was.
    hub.failWith = 404;
    ended = false;
    manager.checkUpdates([&] { ended = true; });
    ASSERT_TRUE(waitFor(ended));
    EXPECT_EQ(manager.latest().value("qwen3-4b"), SummaryHub::sha);
}

TEST(SummaryModelDownload, PatternsTakeEveryFileALocalModelLoadsAndNothingElse) {
    // Mistral 3 checkpoints may bring their vocabulary only as tekken.json.
    for (const char* path :
         {"config.json", "model-00001-of-00002.safetensors", "model.safetensors.index.json", "tokenizer.json",
          "tokenizer_config.json", "tekken.json", "chat_template.jinja"})
        EXPECT_TRUE(SesviraKit::HubPath::matchesAny(SesviraKit::SummaryManager::downloadPatterns(), path))
            << path;
    // The second name contains `.safetensors` but does not end with it, so a pattern has to match
    // up to the end of the name.
    for (const char* path : {"README.md", "consolidated.safetensors.bin", "images/logo.png"})
        EXPECT_FALSE(SesviraKit::HubPath::matchesAny(SesviraKit::SummaryManager::downloadPatterns(), path))
            << path;
}
