/*
 * Checks the help assistant from the text it sends to the answer it hands back. The first two
 * tests call its pure parts directly: prompt and instructions, compared word for word, then the
 * character budget and the choice of model. The last one asks a question through a local HTTP
 * server and runs the Qt event loop until the callback delivers an outcome, then looks at the
 * request the server received. It ends with a local model, whose failure must arrive through the
 * same callback.
 */
#include "SesviraKit/ai/HelpAssistant.h"
#include "SesviraKit/remote/RemoteAI.h"
#include "support/HttpTestServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

using namespace SesviraKit;
using SesviraTest::HttpTestServer;

// Prompts are compared as whole strings, so headings, blank lines and the order of help, state,
// excerpts and question are all fixed. Any change to the wording in the assistant has to be made
// here as well.
TEST(HelpAssistant, PromptsAndInstructions) {
    struct Case {
        bool english;
        const char* help;
        // No value and an empty value differ: without a value the excerpts section is left out,
        // while an empty string, as in the third case, keeps its heading with nothing below it.
        std::optional<QString> excerpts;
        QString expected;
    };
    const Case cases[] = {
        {false, "H", std::nullopt,
         QStringLiteral("Hilfe-Abschnitte:\nH\n\nZustand von Sesvira auf diesem Computer:\nS\n\nFrage: F?")},
        {true, "H", QStringLiteral("E"),
         QStringLiteral(
             "Help sections:\nH\n\nState of Sesvira on this computer:\nS\n\nExcerpts from the user's "
             "recordings:\nE\n\nQuestion: F?")},
        {false, "", QString(),
         QStringLiteral(
             "Hilfe-Abschnitte:\n\n\nZustand von Sesvira auf diesem Computer:\nS\n\nAuszüge aus den "
             "Aufnahmen des Nutzers:\n\n\nFrage: F?")},
        {true, "", std::nullopt,
         QStringLiteral("Help sections:\n\n\nState of Sesvira on this computer:\nS\n\nQuestion: F?")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HelpAssistant::prompt(c.english, QStringLiteral("F?"), QString::fromUtf8(c.help),
                                        QStringLiteral("S"), c.excerpts),
                  c.expected);
    }
    // The instructions word for word; "Mac" is "desktop app" and "computer" on this platform.
    const struct {
        bool english;
        const char* text;
    } instructions[] = {
        {false,
         "Du bist die eingebaute Hilfe der Desktop-App Sesvira. Sesvira nimmt Meetings auf, transkribiert "
         "sie und "
         "fasst sie zusammen. Du beantwortest zwei Arten von Fragen: zur Bedienung von Sesvira aus den "
         "Hilfe-Abschnitten und dem Zustand von Sesvira, und zu den Besprechungen des Nutzers aus den "
         "Auszügen "
         "seiner Aufnahmen. Die Auszüge stammen aus automatischen Transkripten und können Hörfehler "
         "enthalten. "
         "Antworte auf Deutsch, per du, kurz und konkret: höchstens sechs Sätze oder eine kurze Liste. Bei "
         "Fragen "
         "zur Bedienung: Zeigt der Zustand die Ursache, nenne sie zuerst. Nenne Einstellungen und Knöpfe "
         "genau so, "
         "wie sie in der Hilfe stehen. Bei Fragen zu Besprechungen: Nenne nach jeder Aussage die Aufnahme "
         "als "
         "[Nummer], dazu Datum und Personen, wenn sie in den Auszügen stehen. Erfinde nichts, auch keine "
         "Menüs, "
         "Funktionen, Preise oder Fristen. Steht die Antwort weder in der Hilfe noch in den Auszügen, "
         "schreib nur: "
         "\u201EDazu weiß ich nichts.\u201C"},
        {true, "You are the built-in help of the desktop app Sesvira. Sesvira records meetings, transcribes "
               "them and "
               "summarizes them. You answer two kinds of questions: about using Sesvira, from the help "
               "sections and the "
               "state of Sesvira, and about the user's meetings, from the excerpts of their recordings. The "
               "help sections "
               "may be in German, the excerpts come from automatic transcripts and may contain mishearings. "
               "Answer in "
               "English, short and concrete: at most six sentences or a short list. For questions about "
               "using Sesvira: "
               "if the state shows the cause, name it first. Translate the names of settings and buttons "
               "into English. "
               "For questions about meetings: after each statement name the recording as [number], with date "
               "and people "
               "if they are in the excerpts. Do not invent anything, no menus, features, prices or deadlines "
               "either. If "
               "the answer is neither in the help nor in the excerpts, write only: \"I don't know anything "
               "about that.\""},
    };
    for (const auto& c : instructions) {
        EXPECT_EQ(HelpAssistant::instructions(c.english), QString::fromUtf8(c.text)) << c.english;
    }
    // The full comparison above covers these too, but a failure here shows whether the opening,
    // the closing sentence or the platform wording moved. The search for "Mac" is case-sensitive,
    // so words such as "machen" would not trip it.
    const QString german = HelpAssistant::instructions(false);
    const QString english = HelpAssistant::instructions(true);
    EXPECT_TRUE(german.startsWith(QStringLiteral("Du bist die eingebaute Hilfe der Desktop-App Sesvira. ")));
    EXPECT_TRUE(german.endsWith(QStringLiteral("schreib nur: „Dazu weiß ich nichts.“")));
    EXPECT_TRUE(english.startsWith(QStringLiteral("You are the built-in help of the desktop app Sesvira. ")));
    EXPECT_TRUE(english.endsWith(QStringLiteral("write only: \"I don't know anything about that.\"")));
    EXPECT_FALSE(german.contains(QStringLiteral("Mac")));
    EXPECT_FALSE(english.contains(QStringLiteral("Mac")));
}

TEST(HelpAssistant, BudgetAndModelChoice) {
    // Copies a catalogue entry and changes only its chunk size, so the budget can be checked for
    // sizes the catalogue need not contain. The entry must exist, since the result of find is
    // dereferenced unchecked.
    const auto withChunks = [](int64_t chunk) {
        SummaryModelInfo model = *SummaryModelInfo::find(QStringLiteral("qwen3-4b"));
        model.chunkCharacters = chunk;
        return HelpAssistant::askCharacters(model);
    };
    // The expected values follow the chunk size minus 2000, but at least 3000: 6000 gives 4000,
    // while 4000 would give 2000 and is raised to 3000. The two large sizes show no upper limit up
    // to 60,000.
    EXPECT_EQ(withChunks(5000), 3000);
    EXPECT_EQ(withChunks(4000), 3000);
    EXPECT_EQ(withChunks(6000), 4000);
    EXPECT_EQ(withChunks(40000), 38000);
    EXPECT_EQ(withChunks(60000), 58000);

    struct Case {
        const char* selected;
        QStringList ready;
        const char* answers; // nullptr: none
    };
    // The selected model answers if it is ready; otherwise another ready local model steps in. The
    // server is used only when it is selected: with "apple" selected and only "remote" ready,
    // there is no answer. The "unknown" row shows that the order of the ready list does not
    // decide, since "ministral3-8b" wins although it comes second.
    const Case cases[] = {
        {"qwen3-4b", {"qwen3-4b", "apple"}, "qwen3-4b"},
        {"qwen3-4b", {"apple"}, nullptr}, // no system model in the catalogue here
        {"apple", {"eurollm-22b"}, "eurollm-22b"},
        {"remote", {"remote", "apple"}, "remote"},
        {"remote", {"eurollm-22b"}, "eurollm-22b"},
        {"apple", {"remote"}, nullptr},
        {"unknown", {"qwen3-30b", "ministral3-8b"}, "ministral3-8b"},
        {"qwen3-4b", {}, nullptr},
    };
    for (const Case& c : cases) {
        const auto model =
            HelpAssistant::assistantModel(QString::fromUtf8(c.selected),
                                          [&c](const SummaryModelInfo& m) { return c.ready.contains(m.id); });
        // This check does not stop the test, so the comparison of ids below needs its own guard
        // before it reads the model.
        EXPECT_EQ(model.has_value(), c.answers != nullptr) << c.selected;
        if (model && c.answers) {
            EXPECT_EQ(model->id, QString::fromUtf8(c.answers)) << c.selected;
        }
    }
}

TEST(HelpAssistant, ServerAnswersWithoutItsThinking) {
    // The canned reply puts a thinking block before the answer; the outcome checked below must
    // hold only the text after it.
    HttpTestServer server([](const HttpTestServer::Request&) {
        return HttpTestServer::json(
            R"({"choices":[{"message":{"content":"<think>hm</think>Die Aufnahme [2] …"}}]})");
    });
    // The random suffix gives each run a name of its own.
    RemoteAI remote(nullptr, QStringLiteral("com.kestrova.sesvira.test-") + QUuid::createUuid().toString());
    remote.setBaseURL(server.baseUrl());
    remote.setChatModel(QStringLiteral("llama"));
    remote.setEnabled(true);

    // Empty until the callback has run, which is how the waiting loop knows that it is done. The
    // callback writes to it by reference, so it must stay alive while a request is under way.
    std::optional<Outcome<QString>> result;
    HelpAssistant::ask(QStringLiteral("Was war?"), QStringLiteral("H"), QStringLiteral("S"), std::nullopt,
                       *SummaryModelInfo::find(QStringLiteral("remote")), remote,
                       [&](Outcome<QString> outcome) { result.emplace(outcome); });
    QElapsedTimer timer;
    timer.start();
    // The answer arrives through this thread's event loop, so the test has to process events
    // rather than just sleep. After ten seconds it gives up, and the assertion below reports the
    // missing answer instead of the test hanging.
    while (!result && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->ok()) << result->errorDescription().toStdString();
    EXPECT_EQ(result->value(), QStringLiteral("Die Aufnahme [2] …"));
    // Asking once must send exactly one request. This has to be an ASSERT because the first
    // request is read right after it.
    ASSERT_EQ(server.requests().size(), 1);
    const QJsonObject body = QJsonDocument::fromJson(server.requests()[0].body).object();
    // A missing field reads as 0, so these checks also fail when the limit or the temperature is
    // not sent at all.
    EXPECT_EQ(body.value("max_tokens").toInt(), 800);
    EXPECT_DOUBLE_EQ(body.value("temperature").toDouble(), 0.2);
    const QJsonArray messages = body.value("messages").toArray();
    // The second message carries the prompt, which ends with the user's question.
    EXPECT_TRUE(messages[1].toObject().value("content").toString().endsWith(QStringLiteral("Was war?")));

    // A local model without its runtime fails clearly instead of hanging.
    result.reset();
    HelpAssistant::ask(QStringLiteral("x"), {}, {}, std::nullopt,
                       *SummaryModelInfo::find(QStringLiteral("qwen3-4b")), remote,
                       [&](Outcome<QString> outcome) { result.emplace(outcome); });
    // The timer is not restarted, so both waits share the ten seconds: if the first answer took 2
    // s, 8 s are left here.
    while (!result && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_TRUE(result);
    // Only the failure itself is checked, not its message, so the error text can change without
    // touching this test.
    EXPECT_FALSE(result->ok());
}
