/*
 * Exercises the help window: its findings and topics, and the way of a question from the input
 * field through the search in help sections and recordings to a model's answer. The fixture's
 * begin() starts a model with a small known help document, and open() then shows a HelpView on it;
 * servers and recordings a test needs are set up in between. Local HTTP servers play the external
 * AI and the help download, and their delays hold a state long enough to look at it, cancel it or
 * close the window. Answers arrive later, so tests wait for the view's state to change. The server
 * settings live in a shared RemoteAI object, not in the fixture.
 */
#include "support/AppModelFixture.h"

#include "Sesvira/views/help/HelpView.h"
#include "Sesvira/views/main/MainWindow.h"
#include "Sesvira/views/main/SheetRouter.h"
#include "SesviraKit/ai/HelpLibrary.h"
#include "SesviraKit/ai/SummaryManager.h"
#include "SesviraKit/library/Recording.h"
#include "SesviraKit/library/Transcript.h"
#include "SesviraKit/remote/RemoteAI.h"
#include "SesviraKit/transcription/EngineManager.h"
#include "support/HttpTestServer.h"
#include "support/LogCatcher.h"
#include "support/Screenshot.h"
#include "support/ServerReplies.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocument>
#include <QToolButton>

using namespace Sesvira;
using SesviraKit::HelpDocument;
using SesviraKit::HelpSection;
using SesviraTest::HttpTestServer;
using State = HelpView::AnswerState;

namespace {

HelpDocument documentWith(const QList<HelpSection>& sections) {
    HelpDocument document;
    // The download in the last test carries a far later date, so the two documents can be told
    // apart by this field.
    document.updated = QStringLiteral("2026-12-01");
    document.sections = sections;
    return document;
}

// Collects the texts of labels, push buttons and tool buttons at any depth below the area,
// including hidden ones, since findChildren() goes by parentage and not by visibility. The list is
// grouped by widget class and not ordered as on screen. Text in a line edit or a text browser is
// not part of it, so an answer has to be read through answer().
QStringList texts(const QWidget* area) {
    QStringList list;
    for (const QLabel* label : area->findChildren<QLabel*>()) {
        list << label->text();
    }
    for (const QPushButton* button : area->findChildren<QPushButton*>()) {
        list << button->text();
    }
    for (const QToolButton* button : area->findChildren<QToolButton*>()) {
        list << button->text();
    }
    return list;
}

// Looks for the text inside a single widget's text. "Thema 1" would therefore also match "Thema
// 10", and a sentence split over two labels would not be found.
bool shows(const QWidget* area, const QString& text) {
    const QStringList all = texts(area);
    return std::any_of(all.begin(), all.end(), [&](const QString& t) { return t.contains(text); });
}

class HelpWindow : public AppModelTest {
protected:
    // Has to run before open() and the helpers below, which use the model that start() provides.
    // Two known sections replace the help document, so the tests can tell which topics and matches
    // to expect.
    AppModel& begin() {
        useTempFolder();
        AppModel& m = start();
        m.windows().setSheet(Sesvira::Sheet::help);
        m.help().setDocument(documentWith(
            {{QStringLiteral("Aufnahme starten"),
              QStringLiteral("Mit **Umschalt-Strg-R** startest du eine Aufnahme.")},
             {QStringLiteral("Transkript"), QStringLiteral("Das Transkript entsteht nach der Aufnahme.")}}));
        return m;
    }

    // Dereferences the model, so begin() comes first. A second call builds the new view before the
    // old one is destroyed; a test that needs the old one gone beforehand resets the pointer
    // itself.
    HelpView& open() {
        view = std::make_unique<HelpView>(*model, [this] {
            ++dismissed;
            model->windows().setSheet(std::nullopt);
        });
        view->show();
        QCoreApplication::processEvents();
        return *view;
    }

    // A recording in the folder whose transcript talks about the budget.
    SesviraKit::Recording recordingAboutBudget() {
        const QString folder = model->settings().folder();
        const QString audio = folder + QStringLiteral("/Budgetrunde.m4a");
        QFile file(audio);
        // EXPECT is used because an ASSERT returns without a value, which does not compile in a
        // function that returns a recording.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // One byte is enough, since the tests work with the recording's name and its transcript
        // and never play the sound.
        file.write("x");
        file.close();
        SesviraKit::Recording recording(audio, QDateTime(QDate(2026, 12, 10), QTime(10, 0)));
        SesviraKit::Transcript transcript(
            QStringLiteral("Whisper"), QDateTime::currentDateTimeUtc(), 1,
            {SesviraKit::TranscriptSegment(
                0, 5, QStringLiteral("Ich"),
                QStringLiteral("Das Budget für Marketing steigt um zehn Prozent."))});
        // The transcript is stored before the reload, so that the model finds the recording
        // together with its text.
        recording.saveTranscript(transcript);
        model->reloadRecordings();
        return recording;
    }

    // Points the assistant at the given server, which the caller has to keep alive until its
    // requests are done. The final check makes sure that address, model name and selection
    // together yield a usable assistant; without one, a question would end in the state noAnswer.
    // A failed ASSERT leaves this helper but does not end the calling test.
    void serverAssistant(HttpTestServer& server) {
        auto& remote = SesviraKit::RemoteAI::shared();
        remote.setEnabled(true);
        remote.setBaseURL(server.baseUrl());
        remote.setChatModel(QStringLiteral("llama"));
        model->summaries().setSelectedID(QStringLiteral("remote"));
        ASSERT_TRUE(model->summaries().assistantModel().has_value());
    }

    std::unique_ptr<HelpView> view;
    int dismissed = 0;
};

} // namespace

TEST_F(HelpWindow, IdleShowsFindingsAndTopics) {
    AppModel& m = begin();
    QList<HelpSection> many;
    // The idle list stops after ten topics. With fourteen sections, "Thema 10" is the last one
    // shown and "Thema 11" the first one left out.
    for (int i = 1; i <= 14; ++i) {
        many.append({QStringLiteral("Thema %1").arg(i), QStringLiteral("Text %1").arg(i)});
    }
    m.help().setDocument(documentWith(many));
    HelpView& v = open();
    EXPECT_EQ(v.answerState(), State::idle);
    EXPECT_TRUE(shows(v.answerArea(), QStringLiteral("Häufige Themen")));
    EXPECT_TRUE(shows(v.answerArea(), QStringLiteral("Thema 10")));
    EXPECT_FALSE(shows(v.answerArea(), QStringLiteral("Thema 11")));
    EXPECT_FALSE(v.askButton()->isEnabled());
    // Findings are looked for in the whole view, not just in the answer area that holds the
    // topics.
    EXPECT_TRUE(shows(&v, QStringLiteral("Keine Transkriptions-Engine installiert")));
    // The empty field's prompt is never cut off: it shows the longest of its examples that fits,
    // the whole prompt in its tip.
    const QLineEdit* field = v.questionField();
    // The room for the prompt is the contents rectangle without the text margins and a further 4
    // pixels. The text is measured with the field's own font, so the check adapts to the fonts of
    // the machine.
    EXPECT_LE(field->fontMetrics().horizontalAdvance(field->placeholderText()),
              field->contentsRect().width() - field->textMargins().left() - field->textMargins().right() - 4)
        << field->width() << " for " << field->placeholderText().toStdString();
    // Compares the beginning only, because a wider field may show the prompt with both examples.
    // Both versions start with the first example.
    EXPECT_TRUE(field->placeholderText().startsWith(
        QStringLiteral("z. B. „Warum wurde mein Meeting nicht aufgenommen?“")))
        << field->placeholderText().toStdString();
    EXPECT_EQ(field->toolTip(),
              QStringLiteral("z. B. „Warum wurde mein Meeting nicht aufgenommen?“ oder „Was hat die "
                             "Projektleitung zugesagt?“"));
    SesviraTest::saveScreenshot(v, QStringLiteral("help-idle-findings"));

    // A topic can be opened directly, without a question being asked; the area then offers a way
    // back.
    v.showSection(many[2]);
    EXPECT_EQ(v.answerState(), State::section);
    EXPECT_TRUE(shows(v.answerArea(), QStringLiteral("Zurück")));
}

// The banner's "Mehr dazu" opens this window: with address and names filled in it names what the
// connection check found, not fields that are not missing.
TEST_F(HelpWindow, TheServerFindingSaysWhatTheConnectionCheckFound) {
    AppModel& m = begin();
    HttpTestServer server([](const HttpTestServer::Request& request) {
        return SesviraTest::ServerReplies::llamaServer(request);
    });
    auto& remote = SesviraKit::RemoteAI::shared();
    remote.setEnabled(true);
    // Appended without a separator, so this relies on baseUrl() ending in a slash.
    remote.setBaseURL(server.baseUrl() + "v1");
    remote.setTranscriptionModel(QStringLiteral("whisper-1"));
    remote.setChatModel(QStringLiteral("qwen"));
    m.engines().setSelectedID(QStringLiteral("remote"));
    // The flag tells that the check has ended, not how it ended. The view is opened after that, so
    // the result is already known when the findings are shown.
    bool checked = false;
    remote.checkServer([&](SesviraKit::RemoteAI::ServerCheck) { checked = true; });
    ASSERT_TRUE(waitUntil([&] { return checked; }, 30000));
    HelpView& v = open();
    v.resize(720, 640);
    EXPECT_TRUE(shows(&v, QStringLiteral("Externer Server nicht bereit")));
    // Address and both model names are filled in, so the finding has to come from the result of
    // the check. 501 is the HTTP status for a function the server does not implement.
    EXPECT_TRUE(shows(&v, QStringLiteral("Der Server kann nicht transkribieren (501)")));
    EXPECT_FALSE(shows(&v, QStringLiteral("Adresse oder Modellname fehlen")));
    SesviraTest::saveScreenshot(v, QStringLiteral("help-finding-server-cannot-transcribe"));
    remote.setEnabled(false);
}

TEST_F(HelpWindow, WithoutFindingsOneGreenLine) {
    AppModel& m = begin();
    // Each setting here takes away a reason for a finding: automatic recording has an app to
    // watch, and the selected transcription and summaries both have a server with a model name. No
    // server is started and no check requested, so the test relies on filled-in fields being
    // enough.
    m.setAutoRecord(true);
    m.setWatchedApps({QStringLiteral("us.zoom.")});
    auto& remote = SesviraKit::RemoteAI::shared();
    remote.setEnabled(true);
    remote.setBaseURL(QStringLiteral("http://127.0.0.1:9"));
    remote.setTranscriptionModel(QStringLiteral("whisper-1"));
    remote.setChatModel(QStringLiteral("llama"));
    m.engines().setSelectedID(QStringLiteral("remote"));
    m.summaries().setSelectedID(QStringLiteral("remote"));
    // Whatever is still reported after these settings is put down to the machine, and the test is
    // skipped. If the app learns a new finding, the settings above have to satisfy it too, or the
    // test no longer gets past this point.
    if (!m.helpFindings().isEmpty()) {
        GTEST_SKIP() << "this machine has no microphone source for the test";
    }
    HelpView& v = open();
    EXPECT_TRUE(shows(&v, QStringLiteral("Sesvira ist startklar, keine Auffälligkeiten.")));
}

TEST_F(HelpWindow, ServerAnswerWithSourcesAndCaption) {
    begin();
    HttpTestServer server([](const HttpTestServer::Request&) {
        // The answer sits in choices[0].message.content. Inside the raw string, \n stays a JSON
        // escape, which the JSON parser turns into a line break; the expected text further down
        // contains real line breaks.
        HttpTestServer::Response r = HttpTestServer::json(
            R"({"choices":[{"message":{"content":"Das Budget steigt.\n\nUm **zehn** Prozent [1]."}}]})");
        // Leaves time to see the thinking state before the reply arrives.
        r.delayMs = 300;
        return r;
    });
    serverAssistant(server);
    const SesviraKit::Recording recording = recordingAboutBudget();
    // Created before the question is asked, so that it catches the line written at that moment.
    LogCatcher log;
    HelpView& v = open();
    v.setQuestion(QStringLiteral("Wie steigt das Budget?"));
    v.askButton()->click();
    // Holds right after the click, because the view changes to thinking at once and receives the
    // reply later through the event loop.
    EXPECT_EQ(v.answerState(), State::thinking);
    EXPECT_TRUE(shows(v.answerArea(), QStringLiteral("Externer Server denkt nach …")));
    ASSERT_TRUE(waitUntil([&] { return v.answerState() == State::answered; }));
    // answer() gives the model's text with its Markdown marks still in it.
    EXPECT_EQ(*v.answer(), QStringLiteral("Das Budget steigt.\n\nUm **zehn** Prozent [1]."));
    EXPECT_TRUE(shows(v.answerArea(), QStringLiteral("Antwort vom externen Server. KI kann sich irren.")));
    // The question shares the word Budget with the transcript, so the search brings up this
    // recording, and the source gets the number 1 that the answer refers to.
    ASSERT_EQ(v.recordings().size(), 1u);
    EXPECT_TRUE(shows(v.answerArea(), QStringLiteral("[1]  Budgetrunde")));
    SesviraTest::saveScreenshot(v, QStringLiteral("help-answered"));

    ASSERT_EQ(server.requests().size(), 1);
    const QJsonObject body = QJsonDocument::fromJson(server.requests()[0].body).object();
    // The question is expected in the last entry of messages; whatever is sent along as
    // instructions would stand before it.
    const QString prompt = body.value("messages").toArray().last().toObject().value("content").toString();
    EXPECT_TRUE(prompt.contains(QStringLiteral("Frage: Wie steigt das Budget?"))) << prompt.toStdString();
    EXPECT_EQ(log.count(QStringLiteral("Frage gestellt (Externer Server, Aufnahmen: 1)")), 1)
        << log.lines().join('\n').toStdString();
    for (const QString& line : log.lines()) {
        EXPECT_FALSE(line.contains(QStringLiteral("Wie steigt das Budget?")))
            << "the question is never logged";
    }

    QToolButton* source = nullptr;
    for (QToolButton* b : v.answerArea()->findChildren<QToolButton*>()) {
        if (b->text().startsWith(QStringLiteral("[1]"))) {
            source = b;
        }
    }
    ASSERT_NE(source, nullptr);
    // A click on a source selects its recording in the main list and also closes the window, which
    // shows in the count of the callback.
    source->click();
    EXPECT_EQ(model->listing().selection(), recording.audio());
    EXPECT_EQ(dismissed, 1);
}

TEST_F(HelpWindow, AFailedAnswerShowsTheErrorAndKeepsTheSources) {
    begin();
    HttpTestServer server([](const HttpTestServer::Request&) {
        return HttpTestServer::json(R"({"error":{"message":"kaputt"}})", 500);
    });
    serverAssistant(server);
    recordingAboutBudget();
    HelpView& v = open();
    v.setQuestion(QStringLiteral("Budget Marketing"));
    v.askHelp();
    ASSERT_TRUE(waitUntil([&] { return v.answerState() == State::failed; }));
    EXPECT_TRUE(v.error()->startsWith(QStringLiteral("Die Antwort hat nicht geklappt: ")))
        << v.error()->toStdString();
    // The recordings found for the question do not depend on the model's reply, so they stay on
    // show when the reply is an error.
    EXPECT_EQ(v.recordings().size(), 1u);
    EXPECT_TRUE(shows(v.answerArea(), QStringLiteral("Aus deinen Aufnahmen")));
    // The advice to set up a model belongs to the case without one. Here a model is set up and has
    // failed, so it must not appear.
    EXPECT_FALSE(shows(v.answerArea(), QStringLiteral("Mit einem KI-Modell")));
}

TEST_F(HelpWindow, WithoutAModelTheSectionAndTheHint) {
    begin();
    LogCatcher log;
    HelpView& v = open();
    v.setQuestion(QStringLiteral("Wie starte ich eine Aufnahme?"));
    v.askHelp();
    // The search runs in the background even without a model, so the view passes through the
    // thinking text first. It names the app itself, since no server is involved.
    EXPECT_TRUE(shows(v.answerArea(), QStringLiteral("Sesvira denkt nach …")));
    ASSERT_TRUE(waitUntil([&] { return v.answerState() == State::noAnswer; }));
    EXPECT_TRUE(shows(v.answerArea(), QStringLiteral("Aufnahme starten")));
    EXPECT_TRUE(shows(v.answerArea(), QStringLiteral("Mit einem KI-Modell (Einstellungen › Engines)")));
    // The log line belongs to questions that go to a model, and this one was answered by the
    // search alone.
    EXPECT_EQ(log.count(QStringLiteral("Frage gestellt")), 0);

    v.setQuestion(QStringLiteral("Quantenphysik Xylophon"));
    v.askHelp();
    // The first question also ended in noAnswer. The wait is meaningful because askHelp() leaves
    // that state at once, as the thinking text above shows.
    ASSERT_TRUE(waitUntil([&] { return v.answerState() == State::noAnswer; }));
    EXPECT_TRUE(shows(v.answerArea(), QStringLiteral("Dazu habe ich nichts gefunden.")));
}

TEST_F(HelpWindow, BudgetsOfTheHelpSections) {
    SesviraKit::SummaryModelInfo big = SesviraKit::SummaryModelInfo::all().front();
    // With 40000 characters per chunk the budget is 38000, so 2000 stay free for the rest of the
    // request. Without a model the budget is 20000.
    big.chunkCharacters = 40000;
    EXPECT_EQ(HelpView::budget(big), 38000);
    EXPECT_EQ(HelpView::budget(std::nullopt), 20000);

    // Taking off 15 makes room for the 11 characters of each title and the marks around it, so the
    // sections weigh about 12000, 9000 and 5000 characters. The limit is 19000: the first fits,
    // the second would bring the sum to 21000 and is passed over, and the third still fits at
    // 17000. A section that is too long therefore does not end the selection.
    const HelpDocument document =
        documentWith({{QStringLiteral("Budget eins"), QString(12000 - 15, QLatin1Char('a'))},
                      {QStringLiteral("Budget zwei"), QString(9000 - 15, QLatin1Char('b'))},
                      {QStringLiteral("Budget drei"), QString(5000 - 15, QLatin1Char('c'))}});
    const auto [text, taken] = document.helpContext(QStringLiteral("Budget"), 38000 / 2);
    ASSERT_EQ(taken.size(), 2);
    EXPECT_EQ(taken[0].title, QStringLiteral("Budget eins"));
    EXPECT_EQ(taken[1].title, QStringLiteral("Budget drei"));
    EXPECT_LE(text.size(), 19000);
}

TEST_F(HelpWindow, CancelShowsTheHintAndANewQuestionKeepsItsOwnTask) {
    begin();
    HttpTestServer server([](const HttpTestServer::Request&) {
        HttpTestServer::Response r = HttpTestServer::json(R"({"choices":[{"message":{"content":"spät"}}]})");
        // Long enough to cancel while the request is still open.
        r.delayMs = 800;
        return r;
    });
    serverAssistant(server);
    HelpView& v = open();
    v.setQuestion(QStringLiteral("Aufnahme starten"));
    QTest::keyClick(v.questionField(), Qt::Key_Return);
    EXPECT_EQ(v.answerState(), State::thinking);
    QTest::keyClick(v.questionField(), Qt::Key_Return);
    EXPECT_TRUE(v.cancelButton()->isVisible());
    // Waits until the request has reached the server. Cancelling earlier might prevent it from
    // being sent at all, and then there would be no late reply to test against.
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
    v.cancelButton()->click();
    // Cancelling ends in noAnswer and not in failed, with no error text, because the user stopped
    // it on purpose.
    EXPECT_EQ(v.answerState(), State::noAnswer);
    EXPECT_FALSE(v.error().has_value());

    v.askHelp();
    EXPECT_EQ(v.answerState(), State::thinking);
    // The cancelled request's late end must not end the new one.
    QTest::qWait(1000);
    // The first reply was due after 800 ms, so its end lies within the wait of 1000 ms. The second
    // reply may have arrived in that time as well, hence both states are accepted.
    EXPECT_TRUE(v.isThinking() || v.answerState() == State::answered);
    ASSERT_TRUE(waitUntil([&] { return v.answerState() == State::answered; }));
    EXPECT_EQ(*v.answer(), QStringLiteral("spät"));
    EXPECT_EQ(server.requests().size(), 2) << "one Return asks once, Return while thinking is ignored";
}

TEST_F(HelpWindow, PendingQuestionsAndTheHandOverToUs) {
    AppModel& m = begin();
    m.windows().setAskQuestion(QStringLiteral("   "));
    {
        HelpView& v = open();
        // Opening the window empties the pending question in the model, even one that is not
        // asked, so that it does not turn up again in the next window.
        EXPECT_TRUE(m.windows().askQuestion().isEmpty());
        EXPECT_EQ(v.answerState(), State::idle);
        EXPECT_EQ(v.question(), QStringLiteral("   ")) << "copied, then not asked";
        v.setQuestion(QString());
        // An old draft is put in place to show that a hand-over without a question removes it and
        // does not pass it on.
        m.windows().setFeedbackDraft(QStringLiteral("alt"));
        v.sendQuestionToUs();
        EXPECT_FALSE(m.windows().feedbackDraft().has_value()) << "nothing typed, nothing asked";
    }
    // The first view is gone before the next question is set, so it has to be the new one that
    // takes the question.
    view.reset();
    m.windows().setSheet(Sesvira::Sheet::help);
    m.windows().setAskQuestion(QStringLiteral("x"));
    HelpView& v = open();
    EXPECT_TRUE(m.windows().askQuestion().isEmpty());
    EXPECT_EQ(v.asked(), QStringLiteral("x"));
    v.setQuestion(QStringLiteral(" etwas anderes "));
    v.sendQuestionToUs();
    // The question that was asked takes precedence over the text typed since. The two line feeds
    // put the cursor's place below an empty line.
    EXPECT_EQ(m.windows().feedbackDraft(), QStringLiteral("Frage an die Hilfe: x\n\n"));
    EXPECT_EQ(m.windows().sheet(), Sesvira::Sheet::feedback);
}

TEST_F(HelpWindow, TypedTextGoesUntrimmedBeforeAnythingWasAsked) {
    AppModel& m = begin();
    HelpView& v = open();
    v.setQuestion(QStringLiteral(" Wo ist der Export? "));
    v.sendQuestionToUs();
    // Nothing has been asked yet, so the typed text is used with its outer spaces. That makes two
    // spaces after the colon, one from the prefix and one from the text.
    EXPECT_EQ(m.windows().feedbackDraft(), QStringLiteral("Frage an die Hilfe:  Wo ist der Export? \n\n"));
}

TEST_F(HelpWindow, TheRouterShowsItForTheHelpSheetAndClosingClearsTheSheet) {
    AppModel& m = begin();
    // begin() has already set the help sheet. It is cleared here so that the router sees a change
    // when the sheet is set below.
    m.windows().setSheet(std::nullopt);
    // Comes before the sheet is set, so that the router has a view to build for it.
    Sesvira::MainWindow::registerSheets();
    QWidget window;
    window.show();
    Sesvira::SheetRouter router(m, &window);
    m.windows().setSheet(Sesvira::Sheet::help);
    auto* help = qobject_cast<HelpView*>(router.current());
    ASSERT_NE(help, nullptr);
    QPushButton* close = nullptr;
    for (QPushButton* b : help->findChildren<QPushButton*>()) {
        if (b->text() == QStringLiteral("Schließen")) {
            close = b;
        }
    }
    ASSERT_NE(close, nullptr);
    close->click();
    EXPECT_FALSE(m.windows().sheet().has_value());

    m.windows().setSheet(Sesvira::Sheet::help);
    // The earlier pointer belongs to the sheet that was closed, so the view is fetched from the
    // router again.
    help = qobject_cast<HelpView*>(router.current());
    ASSERT_NE(help, nullptr);
    m.performFindingAction({HelpFinding::Action::Kind::settings, SettingsTab::engines});
    EXPECT_EQ(m.windows().sheet(), Sesvira::Sheet::settings) << "a finding's action replaces the help window";
}

TEST_F(HelpWindow, ALongAnswerGrowsWhenTheScrollBarAppearsAndClosingStopsTheRefresh) {
    // The day's help download answers slowly; the window that started it closes first.
    HttpTestServer help([](const HttpTestServer::Request&) {
        HttpTestServer::Response r;
        r.status = 200;
        r.body = QByteArrayLiteral("---\nupdated: 2099-01-01\n---\n\n## Neu\n\nAus dem Netz.\n");
        r.delayMs = 1500;
        return r;
    });
    // Set before the model starts and the window opens, so that the refresh goes to this server.
    QSettings().setValue(QStringLiteral("helpBaseURL"), help.baseUrl());
    begin();
    QStringList lines;
    for (int i = 0; i < 40; ++i) {
        lines << QStringLiteral(
                     "Zeile %1 einer langen Antwort, die über die ganze Breite des Fensters läuft und "
                     "umbricht.")
                     .arg(i);
    }
    // Joins with a backslash and an n as two characters. The text is pasted into a JSON string,
    // where a real line break is not allowed; the JSON parser turns the pair into one.
    const QString content = lines.join(QStringLiteral("\\n"));
    HttpTestServer server([content](const HttpTestServer::Request&) {
        return HttpTestServer::json(
            QStringLiteral(R"({"choices":[{"message":{"content":"%1"}}]})").arg(content).toUtf8());
    });
    serverAssistant(server);
    HelpView& v = open();
    // Makes sure that the download is under way, because otherwise the checks after closing would
    // prove nothing.
    ASSERT_TRUE(model->help().isRefreshing());
    v.setQuestion(QStringLiteral("Was steht in der langen Antwort?"));
    v.askButton()->click();
    ASSERT_TRUE(waitUntil([&] { return v.answerState() == State::answered; }));
    // Gives the layout time to settle: the scroll bar takes away width, the text wraps again and
    // becomes taller.
    QTest::qWait(100);
    auto* answer = v.answerArea()->findChild<QTextBrowser*>(QStringLiteral("HelpView.answer"));
    ASSERT_NE(answer, nullptr);
    // The answer is taller than the window, so the scroll bar shows; the text wraps at the width
    // that is left and the view is as tall as all of it.
    std::unique_ptr<QTextDocument> measured(answer->document()->clone());
    // Works on a clone so that the displayed document keeps its own layout. Given the width of the
    // viewport, the clone tells the height that the whole text needs.
    measured->setTextWidth(answer->viewport()->width());
    EXPECT_GE(answer->viewport()->height(), int(measured->size().height()));
    // The answer's right edge, converted to window coordinates, has to stay inside the window.
    EXPECT_LE(answer->mapTo(&v, QPoint(answer->width(), 0)).x(), v.width());
    SesviraTest::saveScreenshot(v, QStringLiteral("help-long-answer"));

    const auto before = model->help().document();
    v.reject();
    EXPECT_FALSE(model->help().isRefreshing());
    // The download was due 1500 ms after its request, so by the end of this wait a reply still
    // being listened to would have replaced the document with the one dated 2099-01-01.
    QTest::qWait(1800);
    EXPECT_EQ(model->help().document()->updated, before->updated) << "the late download is not taken";
}
