/*
 * Runs whole summaries and help answers through the manager, against a local HTTP server or a fake
 * local backend, and checks what was asked, what came back and which progress was reported. A text
 * that fits goes out in one pass; a longer one becomes a note for each chunk and then a combining
 * pass over the notes. The fixture turns the asynchronous call into a waiting one and collects the
 * progress values. Servers answer according to a request counter or the prompt's length, so the
 * failure tests can break the run at a chosen point and count the requests that followed.
 */
#include "SummaryTestSupport.h"
#include "support/EnvironmentScope.h"
#include "support/ServerReplies.h"

#include "SesviraKit/ai/SummaryManager.h"
#include "SesviraKit/ai/SummaryPrompts.h"
#include "SesviraKit/core/AppSupport.h"
#include "SesviraKit/remote/RemoteAI.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMutex>
#include <QSettings>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace SesviraKit;
using SesviraTest::FakeBackend;
using SesviraTest::HttpTestServer;
using SesviraTest::Waiter;

namespace {

// The prompts are written out here instead of being taken from the library, so any change of
// wording there fails these tests and has to be repeated here.
const QString germanInstructions = QStringLiteral("Du fasst Besprechungen auf Deutsch zusammen. Grundlage "
                                                  "ist ein automatisches Transkript, es kann Hörfehler "
                                                  "enthalten. Erfinde nichts: Was nicht im Text steht, lässt "
                                                  "du weg. Namen von Sprechern übernimmst du so, wie "
                                                  "sie im Transkript stehen. Notizen des Nutzers sind "
                                                  "besonders wichtig und gehören in die Zusammenfassung.");
const QString englishInstructions = QStringLiteral(
    "You summarize meetings in English. The basis is an automatic transcript, it may contain mishearings, "
    "and it "
    "may be in another language. Do not invent anything: leave out what is not in the text. Keep speaker "
    "names "
    "exactly as they appear in the transcript. The user's notes are especially important and belong in the "
    "summary.");
// The same template closes the single pass and the combining pass, so both kinds of summary have
// the same headings.
const QString germanTemplate = QStringLiteral(
    "Antworte nur mit diesem Markdown, ohne Einleitung:\n## Kurzfassung\n(drei bis fünf Sätze)\n## Themen\n"
    "- (Stichpunkte)\n## Entscheidungen\n- (Stichpunkte, „keine“ wenn es keine gab)\n## Aufgaben\n"
    "- [ ] Aufgabe – wer – bis wann (wenn genannt)\n## Offene Fragen\n- (Stichpunkte, „keine“ wenn es keine "
    "gab)");
const QString englishTemplate = QStringLiteral(
    "Reply only with this Markdown, without an introduction:\n## Summary\n(three to five sentences)\n## "
    "Topics\n"
    "- (bullet points)\n## Decisions\n- (bullet points, \"none\" if there were none)\n## Action items\n"
    "- [ ] Task – who – by when (if mentioned)\n## Open questions\n- (bullet points, \"none\" if there were "
    "none)");

// The system model's backend stays behind its kind; the catalogue offers no such entry on Linux.
SummaryModelInfo systemModel() {
    return SummaryModelInfo{
        QStringLiteral("apple"),        QStringLiteral("System"), QString(), QString(), QString(), 8, 6000,
        SummaryModelInfo::SystemModel{}};
}

// The entry is copied, so a changed chunk size stays with this test. Zero keeps the size the entry
// comes with. The identifier has to be in the catalogue, because the result of the lookup is used
// without a check.
SummaryModelInfo model(const char* id, int64_t chunkCharacters = 0) {
    SummaryModelInfo info = QLatin1String(id) == QLatin1String("apple")
                                ? systemModel()
                                : *SummaryModelInfo::find(QString::fromLatin1(id));
    if (chunkCharacters > 0) {
        info.chunkCharacters = chunkCharacters;
    }
    return info;
}

// Lines "Zeile NN ...." of exactly 20 characters each (with the line feed 21).
QString lines(int count) {
    // The number has at least two digits, and longer numbers push dots out at the end, where
    // left(20) cuts them off. Without a final line feed the text has 21 × count - 1 characters: 62
    // for three lines and 31499 for 1500.
    QStringList all;
    for (int i = 0; i < count; ++i) {
        all << QStringLiteral("Zeile %1 ...........").arg(i, 2, 10, QLatin1Char('0')).left(20);
    }
    return all.join('\n');
}

void expectValues(const QList<double>& actual, const QList<double>& expected) {
    // The sizes are compared first because a fatal failure leaves this helper before the loop
    // could read past the shorter list. It does not end the calling test.
    ASSERT_EQ(actual.size(), expected.size());
    for (qsizetype i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i], expected[i], 1e-9) << "report " << i;
    }
}

// Reading the value of a failed outcome throws, and the message is taken from that error. An error
// without a message gives an empty string. A successful outcome or an exception of another type
// gives the marker text, which no expected message equals.
QString messageOf(const Outcome<QString>& outcome) {
    try {
        outcome.value();
    } catch (const SesviraError& error) {
        return error.messagePayload() ? error.messagePayload()->text : QString();
    } catch (...) {
    }
    return QStringLiteral("<no message>");
}

// The progress list is never cleared here, so a test that runs several summaries and looks at the
// reports has to clear it in between.
class Summarize : public ::testing::Test {
protected:
    void TearDown() override { QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany)); }
    // German is set before and after each test, since the default locale outlives the fixture and
    // the expected prompts and messages are German.
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany)); }

    // The server's address has to end in a slash, as "v1" is appended directly. Calling this again
    // points the same client at another server.
    void connect(HttpTestServer& server) {
        remote.setBaseURL(server.baseUrl() + "v1");
        remote.setChatModel("llama");
        remote.setEnabled(true);
    }
    // The callbacks run while the waiter waits, so the progress list is complete for the run once
    // this returns. The time limit keeps a lost callback from hanging the test.
    Outcome<QString> summarize(const QString& text, const SummaryModelInfo& info, CancelToken token = {}) {
        Waiter<QString> waiter;
        manager.summarize(
            text, info, [this](double value) { progress << value; }, waiter.callback(), token);
        return waiter.wait(30000);
    }

    // The order of these members matters: the manager is built from the remote client, so the
    // client has to be constructed before it and destroyed after it.
    RemoteAI remote{nullptr, SesviraTest::privateKeychainService()};
    SummaryManager manager{remote};
    QList<double> progress;
};

} // namespace

TEST_F(Summarize, AnEmptyTextIsOnePassWithTheGermanPrompt) {
    HttpTestServer server(
        [](const HttpTestServer::Request&) { return SesviraTest::chatReply("## Kurzfassung\nNichts."); });
    connect(server);
    const Outcome<QString> outcome = summarize(QString(), model("remote"));
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription().toStdString();
    EXPECT_EQ(outcome.value(), "## Kurzfassung\nNichts.");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_TRUE(requests[0].path.endsWith("/v1/chat/completions"));
    EXPECT_EQ(SesviraTest::systemOf(requests[0]), germanInstructions);
    EXPECT_EQ(SesviraTest::userOf(requests[0]), germanTemplate + "\n\nTranskript:\n");
    const QJsonObject body = SesviraTest::bodyOf(requests[0]);
    // The final text may use 1500 tokens, while the notes of a chunked run ask for 800.
    EXPECT_EQ(body["max_tokens"].toInt(), 1500);
    // The temperature passes through a float, so the number in the JSON is not exactly 0.3.
    EXPECT_NEAR(body["temperature"].toDouble(), 0.3, 1e-6);
    // A remote pass reports its start and a tenth while it waits for the answer. No 1.0 follows:
    // the end is told by the result callback.
    expectValues(progress, {0.0, 0.1});
}

TEST_F(Summarize, ATextOfTheChunkSizeIsOnePassAndOneMoreCharacterIsChunked) {
    HttpTestServer server([](const HttpTestServer::Request&) { return SesviraTest::chatReply("ok"); });
    connect(server);
    const QString text = lines(3); // 62 characters
    ASSERT_EQ(text.size(), 62);
    // At 62 the text just fits. At 61 it is divided: two lines with their line feeds take 42, a
    // third would make 63, so there are two chunks and then the combining pass.
    ASSERT_TRUE(summarize(text, model("remote", 62)).ok());
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(SesviraTest::userOf(server.requests()[0]), germanTemplate + "\n\nTranskript:\n" + text);

    progress.clear();
    ASSERT_TRUE(summarize(text, model("remote", 61)).ok());
    EXPECT_EQ(server.requests().size(), 1 + 3); // two chunk notes and the combining pass
}

// A single line longer than the limit is one chunk (with a line feed added by the chunker); the
// single pass still sends the text as it is.
TEST_F(Summarize, OnePassOfALineOverTheLimitSendsTheTextUnchanged) {
    HttpTestServer server([](const HttpTestServer::Request&) { return SesviraTest::chatReply("ok"); });
    connect(server);
    const QString text = QString(30, QLatin1Char('a'));
    // Makes sure that the limit really is exceeded by a text of one chunk: 30 letters against 20.
    // The number of chunks, not the length alone, decides that one pass is enough.
    ASSERT_EQ(SummaryManager::chunks(text, 20).size(), 1);
    ASSERT_TRUE(summarize(text, model("remote", 20)).ok());
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(SesviraTest::userOf(server.requests()[0]), germanTemplate + "\n\nTranskript:\n" + text);
}

TEST_F(Summarize, ThreeChunksMakeNotesAndACombiningPass) {
    std::atomic<int> count{0};
    // Answers by arrival: the first three requests get numbered notes, the fourth the final text.
    // This works because the notes are asked for one after the other, and the numbers show later
    // whether they were combined in order.
    HttpTestServer server([&count](const HttpTestServer::Request&) {
        const int n = count++;
        return SesviraTest::chatReply(n < 3 ? QStringLiteral("- Punkt %1").arg(n + 1)
                                            : QStringLiteral("## Kurzfassung\nFertig."));
    });
    connect(server);
    const QString text = lines(6); // chunks of two lines each at 42 characters
    const Outcome<QString> outcome = summarize(text, model("remote", 42));
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription().toStdString();
    EXPECT_EQ(outcome.value(), "## Kurzfassung\nFertig.");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4);
    // The chunks come from the library's own chunker, so the prompts are compared with their added
    // line feeds included.
    const QStringList chunks = SummaryManager::chunks(text, 42);
    ASSERT_EQ(chunks.size(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(SesviraTest::systemOf(requests[i]), germanInstructions);
        EXPECT_EQ(SesviraTest::userOf(requests[i]),
                  QStringLiteral(
                      "Das ist Teil %1 von 3 einer längeren Besprechung. Halte in knappen Stichpunkten "
                      "fest: Themen, Entscheidungen, Aufgaben mit Verantwortlichen und offene Fragen.\n\n"
                      "Transkript (Teil %1):\n")
                          .arg(i + 1) +
                      chunks[i]);
        EXPECT_EQ(SesviraTest::bodyOf(requests[i])["max_tokens"].toInt(), 800);
    }
    EXPECT_EQ(
        SesviraTest::userOf(requests[3]),
        "Hier sind Stichpunkte aus allen Teilen einer Besprechung. Fasse sie zu einem Ergebnis zusammen und "
        "entferne Doppeltes.\n\n" +
            germanTemplate + "\n\n### Teil 1\n- Punkt 1\n\n### Teil 2\n- Punkt 2\n\n### Teil 3\n- Punkt 3");
    EXPECT_EQ(SesviraTest::bodyOf(requests[3])["max_tokens"].toInt(), 1500);
    // Three notes and the combining pass make four stages of a quarter each. Each stage reports
    // its start and a tenth of itself: the second gives 0.25 and 0.25 + 0.1/4 = 0.275.
    expectValues(progress, {0.0, 0.025, 0.25, 0.275, 0.5, 0.525, 0.75, 0.775});
}

TEST_F(Summarize, ThinkBlocksAreStrippedAndEnglishIsUsedThroughout) {
    std::atomic<int> count{0};
    HttpTestServer server([&count](const HttpTestServer::Request&) {
        ++count;
        return SesviraTest::chatReply("<think>erst überlegen\n</think>\n\n## Summary\nDone.");
    });
    connect(server);
    EXPECT_EQ(summarize("a", model("remote")).value(), "## Summary\nDone."); // German run, stripped
    // Set after the first summary, so that one still runs in German and the later ones in English.
    // The first language in the list counts, although German follows it and the default locale is
    // German.
    SesviraTest::EnvironmentScope english;
    english.set("LANGUAGE", "en_US:de");
    ASSERT_TRUE(SummaryManager::prefersEnglish());
    const QString text = lines(4);
    EXPECT_EQ(summarize(text, model("remote", 42)).value(), "## Summary\nDone.");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1 + 3);
    const QStringList chunks = SummaryManager::chunks(text, 42);
    // Request 0 belongs to the German run. Four lines make two chunks, so requests 1 and 2 are the
    // notes and 3 combines them.
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(SesviraTest::systemOf(requests[i]), englishInstructions);
    }
    EXPECT_EQ(
        SesviraTest::userOf(requests[1]),
        "This is part 1 of 2 of a longer meeting. Note in short bullet points: topics, decisions, action "
        "items with owners and open questions.\n\nTranscript (part 1):\n" +
            chunks[0]);
    // The notes arrive here without their thinking blocks: each answer is cleaned before it goes
    // into the next prompt, not just the final one.
    EXPECT_EQ(SesviraTest::userOf(requests[3]),
              "Here are bullet points from all parts of a meeting. Combine them into one result and remove "
              "duplicates.\n\n" +
                  englishTemplate + "\n\n### Part 1\n## Summary\nDone.\n\n### Part 2\n## Summary\nDone.");
    EXPECT_EQ(SummaryPrompts::singlePass(true, "x"), englishTemplate + "\n\nTranscript:\nx");
}

TEST_F(Summarize, ACancelDuringTheThirdOfFiveNotesEndsTheSummary) {
    CancelToken token;
    std::atomic<int> count{0};
    // The handler holds a copy of the token, and cancelling the copy also cancels the run that was
    // started with the original. The answer is held back for 300 ms so that the cancel falls while
    // the request is still open.
    HttpTestServer server([&count, token](const HttpTestServer::Request&) {
        if (++count == 3) {
            token.cancel();
            HttpTestServer::Response slow = SesviraTest::chatReply("- spät");
            slow.delayMs = 300;
            return slow;
        }
        return SesviraTest::chatReply("- Punkt");
    });
    connect(server);
    const Outcome<QString> outcome = summarize(lines(10), model("remote", 42), token);
    EXPECT_TRUE(outcome.isCancelled());
    // Waits longer than the delayed answer takes, so a fourth request caused by it would have
    // shown up by now.
    SesviraTest::spin(500);
    EXPECT_EQ(server.requests().size(), 3);
    // Five notes and the combining pass make six stages. A finished third note would have brought
    // the progress to 3/6, so staying below 0.5 shows that it was not counted.
    EXPECT_LT(progress.last(), 0.5);
}

namespace {

// A chat server with a small context: about three characters a token, refused like llama-server
// or OpenAI refuse a prompt longer than the context.
class SmallContext {
public:
    // The handler keeps a pointer to this object, so the object has to stay in place for as long
    // as the server runs. The size of a prompt is the sum of all its messages, instructions
    // included.
    SmallContext(int contextSize, bool openAI)
        : server_([this, contextSize, openAI](const HttpTestServer::Request& request) {
            int characters = 0;
            const QJsonArray messages =
                QJsonDocument::fromJson(request.body).object().value("messages").toArray();
            for (const QJsonValue& message : messages) {
                characters += int(message.toObject().value("content").toString().size());
            }
            const int tokens = characters / 3;
            {
                // Recorded before the size is checked, so refused prompts are in the list too. The
                // braces release the lock before the answer is built.
                QMutexLocker lock(&mutex_);
                prompts_ << characters;
            }
            if (tokens > contextSize) {
                return HttpTestServer::json(
                    openAI ? SesviraTest::ServerReplies::openAIContextExceeded(tokens, contextSize)
                           : SesviraTest::ServerReplies::llamaContextExceeded(tokens, contextSize),
                    400);
            }
            return SesviraTest::chatReply("- Punkt");
        }) {}
    HttpTestServer& server() { return server_; }
    QList<int> prompts() const {
        QMutexLocker lock(&mutex_);
        return prompts_;
    }

private:
    // The mutex and the list stand before the server so that they exist when its handler first
    // runs and are destroyed after it.
    mutable QMutex mutex_;
    QList<int> prompts_;
    HttpTestServer server_;
};

} // namespace

TEST_F(Summarize, APromptTooLongForTheServersContextIsSentAgainInSmallerPieces) {
    for (const bool openAI : {false, true}) {
        SCOPED_TRACE(openAI ? "OpenAI" : "llama-server");
        SmallContext small(4096, openAI);
        connect(small.server());
        progress.clear();
        // 31,500 characters: one pass at the server's chunk size, far more than 4096 tokens.
        const Outcome<QString> outcome = summarize(lines(1500), model("remote", 40000));
        ASSERT_TRUE(outcome.ok()) << outcome.errorDescription().toStdString();
        EXPECT_EQ(outcome.value(), QStringLiteral("- Punkt"));

        const QList<int> prompts = small.prompts();
        ASSERT_GE(prompts.size(), 3);
        EXPECT_GT(prompts.first() / 3, 4096); // the refused single pass, asked once
        // After one refusal the pieces have to be small enough at once, with room for the
        // instructions around them. Both formats of the refusal must lead to this.
        for (qsizetype i = 1; i < prompts.size(); ++i) {
            EXPECT_LE(prompts[i] / 3, 4096) << "request " << i;
        }
        // Starting over in smaller pieces must not move the progress backwards; equal values are
        // allowed.
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    }
}

TEST_F(Summarize, AContextTooSmallEvenForTheSmallestPiecesSaysSoInGerman) {
    // 300 tokens are about 900 characters here, less than one smallest piece of 1500. The 663
    // tokens in the message belong to the second request, about 1990 characters of piece,
    // instructions and task.
    SmallContext tiny(300, false);
    connect(tiny.server());
    const Outcome<QString> outcome = summarize(lines(1500), model("remote", 40000));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(messageOf(outcome).toStdString(),
              QStringLiteral(
                  "Der Kontext des Modells auf dem Server ist zu klein für diese Zusammenfassung: Er fasst "
                  "300 Tokens, auch Teile von 1500 Zeichen passen nicht hinein. Starte den Server mit mehr "
                  "Kontext (bei llama-server mit „-c“) oder wähle ein anderes Modell. Antwort des Servers: "
                  "„request (663 tokens) exceeds the available context size (300 tokens), try "
                  "increasing it“")
                  .toStdString());
    // The single pass, then the first piece of the smallest size: nothing beyond.
    EXPECT_EQ(tiny.prompts().size(), 2);
}

TEST_F(Summarize, AServerErrorComesBackUnchanged) {
    HttpTestServer server([](const HttpTestServer::Request&) {
        return HttpTestServer::json(R"({"error":{"message":"Modell überlastet"}})", 503);
    });
    connect(server);
    const Outcome<QString> outcome = summarize(lines(6), model("remote", 42));
    ASSERT_FALSE(outcome.ok());
    EXPECT_FALSE(outcome.isCancelled());
    // Reading the value throws the stored error again with its own type, so callers can still get
    // at the status code. FAIL catches the case that nothing is thrown.
    try {
        outcome.value();
        FAIL() << "no error";
    } catch (const RemoteAI::RemoteError& error) {
        ASSERT_TRUE(error.statusPayload());
        EXPECT_EQ(error.statusPayload()->code, 503);
        EXPECT_EQ(outcome.errorDescription(), error.errorDescription());
    }
    // The text has three chunks, yet one request was made: this error is neither tried again nor
    // followed by the next note.
    EXPECT_EQ(server.requests().size(), 1); // the first note fails the whole summary
}

TEST_F(Summarize, ALocalModelStreamsIntoProgressBelowOne) {
    auto backend = std::make_shared<FakeBackend>();
    // A thousand pieces are more than the 750 the progress is scaled by, so the reports have to
    // run into their upper limit. The first piece is a whole thinking block, which leaves 999
    // letters in the result.
    backend->pieces = [](int) {
        QStringList pieces;
        for (int i = 0; i < 1000; ++i) {
            pieces << QStringLiteral("x");
        }
        pieces.first() = QStringLiteral("<think>hm</think> ");
        return pieces;
    };
    manager.setLocalBackend(backend);
    manager.setInstalledEntry("qwen3-4b",
                              InstalledEngine{std::nullopt, QDateTime::currentDateTimeUtc(), "/x"});
    const Outcome<QString> outcome = summarize("Text", model("qwen3-4b"));
    ASSERT_TRUE(outcome.ok()) << outcome.errorDescription().toStdString();
    EXPECT_EQ(outcome.value(), QString(999, 'x'));
    // One report for the start and one for each piece, the thinking block included.
    ASSERT_EQ(progress.size(), 1 + 1000);
    EXPECT_EQ(progress.first(), 0.0);
    EXPECT_NEAR(progress[1], 1.0 / 750, 1e-12);
    // Each piece adds 1/750 until 0.95 is reached, which happens at piece 713, since 0.95 × 750 =
    // 712.5. The rest of the pieces repeat that value.
    EXPECT_NEAR(progress.last(), 0.95, 1e-12);
    for (double value : progress) {
        EXPECT_LT(value, 1.0);
    }
    ASSERT_EQ(backend->calls.size(), 1);
    EXPECT_EQ(backend->calls[0].instructions, germanInstructions);
    EXPECT_EQ(backend->calls[0].prompt, germanTemplate + "\n\nTranskript:\nText");
    EXPECT_EQ(backend->calls[0].maxTokens, 1500);
    EXPECT_FLOAT_EQ(backend->calls[0].temperature, 0.3f);
}

TEST_F(Summarize, LocalChunkNotesScaleByFourHundred) {
    auto backend = std::make_shared<FakeBackend>();
    // The argument is the number of the call, counted from zero: the two notes get 200 pieces each
    // and the combining pass a single one.
    backend->pieces = [](int call) {
        return call < 2 ? QStringList(200, QStringLiteral("n")) : QStringList{QStringLiteral("Ende")};
    };
    manager.setLocalBackend(backend);
    manager.setInstalledEntry("qwen3-4b",
                              InstalledEngine{std::nullopt, QDateTime::currentDateTimeUtc(), "/x"});
    const Outcome<QString> outcome = summarize(lines(4), model("qwen3-4b", 42));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value(), "Ende");
    ASSERT_EQ(backend->calls.size(), 3);
    EXPECT_EQ(backend->calls[0].maxTokens, 800);
    EXPECT_EQ(backend->calls[2].maxTokens, 1500);
    EXPECT_EQ(backend->loads, 3); // the backend hands out the one loaded model every time
    // 0, then stage 0 up to (0 + 200/400)/3, the note at 1/3, stage 1 up to (1 + 0.5)/3, the note at
    // 2/3, then the combining pass's one piece at (2 + 1/750)/3.
    EXPECT_EQ(progress.size(), 1 + 200 + 1 + 200 + 1 + 1);
    EXPECT_NEAR(progress[200], 0.5 / 3, 1e-12);
    // After 200 of 400 expected pieces the stage is only half full, so the finished note moves the
    // progress from 0.5/3 to 1/3 in one step. The next stage then counts on from there.
    EXPECT_NEAR(progress[201], 1.0 / 3, 1e-12);
    EXPECT_NEAR(progress[401], 1.5 / 3, 1e-12);
    EXPECT_NEAR(progress[402], 2.0 / 3, 1e-12);
    EXPECT_NEAR(progress.last(), (2 + 1.0 / 750) / 3, 1e-12);
}

TEST_F(Summarize, ACancelBetweenPiecesStopsALocalReply) {
    auto backend = std::make_shared<FakeBackend>();
    backend->pieces = [](int) { return QStringList(50, QStringLiteral("p")); };
    manager.setLocalBackend(backend);
    manager.setInstalledEntry("qwen3-4b",
                              InstalledEngine{std::nullopt, QDateTime::currentDateTimeUtc(), "/x"});
    CancelToken token;
    Waiter<QString> waiter;
    // Called directly and not through the fixture's helper, because the progress callback itself
    // has to cancel. The fourth report is the start value plus three pieces.
    manager.summarize(
        "Text", model("qwen3-4b"),
        [&](double value) {
            progress << value;
            if (progress.size() == 4) {
                token.cancel();
            }
        },
        waiter.callback(), token);
    EXPECT_TRUE(waiter.wait().isCancelled());
    // Gives late pieces or a second result the chance to arrive, so the checks show that the
    // callback ran once and the progress stopped.
    SesviraTest::spin(100);
    EXPECT_EQ(waiter.calls(), 1);
    EXPECT_EQ(progress.size(), 4); // nothing after the cancel
    // Fifty pieces were ready. The limit leaves a little room for pieces already under way and
    // still shows that the backend stopped early.
    EXPECT_LE(backend->piecesSent, 5);
}

TEST_F(Summarize, LoadFailuresAndMissingRunnersArePassedOn) {
    // Without a backend a local model cannot answer here.
    Outcome<QString> outcome = summarize("Text", model("qwen3-4b"));
    EXPECT_EQ(messageOf(outcome), "„Qwen3 4B“ kann hier nicht antworten.");

    auto backend = std::make_shared<FakeBackend>();
    backend->loadError = "Modelldatei beschädigt";
    manager.setLocalBackend(backend);
    // Two chunks would need three replies. The failed load ends the run before the first prompt,
    // so the backend sees no call.
    outcome = summarize(lines(4), model("qwen3-4b", 42));
    EXPECT_EQ(messageOf(outcome), "Modelldatei beschädigt");
    EXPECT_TRUE(backend->calls.isEmpty());

    // The runs above have added their own reports, which would otherwise be compared here. The
    // system model fails after the start was reported, so the single 0.0 is left.
    progress.clear();
    outcome = summarize("Text", model("apple"));
    EXPECT_EQ(messageOf(outcome), "Auf diesem Computer gibt es kein Sprachmodell des Betriebssystems.");
    expectValues(progress, {0.0});
}

TEST_F(Summarize, HelpAnswersOfLocalKindsGoThroughTheirOwnRunners) {
    auto backend = std::make_shared<FakeBackend>();
    // The answer comes in pieces that are put together with the thinking block removed, leaving
    // the spaces between the others as they are.
    backend->pieces = [](int) { return QStringList{"<think>x</think>", "Die Aufnahme ", "[2] …"}; };
    manager.setLocalBackend(backend);
    Waiter<QString> local;
    manager.ask("Frage", "Hilfe", "Zustand", std::nullopt, model("eurollm-22b"), local.callback());
    EXPECT_EQ(local.wait().value(), "Die Aufnahme [2] …");
    ASSERT_EQ(backend->calls.size(), 1);
    // Help answers use their own settings, 800 tokens and a temperature of 0.2, not the 1500 and
    // 0.3 of a summary. The question stands at the very end of the prompt, after the help text.
    EXPECT_EQ(backend->calls[0].maxTokens, 800);
    EXPECT_FLOAT_EQ(backend->calls[0].temperature, 0.2f);
    EXPECT_TRUE(backend->calls[0].prompt.endsWith("\n\nFrage: Frage"));

    Waiter<QString> systemReply;
    // The missing system model is reported through the same callback, so a caller handles it like
    // any other failed answer.
    manager.ask("Frage", "Hilfe", "Zustand", std::nullopt, model("apple"), systemReply.callback());
    EXPECT_EQ(messageOf(systemReply.wait()),
              "Auf diesem Computer gibt es kein Sprachmodell des Betriebssystems.");
}

TEST_F(Summarize, AnAnswerThatBreaksOffFailsTheWholeSummary) {
    // Three chunks: the second note's answer stops halfway through its body. No summary may come
    // of the notes that did arrive.
    std::atomic<int> calls{0};
    HttpTestServer server([&calls](const HttpTestServer::Request&) {
        const QByteArray body = R"({"choices":[{"message":{"content":"- Notiz"}}]})";
        HttpTestServer::Response response = HttpTestServer::json(body);
        // The second answer announces its full length but the connection closes after half of the
        // body. The manager has to tell such a broken answer from a short one.
        if (++calls == 2) {
            response.bodyBytesBeforeClose = int(body.size() / 2);
        }
        return response;
    });
    connect(server);
    const Outcome<QString> outcome = summarize(lines(6), model("remote", 42));
    ASSERT_FALSE(outcome.ok());
    EXPECT_FALSE(outcome.isCancelled());
    EXPECT_EQ(outcome.errorDescription(),
              QStringLiteral(
                  "Der Server ist nicht erreichbar: Die Verbindung brach ab, bevor die Antwort vollständig "
                  "war."));
    // The first note was complete and is given up with the rest. There is no second try for the
    // broken note and no request for the third chunk.
    EXPECT_EQ(server.requests().size(), 2);
}
