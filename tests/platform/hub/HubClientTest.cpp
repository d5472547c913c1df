#include "support/FakeHub.h"

#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/platform/hub/HubClient.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace SesviraKit;

namespace {

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Every file below a folder, relative, sorted; the client's own bookkeeping left out.
QStringList filesBelow(const QString& folder) {
    QStringList names;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString name = QDir(folder).relativeFilePath(it.next());
        if (!name.startsWith(QLatin1String(".sesvira-hub/"))) {
            names << name;
        }
    }
    names.sort();
    return names;
}

QString errorText(const std::function<void()>& call) {
    try {
        call();
    } catch (const SesviraError& error) {
        return error.errorDescription();
    } catch (const CancellationError&) {
        return QStringLiteral("<cancelled>");
    }
    return QStringLiteral("<no error>");
}

class HubSnapshot : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        base = temp.path() + QStringLiteral("/Engines/llm");
        hub.setFile("model.safetensors", FakeHub::bytes(300000, 1), true);
        hub.setFile("config.json", R"({"model_type":"qwen3"})");
        hub.setFile("tokenizer.json", FakeHub::bytes(5000, 2));
        hub.setFile("chat_template.jinja", "{{ messages }}");
        hub.setFile("README.md", "# Modell");
        hub.setFile("images/figure.png", FakeHub::bytes(2000, 3));
        hub.setFile("sub/extra.safetensors", FakeHub::bytes(1000, 4), true);
    }

    HubClient client() const {
        HubClient client(base, hub.baseUrl());
        client.setTransferWindow(3000);
        return client;
    }

    static const QStringList& patterns() {
        static const QStringList list{"*.safetensors", "*.json", "*.jinja"};
        return list;
    }

    QTemporaryDir temp;
    QString base;
    FakeHub hub;
};

} // namespace

TEST_F(HubSnapshot, FetchesExactlyTheMatchingFilesAndASecondSnapshotDownloadsNothing) {
    std::vector<double> reports;
    const QString folder =
        client().snapshot("owner/model", "main", patterns(), [&](double f) { reports.push_back(f); });

    EXPECT_EQ(folder, QDir(base + "/owner/model").canonicalPath());
    EXPECT_EQ(filesBelow(folder), (QStringList{"chat_template.jinja", "config.json", "model.safetensors",
                                               "sub/extra.safetensors", "tokenizer.json"}));
    EXPECT_EQ(readAll(folder + "/model.safetensors"), FakeHub::bytes(300000, 1));
    EXPECT_EQ(readAll(folder + "/sub/extra.safetensors"), FakeHub::bytes(1000, 4));
    EXPECT_EQ(readAll(folder + "/config.json"), R"({"model_type":"qwen3"})");
    QStringList fetched = hub.downloads();
    fetched.sort();
    EXPECT_EQ(fetched, filesBelow(folder));

    ASSERT_FALSE(reports.empty());
    EXPECT_DOUBLE_EQ(reports.back(), 1.0);
    for (size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i], reports[i - 1]);
    }

    const qsizetype before = hub.downloads().size();
    reports.clear();
    EXPECT_EQ(client().snapshot("owner/model", "main", patterns(), [&](double f) { reports.push_back(f); }),
              folder);
    EXPECT_EQ(hub.downloads().size(), before);
    ASSERT_FALSE(reports.empty());
    EXPECT_DOUBLE_EQ(reports.back(), 1.0);
}

TEST_F(HubSnapshot, WithoutItsListOfFinishedFilesOnlyFilesWithoutChecksumLoadAgain) {
    const QString folder = client().snapshot("owner/model", "main", patterns());
    ASSERT_TRUE(QFile::remove(folder + "/.sesvira-hub/files.json"));
    const qsizetype before = hub.downloads().size();
    client().snapshot("owner/model", "main", patterns());
    QStringList again = hub.downloads().mid(before);
    again.sort();
    EXPECT_EQ(again, (QStringList{"chat_template.jinja", "config.json", "tokenizer.json"}));
    EXPECT_EQ(readAll(folder + "/model.safetensors"), FakeHub::bytes(300000, 1));
}

TEST_F(HubSnapshot, ANewRevisionOfAFileIsFetchedAgainEvenWithTheSameSize) {
    const QString folder = client().snapshot("owner/model", "main", {"config.json"});
    // Same length, other content: the listing's object id changes, so size alone must not decide.
    hub.setFile("config.json", FakeHub::File{R"({"model_type":"qwen4"})", false, std::nullopt, "b1"});
    client().snapshot("owner/model", "main", {"config.json"});
    EXPECT_EQ(hub.downloads(), (QStringList{"config.json", "config.json"}));
    EXPECT_EQ(readAll(folder + "/config.json"), R"({"model_type":"qwen4"})");
}

TEST_F(HubSnapshot, AFileListedWithoutAnyContentIdIsFetchedEveryTime) {
    // A hub that names neither an object id nor a checksum gives no way to tell a kept file from a
    // changed one of the same size: it must be loaded again rather than kept.
    hub.intercept = [&](const FakeHub::Request& request) -> std::optional<FakeHub::Response> {
        if (!request.path.startsWith("/api/models/")) {
            return std::nullopt;
        }
        const QJsonArray siblings{QJsonObject{{"rfilename", "config.json"}, {"size", 22}}};
        return SesviraTest::HttpTestServer::json(
            QJsonDocument(QJsonObject{{"sha", FakeHub::sha}, {"siblings", siblings}}).toJson());
    };
    hub.setFile("config.json", R"({"model_type":"qwen3"})");
    const QString folder = client().snapshot("owner/model", "main", {"config.json"});
    hub.setFile("config.json", R"({"model_type":"qwen4"})");
    client().snapshot("owner/model", "main", {"config.json"});
    EXPECT_EQ(hub.downloads(), (QStringList{"config.json", "config.json"}));
    EXPECT_EQ(readAll(folder + "/config.json"), R"({"model_type":"qwen4"})");
}

TEST_F(HubSnapshot, AConnectionCutInTheMiddleOfAFileResumesWhereItStopped) {
    hub.intercept = [&](const FakeHub::Request& request) -> std::optional<FakeHub::Response> {
        if (request.path.endsWith("/model.safetensors") && !request.headers.contains("range")) {
            FakeHub::Response response;
            response.body = FakeHub::bytes(300000, 1);
            response.bodyBytesBeforeClose = 120000;
            return response;
        }
        return std::nullopt;
    };
    std::vector<double> reports;
    const QString folder =
        client().snapshot("owner/model", "main", {"*.safetensors"}, [&](double f) { reports.push_back(f); });

    EXPECT_EQ(readAll(folder + "/model.safetensors"), FakeHub::bytes(300000, 1));
    QList<QByteArray> ranges;
    for (const auto& request : hub.requests()) {
        if (request.path.endsWith("/model.safetensors")) {
            ranges << request.headers.value("range", "<none>");
        }
    }
    // Qt may itself resend a request whose connection broke; what counts is how it ends.
    ASSERT_GE(ranges.size(), 2);
    EXPECT_EQ(ranges.last(), "bytes=120000-");
    EXPECT_EQ(ranges.count("<none>"), ranges.size() - 1);
    for (size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i], reports[i - 1]);
    }
    EXPECT_DOUBLE_EQ(reports.back(), 1.0);
}

TEST_F(HubSnapshot, AResumeThroughTheHubsRedirectKeepsTheRange) {
    // The hub sends large files on to a storage host; the range must survive that hop.
    std::atomic<int> cuts{0};
    hub.intercept = [&](const FakeHub::Request& request) -> std::optional<FakeHub::Response> {
        if (request.path.endsWith("/resolve/" + QByteArray(FakeHub::sha) + "/model.safetensors")) {
            FakeHub::Response response;
            response.status = 302;
            response.headers.append({QByteArray("Location"), (hub.baseUrl() + "storage/blob-1").toUtf8()});
            return response;
        }
        if (request.path == "/storage/blob-1") {
            FakeHub::Response response = hub.fileResponse({FakeHub::bytes(300000, 1)}, request);
            if (!request.headers.contains("range") && cuts++ < 3) {
                response.bodyBytesBeforeClose = 90000;
            }
            return response;
        }
        return std::nullopt;
    };
    const QString folder = client().snapshot("owner/model", "main", {"model.safetensors"});
    EXPECT_EQ(readAll(folder + "/model.safetensors"), FakeHub::bytes(300000, 1));
    EXPECT_EQ(hub.requests().last().path, "/storage/blob-1");
    EXPECT_EQ(hub.requests().last().headers.value("range"), "bytes=90000-");
}

TEST_F(HubSnapshot, AFailedSnapshotLeavesNoFinalFileAndTheNextOneResumes) {
    // While broken, a whole-file answer breaks off after 50000 bytes and a resume gets nothing.
    std::atomic<bool> broken{true};
    hub.intercept = [&](const FakeHub::Request& request) -> std::optional<FakeHub::Response> {
        if (broken && request.path.endsWith("/model.safetensors")) {
            FakeHub::Response response;
            if (!request.headers.contains("range")) {
                response.body = FakeHub::bytes(300000, 1);
                response.bodyBytesBeforeClose = 50000;
            } else {
                response.closeWithoutAnswer = true;
            }
            return response;
        }
        return std::nullopt;
    };
    HubClient first = client();
    first.setRetries(0);
    EXPECT_TRUE(errorText([&] {
                    first.snapshot("owner/model", "main", {"model.safetensors"});
                }).startsWith("Der Download von „model.safetensors“ ist abgebrochen"));
    EXPECT_FALSE(QFile::exists(base + "/owner/model/model.safetensors"));

    broken = false;
    const QString folder = client().snapshot("owner/model", "main", {"model.safetensors"});
    EXPECT_EQ(readAll(folder + "/model.safetensors"), FakeHub::bytes(300000, 1));
    EXPECT_EQ(hub.requests().last().headers.value("range"), "bytes=50000-");
}

TEST_F(HubSnapshot, AHubThatIgnoresTheRangeStillGivesTheWholeFile) {
    std::atomic<int> calls{0};
    hub.intercept = [&](const FakeHub::Request& request) -> std::optional<FakeHub::Response> {
        if (!request.path.endsWith("/model.safetensors")) {
            return std::nullopt;
        }
        FakeHub::Response response;
        response.body = FakeHub::bytes(300000, 1); // always 200 with everything
        if (calls++ == 0) {
            response.bodyBytesBeforeClose = 70000;
        }
        return response;
    };
    const QString folder = client().snapshot("owner/model", "main", {"model.safetensors"});
    EXPECT_EQ(readAll(folder + "/model.safetensors"), FakeHub::bytes(300000, 1));
    EXPECT_GE(calls.load(), 2);
    EXPECT_TRUE(hub.requests().last().headers.contains("range"));
}

TEST_F(HubSnapshot, AWrongChecksumIsRefusedAndNothingIsKept) {
    hub.setFile("model.safetensors",
                FakeHub::File{FakeHub::bytes(300000, 1), true, QByteArray(64, 'a'), "b0"});
    EXPECT_EQ(errorText([&] { client().snapshot("owner/model", "main", {"*.safetensors"}); }),
              "Die Prüfsumme von „model.safetensors“ stimmt nicht; die Datei wurde verworfen.");
    EXPECT_FALSE(QFile::exists(base + "/owner/model/model.safetensors"));
    EXPECT_TRUE(QDir(base + "/owner/model/.sesvira-hub").entryList({"*.part"}, QDir::Files).isEmpty());
}

TEST_F(HubSnapshot, UnsafeNamesFromTheListingAreRefusedBeforeAnythingIsWritten) {
    const char* names[] = {"../evil.json",     "/tmp/evil.json",         "sub/../../evil.json",
                           "a\\..\\evil.json", "a//evil.json",           "./evil.json",
                           "evil\n.json",      ".sesvira-hub/files.json"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        FakeHub local;
        local.setFile("config.json", "{}");
        local.setFile(name, "{\"pwned\":true}");
        HubClient client(base, local.baseUrl());
        EXPECT_TRUE(errorText([&] {
                        client.snapshot("owner/model", "main", {"*.json"});
                    }).startsWith("Der Modell-Hub nennt einen unzulässigen Dateinamen"));
        EXPECT_TRUE(local.downloads().isEmpty());
    }
    QStringList everything;
    QDirIterator it(temp.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        everything << it.next();
    }
    EXPECT_TRUE(everything.filter("evil").isEmpty()) << everything.join(", ").toStdString();
    EXPECT_FALSE(QFile::exists("/tmp/evil.json"));
}

TEST_F(HubSnapshot, ALinkPlantedInsideTheFolderCannotLeadOutOfIt) {
    QTemporaryDir outside;
    ASSERT_TRUE(QDir().mkpath(base + "/owner/model"));
    ASSERT_TRUE(QFile::link(outside.path(), base + "/owner/model/sub"));
    EXPECT_TRUE(errorText([&] {
                    client().snapshot("owner/model", "main", {"sub/*"});
                }).startsWith("Der Modell-Hub nennt einen unzulässigen Dateinamen"));
    EXPECT_TRUE(QDir(outside.path()).isEmpty());
}

TEST_F(HubSnapshot, CancellingStopsAtOnceAndLeavesNoFinalFile) {
    hub.intercept = [&](const FakeHub::Request& request) -> std::optional<FakeHub::Response> {
        if (request.path.endsWith("/model.safetensors")) {
            FakeHub::Response response;
            response.body = FakeHub::bytes(300000, 1);
            response.delayMs = 5000;
            return response;
        }
        return std::nullopt;
    };
    CancelToken cancellation;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancellation.cancel();
    });
    QElapsedTimer timer;
    timer.start();
    const QString text =
        errorText([&] { client().snapshot("owner/model", "main", patterns(), {}, cancellation); });
    canceller.join();
    EXPECT_EQ(text, "<cancelled>");
    EXPECT_LT(timer.elapsed(), 2000);
    EXPECT_FALSE(QFile::exists(base + "/owner/model/model.safetensors"));
}

TEST_F(HubSnapshot, ASingleFileDownloadFetchesOnlyThatFile) {
    const QString path = client().downloadFile("owner/model", "main", "sub/extra.safetensors");
    EXPECT_EQ(path, QDir(base + "/owner/model").canonicalPath() + "/sub/extra.safetensors");
    EXPECT_EQ(readAll(path), FakeHub::bytes(1000, 4));
    EXPECT_EQ(hub.downloads(), QStringList{"sub/extra.safetensors"});
    EXPECT_EQ(errorText([&] { client().downloadFile("owner/model", "main", "missing.bin"); }),
              "Die Datei „missing.bin“ gibt es im Modell „owner/model“ nicht.");
}

TEST_F(HubSnapshot, PatternsThatMatchNothingFailWithAClearText) {
    EXPECT_EQ(errorText([&] { client().snapshot("owner/model", "main", {"*.gguf"}); }),
              "Das Modell „owner/model“ enthält keine passenden Dateien.");
}

TEST_F(HubSnapshot, StalledAnswersAndStalledFilesTimeOut) {
    std::atomic<bool> stallListing{true};
    hub.intercept = [&](const FakeHub::Request& request) -> std::optional<FakeHub::Response> {
        if (stallListing || request.path.contains("/resolve/")) {
            FakeHub::Response response;
            response.delayMs = 4000;
            return response;
        }
        return std::nullopt;
    };
    HubClient stalled = client();
    stalled.setAnswerTimeout(300);
    stalled.setTransferWindow(300);
    stalled.setRetries(0);
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(errorText([&] { stalled.snapshot("owner/model", "main", patterns()); }),
              "Der Modell-Hub antwortet nicht mehr (Zeitüberschreitung).");
    stallListing = false;
    EXPECT_EQ(errorText([&] { stalled.snapshot("owner/model", "main", {"config.json"}); }),
              "Der Download von „config.json“ ist abgebrochen: Der Modell-Hub antwortet nicht mehr "
              "(Zeitüberschreitung).");
    EXPECT_LT(timer.elapsed(), 3000);
    EXPECT_FALSE(QFile::exists(base + "/owner/model/config.json"));
}

TEST_F(HubSnapshot, ARedirectToPlainHttpElsewhereIsRefused) {
    hub.intercept = [&](const FakeHub::Request& request) -> std::optional<FakeHub::Response> {
        if (request.path.contains("/resolve/")) {
            FakeHub::Response response;
            response.status = 302;
            // TEST-NET address: never routed, and refused before any connection anyway.
            response.headers.append(
                {QByteArray("Location"), QByteArray("http://192.0.2.1/model.safetensors")});
            return response;
        }
        return std::nullopt;
    };
    EXPECT_EQ(errorText([&] { client().snapshot("owner/model", "main", {"config.json"}); }),
              "Der Modell-Hub leitet auf eine unsichere Adresse um.");
    EXPECT_FALSE(QFile::exists(base + "/owner/model/config.json"));
}

TEST(HubRevision, LookupFollowsTheAnswerNotTheStatus) {
    struct Case {
        const char* name;
        int status;
        QByteArray body;
        const char* expected; // "<error>" when the lookup throws, "" for nothing
    };
    const Case cases[] = {
        {"sha", 200, R"({"sha":"abc123def4567","siblings":[]})", "abc123def4567"},
        {"hub error object", 404, R"({"error":"Repository not found"})", ""},
        {"sha not text", 200, R"({"sha":12})", ""},
        {"array", 200, R"([{"sha":"abc"}])", ""},
        {"not JSON", 200, "<html>Bad Gateway</html>", "<error>"},
        {"too large", 200, "{\"sha\":\"" + QByteArray(2 << 20, 'a') + "\"}", "<error>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SesviraTest::HttpTestServer server(
            [&](const auto&) { return SesviraTest::HttpTestServer::json(c.body, c.status); });
        HubClient client({}, server.baseUrl());
        std::optional<QString> sha;
        const QString error = errorText([&] { sha = client.lookupRevision("owner/model"); });
        if (QByteArray(c.expected) == "<error>") {
            EXPECT_NE(error, "<no error>");
        } else {
            EXPECT_EQ(error, "<no error>");
            EXPECT_EQ(sha.value_or(QString()), QString::fromLatin1(c.expected));
        }
        ASSERT_EQ(server.requests().size(), 1);
        EXPECT_EQ(server.requests()[0].path, "/api/models/owner/model/revision/main");
    }
}

TEST(HubRevision, ResolvingNeedsAnAnswerWithACommitId) {
    SesviraTest::HttpTestServer server([](const auto&) {
        return SesviraTest::HttpTestServer::json(R"({"error":"Repository not found"})", 404);
    });
    HubClient client({}, server.baseUrl());
    EXPECT_EQ(errorText([&] { client.resolveRevision("owner/model"); }),
              "Das Modell „owner/model“ gibt es auf dem Modell-Hub nicht.");
    EXPECT_EQ(errorText([&] { client.resolveRevision("../model"); }), "Ungültige Modell-Kennung „../model“.");
}

TEST(HubRevision, AnUnreachableHubFailsWithAGermanText) {
    quint16 port = 0;
    {
        SesviraTest::HttpTestServer server(
            [](const auto&) { return SesviraTest::HttpTestServer::Response(); });
        port = server.port();
    }
    HubClient client({}, QStringLiteral("http://127.0.0.1:%1").arg(port));
    // German first; the network layer's English words only after it, in quotes.
    EXPECT_EQ(errorText([&] { client.lookupRevision("owner/model"); }).toStdString(),
              "Der Modell-Hub ist nicht erreichbar: Verbindung abgelehnt („Connection refused“).");
}

TEST(HubEndpoint, OnlyHttpsOrThisComputer) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://huggingface.co/", "https://huggingface.co"},
        {"  https://mirror.example.org/hub//  ", "https://mirror.example.org/hub"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"http://localhost:9", "http://localhost:9"},
        {"http://[::1]:9", "http://[::1]:9"},
        {"http://huggingface.co", ""},
        {"ftp://127.0.0.1", ""},
        {"https://user:pw@huggingface.co", ""},
        {"huggingface.co", ""},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const auto url = HubClient::checkedEndpoint(QString::fromLatin1(text));
        EXPECT_EQ(url ? url->toString() : QString(), QString::fromLatin1(expected));
    }
    HubClient insecure({}, "http://huggingface.co");
    EXPECT_TRUE(
        errorText([&] { insecure.lookupRevision("owner/model"); }).startsWith("Die Adresse des Modell-Hubs"));
}

TEST(HubEndpoint, TheSettingChoosesTheHub) {
    EXPECT_EQ(HubClient().endpoint()->toString(), "https://huggingface.co");
    SesviraTest::HttpTestServer server(
        [](const auto&) { return SesviraTest::HttpTestServer::json(R"({"sha":"0123456789abc"})"); });
    QSettings().setValue(HubClient::settingsKey(), server.baseUrl());
    EXPECT_EQ(HubClient().lookupRevision("owner/model").value_or(QString()), "0123456789abc");
}

TEST(HubEndpoint, FileAddressesEncodeEachComponent) {
    HubClient client({}, "https://hub.example.org/");
    EXPECT_EQ(client.fileURL("owner/model", FakeHub::sha, "sub dir/a#b.json").toString(QUrl::FullyEncoded),
              QString("https://hub.example.org/owner/model/resolve/") + FakeHub::sha +
                  "/sub%20dir/a%23b.json");
}

namespace {

// A listing of one file, "config.json", with the given JSON value as its size (absent: no key).
std::optional<FakeHub::Response> listingWithSize(const FakeHub::Request& request,
                                                 const std::optional<QJsonValue>& size) {
    if (!request.path.startsWith("/api/models/")) {
        return std::nullopt;
    }
    QJsonObject item{{"rfilename", "config.json"}, {"blobId", QString(40, QLatin1Char('b'))}};
    if (size) {
        item.insert("size", *size);
    }
    return SesviraTest::HttpTestServer::json(
        QJsonDocument(QJsonObject{{"sha", FakeHub::sha}, {"siblings", QJsonArray{item}}}).toJson());
}

QStringList partFiles(const QString& repositoryFolder) {
    return QDir(repositoryFolder + "/.sesvira-hub").entryList({"*.part"}, QDir::Files);
}

} // namespace

TEST_F(HubSnapshot, AFileWithoutAUsableSizeFailsBeforeAnyDownload) {
    const std::pair<const char*, std::optional<QJsonValue>> cases[] = {
        {"absent", std::nullopt},   {"negative", QJsonValue(-1)}, {"fraction", QJsonValue(21.5)},
        {"text", QJsonValue("22")}, {"null", QJsonValue()},
    };
    for (const auto& [what, size] : cases) {
        SCOPED_TRACE(what);
        hub.intercept = [size = size](const FakeHub::Request& request) {
            return listingWithSize(request, size);
        };
        EXPECT_EQ(errorText([&] { client().snapshot("owner/model", "main", {"config.json"}); }),
                  "Die Modellliste nennt für „config.json“ keine gültige Größe.");
        EXPECT_TRUE(hub.downloads().isEmpty());
    }
}

TEST_F(HubSnapshot, ABodyLongerThanTheListedSizeFailsTheFileAndRemovesWhatCame) {
    // Once with the longer length announced, once as an endless-looking body ended only by closing.
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "announced" : "close-delimited");
        const qsizetype before = hub.downloads().size();
        hub.intercept = [&, announced](const FakeHub::Request& request) -> std::optional<FakeHub::Response> {
            if (!request.path.contains("/resolve/")) {
                return listingWithSize(request, QJsonValue(22));
            }
            FakeHub::Response response;
            response.body = FakeHub::bytes(4 << 20, 7);
            response.omitContentLength = !announced;
            return response;
        };
        EXPECT_EQ(errorText([&] { client().snapshot("owner/model", "main", {"config.json"}); }),
                  "„config.json“ ist größer, als die Modellliste angibt; die Datei wurde verworfen.");
        EXPECT_EQ(hub.downloads().size(), before + 1); // failed, not tried again
        EXPECT_FALSE(QFile::exists(base + "/owner/model/config.json"));
        EXPECT_TRUE(partFiles(base + "/owner/model").isEmpty());
    }
}

TEST_F(HubSnapshot, AFileThatCannotFitOnTheDiskIsNotStarted) {
    hub.intercept = [](const FakeHub::Request& request) {
        return listingWithSize(request, QJsonValue(8.0e15)); // 8 PB
    };
    const QString text = errorText([&] { client().snapshot("owner/model", "main", {"config.json"}); });
    EXPECT_TRUE(text.startsWith("Nicht genug Speicherplatz für „config.json“: 8,4 PB nötig, "))
        << text.toStdString();
    EXPECT_TRUE(hub.downloads().isEmpty());
}

TEST_F(HubSnapshot, DrippingAnswersEndAtTheirDeadlineWhateverTrickles) {
    // One byte every 100 ms: each byte would restart a timer that only measures the gap.
    struct Case {
        const char* what;
        bool dripListing;
        const char* expected;
    };
    const Case cases[] = {
        {"listing", true, "Der Modell-Hub antwortet nicht mehr (Zeitüberschreitung)."},
        {"file", false,
         "Der Download von „tokenizer.json“ ist abgebrochen: Der Modell-Hub liefert zu langsam."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hub.intercept = [&hub = hub,
                         &c](const FakeHub::Request& request) -> std::optional<FakeHub::Response> {
            const bool listing = request.path.startsWith("/api/models/");
            if (listing != c.dripListing) {
                return std::nullopt;
            }
            FakeHub::Response response;
            if (listing) {
                response.body = QByteArray(4000, ' ') + "{}";
            } else {
                response = hub.fileResponse({FakeHub::bytes(5000, 2)}, request);
            }
            response.dripBytes = 1;
            response.dripIntervalMs = 100;
            return response;
        };
        const int deadline = 1500;
        HubClient slow = client();
        slow.setAnswerTimeout(deadline);
        slow.setTransferWindow(deadline);
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(errorText([&] { slow.snapshot("owner/model", "main", {"tokenizer.json"}); }), c.expected);
        EXPECT_LT(timer.elapsed(), deadline + 2000);
        EXPECT_FALSE(QFile::exists(base + "/owner/model/tokenizer.json"));
    }
}

TEST_F(HubSnapshot, ARedirectLoopSaysSo) {
    for (const QByteArray& looping : {QByteArray("/api/models/"), QByteArray("/resolve/")}) {
        SCOPED_TRACE(looping.constData());
        hub.intercept = [&, looping](const FakeHub::Request& request) -> std::optional<FakeHub::Response> {
            if (!request.path.contains(looping)) {
                return std::nullopt;
            }
            FakeHub::Response response;
            response.status = 302;
            response.headers.append(
                {QByteArray("Location"), (hub.baseUrl().chopped(1) + request.path).toUtf8()});
            return response;
        };
        EXPECT_EQ(errorText([&] { client().snapshot("owner/model", "main", {"config.json"}); }).toStdString(),
                  "Zu viele Weiterleitungen.");
        EXPECT_FALSE(QFile::exists(base + "/owner/model/config.json"));
    }
}
