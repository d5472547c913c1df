/*
 * Checks what RemoteAI puts on the wire and what it makes of the replies, by pointing one client
 * at small HTTP servers whose answers each test scripts. The fixture owns the client; a test
 * creates a server, calls connect() to aim the client at it, then uses chat() or models(), which
 * start the asynchronous call and block until its Outcome is there. The test then compares that
 * Outcome, often down to the exact German error text, with the requests the server recorded. A
 * test may connect to several servers in turn, and the client keeps its other settings, such as an
 * API key, across them.
 */
#include "RemoteTestSupport.h"
#include "support/HttpTestServer.h"
#include "support/ServerReplies.h"

#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/remote/RemoteAI.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>

using namespace SesviraKit;
using SesviraTest::HttpTestServer;
using SesviraTest::Waiter;

namespace {

// GoogleTest builds a new fixture for each test, so keys, limits and addresses set in one test do
// not reach the next. The servers are locals of the test bodies and are gone before the client is
// destroyed.
class RemoteRequests : public ::testing::Test {
protected:
    // Must run before chat() or models(), since a client without an address fails before it sends
    // anything. The suffix is appended to the server's address as it stands. The chat model
    // carries a space on each side and a line break on purpose: the request must name plain
    // "llama-3".
    void connect(HttpTestServer& server, const QString& suffix = QString()) {
        remote.setBaseURL(server.baseUrl() + suffix);
        remote.setChatModel(QStringLiteral(" llama-3 \n"));
        remote.setTranscriptionModel(QStringLiteral("whisper-1"));
        remote.setEnabled(true);
    }
    // Sends fixed prompts with a limit of 512 tokens, which the tests look for in the request as
    // max_tokens. Blocks until the completion has run, so the server's request list can be read
    // right afterwards.
    Outcome<QString> chat(float temperature = 0.3f) {
        Waiter<QString> waiter;
        remote.chat(QStringLiteral("System"), QStringLiteral("Frage"), temperature, 512, waiter.callback());
        return waiter.wait();
    }
    Outcome<QStringList> models() {
        Waiter<QStringList> waiter;
        remote.models(waiter.callback());
        return waiter.wait();
    }

    // Built without a parent object, as the fixture owns it by value. The key is stored under a
    // service name made for tests.
    RemoteAI remote{nullptr, SesviraTest::privateKeychainService()};
};

// A body that is not a JSON object comes back as an empty object. A check that a field is absent
// therefore proves little alone and needs a second check that another field is present.
QJsonObject bodyOf(const HttpTestServer::Request& request) {
    return QJsonDocument::fromJson(request.body).object();
}

} // namespace

// The reply lists the ids unsorted and gives one entry an extra field, which must not disturb the
// parsing.
TEST_F(RemoteRequests, ModelListIsSortedAndAddressedBelowTheVersionSegment) {
    HttpTestServer server([](const HttpTestServer::Request&) {
        return HttpTestServer::json(R"({"object":"list","data":[{"id":"whisper-1"},{"id":"Zeta","owned":1},)"
                                    R"({"id":"alpha"},{"id":"Beta"}]})");
    });
    // The extra slashes at the end must be dropped: the request has to arrive at /v1/models, not
    // /v1///models.
    connect(server, QStringLiteral("v1//"));
    const auto result = models();
    ASSERT_TRUE(result.ok()) << result.errorDescription().toStdString();
    // The order is by character code, not by dictionary: capitals come before small letters, so
    // "Zeta" stands ahead of "alpha".
    EXPECT_EQ(result.value(), (QStringList{"Beta", "Zeta", "alpha", "whisper-1"}));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].method, QByteArray("GET"));
    EXPECT_EQ(server.requests()[0].path, QByteArray("/v1/models"));
    // No key has been set in this test, so the header must be missing altogether rather than sent
    // with an empty value.
    EXPECT_FALSE(server.requests()[0].headers.contains("authorization"));
}

TEST_F(RemoteRequests, ModelListOfTheWrongShapeFails) {
    // In turn: an entry without an id, no "data" field, no JSON at all, and "data" as an object
    // instead of an array. Each must be reported as an unusable answer, not as an empty list.
    for (const char* body :
         {R"({"data":[{"name":"x"}]})", R"({"models":[]})", "not json", R"({"data":{}})"}) {
        HttpTestServer server([body](const HttpTestServer::Request&) { return HttpTestServer::json(body); });
        connect(server);
        const auto result = models();
        EXPECT_FALSE(result.ok()) << body;
        EXPECT_TRUE(result.errorDescription().startsWith(QStringLiteral("Die Antwort des Servers"))) << body;
    }
    // An empty array has the right shape, so it counts as success with no models.
    HttpTestServer empty(
        [](const HttpTestServer::Request&) { return HttpTestServer::json(R"({"data":[]})"); });
    connect(empty);
    EXPECT_EQ(models().value(), QStringList());
}

TEST_F(RemoteRequests, ChatSendsTheRequestAndReturnsTheFirstAnswerUntouched) {
    HttpTestServer server([](const HttpTestServer::Request&) {
        return HttpTestServer::json(R"({"choices":[{"message":{"role":"assistant","content":"  Antwort\n"}},)"
                                    R"({"message":{"content":"zweite"}}]})");
    });
    connect(server);
    // The spaces around the key must not reach the header; the check below expects "Bearer
    // sk-secret".
    remote.setApiKey(QStringLiteral(" sk-secret "));
    const auto result = chat();
    ASSERT_TRUE(result.ok()) << result.errorDescription().toStdString();
    // The blanks in front and the line break at the end belong to the answer and stay; the second
    // choice is ignored.
    EXPECT_EQ(result.value(), QStringLiteral("  Antwort\n"));

    ASSERT_EQ(server.requests().size(), 1);
    const auto& request = server.requests()[0];
    EXPECT_EQ(request.method, QByteArray("POST"));
    EXPECT_EQ(request.path, QByteArray("/chat/completions"));
    EXPECT_EQ(request.headers.value("content-type"), QByteArray("application/json"));
    EXPECT_EQ(request.headers.value("authorization"), QByteArray("Bearer sk-secret"));
    const QJsonObject body = bodyOf(request);
    EXPECT_EQ(body.value("model").toString(), QStringLiteral("llama-3"));
    // The temperature starts as a float, and 0.3f widened to double is about 0.3000000119.
    // Equality with 0.3 holds only if the client turns it into the short decimal value before it
    // builds the JSON.
    EXPECT_EQ(body.value("temperature").toDouble(), 0.3);
    // Looks at the raw bytes, because parsing would hide how the number was written. Both spacings
    // are accepted, for compact and for indented JSON.
    EXPECT_TRUE(request.body.contains("\"temperature\":0.3") || request.body.contains("\"temperature\": 0.3"))
        << request.body.toStdString();
    EXPECT_EQ(body.value("max_tokens").toInt(), 512);
    const QJsonArray messages = body.value("messages").toArray();
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0].toObject(), (QJsonObject{{"role", "system"}, {"content", "System"}}));
    EXPECT_EQ(messages[1].toObject(), (QJsonObject{{"role", "user"}, {"content", "Frage"}}));
}

// A 400 to a chat may mean that the model refuses the temperature, so the client asks a second
// time without it. If that fails too, the second reply's message is the one reported.
TEST_F(RemoteRequests, ChatRetriesOnceWithoutTemperatureOn400) {
    // Declared ahead of the server whose handler refers to it, so it outlives that server. The
    // later server in this test uses it as well.
    std::atomic<int> calls{0};
    HttpTestServer server([&calls](const HttpTestServer::Request&) {
        const int n = ++calls;
        return HttpTestServer::json(n == 1 ? R"({"error":{"message":"temperature not supported"}})"
                                           : R"({"error":{"message":"still wrong"}})",
                                    400);
    });
    connect(server);
    const auto result = chat();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.errorDescription(),
              QStringLiteral("Der Server meldet einen Fehler (400): „still wrong“"));
    try {
        // Calling value() on a failed outcome throws the error itself, which gives access to the
        // status code and not just the text.
        result.value();
    } catch (const RemoteAI::RemoteError& error) {
        ASSERT_TRUE(error.statusPayload());
        EXPECT_EQ(error.statusPayload()->code, 400);
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_TRUE(bodyOf(requests[0]).contains("temperature"));
    EXPECT_FALSE(bodyOf(requests[1]).contains("temperature"));
    // Shows that the second body was parsed and is otherwise complete, so the missing temperature
    // above is not merely an unreadable body.
    EXPECT_EQ(bodyOf(requests[1]).value("max_tokens").toInt(), 512);

    // A retry that succeeds gives its answer; other statuses are not retried.
    calls = 0;
    // Relies on the counter being back at 0: its first request then counts as 1 and gets the 400.
    // Left at 2, the count would go on with 3 and the retry would never be exercised.
    HttpTestServer second([&calls](const HttpTestServer::Request&) {
        return ++calls == 1 ? HttpTestServer::json("{}", 400)
                            : HttpTestServer::json(R"({"choices":[{"message":{"content":"ok"}}]})");
    });
    connect(second);
    EXPECT_EQ(chat().value(), QStringLiteral("ok"));
    HttpTestServer failing([](const HttpTestServer::Request&) { return HttpTestServer::json("{}", 500); });
    connect(failing);
    EXPECT_FALSE(chat().ok());
    // One request means that a 500 was passed on at once, without the second attempt a 400 gets.
    EXPECT_EQ(failing.requests().size(), 1);

    // A prompt too long for the context stays too long without the temperature: asked once, and the
    // error says how much the context holds.
    for (const QByteArray& refusal : {SesviraTest::ServerReplies::llamaContextExceeded(6018, 4096),
                                      SesviraTest::ServerReplies::openAIContextExceeded(9000, 4096)}) {
        HttpTestServer small(
            [&refusal](const HttpTestServer::Request&) { return HttpTestServer::json(refusal, 400); });
        connect(small);
        const auto refused = chat();
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(small.requests().size(), 1);
        const auto error = RemoteAI::RemoteError::from(refused.error());
        ASSERT_TRUE(error && error->statusPayload());
        EXPECT_TRUE(error->isContextExceeded());
        // Both replies name two numbers, the prompt's length (6018 or 9000) and the limit. The
        // limit is the one to be picked out.
        EXPECT_EQ(error->statusPayload()->contextSize, 4096);
    }
}

TEST_F(RemoteRequests, StatusErrorsCarryTheServersMessage) {
    // 413 bytes long, so the 300 bytes that are kept end among the x's, before the closing tag.
    const QByteArray longPage = "<html>" + QByteArray(400, 'x') + "</html>";
    // 299 ASCII bytes and then "ä": the first 300 bytes end inside the character.
    const QByteArray cutInside = QByteArray(299, 'a') + "\xc3\xa4";
    struct Case {
        int status;
        QByteArray body;
        QString expected;
    };
    // The order in which a message is looked for: the text in error.message, then "detail" if it
    // is a string, else the body itself, trimmed and cut to 300 bytes. The 404 row has an error
    // object without a message and so falls through to "detail"; in the 422 row "detail" is a
    // list, so the whole body is quoted. With an empty body, or one whose cut leaves half a
    // character, the sentence ends after the status code.
    const Case cases[] = {
        {401, R"({"error":{"message":"Invalid key"}})",
         "Der Server lehnt den API-Schlüssel ab (401): „Invalid key“"},
        {401, "", "Der Server lehnt den API-Schlüssel ab (401)."},
        {403, R"({"detail":"forbidden"})", "Der Server lehnt den API-Schlüssel ab (403): „forbidden“"},
        {404, R"({"error":{"code":"x"},"detail":"no such model"})",
         "Adresse oder Modell gibt es auf dem Server nicht (404): „no such model“"},
        {422, R"({"detail":[{"msg":"bad"}]})",
         QString::fromUtf8(R"(Der Server meldet einen Fehler (422): „{"detail":[{"msg":"bad"}]}“)")},
        {500, "  plain failure \n", "Der Server meldet einen Fehler (500): „plain failure“"},
        {502, longPage,
         "Der Server meldet einen Fehler (502): „" + QString::fromUtf8(longPage.left(300)) + "“"},
        {503, cutInside, "Der Server meldet einen Fehler (503)."},
        // The servers' own shapes: whisper.cpp's error text, llama.cpp's and OpenAI's error objects.
        {400, SesviraTest::ServerReplies::whisperUnreadableAudio,
         "Der Server meldet einen Fehler (400): „failed to read audio data“"},
        {501, SesviraTest::ServerReplies::llamaNoAudio,
         "Das bietet der Server nicht an (501): „The current model does not support audio input.“"},
        {400, SesviraTest::ServerReplies::llamaContextExceeded(6018, 4096),
         "Die Anfrage ist zu lang für den Kontext des Modells auf dem Server (höchstens 4096 Tokens): "
         "„request "
         "(6018 tokens) exceeds the available context size (4096 tokens), try increasing it“"},
        {400, SesviraTest::ServerReplies::openAIContextExceeded(9000, 8192),
         "Die Anfrage ist zu lang für den Kontext des Modells auf dem Server (höchstens 8192 Tokens): „This "
         "model's maximum context length is 8192 tokens. However, your messages resulted in 9000 tokens. "
         "Please "
         "reduce the length of the messages.“"},
        {500, R"({"error":{"message":"  padded  "}})", "Der Server meldet einen Fehler (500): „padded“"},
    };
    // The handler refers to the current row, which works because each server lives for one pass of
    // the loop only.
    for (const Case& c : cases) {
        HttpTestServer server([&c](const HttpTestServer::Request&) {
            HttpTestServer::Response response;
            response.status = c.status;
            response.body = c.body;
            return response;
        });
        connect(server);
        const auto result = models();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.errorDescription(), c.expected) << c.status << " " << c.body.left(40).toStdString();
    }
    // Calls the extraction directly: 400 bytes of plain text come back as the first 300
    // characters.
    EXPECT_EQ(RemoteAI::errorMessage(QByteArray(400, 'y')), QString(300, QLatin1Char('y')));
}

TEST_F(RemoteRequests, ChatWithoutTextFails) {
    struct Case {
        const char* body;
        bool ok;
        // Null stands for an answer of the wrong shape, where only the beginning of the error text
        // is compared.
        const char* expected;
    };
    // Only the first choice counts, so "later" in the second one does not rescue the third row. An
    // empty string is a valid answer, while null or absent content means no text. A choice without
    // "message", or a reply without "choices", is a malformed answer.
    const Case cases[] = {
        {R"({"choices":[]})", false, "Der Server hat keinen Text geliefert."},
        {R"({"choices":[{"message":{"content":null}}]})", false, "Der Server hat keinen Text geliefert."},
        {R"({"choices":[{"message":{"role":"assistant"}},{"message":{"content":"later"}}]})", false,
         "Der Server hat keinen Text geliefert."},
        {R"({"choices":[{"message":{"content":""}}]})", true, ""},
        {R"({"choices":[{"text":"legacy"}]})", false, nullptr},
        {R"({"id":"x"})", false, nullptr},
    };
    for (const Case& c : cases) {
        HttpTestServer server([&c](const HttpTestServer::Request&) { return HttpTestServer::json(c.body); });
        connect(server);
        const auto result = chat();
        EXPECT_EQ(result.ok(), c.ok) << c.body;
        if (c.ok) {
            EXPECT_EQ(result.value(), QString::fromUtf8(c.expected));
        } else if (c.expected) {
            EXPECT_EQ(result.errorDescription(), QString::fromUtf8(c.expected)) << c.body;
        } else {
            EXPECT_TRUE(result.errorDescription().startsWith(QStringLiteral("Die Antwort des Servers")))
                << c.body;
        }
    }
}

TEST_F(RemoteRequests, TransportFailuresAreUnreachable) {
    HttpTestServer dropping([](const HttpTestServer::Request&) {
        HttpTestServer::Response response;
        response.closeWithoutAnswer = true;
        return response;
    });
    connect(dropping);
    auto result = models();
    ASSERT_FALSE(result.ok());
    // Only the beginning is compared here; what follows the colon depends on how the network layer
    // describes the dropped connection.
    EXPECT_TRUE(result.errorDescription().startsWith(QStringLiteral("Der Server ist nicht erreichbar: ")))
        << result.errorDescription().toStdString();

    // A port nobody listens on.
    quint16 port = 0;
    {
        // Listening without a port number lets the system choose a free one. The probe closes at
        // the end of the block, so the client's connection to that port is then refused.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    remote.setBaseURL(QStringLiteral("http://127.0.0.1:%1").arg(port));
    result = models();
    EXPECT_EQ(result.errorDescription(),
              QStringLiteral("Der Server ist nicht erreichbar: Verbindung abgelehnt."));
}

TEST_F(RemoteRequests, AnAnswerThatBreaksOffIsAnError) {
    // Status 200, then the connection closes halfway through the announced body.
    const QByteArray chatBody = R"({"choices":[{"message":{"content":"Die ganze Zusammenfassung."}}]})";
    const QByteArray listBody = R"({"data":[{"id":"llama-3"},{"id":"whisper-1"}]})";
    // One server plays both parts: paths ending in "models" get the list, others the chat answer.
    HttpTestServer server([&](const HttpTestServer::Request& request) {
        const QByteArray& body = request.path.endsWith("models") ? listBody : chatBody;
        HttpTestServer::Response response = HttpTestServer::json(body);
        // The header still announces the full length. For the list that is 46 bytes, of which 23
        // are sent, ending right after "llama-3" inside the first entry. Such a fragment must be
        // reported as a broken connection, not as malformed JSON or a short list.
        response.bodyBytesBeforeClose = int(body.size() / 2);
        return response;
    });
    connect(server);
    const QString broken = QStringLiteral(
        "Der Server ist nicht erreichbar: Die Verbindung brach ab, bevor die Antwort vollständig war.");
    const auto answer = chat();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.errorDescription(), broken);
    const auto list = models();
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.errorDescription(), broken);
}

TEST_F(RemoteRequests, AChatIsSentOnceWhenTheConnectionDropsBeforeTheAnswer) {
    // The server reads the request and closes the connection; the network layer would send the
    // POST again on a new connection, and the server would answer the same prompt twice.
    std::atomic<int> calls{0};
    HttpTestServer server([&calls](const HttpTestServer::Request&) {
        HttpTestServer::Response response =
            HttpTestServer::json(R"({"choices":[{"message":{"content":"zweimal"}}]})");
        // True for the first request only; later ones get the normal answer, so an unwanted second
        // POST would show up as a success.
        response.closeWithoutAnswer = ++calls == 1;
        return response;
    });
    connect(server);
    const auto result = chat();
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.errorDescription().startsWith(QStringLiteral("Der Server ist nicht erreichbar: ")))
        << result.errorDescription().toStdString();
    // The server records a request even if it never answers it, so a repeat by the network layer
    // would be counted here.
    int posts = 0;
    for (const auto& request : server.requests()) {
        posts += request.method == "POST" ? 1 : 0;
    }
    EXPECT_EQ(posts, 1);
    // The next chat is a new request and goes through.
    EXPECT_EQ(chat().value(), QStringLiteral("zweimal"));
}

TEST_F(RemoteRequests, AChatRedirectedWithItsBodyArrivesOnceAtTheNewAddress) {
    // 307 asks for the same POST at another path of the same server (a trailing slash, say).
    HttpTestServer server([](const HttpTestServer::Request& request) {
        // The redirect adds the slash that this test looks for, so the second request is answered
        // and the chain ends after one step.
        if (!request.path.endsWith('/')) {
            HttpTestServer::Response response;
            response.status = 307;
            response.headers.append({QByteArray("Location"), request.path + '/'});
            return response;
        }
        return HttpTestServer::json(R"({"choices":[{"message":{"content":"umgeleitet"}}]})");
    });
    connect(server);
    const auto result = chat();
    // Collected only for the failure message, to show which requests arrived.
    QStringList seen;
    for (const auto& request : server.requests()) {
        seen << QString::fromUtf8(request.method + ' ' + request.path);
    }
    ASSERT_TRUE(result.ok()) << result.errorDescription().toStdString() << seen.join(", ").toStdString();
    EXPECT_EQ(result.value(), QStringLiteral("umgeleitet"));
    const auto requests = server.requests();
    // value(2) yields an empty request if there is no third one, so the message can be built for a
    // list of any length.
    ASSERT_EQ(requests.size(), 2) << requests.value(2).path.toStdString();
    EXPECT_EQ(requests[1].path, QByteArray("/chat/completions/"));
    EXPECT_EQ(requests[1].method, QByteArray("POST"));
    // The same bytes again: the redirect must neither drop the body nor count as the retry without
    // a temperature.
    EXPECT_EQ(requests[1].body, requests[0].body);
}

TEST_F(RemoteRequests, CancellingEndsTheCallAtOnceWithoutAnError) {
    HttpTestServer slow([](const HttpTestServer::Request&) {
        auto response = HttpTestServer::json(R"({"data":[]})");
        // Longer than the 3000 ms allowed below, so a call that waited for the reply instead of
        // ending on the cancel would fail the check.
        response.delayMs = 5000;
        return response;
    });
    connect(slow);
    CancelToken token;
    Waiter<QStringList> waiter;
    QElapsedTimer timer;
    timer.start();
    remote.models(waiter.callback(), token);
    // Gives the request time to get under way, so that the cancel hits a running call; the case of
    // a token cancelled beforehand follows below.
    SesviraTest::spin(200);
    token.cancel();
    const auto result = waiter.wait();
    EXPECT_LT(timer.elapsed(), 3000);
    EXPECT_TRUE(result.isCancelled());

    // Already cancelled: nothing is sent.
    Waiter<QString> chatWaiter;
    remote.chat(QStringLiteral("s"), QStringLiteral("u"), 0.2f, 10, chatWaiter.callback(), token);
    EXPECT_TRUE(chatWaiter.wait().isCancelled());
    // Even a call that never starts must report back, and exactly once.
    EXPECT_EQ(chatWaiter.calls(), 1);
}

TEST_F(RemoteRequests, OversizedRepliesFail) {
    HttpTestServer big(
        [](const HttpTestServer::Request&) { return HttpTestServer::json(QByteArray(300000, ' ')); });
    connect(big);
    Waiter<QByteArray> waiter;
    // Goes through send() directly because the size limit is its last argument: 300000 bytes of
    // reply against 100000 allowed.
    remote.send(remote.makeRequest(QStringLiteral("models"), 20), "GET", {}, waiter.callback(), {}, 100000);
    const auto result = waiter.wait();
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.errorDescription().contains(QStringLiteral("zu groß")))
        << result.errorDescription().toStdString();
}

TEST_F(RemoteRequests, CompletionsNeverRunBeforeTheCallReturns) {
    // Without an address the call fails before any network traffic, which is where a completion
    // could most easily run inside chat() itself.
    remote.setBaseURL(QString());
    bool returned = false;
    bool calledEarly = false;
    Waiter<QString> waiter;
    auto callback = waiter.callback();
    // The lambda refers to locals of this test, so the wait below must see the completion run
    // before they go out of scope.
    remote.chat(QStringLiteral("s"), QStringLiteral("u"), 0.2f, 10, [&](Outcome<QString> outcome) {
        calledEarly = !returned;
        callback(outcome);
    });
    returned = true;
    EXPECT_EQ(waiter.wait().errorDescription(),
              QStringLiteral("Unter Einstellungen › Externe KI fehlt die Adresse des Servers."));
    EXPECT_FALSE(calledEarly);
}

TEST_F(RemoteRequests, TheKeyNeverShowsInLogsErrorsOrAddresses) {
    installLogHandler();
    // A new random key for each run, so text left in the log by an earlier run cannot match.
    const QString secret = QStringLiteral("sk-log-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    HttpTestServer server([](const HttpTestServer::Request&) {
        return HttpTestServer::json(R"({"error":{"message":"Invalid key"}})", 401);
    });
    connect(server);
    remote.setApiKey(secret);
    // The 401 takes the key through the error path, where the text shown to the user and the log
    // entry are made.
    const auto failed = chat();
    ASSERT_FALSE(failed.ok());
    EXPECT_FALSE(failed.errorDescription().contains(secret));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_FALSE(server.requests()[0].path.contains(secret.toUtf8()));
    EXPECT_EQ(server.requests()[0].headers.value("authorization"), "Bearer " + secret.toUtf8());
    EXPECT_FALSE(remote.makeRequest(QStringLiteral("models"), 20).url().toString().contains(secret));
    SesviraTest::spin(200);
    QFile log(logFilePath());
    if (log.open(QIODevice::ReadOnly)) {
        EXPECT_FALSE(log.readAll().contains(secret.toUtf8()));
    }
}

TEST_F(RemoteRequests, ADrippingReplyEndsAtItsDeadline) {
    // One byte every 100 ms: a timer that restarts with each byte would never fire.
    HttpTestServer server([](const HttpTestServer::Request&) {
        // The body has 4011 bytes, so at this pace it would take about 400 seconds; only a limit
        // on the whole call can end it in time.
        HttpTestServer::Response response =
            HttpTestServer::json(QByteArray(R"({"data":[)") + QByteArray(4000, ' ') + "]}");
        response.dripBytes = 1;
        response.dripIntervalMs = 100;
        return response;
    });
    connect(server);
    const int deadline = 1500;
    // 1500 ms appear in the message as "2 s", rounded to whole seconds. The extra 2000 ms in the
    // time check are slack for a busy machine.
    remote.setDeadlineLimit(deadline);
    QElapsedTimer timer;
    timer.start();
    const auto result = models();
    EXPECT_LT(timer.elapsed(), deadline + 2000);
    ASSERT_FALSE(result.ok());
    // It answered, only too slowly: not "unreachable".
    EXPECT_TRUE(result.errorDescription().startsWith(
        QStringLiteral("Der Server antwortet zu langsam: keine vollständige Antwort nach 2 s.")))
        << result.errorDescription().toStdString();
}

TEST_F(RemoteRequests, ARedirectLoopSaysSo) {
    HttpTestServer server([](const HttpTestServer::Request& request) {
        HttpTestServer::Response response;
        response.status = 302;
        // Points back at the same path, so following it never leads to an answer and the client
        // has to give up by itself.
        response.headers.append({QByteArray("Location"), request.path});
        return response;
    });
    connect(server);
    const auto result = models();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.errorDescription().toStdString(),
              "Der Server ist nicht erreichbar: Zu viele Weiterleitungen.");
    // Leaves room for the first request and ten redirects.
    EXPECT_LE(server.requests().size(), 11);
}

TEST_F(RemoteRequests, AKeyTheServerEchoesIsBlankedInErrorsAndTheLog) {
    installLogHandler();
    // The fixed start and the random part together make 44 characters, which the page below relies
    // on for its cut.
    const QString secret = QStringLiteral("sk-echo-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    struct Case {
        const char* what;
        int status;
        QByteArray body;
        QString expected;
    };
    // The key as a server would echo it, without the blanks that surround it when it is set below.
    const QByteArray key = secret.toUtf8();
    // A proxy page whose 300-byte cut falls inside the key: cutting first would leave its start.
    const QByteArray page = QByteArray(260, '-') + "\nAuthorization: Bearer " + key + "\nHost: x";
    // A bare key is replaced by three dots and the text around it stays. Where "Bearer" stands
    // before the key, in either case and with one or more blanks, the word goes too. On the page
    // the key begins at byte 283, so a cut at 300 made first would leave 17 of its characters, too
    // few to be recognised as the key. Blanked first, the text fits within the limit and "Host: x"
    // survives.
    const Case cases[] = {
        {"quoted in the message", 401,
         R"({"error":{"message":"Incorrect API key provided: )" + key + R"(. Find yours online."}})",
         QStringLiteral(
             "Der Server lehnt den API-Schlüssel ab (401): „Incorrect API key provided: •••. Find yours "
             "online.“")},
        {"header in the detail", 403, R"({"detail":"got bearer  )" + key + R"( twice: )" + key + R"("})",
         QStringLiteral("Der Server lehnt den API-Schlüssel ab (403): „got ••• twice: •••“")},
        {"header on a proxy page, cut after 300 bytes", 502, page,
         QStringLiteral("Der Server meldet einen Fehler (502): „") + QString(260, QLatin1Char('-')) +
             QStringLiteral("\nAuthorization: •••\nHost: x“")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpTestServer server([&c](const HttpTestServer::Request&) {
            HttpTestServer::Response response;
            response.status = c.status;
            response.body = c.body;
            return response;
        });
        connect(server);
        // Set with blanks and a line break around it, so the blanking has to search for the
        // trimmed key that is really sent, not for the text as typed.
        remote.setApiKey(QStringLiteral("  ") + secret + QStringLiteral("\n"));
        const auto result = models();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.errorDescription().toStdString(), c.expected.toStdString());
        // Twelve characters are the fixed start and four random ones, so a leftover piece of the
        // key is caught as well as the whole.
        EXPECT_FALSE(result.errorDescription().contains(secret.left(12)));
        EXPECT_EQ(server.requests().value(0).headers.value("authorization"), "Bearer " + key);
    }
    QFile log(logFilePath());
    // The log must open here, since the next check needs to find the blanked message in it;
    // without that, a log with no entries would pass for one without the key.
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray logged = log.readAll();
    EXPECT_TRUE(logged.contains("Incorrect API key provided: •••")); // the failures were logged
    EXPECT_FALSE(logged.contains(key.left(12)));
}
