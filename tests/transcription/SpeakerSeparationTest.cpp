/*
 * Tests speaker separation in EngineManager from the download of the models to the finished turns.
 * The plain tests cover the static conversions of segments, embeddings and progress. The fixture
 * tests run a manager against a fake hub: an install downloads the files, the real loader reads
 * them, and a scripted voice model then takes over the inference. Results arrive through callbacks
 * on the event loop, so the tests must spin it before they look at an outcome. The models folder,
 * the record file and the hub address live outside the fixture object and are reset before each
 * test.
 */
#include "support/AudioFiles.h"
#include "support/FakeHub.h"
#include "support/HttpTestServer.h"
#include "support/TinyDiarization.h"
#include "transcription/EngineTestSupport.h"

#include "SesviraKit/inference/diarization/OfflineDiarizer.h"
#include "SesviraKit/platform/hub/HubClient.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

using namespace SesviraKit;
using namespace EngineTest;

namespace {

// An omitted embedding stays empty, which stands for a segment without a voice vector. The
// arguments are in a different order from the fields of the struct.
DiarizationSegment seg(const char* id, float start, float end, std::vector<float> embedding = {}) {
    return DiarizationSegment{QString::fromLatin1(id), std::move(embedding), start, end};
}

// One voice everywhere its window has sound; the embedding is a fixed unit axis.
class OneVoice : public DiarizationModels {
public:
    // Scores 589 frames with 7 classes each and puts the single 1 in column 1 when the mean
    // amplitude of the frame exceeds 0.01, otherwise in column 0. The window should have at least
    // 589 samples, so that no frame is empty.
    std::vector<float> segment(const std::vector<float>& window) const override {
        std::vector<float> logits(589 * 7, 0.0f);
        for (size_t f = 0; f < 589; ++f) {
            double sum = 0;
            // Multiplying before dividing lets one frame end exactly where the next begins,
            // although the division is not even. With 160000 samples, frame 1 runs from 271 up to
            // 543.
            const size_t begin = f * window.size() / 589, end = (f + 1) * window.size() / 589;
            for (size_t i = begin; i < end; ++i) {
                sum += std::abs(window[i]);
            }
            logits[f * 7 + (sum / double(end - begin) > 0.01 ? 1 : 0)] = 1.0f;
        }
        return logits;
    }
    // Returns one vector per mask, as the interface expects. Since they are all equal, clustering
    // has no ground for telling two speakers apart.
    std::vector<std::vector<float>> embed(const std::vector<float>&,
                                          const std::vector<std::vector<bool>>& masks) const override {
        return std::vector<std::vector<float>>(masks.size(), std::vector<float>{0.0f, 1.0f, 0.0f});
    }
};

// The model files of both repositories in the real layout (the hub serves one file for both): tiny
// segmentation and embedding networks, loaded by the built-in loader, then run by OneVoice.
QByteArray tinyWeights() {
    SesviraTest::TinySafetensors file;
    SesviraTest::addSegmentation(file, {}, 1);
    SesviraTest::addEmbedding(file, {}, 2);
    return file.bytes();
}

// Fixture with a fake hub, three seconds of audio and a manager whose diarizer is built from
// downloaded files. The manager's state on disk is shared between tests, so setup clears it first.
class SpeakerSeparation : public ::testing::Test {
protected:
    void SetUp() override {
        // Folder and record are at fixed places and outlast a test. Left behind, they would make a
        // new manager believe the models are installed.
        QDir(EngineManager::enginesFolder()).removeRecursively();
        QFile::remove(InstalledStore{QStringLiteral("engines.json")}.path());
        // Written anew for each test, because the offline test points this setting at another
        // server.
        QSettings().setValue(HubClient::settingsKey(), hub->baseUrl());
        hub->setFile("config.json", R"({"sample_rate": 16000})");
        hub->setFile("model.safetensors", tinyWeights(), true);
        manager = makeManager();
        audio = dir.filePath("andere.wav");
        std::vector<float> samples(16000 * 3, 0.0f);
        // The first second stays silent and the tone fills the other two, so the expected turn
        // runs from 1 s to 3 s. Its mean amplitude is about 0.19, well above the 0.01 that
        // OneVoice asks for.
        for (size_t i = 16000; i < samples.size(); ++i) {
            samples[i] = 0.3f * float(std::sin(double(i) * 0.05));
        }
        SesviraTest::writeAudio(audio, samples, 16000);
    }

    // Each call gives a manager without a loaded diarizer but with the same folder, record and
    // hub, which is how a test imitates a restart.
    std::unique_ptr<EngineManager> makeManager() {
        auto m = std::make_unique<EngineManager>(*remote);
        m->setDiarizerFactory([] {
            return std::make_shared<OfflineDiarizer>(
                OfflineDiarizerConfig{}, [](const QString& segmentation, const QString& embedding) {
                    // The loaded networks are thrown away; the call is there so that damaged model
                    // files fail here as they would in real use. Without it the test with the
                    // broken file would succeed.
                    OfflineDiarizer::loadModels(segmentation, embedding);
                    return std::make_shared<OneVoice>();
                });
        });
        return m;
    }

    // Starts a separation and spins the event loop until the result arrives, for at most 60 s.
    // After a timeout the test has failed and the optional is empty, so callers check it before
    // use. The vector for the reports is held by pointer and must outlive progress that is
    // delivered late.
    std::optional<Outcome<SpeakerTurns>> diarize(EngineManager& m, std::vector<double>* reports = nullptr) {
        std::optional<Outcome<SpeakerTurns>> outcome;
        m.diarize(
            audio,
            [reports](double f) {
                EXPECT_TRUE(QThread::currentThread() == QCoreApplication::instance()->thread());
                if (reports) {
                    reports->push_back(f);
                }
            },
            [&](Outcome<SpeakerTurns> o) { outcome.emplace(std::move(o)); });
        EXPECT_TRUE(spinUntil([&] { return outcome.has_value(); }, 60000));
        return outcome;
    }

    // A missing file gives an empty object, so a test for an absent entry also holds when nothing
    // has been saved.
    QJsonObject recordFile() const {
        QFile file(InstalledStore{QStringLiteral("engines.json")}.path());
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    QTemporaryDir dir;
    // Members are destroyed in reverse order: the manager goes first, then the RemoteAI it was
    // given by reference, then the hub.
    std::unique_ptr<FakeHub> hub = std::make_unique<FakeHub>();
    std::unique_ptr<RemoteAI> remote = server();
    std::unique_ptr<EngineManager> manager;
    QString audio;
};

} // namespace

TEST(SpeakerSeparationConversion, labelsInOrderOfFirstSpeechOneTurnPerSegment) {
    DiarizationResult result;
    // Out of order; the two at 5 s keep their order (C after B).
    result.segments = {seg("B", 5, 6), seg("A", 2, 4), seg("B", 0, 1), seg("C", 5, 7)};
    const SpeakerTurns turns = EngineManager::speakerTurns(result);
    ASSERT_EQ(turns.turns.size(), 4u);
    const std::vector<std::tuple<QString, double, double>> expected{
        {"S1", 0, 1}, {"S2", 2, 4}, {"S1", 5, 6}, {"S3", 5, 7}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(turns.turns[i].speaker, std::get<0>(expected[i])) << i;
        EXPECT_EQ(turns.turns[i].start, std::get<1>(expected[i])) << i;
        EXPECT_EQ(turns.turns[i].end, std::get<2>(expected[i])) << i;
    }
    EXPECT_TRUE(turns.embeddings.isEmpty());

    EXPECT_TRUE(EngineManager::speakerTurns({}).turns.empty());
    EXPECT_TRUE(EngineManager::speakerTurns({}).embeddings.isEmpty());
}

TEST(SpeakerSeparationConversion, embeddingsFromTheDatabaseElseTheMeanOfTheSegments) {
    DiarizationResult result;
    // A has vectors of three, two and no values. The empty one is not counted and the mean has the
    // shorter length: (1 + 3) / 2 = 2 and (2 + 4) / 2 = 3, with the third value dropped.
    result.segments = {seg("A", 0, 1, {1, 2, 3}),
                       seg("B", 1, 2, {9, 9}),
                       seg("A", 2, 3, {3, 4}),
                       seg("C", 3, 4),
                       seg("A", 4, 5),
                       seg("C", 5, 6)};
    // Without a database every label averages its segments; C has only empty ones.
    SpeakerTurns turns = EngineManager::speakerTurns(result);
    EXPECT_EQ(turns.embeddings.value("S1"), (std::vector<float>{2, 3}));
    EXPECT_EQ(turns.embeddings.value("S2"), (std::vector<float>{9, 9}));
    // A speaker without any vector gets no entry at all rather than an empty one, while the turns
    // of that speaker are still there.
    EXPECT_FALSE(turns.embeddings.contains("S3"));
    EXPECT_EQ(turns.turns.size(), 6u);

    // A database lacking A: A's is the mean, B's and C's come unchanged from the database.
    result.speakerDatabase = std::map<QString, std::vector<float>>{{"B", {0.6f, 0.8f}}, {"C", {1, 0}}};
    turns = EngineManager::speakerTurns(result);
    EXPECT_EQ(turns.embeddings.value("S1"), (std::vector<float>{2, 3}));
    EXPECT_EQ(turns.embeddings.value("S2"), (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(turns.embeddings.value("S3"), (std::vector<float>{1, 0}));
}

TEST(SpeakerSeparationConversion, progressIsAFractionOnTheMainThread) {
    std::vector<double> seen;
    const TranscriptionEngines::Progress progress = [&](double f) {
        EXPECT_TRUE(QThread::currentThread() == QCoreApplication::instance()->thread());
        seen.push_back(f);
    };
    std::thread worker([&] {
        // 3 of 4 gives 0.75, and a total of 0 must give 0 instead of a division by zero.
        EngineManager::reportDiarizerProgress(3, 4, progress);
        EngineManager::reportDiarizerProgress(3, 0, progress);
        EngineManager::reportDiarizerProgress(5, 4, progress); // not capped
    });
    // Joining before the event loop runs shows that reporting does not wait for the main thread;
    // if it did, this would hang. The three values are delivered once the loop spins, in the order
    // they were sent.
    worker.join();
    ASSERT_TRUE(spinUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (std::vector<double>{0.75, 0.0, 1.25}));
}

TEST_F(SpeakerSeparation, theFirstSeparationInstallsTheModelsThenSeparates) {
    std::vector<ProgressTable> progressSeen;
    // Takes a copy of the table at each change, because the entry is gone again once the install
    // has ended.
    QObject::connect(manager.get(), &EngineManager::progressChanged,
                     [&] { progressSeen.push_back(manager->progress()); });
    EXPECT_FALSE(manager->isDiarizerInstalled());
    std::vector<double> reports;
    const auto outcome = diarize(*manager, &reports);
    ASSERT_TRUE(outcome && outcome->ok()) << (outcome ? outcome->errorDescription().toStdString() : "");

    ASSERT_FALSE(progressSeen.empty());
    // The default of -1 tells a missing entry from a progress of 0.
    EXPECT_EQ(progressSeen.front().value("diarizer", -1), 0.0);
    EXPECT_FALSE(manager->progress().contains("diarizer"));
    EXPECT_TRUE(manager->isDiarizerInstalled());
    // Installed refers to the files and their record, while hasDiarizer tells whether one is
    // loaded in memory; a restart separates the two.
    EXPECT_TRUE(manager->hasDiarizer());
    for (const char* repo : {"aufklarer/Pyannote-Segmentation-MLX", "aufklarer/WeSpeaker-ResNet34-LM-MLX"}) {
        const QString folder = EngineManager::diarizerFolder() + "/" + repo;
        EXPECT_TRUE(QFile::exists(folder + "/config.json")) << repo;
        EXPECT_TRUE(QFile::exists(folder + "/model.safetensors")) << repo;
    }
    const QJsonObject record = recordFile().value("diarizer").toObject();
    EXPECT_EQ(record.value("path").toString(), EngineManager::diarizerFolder());
    EXPECT_FALSE(record.contains("revision"));

    const SpeakerTurns& turns = outcome->value();
    ASSERT_EQ(turns.turns.size(), 1u);
    EXPECT_EQ(turns.turns[0].speaker, "S1");
    EXPECT_NEAR(turns.turns[0].start, 1.0, 0.05);
    EXPECT_NEAR(turns.turns[0].end, 3.0, 0.05);
    EXPECT_EQ(turns.embeddings.value("S1"), (std::vector<float>{0, 1, 0}));
    // Progress may still be queued when the result arrives, so the loop gets a little more time
    // before the last report is checked.
    spinFor(50);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), 1.0);

    // A second separation reuses the prepared diarizer: no further requests.
    const int requests = int(hub->requests().size());
    ASSERT_TRUE(diarize(*manager)->ok());
    EXPECT_EQ(int(hub->requests().size()), requests);
}

TEST_F(SpeakerSeparation, aSeparationDuringARunningInstallFailsWhileTheInstallGoesOn) {
    std::atomic<bool> release{false};
    // Holds back the hub's answers, which keeps the install running for as long as the test needs.
    // An empty result then lets the normal answer through.
    hub->intercept = [&](const FakeHub::Request&) -> std::optional<FakeHub::Response> {
        while (!release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    };
    bool installed = false;
    manager->installDiarizer([&] { installed = true; });
    // The entry exists as soon as the call returns, before the hub has answered anything.
    EXPECT_EQ(manager->progress().value("diarizer", -1), 0.0);

    // The callback copies the calling flag, which is true just while diarize() is on the stack. A
    // result delivered from inside the call would therefore be noticed. Callers can rely on their
    // own code after the call running first.
    bool doneInsideTheCall = false;
    bool calling = true;
    std::optional<Outcome<SpeakerTurns>> outcome;
    manager->diarize(audio, {}, [&](Outcome<SpeakerTurns> o) {
        doneInsideTheCall = calling;
        outcome.emplace(std::move(o));
    });
    calling = false;
    ASSERT_TRUE(spinUntil([&] { return outcome.has_value(); }));
    EXPECT_FALSE(doneInsideTheCall);
    EXPECT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->errorDescription(), "Sprechertrennung nicht verfügbar");
    // The failed separation must not cancel or clear the install it ran into.
    EXPECT_TRUE(manager->progress().contains("diarizer"));

    // Has to come before the wait below, since the install cannot finish while the hub is held
    // back.
    release = true;
    ASSERT_TRUE(spinUntil([&] { return installed; }, 60000));
    EXPECT_TRUE(manager->isDiarizerInstalled()) << manager->errors().value("diarizer").toStdString();
    EXPECT_FALSE(manager->errors().contains("diarizer"));
}

TEST_F(SpeakerSeparation, damagedModelFilesFailTheInstallAndTheSeparationWithTheSameText) {
    // A safetensors file starts with the header length as eight little-endian bytes. Here that is
    // 16, matching the 16 characters that follow, so the length is plausible and the JSON is what
    // fails. The explicit size of 24 is needed because a C string would end at the first zero
    // byte.
    hub->setFile("model.safetensors", QByteArray("\x10\0\0\0\0\0\0\0{not json}      ", 24), true);
    const auto outcome = diarize(*manager);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->ok());
    const QString error = manager->errors().value("diarizer");
    EXPECT_FALSE(error.isEmpty());
    // The settings and the separation show the same text, so a user sees one cause and not two.
    EXPECT_EQ(outcome->errorDescription(), error);
    EXPECT_FALSE(manager->isDiarizerInstalled());
    EXPECT_FALSE(manager->hasDiarizer());
    EXPECT_FALSE(manager->progress().contains("diarizer"));
    EXPECT_FALSE(recordFile().contains("diarizer"));

    // The next install clears the error and succeeds with good files.
    hub->setFile("model.safetensors", tinyWeights(), true);
    // Clears whatever the failed install has downloaded, so that the next one has to fetch the
    // good file.
    QDir(EngineManager::diarizerFolder()).removeRecursively();
    bool finished = false;
    manager->installDiarizer([&] { finished = true; });
    // The old error goes when the new install starts, not when it succeeds.
    EXPECT_FALSE(manager->errors().contains("diarizer"));
    ASSERT_TRUE(spinUntil([&] { return finished; }, 60000));
    EXPECT_TRUE(manager->isDiarizerInstalled()) << manager->errors().value("diarizer").toStdString();
}

TEST_F(SpeakerSeparation, anOfflineMachineDoesNotAskTheHubOnEveryTranscription) {
    // A hub that drops every connection: the machine is offline as far as the models go.
    SesviraTest::HttpTestServer refusing([](const SesviraTest::HttpTestServer::Request&) {
        SesviraTest::HttpTestServer::Response response;
        response.closeWithoutAnswer = true;
        return response;
    });
    // The manager already exists at this point, so the change works because the address is looked
    // up when it is needed and not stored at construction.
    QSettings().setValue(HubClient::settingsKey(), refusing.baseUrl());

    const auto first = diarize(*manager);
    ASSERT_TRUE(first && !first->ok());
    const QString text = first->errorDescription();
    EXPECT_TRUE(text.startsWith("Der Modell-Hub ist nicht erreichbar")) << text.toStdString();
    // Baseline for the checks below: it must stay the same during the pause and grow with a new
    // attempt.
    const qsizetype asked = refusing.requests().size();
    EXPECT_GT(asked, 0);

    // The next transcriptions fail at once with the same text, later than the call, without the hub.
    for (int i = 0; i < 3; ++i) {
        // Even a failure known in advance has to be delivered after the call has returned, as with
        // a separation that really runs.
        bool calling = true;
        bool insideTheCall = false;
        std::optional<Outcome<SpeakerTurns>> again;
        manager->diarize(audio, {}, [&](Outcome<SpeakerTurns> o) {
            insideTheCall = calling;
            again.emplace(std::move(o));
        });
        calling = false;
        ASSERT_TRUE(spinUntil([&] { return again.has_value(); }));
        EXPECT_FALSE(insideTheCall);
        EXPECT_EQ(again->errorDescription(), text);
    }
    EXPECT_EQ(refusing.requests().size(), asked);

    // The install button of the settings asks at once.
    bool finished = false;
    // An install asked for directly ignores the pause that holds back the separations.
    manager->installDiarizer([&] { finished = true; });
    ASSERT_TRUE(spinUntil([&] { return finished; }, 60000));
    EXPECT_GT(refusing.requests().size(), asked);
    EXPECT_TRUE(manager->errors().value("diarizer").startsWith("Der Modell-Hub ist nicht erreichbar"));

    // After the pause a separation asks again, and succeeds once the hub is back.
    manager->setDiarizerRetryDelay(0);
    ASSERT_FALSE(diarize(*manager)->ok());
    const qsizetype beforeThePause = refusing.requests().size();
    // Lets a little time pass, so that the next attempt is clearly later than the failure before
    // it.
    spinFor(20);
    ASSERT_FALSE(diarize(*manager)->ok());
    EXPECT_GT(refusing.requests().size(), beforeThePause);
    QSettings().setValue(HubClient::settingsKey(), hub->baseUrl());
    const auto back = diarize(*manager);
    ASSERT_TRUE(back && back->ok()) << (back ? back->errorDescription().toStdString() : "");
    EXPECT_TRUE(manager->isDiarizerInstalled());
}

TEST_F(SpeakerSeparation, afterARestartOfflineTheInstalledModelsStillSeparate) {
    bool finished = false;
    manager->installDiarizer([&] { finished = true; });
    ASSERT_TRUE(spinUntil([&] { return finished; }, 60000));
    ASSERT_TRUE(manager->isDiarizerInstalled());

    // The setting still holds the address of the stopped hub, so a separation that needed a
    // download would fail.
    hub.reset(); // the hub is gone
    auto restarted = makeManager();
    EXPECT_TRUE(restarted->isDiarizerInstalled());
    // The record on disk is enough to count as installed; the models are loaded by the first
    // separation that needs them.
    EXPECT_FALSE(restarted->hasDiarizer());
    const auto outcome = diarize(*restarted);
    ASSERT_TRUE(outcome && outcome->ok()) << (outcome ? outcome->errorDescription().toStdString() : "");
    EXPECT_EQ(outcome->value().turns.size(), 1u);
    EXPECT_TRUE(restarted->hasDiarizer());
}

TEST_F(SpeakerSeparation, removalDeletesOnlyTheDiarizerFolderAndTheRecord) {
    bool finished = false;
    manager->installDiarizer([&] { finished = true; });
    ASSERT_TRUE(spinUntil([&] { return finished; }, 60000));
    // A file in the Whisper folder stands for another engine's data and must survive the removal.
    const QString whisperFile = EngineManager::whisperFolder() + "/keep.bin";
    QDir().mkpath(EngineManager::whisperFolder());
    QFile(whisperFile).open(QIODevice::WriteOnly);

    manager->removeDiarizer();
    EXPECT_FALSE(manager->isDiarizerInstalled());
    EXPECT_FALSE(manager->hasDiarizer());
    EXPECT_FALSE(QFileInfo::exists(EngineManager::diarizerFolder()));
    EXPECT_TRUE(QFileInfo::exists(whisperFile));
    EXPECT_FALSE(recordFile().contains("diarizer"));

    // With the folder already gone the record still goes and the file is saved.
    manager->setInstalledEntry("diarizer", record(EngineManager::diarizerFolder()));
    manager->store().save(manager->installed());
    ASSERT_TRUE(recordFile().contains("diarizer"));
    manager->removeDiarizer();
    EXPECT_FALSE(manager->isDiarizerInstalled());
    EXPECT_FALSE(recordFile().contains("diarizer"));
}
