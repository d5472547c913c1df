/*
 * Drives the engines tab of the settings through its widgets and compares what the rows show with
 * the tables of the engine and summary managers. The fixture empties the engines folder and stores
 * the fake hub's address before the model starts. From there a test either writes manager entries
 * directly to put a row into a state, or clicks the buttons and lets the fake hub serve or refuse
 * the files. Download state lives in the managers and not in the rows, so the view can be
 * destroyed and rebuilt while an install runs.
 */
#include "program/views/SettingsFixture.h"

#include "Sesvira/views/settings/EngineRow.h"
#include "Sesvira/views/settings/EngineSettings.h"
#include "Sesvira/views/settings/RemoteRow.h"
#include "Sesvira/views/settings/SelectionMark.h"
#include "Sesvira/views/settings/SummaryModelRow.h"
#include "SesviraKit/ai/LocalModelBackend.h"
#include "SesviraKit/ai/SummaryManager.h"
#include "SesviraKit/platform/hub/HubClient.h"
#include "SesviraKit/transcription/EngineManager.h"
#include "support/FakeHub.h"

#include <QDirIterator>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>

using Sesvira::EngineRow;
using Sesvira::InstallRow;
using Sesvira::SettingsTab;
using Sesvira::SummaryModelRow;
using SesviraKit::InstalledEngine;

namespace {

const QString turbo = QStringLiteral("whisper-large-v3-turbo");
const QString qwen = QStringLiteral("qwen3-4b");

// What a row's trailing area shows.
struct Trailing {
    // Counted in thousandths while a fraction is known, so progress 0.4 reads 400. The -1 keeps a
    // hidden bar apart from a visible one that still stands at 0.
    int bar = -1; // value of the visible bar, -1 without one
    bool installed = false;
    bool update = false;
    bool remove = false;
    bool install = false;
    bool operator==(const Trailing&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Trailing. Without it a failed comparison would print raw bytes instead of the five values.
void PrintTo(const Trailing& t, std::ostream* out) {
    *out << "{bar " << t.bar << ", installiert " << t.installed << ", Aktualisieren " << t.update
         << ", Entfernen " << t.remove << ", Installieren " << t.install << "}";
}

// isVisibleTo asks whether a widget would show if the window did, so the result doesn't depend on
// the window itself being on screen. A row on a tab page that isn't the current one still counts
// as hidden.
Trailing trailing(const InstallRow* row) {
    const QWidget* top = row->window();
    Trailing t;
    t.bar = row->progressBar()->isVisibleTo(top) ? row->progressBar()->value() : -1;
    t.installed = row->installedLabel()->isVisibleTo(top);
    t.update = row->updateButton()->isVisibleTo(top);
    t.remove = row->removeButton()->isVisibleTo(top);
    t.install = row->installButton()->isVisibleTo(top);
    return t;
}

// A missing label and a hidden one both give an empty string, so a test that expects no error
// accepts either. Text left in a hidden label doesn't count.
QString errorLine(const InstallRow* row) {
    const QLabel* label = row->note(QStringLiteral("InstallRow.error"));
    return label && label->isVisibleTo(row->window()) ? label->text() : QString();
}

// Without an argument the record carries no revision, which is a state of its own for the rows.
// The date lies 60 seconds back, so a record doesn't count as made this very moment.
InstalledEngine record(std::optional<QString> revision = std::nullopt) {
    return InstalledEngine{std::move(revision), QDateTime::currentDateTimeUtc().addSecs(-60), std::nullopt};
}

// The model hub is a loopback server for every test, so no install ever leaves this machine.
class EngineSettings : public SettingsTest {
protected:
    // The order matters: the hub address must be stored before start(), so that the model is set
    // up with it in place. Engines left on disk by an earlier test are deleted first, since they
    // could pass for installed ones and would spoil the check that removal leaves no files.
    void SetUp() override {
        SettingsTest::SetUp();
        QDir(SesviraKit::EngineManager::enginesFolder()).removeRecursively();
        appSettings().setValue(SesviraKit::HubClient::settingsKey(), hub.baseUrl());
        start();
    }
    // The memory figure is set through a static function and outlives the fixture, so it is
    // cleared here. Otherwise a test that pretends to have 16 GB would pass that on to the next
    // test in the same process.
    void TearDown() override {
        SummaryModelRow::setPhysicalMemoryForTesting(std::nullopt);
        SettingsTest::TearDown();
    }

    // Opens the view on first use, with the tab chosen beforehand, and returns the same page as
    // long as that view lives. After view.reset() the next call builds a new one, so references
    // and row pointers fetched earlier are invalid and must be fetched again.
    Sesvira::EngineSettings& tab() {
        if (!view) {
            model->windows().setSettingsTab(SettingsTab::engines);
            openView();
        }
        return page<Sesvira::EngineSettings>(SettingsTab::engines);
    }

    // Keeps the order of the given rows and appends the server row last, wherever it sits on
    // screen. The result proves the order of the row list, not the position of the server row.
    QStringList visibleNames(const QList<InstallRow*>& rows, Sesvira::RemoteRow* remoteRow) {
        QStringList names;
        for (InstallRow* row : rows) {
            if (row->isVisibleTo(view.get())) {
                names << row->nameLabel()->text();
            }
        }
        if (remoteRow->isVisibleTo(view.get())) {
            names << QStringLiteral("Externer Server");
        }
        return names;
    }

    FakeHub hub;
};

using SummaryModelRows = EngineSettings;

// A list of derived pointers doesn't convert to a list of base pointers, although each pointer
// does. The copy converts them one by one and leaves the rows with their owner.
template <typename Row> QList<InstallRow*> asRows(const QList<Row*>& rows) {
    return QList<InstallRow*>(rows.begin(), rows.end());
}

} // namespace

TEST_F(EngineSettings, SectionsFollowTheServerSwitch) {
    Sesvira::EngineSettings& settings = tab();
    EXPECT_EQ(
        visibleNames(asRows(settings.engineRows()), settings.engineRemoteRow()),
        (QStringList{"Whisper large-v3 turbo", "Whisper large-v3", "Parakeet TDT v3", "Parakeet Ultra"}));
    EXPECT_EQ(visibleNames(asRows(settings.summaryRows()), settings.summaryRemoteRow()),
              (QStringList{"Qwen3 4B", "Ministral 3 8B", "EuroLLM 22B", "Qwen3 30B-A3B"}));
    EXPECT_TRUE(settings.captionLabel()->text().endsWith("Audio und Text verlassen den Rechner nicht."));

    // The test runs no event loop between the switch and the checks, so the open tab has to add
    // the server row to both sections, and change the caption, as a direct result of this call.
    remote->setEnabled(true);
    EXPECT_EQ(visibleNames(asRows(settings.engineRows()), settings.engineRemoteRow()).last(),
              "Externer Server");
    EXPECT_EQ(visibleNames(asRows(settings.summaryRows()), settings.summaryRemoteRow()).last(),
              "Externer Server");
    EXPECT_EQ(settings.captionLabel()->text(), Sesvira::EngineSettings::closingCaption(true));
    EXPECT_TRUE(settings.captionLabel()->text().contains("Nur wenn du „Externer Server“ wählst"));

    // Choosing the server goes through the same selection as the engines, under the id "remote".
    // That is why turbo's circle must be empty afterwards.
    settings.engineRemoteRow()->mark()->click();
    EXPECT_EQ(model->engines().selectedID(), "remote");
    EXPECT_TRUE(settings.engineRemoteRow()->mark()->isMarked());
    EXPECT_FALSE(settings.engineRow(turbo)->selector()->isMarked());
}

TEST_F(EngineSettings, RowStatesComeFromTheManagersTables) {
    struct Case {
        const char* name;
        std::function<void(SesviraKit::EngineManager&)> set;
        Trailing shown;
    };
    // The expected values set out which state wins. A running download hides everything but the
    // bar, even for an installed engine. Without a download, an installed engine shows its label
    // and the remove button, and two different revisions swap the label for the update button.
    // With no entry at all, only the install button is left.
    const std::vector<Case> cases{
        {"nothing", [](auto&) {}, Trailing{-1, false, false, false, true}},
        {"download at 0.4", [](auto& m) { m.setProgressEntry(turbo, 0.4); },
         Trailing{400, false, false, false, false}},
        {"download of an installed engine",
         [](auto& m) {
             m.setInstalledEntry(turbo, record("a"));
             m.setProgressEntry(turbo, 0.75);
         },
         Trailing{750, false, false, false, false}},
        {"record without revision", [](auto& m) { m.setInstalledEntry(turbo, record()); },
         Trailing{-1, true, false, true, false}},
        {"newest revision unknown", [](auto& m) { m.setInstalledEntry(turbo, record("a")); },
         Trailing{-1, true, false, true, false}},
        {"revisions a and b",
         [](auto& m) {
             m.setInstalledEntry(turbo, record("a"));
             m.setLatestEntry(turbo, "b");
         },
         Trailing{-1, false, true, true, false}},
    };
    Sesvira::EngineSettings& settings = tab();
    EngineRow* row = settings.engineRow(turbo);
    SesviraKit::EngineManager& engines = model->engines();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one row, so the three tables are emptied before each. A leftover
        // progress of 0.75 would otherwise hide the label that the next case expects. It also
        // makes the row find its way back from every state.
        engines.setInstalled({});
        engines.setProgress({});
        engines.setLatest({});
        c.set(engines);
        EXPECT_EQ(trailing(row), c.shown);
    }
}

TEST_F(EngineSettings, ErrorStaysAfterRemovalAndGoesAtTheNextInstall) {
    // Every request fails, but only after 400 ms. That delay keeps the install running long enough
    // to check the row right after the click, before the failure arrives.
    hub.intercept = [](const FakeHub::Request&) -> std::optional<FakeHub::Response> {
        FakeHub::Response slow;
        slow.status = 500;
        slow.delayMs = 400;
        return slow;
    };
    Sesvira::EngineSettings& settings = tab();
    EngineRow* row = settings.engineRow(turbo);
    model->engines().setInstalledEntry(turbo, record("a"));
    model->engines().setErrorEntry(turbo, "Laden fehlgeschlagen");
    EXPECT_EQ(errorLine(row), "Laden fehlgeschlagen");
    EXPECT_EQ(row->note("InstallRow.error")->palette().color(QPalette::WindowText),
              Sesvira::SettingsForm::red());

    // Removal drops the installed entry and leaves the error entry alone, so the row offers the
    // install button and still shows the old message.
    row->removeButton()->click();
    EXPECT_EQ(trailing(row), (Trailing{-1, false, false, false, true}));
    EXPECT_EQ(errorLine(row), "Laden fehlgeschlagen");

    // The click itself enters progress 0 and clears the old error, so both can be checked without
    // waiting. The bar is then visible with value 0, not -1.
    row->installButton()->click();
    EXPECT_EQ(trailing(row), (Trailing{0, false, false, false, false}));
    EXPECT_EQ(errorLine(row), "");
    // The progress entry disappears when an install ends, whether it worked or not. Only then are
    // the install button and the new error text due.
    ASSERT_TRUE(waitUntil([&] { return !model->engines().progress().contains(turbo); }, 30000));
    EXPECT_EQ(trailing(row).install, true);
    EXPECT_FALSE(errorLine(row).isEmpty());
    view->resize(680, 600);
    SesviraTest::saveScreenshot(*view, QStringLiteral("engines-failed"));
}

TEST_F(EngineSettings, TheCircleSelectsInEveryState) {
    Sesvira::EngineSettings& settings = tab();
    EngineRow* row = settings.engineRow(QStringLiteral("parakeet-ultra"));
    // Selecting doesn't need an installed engine: the id is taken over and stored under "engine"
    // while the row still offers the install button.
    row->selector()->click();
    EXPECT_EQ(model->engines().selectedID(), "parakeet-ultra");
    EXPECT_EQ(appSettings().value("engine").toString(), "parakeet-ultra");
    EXPECT_TRUE(row->selector()->isMarked());
    EXPECT_TRUE(trailing(row).install);

    // The only installed engine removed while selected keeps its circle.
    EngineRow* only = settings.engineRow(turbo);
    model->engines().setInstalledEntry(turbo, record("a"));
    only->selector()->click();
    only->removeButton()->click();
    // Removal doesn't touch the selected id, so the row is marked and offers the install button at
    // the same time.
    EXPECT_EQ(model->engines().selectedID(), turbo);
    EXPECT_TRUE(only->selector()->isMarked());
    EXPECT_TRUE(trailing(only).install);
}

TEST_F(EngineSettings, RemovalWaitsForRunningJobs) {
    Sesvira::EngineSettings& settings = tab();
    SesviraKit::EngineManager& engines = model->engines();
    // Revisions a and b give the engine and the summary model an update button next to the remove
    // button, so both buttons can be checked for being enabled.
    engines.setInstalledEntry(turbo, record("a"));
    engines.setLatestEntry(turbo, "b");
    engines.setInstalledEntry(SesviraKit::EngineManager::diarizerID, record());
    model->summaries().setInstalledEntry(qwen, record("a"));
    model->summaries().setLatestEntry(qwen, "b");
    EngineRow* installed = settings.engineRow(turbo);
    EngineRow* missing = settings.engineRow(QStringLiteral("whisper-large-v3"));
    SummaryModelRow* summary = settings.summaryRow(qwen);

    // A running transcription locks removal and update of the installed engine and removal of the
    // diarizer. Installing another engine stays possible, and the summary model isn't affected.
    model->transcriptionJobs().setRunning({QStringLiteral("/a.m4a")});
    EXPECT_FALSE(installed->removeButton()->isEnabled());
    EXPECT_FALSE(installed->updateButton()->isEnabled());
    EXPECT_FALSE(settings.diarizerRow()->removeButton()->isEnabled());
    EXPECT_TRUE(missing->installButton()->isEnabled());
    EXPECT_TRUE(summary->removeButton()->isEnabled());

    // The transcription is cleared before the summary starts, so that each lock is seen on its
    // own. With both running, a lock on the wrong group would go unnoticed.
    model->transcriptionJobs().setRunning({});
    model->summaryJobs().setProgressTable({{QStringLiteral("/a.m4a"), 0.2}});
    EXPECT_TRUE(installed->removeButton()->isEnabled());
    EXPECT_TRUE(installed->updateButton()->isEnabled());
    EXPECT_TRUE(settings.diarizerRow()->removeButton()->isEnabled());
    EXPECT_FALSE(summary->removeButton()->isEnabled());
    // Here the two groups differ: a running summary locks only the removal of its model, while a
    // transcription locks the engine's update as well.
    EXPECT_TRUE(summary->updateButton()->isEnabled());
}

namespace {

// A local-model backend whose replies stay open until the test ends them.
class HeldBackend : public SesviraKit::LocalModelBackend {
public:
    void loadContainer(const SesviraKit::SummaryModelInfo&, const std::optional<InstalledEngine>&,
                       Loaded done) override {
        // The answer comes from the event loop and not from within this call, so loading is still
        // pending when the caller gets control back. The container is empty, as no model is
        // needed.
        QTimer::singleShot(0, [done] {
            done(SesviraKit::LocalModelHandle(std::make_shared<SesviraKit::LocalModelContainer>()));
        });
    }
    void streamLocalReply(SesviraKit::LocalModelHandle, const QString&, const QString&, int, float, Piece,
                          Finished done, SesviraKit::CancelToken) override {
        // Keeps the completion callback without calling it, so the reply counts as running until
        // the test calls it. A second reply would overwrite the first one, which could then no
        // longer be ended.
        open = std::move(done);
    }
    void release(const QString&) override {}
    // Empty until a reply has reached the stream call, which is what the test waits for before it
    // ends the reply.
    Finished open;
};

} // namespace

TEST_F(EngineSettings, RemovalWaitsForAHelpAnswerOfALocalModel) {
    auto backend = std::make_shared<HeldBackend>();
    model->summaries().setLocalBackend(backend);
    model->summaries().setInstalledEntry(qwen, record("a"));
    SummaryModelRow* row = tab().summaryRow(qwen);
    EXPECT_TRUE(row->removeButton()->isEnabled());

    bool answered = false;
    model->summaries().modelReply(*SesviraKit::SummaryModelInfo::find(qwen), "System", "Frage", 10, 0.3f, {},
                                  [&](SesviraKit::Outcome<QString>) { answered = true; }, {});
    // The reply is counted from the request on, before the container is loaded, so the remove
    // button is already locked while the model is still loading.
    EXPECT_EQ(model->summaries().localReplies(), 1);
    EXPECT_FALSE(row->removeButton()->isEnabled());
    // The container arrives through a zero timer, so the event loop has to run before the callback
    // is there to be called.
    ASSERT_TRUE(waitUntil([&] { return bool(backend->open); }));
    // Ending the stream runs the whole chain within this call: the answer is delivered, the count
    // falls back to 0 and the button is enabled again, all without another wait.
    backend->open(SesviraKit::Outcome<std::monostate>(std::monostate{}));
    EXPECT_TRUE(answered);
    EXPECT_EQ(model->summaries().localReplies(), 0);
    EXPECT_TRUE(row->removeButton()->isEnabled());
}

TEST_F(EngineSettings, DiarizerShowsOnlyABusyIndicatorWhilePreparing) {
    Sesvira::EngineSettings& settings = tab();
    Sesvira::DiarizerRow* row = settings.diarizerRow();
    EXPECT_EQ(row->captionLabel()->text(),
              "ca. 30 MB · Apache-2.0 (SesviraKit Diarization), Modelle von pyannote/WeSpeaker");
    EXPECT_EQ(row->selector(), nullptr);
    // The entry says 0.5, yet the row gives its bar a maximum of 0, which Qt draws as a busy
    // indicator. An engine row would show 500 for the same entry.
    model->engines().setProgressEntry(SesviraKit::EngineManager::diarizerID, 0.5);
    EXPECT_TRUE(row->progressBar()->isVisibleTo(view.get()));
    EXPECT_EQ(row->progressBar()->maximum(), 0); // no fraction
    EXPECT_FALSE(row->installButton()->isVisibleTo(view.get()));
    EXPECT_FALSE(row->removeButton()->isVisibleTo(view.get()));

    model->engines().removeProgressEntry(SesviraKit::EngineManager::diarizerID);
    // On an engine row, revisions a and b would bring up the update button. This row keeps its
    // installed label instead.
    model->engines().setInstalledEntry(SesviraKit::EngineManager::diarizerID, record("a"));
    model->engines().setLatestEntry(SesviraKit::EngineManager::diarizerID, "b");
    EXPECT_EQ(trailing(row), (Trailing{-1, true, false, true, false})); // no update for these models
    row->removeButton()->click();
    EXPECT_FALSE(model->engines().isDiarizerInstalled());
    EXPECT_TRUE(trailing(row).install);
}

TEST_F(EngineSettings, InstallDownloadsAndRemovalDeletes) {
    const FakeHub::File file{FakeHub::bytes(1'000'000, 'w'), true};
    hub.setFile("ggml-large-v3-turbo.bin", file);
    // A slow download, so the sheet can be closed and reopened while it runs.
    hub.intercept = [this, file](const FakeHub::Request& request) -> std::optional<FakeHub::Response> {
        // Only the file downloads are slowed down; any other request gets no reply here and is
        // left to the fake hub.
        if (!request.path.contains("/resolve/")) {
            return std::nullopt;
        }
        FakeHub::Response response = hub.fileResponse(file, request);
        // About five seconds, so a loaded machine still closes and reopens the sheet before the end.
        response.dripBytes = 10000;
        // The file has 1,000,000 bytes, which makes 100 pieces of 10,000, and 100 times 50 ms
        // gives 5 seconds.
        response.dripIntervalMs = 50;
        return response;
    };
    tab().engineRow(turbo)->installButton()->click();
    EXPECT_GE(trailing(tab().engineRow(turbo)).bar, 0);
    // Waits until data has arrived, so that the sheet is closed in the middle of a transfer and
    // not before its start.
    ASSERT_TRUE(waitUntil([&] { return model->engines().progress().value(turbo, 0) > 0.05; }));
    view->resize(680, 600);
    SesviraTest::saveScreenshot(*view, QStringLiteral("engines-downloading"));

    // Closing the sheet stops nothing; reopened, the row shows the bar again.
    view->doneButton()->click();
    // This destroys the view with all its rows. The download belongs to the model's engine
    // manager, so its progress entry must still be there on the next line.
    view.reset();
    ASSERT_TRUE(model->engines().progress().contains(turbo));
    EngineRow* reopened = tab().engineRow(turbo);
    // Checked a second time because reopening takes time too. If the download had ended meanwhile,
    // the missing bar would look like a fault of the row.
    ASSERT_TRUE(model->engines().progress().contains(turbo))
        << "the download ended before the sheet reopened";
    EXPECT_GE(trailing(reopened).bar, 0);

    ASSERT_TRUE(waitUntil([&] { return !model->engines().progress().contains(turbo); }, 60000));
    EngineRow* row = tab().engineRow(turbo);
    // The wait also ends when the install fails, so success is checked separately, with the
    // manager's error text as the message.
    ASSERT_TRUE(model->engines().installed().contains(turbo))
        << model->engines().errors().value(turbo).toStdString();
    EXPECT_EQ(trailing(row), (Trailing{-1, true, false, true, false}));
    view->resize(680, 600);
    SesviraTest::saveScreenshot(*view, QStringLiteral("engines-installed"));

    auto filesBelowEngines = [] {
        QStringList files;
        // Lists files at any depth but neither folders nor hidden files, so an empty folder left
        // behind by the removal doesn't count as a leftover.
        QDirIterator it(SesviraKit::EngineManager::enginesFolder(), QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            files << it.next();
        }
        return files;
    };
    // Shows that the search looks in the right place. With a wrong path the check for an empty
    // list after the removal would pass without proving anything.
    EXPECT_FALSE(filesBelowEngines().isEmpty());
    row->removeButton()->click();
    EXPECT_TRUE(trailing(row).install);
    EXPECT_TRUE(filesBelowEngines().isEmpty()) << filesBelowEngines().join(", ").toStdString();
}

TEST_F(SummaryModelRows, TextsAndMemoryWarnings) {
    EXPECT_EQ(tab().summaryRow(qwen)->captionLabel()->text(),
              "ca. 2,3 GB · Apache-2.0 (Alibaba Qwen) · empfohlen ab 8 GB Arbeitsspeicher");
    struct Case {
        int64_t physical;
        QStringList warned;
    };
    // The warning starts below the recommended memory, not at it. Qwen3 4B recommends 8 GB, so 8
    // gives no warning and 7 does. The ids are expected in the order of the model table.
    const Case cases[] = {
        {32, {}},
        {16, {"eurollm-22b", "qwen3-30b"}},
        {8, {"ministral3-8b", "eurollm-22b", "qwen3-30b"}},
        {7, {"qwen3-4b", "ministral3-8b", "eurollm-22b", "qwen3-30b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.physical);
        QStringList warned;
        for (const auto& info : SesviraKit::SummaryModelInfo::local()) {
            if (SummaryModelRow::memoryWarning(c.physical, info.minMemory)) {
                warned << info.id;
            }
        }
        EXPECT_EQ(warned, c.warned);
    }
    EXPECT_EQ(SummaryModelRow::memoryWarning(16, 24),
              "Dieser Computer hat 16 GB, das Modell läuft hier vermutlich nicht flüssig.");

    // The tab is already open at this point, so the rows are refreshed by hand to work out their
    // notes with the new figure. With 16 GB the 30B model gets the warning, while the 4B model has
    // no such label at all.
    SummaryModelRow::setPhysicalMemoryForTesting(16);
    SummaryModelRow* row = tab().summaryRow(QStringLiteral("qwen3-30b"));
    row->refresh();
    const QLabel* warning = row->note(QStringLiteral("SummaryModelRow.memoryWarning"));
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->palette().color(QPalette::WindowText), Sesvira::SettingsForm::orange());
    tab().summaryRow(qwen)->refresh();
    EXPECT_EQ(tab().summaryRow(qwen)->note(QStringLiteral("SummaryModelRow.memoryWarning")), nullptr);
}

TEST_F(SummaryModelRows, NoOperatingSystemModelIsOffered) {
    // Linux has no language model of its own: the rows are the downloadable models.
    EXPECT_EQ(tab().summaryRow(QStringLiteral("apple")), nullptr);
    // Proves that the lookup finds existing rows, so the null above means that there is no such
    // model.
    EXPECT_NE(tab().summaryRow(qwen), nullptr);

    // Puts an error on one row and an available update on another, so the picture shows several
    // states at once.
    model->summaries().setErrorEntry(qwen, QStringLiteral("Der Modell-Hub antwortet nicht."));
    model->summaries().setInstalledEntry(QStringLiteral("ministral3-8b"), record("a"));
    model->summaries().setLatestEntry(QStringLiteral("ministral3-8b"), "b");
    view->resize(680, 600);
    auto* area = qobject_cast<QScrollArea*>(view->tabs()->currentWidget());
    ASSERT_NE(area, nullptr);
    // The 30B model is the last of the summary rows, so scrolling to it brings the section into
    // the picture.
    area->ensureWidgetVisible(tab().summaryRow(QStringLiteral("qwen3-30b")), 0, 0);
    SesviraTest::saveScreenshot(*view, QStringLiteral("engines-summaries"));
}

TEST_F(SummaryModelRows, InstallAndRemoveThroughTheHub) {
    hub.setFile("model.safetensors", QByteArray(300000, 'w'), true);
    // What the runtime checks right after the download: a configuration it reads and a tokenizer
    // with a chat template.
    hub.setFile("config.json", R"({"model_type":"qwen3","hidden_size":16,"num_hidden_layers":1,)"
                               R"("num_attention_heads":2,"intermediate_size":32,"vocab_size":4})");
    // The four tokens with ids 0 to 3 match the vocab_size of 4 in the configuration above.
    hub.setFile("tokenizer.json",
                R"({"model":{"type":"BPE","vocab":{"a":0,"b":1,"c":2,"d":3},"merges":[]}})");
    hub.setFile("tokenizer_config.json", R"({"chat_template":"{% for m in messages %}{% endfor %}"})");
    SummaryModelRow* row = tab().summaryRow(qwen);
    row->installButton()->click();
    EXPECT_EQ(trailing(row), (Trailing{0, false, false, false, false}));
    ASSERT_TRUE(waitUntil([&] { return !model->summaries().progress().contains(qwen); }, 60000));
    ASSERT_TRUE(model->summaries().installed().contains(qwen))
        << model->summaries().errors().value(qwen).toStdString();
    EXPECT_EQ(trailing(row), (Trailing{-1, true, false, true, false}));
    row->removeButton()->click();
    EXPECT_TRUE(trailing(row).install);
    EXPECT_FALSE(model->summaries().installed().contains(qwen));

    // Set only after the first install has succeeded. The files are still on the hub, so the
    // second install can fail only because of these replies.
    hub.intercept = [](const FakeHub::Request&) -> std::optional<FakeHub::Response> {
        FakeHub::Response failed;
        failed.status = 500;
        return failed;
    };
    row->installButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !model->summaries().progress().contains(qwen); }, 30000));
    EXPECT_FALSE(errorLine(row).isEmpty());
    EXPECT_TRUE(trailing(row).install);
}
