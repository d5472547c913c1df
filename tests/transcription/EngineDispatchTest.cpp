/*
 * Checks what reaches the caller when EngineManager::transcribe hands a recording to the server,
 * to Parakeet or to Whisper. The fixture supplies a manager and a server client, and each test
 * plugs in a fake behind one engine before it calls run. The cases look mainly at which language
 * is reported and at how the time offset moves the segments.
 */
#include "support/AudioFiles.h"
#include "support/HttpTestServer.h"
#include "transcription/EngineTestSupport.h"
#include "transcription/FakeParakeet.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace SesviraKit;
using namespace EngineTest;
using SesviraTest::HttpTestServer;

namespace {

class EngineDispatch : public ::testing::Test {
protected:
    // Starts a transcription and waits for its callback, so tests can read the outcome like a
    // return value. The speaker is fixed to "Andere" and no progress callback is passed.
    Outcome<EngineManager::Result> run(const char* id, const std::optional<QString>& hint,
                                       double offset = 0) {
        Completion<EngineManager::Result> done;
        manager->transcribe(file, engine(id), "Andere", offset, {hint}, {}, done.callback());
        EXPECT_TRUE(done.wait());
        return done.outcome();
    }

    // The order of these members matters: the file path needs the folder, and the manager is built
    // from the client and destroyed before it.
    QTemporaryDir folder;
    QString file = folder.filePath("track.wav");
    std::unique_ptr<RemoteAI> remote = server();
    std::unique_ptr<EngineManager> manager = std::make_unique<EngineManager>(*remote);
};

} // namespace

TEST_F(EngineDispatch, TheServerGivesOnlyTheHintAsLanguage) {
    SesviraTest::writeAudio(file, std::vector<float>(48000 * 2, 0.1f), 48000);
    HttpTestServer openAI([](const HttpTestServer::Request&) {
        return HttpTestServer::json(
            R"({"language":"english","text":"Hello","segments":[{"start":0.5,"end":1.5,"text":" Hello"}]})");
    });
    remote->setBaseURL(openAI.baseUrl() + "v1");
    remote->setTranscriptionModel("whisper-1");
    remote->setEnabled(true);

    // The segment starts at 0.5 s in the answer and the offset is 10, hence 10.5 below. The answer
    // also says "english", but without a hint the result names no language.
    auto outcome = run("remote", std::nullopt, 10);
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription().toStdString();
    EXPECT_FALSE(outcome.value().language);
    ASSERT_EQ(outcome.value().segments.size(), 1u);
    EXPECT_DOUBLE_EQ(outcome.value().segments[0].start, 10.5);
    EXPECT_EQ(outcome.value().segments[0].speaker, "Andere");

    outcome = run("remote", QStringLiteral("de"));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value().language, QStringLiteral("de"));

    // The server's failure is passed on as it is.
    remote->setBaseURL("http://127.0.0.1:9/v1");
    // A refused connection has to end as a failure, not as a cancellation, since callers can tell
    // the two apart.
    outcome = run("remote", QStringLiteral("de"));
    EXPECT_FALSE(outcome.ok());
    EXPECT_FALSE(outcome.isCancelled());
}

TEST_F(EngineDispatch, ParakeetNamesNoLanguage) {
    auto parakeet = std::make_shared<FakeParakeet>();
    manager->setParakeetBackend(parakeet);
    // No audio file is written here, as the fake answers without one. The hint reaches the backend
    // but is not repeated in the result.
    const auto outcome = run("parakeet-v3", QStringLiteral("de"), 4);
    ASSERT_TRUE(outcome.ok());
    EXPECT_FALSE(outcome.value().language);
    EXPECT_EQ(parakeet->languageSeen, QStringLiteral("de"));
    ASSERT_EQ(outcome.value().segments.size(), 1u);
    EXPECT_DOUBLE_EQ(outcome.value().segments[0].start, 4);

    // Without a Parakeet runtime the engine counts as not installed.
    manager->setParakeetBackend(nullptr);
    const auto missing = run("parakeet-v3", QStringLiteral("de"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.errorDescription(), "Parakeet TDT v3 ist nicht installiert");
}

TEST_F(EngineDispatch, WhisperWithAHintNeedsNoDetection) {
    SesviraTest::writeAudio(file, std::vector<float>(16000 * 40, 0.2f), 16000);
    ScriptedLoader loader;
    // The scripted result carries "fr", yet the hint "en" is what gets reported.
    loader.model->results = {WhisperTranscriptionResult{" Hi", {}, "fr"}};
    loader.attach(*manager);
    manager->setInstalledEntry("whisper-large-v3", record(folder.path()));
    const auto outcome = run("whisper-large-v3", QStringLiteral("en"));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value().language, QStringLiteral("en"));
    EXPECT_TRUE(loader.model->detections().empty());
}
