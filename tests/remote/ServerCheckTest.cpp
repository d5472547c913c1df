/*
 * Runs RemoteAI's server check against local HTTP servers with scripted answers and compares the
 * report it delivers with the expected abilities and German texts. A check asks for the model list
 * first, then sends a transcription probe and then a chat probe, so the number of requests a
 * server saw tells how far it got. Several tests also look at what the RemoteAI object has learned
 * afterwards. Model names and the time limit have to be set before the check starts.
 */
#include "RemoteTestSupport.h"
#include "support/HttpTestServer.h"
#include "support/ServerReplies.h"
#include "support/WaitUntil.h"

#include "SesviraKit/remote/RemoteAI.h"

#include <QElapsedTimer>
#include <QTcpServer>

#include <gtest/gtest.h>

using namespace SesviraKit;
using SesviraTest::HttpTestServer;
using Ability = RemoteAI::Ability;
namespace Replies = SesviraTest::ServerReplies;

namespace {

// Each test gets a new fixture and so a new RemoteAI that has learned nothing yet. Within one test
// the object stays the same, and a second check() starts with what the first one taught it.
class ServerCheck : public ::testing::Test {
protected:
    // Turns the asynchronous check into a plain call: enters the address, switches the remote on,
    // starts the check and returns its report.
    RemoteAI::ServerCheck check(const QString& address) {
        remote.setBaseURL(address);
        remote.setEnabled(true);
        std::optional<RemoteAI::ServerCheck> result;
        remote.checkServer([&](RemoteAI::ServerCheck found) { result = std::move(found); });
        QElapsedTimer timer;
        timer.start();
        // Qt events have to be processed on this thread while waiting; a plain sleep would hold
        // them up. The loop is skipped if the callback has already run, and it gives up after 60
        // s.
        while (!result && timer.elapsed() < 60000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        // EXPECT instead of ASSERT, because a fatal assertion needs a function that returns void.
        // Without a result the test is marked as failed and goes on with an empty report.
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
    // baseUrl() has to end in a slash for this to work: the paths seen below start with "/v1/".
    const auto found = check(server.baseUrl() + "v1");

    EXPECT_FALSE(found.failure.has_value()) << found.failure.value_or(QString()).toStdString();
    // A missing model list is not a failure of the check. The 404 ends up in the note, and both
    // probes still run.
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
    // Fatal, because the lines below index into the list. Request 0 is the one for the model list.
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

    // Fatal, because the list is dereferenced next.
    ASSERT_TRUE(found.models.has_value());
    EXPECT_EQ(*found.models, QStringList{"qwen2.5-7b-instruct-q4_k_m.gguf"});
    EXPECT_EQ(found.transcription, Ability::no);
    EXPECT_TRUE(found.transcriptionText.startsWith(QStringLiteral(
        "Der Server kann nicht transkribieren (501): „The current model does not support audio input.“")))
        << found.transcriptionText.toStdString();
    // No chat model entered: the probe asks for the one the server lists.
    EXPECT_EQ(found.chatProbeModel, QStringLiteral("qwen2.5-7b-instruct-q4_k_m.gguf"));
    // Here the list names a model, so chat can be probed although no chat model was set.
    EXPECT_EQ(found.chat, Ability::yes);

    EXPECT_EQ(remote.transcriptionAbility(), Ability::no);
    EXPECT_FALSE(remote.canTranscribe());
    // The refusal is kept with the learned "no", in the same words as in the report.
    EXPECT_EQ(remote.transcriptionRefusal(), found.transcriptionText);
    // Found with a name the user did not enter: nothing learned for the empty one.
    EXPECT_EQ(remote.chatAbility(), Ability::unknown);
}

// Each row replaces the transcription answer alone; model list and chat behave as with a working
// llama server. Refusals (400 for the audio, 405) teach "no", while a 500 or a 200 with the wrong
// JSON leaves the ability unknown.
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
    // One RemoteAI goes through the rows in order, so the third row also shows that the "no" from
    // the second does not stick when another server is checked.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler may hold a reference to the row: the server is destroyed at the end of each
        // round, before the array is.
        HttpTestServer server([&c](const HttpTestServer::Request& request) {
            if (request.path.endsWith("/audio/transcriptions")) {
                return HttpTestServer::json(c.body, c.status);
            }
            return Replies::llamaServer(request);
        });
        remote.setTranscriptionModel(QStringLiteral("whisper-1"));
        const auto found = check(server.baseUrl() + "v1");
        EXPECT_EQ(found.transcription, c.transcription);
        // The expected texts hold umlauts and German quotation marks as UTF-8, hence fromUtf8.
        EXPECT_TRUE(found.transcriptionText.startsWith(QString::fromUtf8(c.textStart)))
            << found.transcriptionText.toStdString();
        EXPECT_EQ(remote.transcriptionAbility(), c.transcription);
    }
}

TEST_F(ServerCheck, WithoutAnAnswerOrWithARefusedKeyTheCheckStops) {
    // Nothing listens on this port.
    QTcpServer probe;
    // Listening without a port number lets the system pick a free one. Once closed, its number
    // gives an address where a connection is refused.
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
    // The 401 already came for the model list, so neither probe was sent and nothing was learned
    // about the abilities.
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_EQ(remote.transcriptionAbility(), Ability::unknown);
}

// A slow or overloaded server: the whole check ends at its limit, whichever stage is running, and
// says the server is slow rather than unreachable.
TEST_F(ServerCheck, TheWholeCheckEndsAtItsLimitAndCallsTheServerSlow) {
    struct Case {
        const char* name;
        int delayMs;
        bool failure; // the model list itself did not answer in time
    };
    // The limit below is 1000 ms. With 600 ms per answer the list is there after 600 ms, the
    // transcription probe would need until 1200 ms and is cut off at 1000, and the chat probe
    // never starts. With 4000 ms even the list misses the limit.
    const Case cases[] = {
        {"every answer takes a while, the probes run out", 600, false},
        {"the model list does not answer in time", 4000, true},
    };
    const int limit = 1000;
    const QString slow = RemoteAI::tooSlowText(1);
    // Checked on its own, because the comparisons below use the same function's text and would
    // accept a wrong wording.
    EXPECT_TRUE(slow.startsWith(QStringLiteral("Der Server antwortet zu langsam: keine vollständige Antwort "
                                               "nach 1 s.")))
        << slow.toStdString();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server([&](const HttpTestServer::Request& request) {
            HttpTestServer::Response response = Replies::llamaServer(request);
            response.delayMs = c.delayMs;
            return response;
        });
        remote.setCheckLimit(limit);
        remote.setTranscriptionModel(QStringLiteral("whisper-1"));
        remote.setChatModel(QStringLiteral("qwen"));
        QElapsedTimer timer;
        timer.start();
        const auto found = check(server.baseUrl() + "v1");
        // The slack keeps the bound at 2500 ms, below the 4000 ms of the second case. In the first
        // case three full answers would take about 1800 ms, so there the texts below, not the
        // time, prove the cut.
        EXPECT_LT(timer.elapsed(), limit + 1500);
        if (c.failure) {
            ASSERT_TRUE(found.failure.has_value());
            EXPECT_EQ(*found.failure, slow);
            continue;
        }
        // The message is evaluated only if the assertion fails, that is, when there is a failure
        // text to dereference.
        ASSERT_FALSE(found.failure.has_value()) << found.failure->toStdString();
        ASSERT_TRUE(found.models.has_value());
        EXPECT_EQ(found.transcription, Ability::unknown);
        // The stage that was running when time ran out reports slowness; the one that never
        // started says it was not checked.
        EXPECT_EQ(found.transcriptionText, slow);
        EXPECT_EQ(found.chatText, QStringLiteral("Nicht geprüft: Die Zeit für die Prüfung war um."));
        EXPECT_EQ(remote.transcriptionAbility(), Ability::unknown) << "slowness teaches nothing";
    }
}

// Starts the check by hand instead of through check(), since the cancel has to come while the
// check is still running.
TEST_F(ServerCheck, ACancelledCheckEndsAtOnce) {
    HttpTestServer server([](const HttpTestServer::Request& request) {
        HttpTestServer::Response response = Replies::llamaServer(request);
        response.delayMs = 5000;
        return response;
    });
    remote.setBaseURL(server.baseUrl() + "v1");
    remote.setEnabled(true);
    std::optional<RemoteAI::ServerCheck> result;
    CancelToken token;
    remote.checkServer([&](RemoteAI::ServerCheck found) { result = std::move(found); }, token);
    // Cancelling only after the first request has arrived makes sure that an answer is pending,
    // which the server holds back for 5 s.
    ASSERT_TRUE(waitUntil([&] { return !server.requests().isEmpty(); }, 5000));
    QElapsedTimer timer;
    timer.start();
    token.cancel();
    // A cancelled check still calls back. Arriving within 1 s, the result cannot come from the
    // delayed answer.
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }, 3000));
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_EQ(server.requests().size(), 1) << "no probe after the cancel";
}
