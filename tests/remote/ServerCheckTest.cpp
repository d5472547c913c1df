#include "RemoteTestSupport.h"
#include "support/HttpTestServer.h"
#include "support/ServerReplies.h"

#include "SesviraKit/remote/RemoteAI.h"

#include <QElapsedTimer>
#include <QTcpServer>

#include <gtest/gtest.h>

using namespace SesviraKit;
using SesviraTest::HttpTestServer;
using Ability = RemoteAI::Ability;
namespace Replies = SesviraTest::ServerReplies;

namespace {

class ServerCheck : public ::testing::Test {
protected:
    RemoteAI::ServerCheck check(const QString& address) {
        remote.setBaseURL(address);
        remote.setEnabled(true);
        std::optional<RemoteAI::ServerCheck> result;
        remote.checkServer([&](RemoteAI::ServerCheck found) { result = std::move(found); });
        QElapsedTimer timer;
        timer.start();
        while (!result && timer.elapsed() < 60000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        EXPECT_TRUE(result.has_value());
        return result.value_or(RemoteAI::ServerCheck{});
    }

    RemoteAI remote{nullptr, SesviraTest::privateKeychainService()};
};

} // namespace

TEST_F(ServerCheck, WhisperServerTranscribesThoughItListsNoModels) {
    HttpTestServer server(
        [](const HttpTestServer::Request& request) { return Replies::whisperServer(request); });
    remote.setTranscriptionModel(QStringLiteral("whisper-1"));
    remote.setChatModel(QStringLiteral("gpt-4o-mini"));
    const auto found = check(server.baseUrl() + "v1");

    EXPECT_FALSE(found.failure.has_value()) << found.failure.value_or(QString()).toStdString();
    EXPECT_FALSE(found.models.has_value());
    EXPECT_EQ(found.modelsNote,
              QStringLiteral(
                  "Eine Liste der Modelle bietet der Server nicht an (404): „File Not Found (/v1/models)“"));
    EXPECT_EQ(found.transcription, Ability::yes) << found.transcriptionText.toStdString();
    EXPECT_EQ(found.chat, Ability::no);
    EXPECT_EQ(
        found.chatText,
        QStringLiteral("Der Server fasst nicht zusammen (404): „File Not Found (/v1/chat/completions)“. "
                       "Wähle unter Einstellungen › Engines ein KI-Modell auf diesem Computer oder trage "
                       "unter Externe KI einen Server und ein Modell ein, die zusammenfassen."));

    // The probe is an m4a part like the real uploads, with the configured name.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(requests[1].path, QByteArray("/v1/audio/transcriptions"));
    EXPECT_TRUE(requests[1].body.contains("filename=\"part-1.m4a\""));
    EXPECT_TRUE(requests[1].body.contains("ftyp")) << "an MPEG-4 file";
    EXPECT_TRUE(requests[1].body.contains("whisper-1"));
    EXPECT_TRUE(requests[2].body.contains("\"gpt-4o-mini\""));

    // Learned for these names: the server transcribes, it does not summarise.
    EXPECT_EQ(remote.transcriptionAbility(), Ability::yes);
    EXPECT_TRUE(remote.canTranscribe());
    EXPECT_EQ(remote.chatAbility(), Ability::no);
    EXPECT_FALSE(remote.canChat());
}

TEST_F(ServerCheck, LlamaServerChatsButCannotTranscribe) {
    HttpTestServer server(
        [](const HttpTestServer::Request& request) { return Replies::llamaServer(request); });
    remote.setTranscriptionModel(QStringLiteral("whisper-1"));
    const auto found = check(server.baseUrl() + "v1");

    ASSERT_TRUE(found.models.has_value());
    EXPECT_EQ(*found.models, QStringList{"qwen2.5-7b-instruct-q4_k_m.gguf"});
    EXPECT_EQ(found.transcription, Ability::no);
    EXPECT_TRUE(found.transcriptionText.startsWith(QStringLiteral(
        "Der Server kann nicht transkribieren (501): „The current model does not support audio input.“")))
        << found.transcriptionText.toStdString();
    // No chat model entered: the probe asks for the one the server lists.
    EXPECT_EQ(found.chatProbeModel, QStringLiteral("qwen2.5-7b-instruct-q4_k_m.gguf"));
    EXPECT_EQ(found.chat, Ability::yes);

    EXPECT_EQ(remote.transcriptionAbility(), Ability::no);
    EXPECT_FALSE(remote.canTranscribe());
    EXPECT_EQ(remote.transcriptionRefusal(), found.transcriptionText);
    // Found with a name the user did not enter: nothing learned for the empty one.
    EXPECT_EQ(remote.chatAbility(), Ability::unknown);
}

TEST_F(ServerCheck, ProbeAnswersAndWhatTheyTeach) {
    struct Case {
        const char* name;
        int status;
        QByteArray body;
        Ability transcription;
        const char* textStart;
    };
    const Case cases[] = {
        {"whisper-server without --convert", 400, Replies::whisperUnreadableAudio, Ability::no,
         "Der Server konnte die Audiodatei (m4a) nicht lesen."},
        {"no such endpoint", 405, "", Ability::no, "Der Server kann nicht transkribieren (405)."},
        {"a failing server teaches nothing", 500, R"({"error":{"message":"busy"}})", Ability::unknown,
         "Der Server meldet einen Fehler (500): „busy“"},
        {"a reply that is no transcription", 200, R"({"data":[]})", Ability::unknown,
         "Die Antwort des Servers hat ein unerwartetes Format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server([&c](const HttpTestServer::Request& request) {
            if (request.path.endsWith("/audio/transcriptions")) {
                return HttpTestServer::json(c.body, c.status);
            }
            return Replies::llamaServer(request);
        });
        remote.setTranscriptionModel(QStringLiteral("whisper-1"));
        const auto found = check(server.baseUrl() + "v1");
        EXPECT_EQ(found.transcription, c.transcription);
        EXPECT_TRUE(found.transcriptionText.startsWith(QString::fromUtf8(c.textStart)))
            << found.transcriptionText.toStdString();
        EXPECT_EQ(remote.transcriptionAbility(), c.transcription);
    }
}

TEST_F(ServerCheck, WithoutAnAnswerOrWithARefusedKeyTheCheckStops) {
    // Nothing listens on this port.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    const auto unreachable = check(QStringLiteral("http://127.0.0.1:%1/v1").arg(port));
    ASSERT_TRUE(unreachable.failure.has_value());
    EXPECT_TRUE(unreachable.failure->startsWith(QStringLiteral("Der Server ist nicht erreichbar")))
        << unreachable.failure->toStdString();

    HttpTestServer server([](const HttpTestServer::Request&) {
        return HttpTestServer::json(
            R"({"error":{"message":"Invalid API key","type":"authentication_error"}})", 401);
    });
    const auto refused = check(server.baseUrl() + "v1");
    ASSERT_TRUE(refused.failure.has_value());
    EXPECT_EQ(*refused.failure,
              QStringLiteral("Der Server lehnt den API-Schlüssel ab (401): „Invalid API key“"));
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_EQ(remote.transcriptionAbility(), Ability::unknown);
}
