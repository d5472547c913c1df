/*
 * Exercises the page for an external AI server against a local HTTP server and a keyring. Usually
 * switchOn() enables the client first, tab() opens the sheet and returns the page, type() fills
 * the fields, and runCheck() presses the button and waits until statusTexts() can be read. The
 * client object remote is shared: the page writes into it and the tests read it back. Address and
 * model names reach it as they are typed, whereas the key is taken over when its editing ends.
 * Replies and keyring writes arrive asynchronously, so tests wait for a state or a signal.
 */
#include "program/views/SettingsFixture.h"

#include "Sesvira/views/settings/RemoteRow.h"
#include "Sesvira/views/settings/RemoteSettings.h"
#include "Sesvira/views/settings/SelectionMark.h"
#include "SesviraKit/ai/SummaryManager.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/transcription/EngineManager.h"
#include "support/HttpTestServer.h"
#include "support/KeyringPrompter.h"
#include "support/LockedKeyring.h"
#include "support/Screenshot.h"
#include "support/ServerReplies.h"

#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using Sesvira::RemoteRow;
using Sesvira::SettingsTab;
using SesviraTest::HttpTestServer;

namespace {

class RemoteSettings : public SettingsTest {
protected:
    Sesvira::RemoteSettings& tab() {
        // The sheet is opened and moved to this page on the first call and reused afterwards, so
        // later calls keep the typed fields and the last check result. After view.reset() the next
        // call opens a new one.
        if (!view) {
            openView();
            model->windows().setSettingsTab(SettingsTab::remote);
        }
        return page<Sesvira::RemoteSettings>(SettingsTab::remote);
    }

    void switchOn() {
        remote->setEnabled(true);
        QCoreApplication::processEvents();
    }

    // Status texts of the last check: the first line, then the missing models.
    QStringList statusTexts() { return visibleTexts(tab().checkStatus()); }

    bool runCheck() {
        // A click on a disabled button does nothing, and checking() is then false at once. The
        // address therefore has to be usable before this is called, or the result says nothing
        // about a check.
        tab().checkButton()->click();
        return waitUntil([&] { return !tab().checking(); });
    }

    void type(QLineEdit* field, const QString& text) {
        field->setFocus();
        field->selectAll();
        // keyClicks with an empty string sends no key and would leave the selected old text in
        // place, so clearing a field takes a Backspace.
        if (text.isEmpty()) {
            QTest::keyClick(field, Qt::Key_Backspace);
        } else {
            QTest::keyClicks(field, text);
        }
    }
};

} // namespace

TEST_F(RemoteSettings, SwitchingOnAsksFirst) {
    Sesvira::RemoteSettings& settings = tab();
    EXPECT_FALSE(settings.serverSection()->isVisibleTo(view.get()));

    settings.enableToggle()->click();
    ASSERT_NE(settings.confirmAlert(), nullptr);
    EXPECT_TRUE(settings.confirmAlert()->isVisible());
    EXPECT_EQ(settings.confirmAlert()->text(), "Externen Server nutzen?");
    // The click alone must not switch anything: the toggle stays off and the client disabled until
    // the question is answered with "Einschalten".
    EXPECT_FALSE(settings.enableToggle()->isChecked());
    EXPECT_FALSE(remote->enabled());

    buttonWithText(settings.confirmAlert()->buttons(), "Abbrechen")->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(remote->enabled());
    EXPECT_FALSE(settings.enableToggle()->isChecked());
    EXPECT_FALSE(settings.serverSection()->isVisibleTo(view.get()));

    settings.enableToggle()->click();
    buttonWithText(settings.confirmAlert()->buttons(), "Einschalten")->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(remote->enabled());
    EXPECT_TRUE(settings.enableToggle()->isChecked());
    for (QWidget* section :
         {static_cast<QWidget*>(settings.serverSection()), static_cast<QWidget*>(settings.checkSection()),
          static_cast<QWidget*>(settings.useSection())}) {
        EXPECT_TRUE(section->isVisibleTo(view.get()));
    }
    view->resize(680, 600);
    SesviraTest::saveScreenshot(*view, QStringLiteral("settings-remote-on"));

    // Switching off asks nothing, so the effect is checked right after the click without running
    // the event loop.
    settings.enableToggle()->click();
    EXPECT_FALSE(remote->enabled());
    EXPECT_FALSE(settings.serverSection()->isVisibleTo(view.get()));
    view->resize(680, 600);
    SesviraTest::saveScreenshot(*view, QStringLiteral("settings-remote-off"));
}

TEST_F(RemoteSettings, SwitchingOffMovesOnlyAServerSelection) {
    struct Case {
        const char* name;
        QString engine;
        QString summary;
        QString engineAfter;
        QString summaryAfter;
    };
    // With "remote" selected and nothing installed, the engine falls back to
    // whisper-large-v3-turbo and the summary to qwen3-4b. The second row has local choices, which
    // must come out unchanged.
    const Case cases[] = {
        {"server selected, nothing installed", "remote", "remote", "whisper-large-v3-turbo", "qwen3-4b"},
        {"local selections stay", "parakeet-v3", "qwen3-4b", "parakeet-v3", "qwen3-4b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        switchOn();
        model->engines().setSelectedID(c.engine);
        model->summaries().setSelectedID(c.summary);
        tab().disableServer();
        EXPECT_FALSE(remote->enabled());
        EXPECT_EQ(model->engines().selectedID(), c.engineAfter);
        EXPECT_EQ(model->summaries().selectedID(), c.summaryAfter);
        // The view goes before the model it displays. Resetting it also matters to tab(), which
        // opens a new sheet just when view is null.
        view.reset();
        model.reset();
    }
}

TEST_F(RemoteSettings, CheckListsCountMenusAndMissingModels) {
    // One answer for each of the three checks below. The handler holds the list by reference and
    // replies with its first entry, so removeFirst() between two checks moves the server on to the
    // next answer.
    QList<QByteArray> bodies{R"({"data":[]})", R"({"data":[{"id":"whisper-1"}]})",
                             R"({"data":[{"id":"whisper-1"},{"id":"gpt-4o-mini"}]})"};
    // An OpenAI-like server: its list, a transcription and a chat answer.
    HttpTestServer server([&](const HttpTestServer::Request& request) {
        // Requests are told apart by the end of their path; whatever is left is taken as the
        // request for the model list. An empty transcription text still counts as working.
        if (request.path.endsWith("/audio/transcriptions")) {
            return HttpTestServer::json(R"({"text":""})");
        }
        if (request.path.endsWith("/chat/completions")) {
            return HttpTestServer::json(SesviraTest::ServerReplies::chatAnswer("OK"));
        }
        return HttpTestServer::json(bodies.first());
    });
    const QStringList works{"Transkription: funktioniert.", "Zusammenfassungen: funktionieren."};
    switchOn();
    Sesvira::RemoteSettings& settings = tab();
    type(settings.addressField(), server.baseUrl() + "v1");
    type(settings.transcriptionField(), "whisper-1");
    type(settings.chatField(), "gpt-4o-mini");
    // No Return and no change of focus comes after the chat name, yet the client already has it:
    // these fields write through while typing.
    EXPECT_EQ(remote->baseURL(), server.baseUrl() + "v1");
    EXPECT_EQ(remote->chatModel(), "gpt-4o-mini");

    ASSERT_TRUE(runCheck());
    // Both probes succeed although neither name is listed, so a missing name is reported beside
    // the result and does not count as a failure.
    EXPECT_EQ(statusTexts(), (QStringList{"Verbunden. Der Server bietet 0 Modelle an.",
                                          "„whisper-1“ steht nicht in der Liste des Servers.",
                                          "„gpt-4o-mini“ steht nicht in der Liste des Servers."} +
                              works));
    EXPECT_FALSE(settings.transcriptionMenu()->isVisibleTo(view.get()));
    EXPECT_FALSE(settings.chatMenu()->isVisibleTo(view.get()));

    // One model takes the singular.
    bodies.removeFirst();
    ASSERT_TRUE(runCheck());
    EXPECT_EQ(statusTexts(), (QStringList{"Verbunden. Der Server bietet 1 Modell an.",
                                          "„gpt-4o-mini“ steht nicht in der Liste des Servers."} +
                              works));
    view->resize(680, 600);
    SesviraTest::saveScreenshot(*view, QStringLiteral("settings-remote-check-one"));

    bodies.removeFirst();
    ASSERT_TRUE(runCheck());
    EXPECT_EQ(statusTexts(), QStringList{"Verbunden. Der Server bietet 2 Modelle an."} + works);
    ASSERT_TRUE(settings.chatMenu()->isVisibleTo(view.get()));
    QList<QAction*> choices = settings.chatMenu()->menu()->actions();
    ASSERT_EQ(choices.size(), 2);
    EXPECT_EQ(choices[0]->text(), "gpt-4o-mini"); // the client's order
    // The server names whisper-1 first, but the menu starts with gpt-4o-mini, so index 1 is
    // whisper-1. The choice has to reach the field and the client.
    choices[1]->trigger();
    EXPECT_EQ(settings.chatField()->text(), "whisper-1");
    EXPECT_EQ(remote->chatModel(), "whisper-1");
    view->resize(680, 600);
    SesviraTest::saveScreenshot(*view, QStringLiteral("settings-remote-check"));

    // Case counts; edits are compared without a new request.
    const qsizetype requests = server.requests().size();
    type(settings.transcriptionField(), "Whisper-1");
    // A name of white space counts as none: instead of a line about a missing model, the result
    // gains a hint that names one from the server's list.
    type(settings.chatField(), "  \t ");
    EXPECT_EQ(
        statusTexts(),
        (QStringList{
            "Verbunden. Der Server bietet 2 Modelle an.", "„Whisper-1“ steht nicht in der Liste des Servers.",
            "Transkription: funktioniert.",
            "Zusammenfassungen: funktionieren. Trage oben noch den Modellnamen ein, z. B. „gpt-4o-mini“."}));
    EXPECT_EQ(server.requests().size(), requests);
}

TEST_F(RemoteSettings, TheCheckSaysWhatTheServerDoesAndWhatNot) {
    struct Case {
        const char* name;
        std::function<HttpTestServer::Response(const HttpTestServer::Request&)> server;
        QStringList texts;
        const char* screenshot;
    };
    // Both rows leave the chat name empty. For whisper-server, which lists no models, the chat is
    // reported as not checked; llama-server offers one model and its chat is reported as working,
    // with a hint to enter a name.
    const Case cases[] = {
        // whisper-server lists no models (404) but transcribes: not red.
        {"whisper-server",
         [](const HttpTestServer::Request& request) {
             return SesviraTest::ServerReplies::whisperServer(request);
         },
         {"Verbunden.",
          "Eine Liste der Modelle bietet der Server nicht an (404): „File Not Found (/v1/models)“",
          "Transkription: funktioniert.",
          "Zusammenfassungen: Nicht geprüft: Es ist kein Modell für Zusammenfassungen eingetragen."},
         "settings-remote-check-whisper-server"},
        // llama-server chats but has no audio: it cannot transcribe.
        {"llama-server",
         [](const HttpTestServer::Request& request) {
             return SesviraTest::ServerReplies::llamaServer(request);
         },
         {"Verbunden. Der Server bietet 1 Modell an.", "„whisper-1“ steht nicht in der Liste des Servers.",
          "Transkription: Der Server kann nicht transkribieren (501): „The current model does not support "
          "audio "
          "input.“ Wähle unter Einstellungen › Engines eine Engine auf diesem Computer oder trage unter "
          "Externe KI "
          "einen Server ein, der transkribiert.",
          "Zusammenfassungen: funktionieren. Trage oben noch den Modellnamen ein, z. B. "
          "„qwen2.5-7b-instruct-q4_k_m.gguf“."},
         "settings-remote-check-llama-server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row, while the sheet stays open: tab() returns the same page and
        // the new address is typed over the old one.
        HttpTestServer server(c.server);
        switchOn();
        Sesvira::RemoteSettings& settings = tab();
        type(settings.addressField(), server.baseUrl() + "v1");
        type(settings.transcriptionField(), "whisper-1");
        type(settings.chatField(), "");
        ASSERT_TRUE(runCheck());
        EXPECT_EQ(statusTexts(), c.texts);
        // The server was reached in both rows, so a missing ability must not be shown in red,
        // unlike the rejected key in CheckFailuresShowInRed.
        for (QLabel* label : settings.checkStatus()->findChildren<QLabel*>("RemoteSettings.statusText")) {
            EXPECT_NE(label->palette().color(QPalette::WindowText), Sesvira::SettingsForm::red())
                << label->text().toStdString();
        }
        view->resize(680, 760);
        SesviraTest::saveScreenshot(*view, QString::fromLatin1(c.screenshot));
    }
    // What the last check found is kept: the server cannot transcribe with this name.
    EXPECT_FALSE(remote->canTranscribe());
}

// A slow or overloaded server: the check can be stopped, ends at its limit, and says the server
// answers too slowly rather than that it cannot be reached.
TEST_F(RemoteSettings, ACheckCanBeCancelledAndASlowServerIsCalledSlow) {
    HttpTestServer server([](const HttpTestServer::Request& request) {
        HttpTestServer::Response response = SesviraTest::ServerReplies::llamaServer(request);
        // Three seconds keep the first check running while its widgets are inspected, and are far
        // beyond the 800 ms limit that is set for the second.
        response.delayMs = 3000;
        return response;
    });
    switchOn();
    Sesvira::RemoteSettings& settings = tab();
    type(settings.addressField(), server.baseUrl() + "v1");
    settings.checkButton()->click();
    ASSERT_TRUE(settings.checking());
    EXPECT_TRUE(settings.spinner()->isVisible());
    ASSERT_TRUE(settings.cancelCheckButton()->isVisible());
    EXPECT_EQ(settings.cancelCheckButton()->text(), "Abbrechen");
    EXPECT_FALSE(settings.checkButton()->isEnabled());
    view->resize(680, 760);
    SesviraTest::saveScreenshot(*view, QStringLiteral("settings-remote-check-running"));

    settings.cancelCheckButton()->click();
    // Cancelling takes effect inside the click, without waiting for the delayed reply, and leaves
    // no result behind.
    EXPECT_FALSE(settings.checking());
    EXPECT_FALSE(settings.cancelCheckButton()->isVisible());
    EXPECT_FALSE(settings.spinner()->isVisible());
    EXPECT_TRUE(settings.checkButton()->isEnabled());
    EXPECT_TRUE(settings.checkStatus()->isHidden());

    // Set after the cancelled check, so that the first one could not run into this limit. The
    // second ends at 800 ms, before the reply due at 3000 ms.
    remote->setCheckLimit(800);
    ASSERT_TRUE(runCheck());
    const QStringList texts = statusTexts();
    ASSERT_EQ(texts.size(), 1) << texts.join('|').toStdString();
    EXPECT_TRUE(texts[0].startsWith("Der Server antwortet zu langsam")) << texts[0].toStdString();
    EXPECT_FALSE(texts[0].contains("nicht erreichbar"));
    SesviraTest::saveScreenshot(*view, QStringLiteral("settings-remote-check-too-slow"));
}

TEST_F(RemoteSettings, CheckFailuresShowInRed) {
    HttpTestServer server([](const HttpTestServer::Request&) {
        HttpTestServer::Response response = HttpTestServer::json(R"({"error":{"message":"nope"}})", 401);
        response.delayMs = 300;
        return response;
    });
    switchOn();
    Sesvira::RemoteSettings& settings = tab();
    type(settings.addressField(), server.baseUrl() + "v1");
    type(settings.keyField(), "sk-abc");
    EXPECT_EQ(settings.keyField()->echoMode(), QLineEdit::Password);

    settings.checkButton()->click();
    EXPECT_TRUE(settings.checking());
    EXPECT_FALSE(settings.checkButton()->isEnabled());
    EXPECT_TRUE(settings.spinner()->isVisibleTo(view.get()));
    ASSERT_TRUE(waitUntil([&] { return !settings.checking(); }));
    EXPECT_FALSE(settings.spinner()->isVisibleTo(view.get()));
    EXPECT_TRUE(settings.checkButton()->isEnabled());

    // A rejected key ends the check after the first request; neither transcription nor chat is
    // tried.
    ASSERT_EQ(server.requests().size(), 1);
    // click() moves no focus and Return was not pressed, so the check itself has to pick up a key
    // that is still being edited.
    EXPECT_EQ(server.requests().first().headers.value("authorization"), "Bearer sk-abc");
    const QStringList texts = statusTexts();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts.first().startsWith("Der Server lehnt den API-Schlüssel ab (401): „nope“"))
        << texts.first().toStdString();
    auto* label = settings.checkStatus()->findChild<QLabel*>("RemoteSettings.statusText");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->palette().color(QPalette::WindowText), Sesvira::SettingsForm::red());

    // Plain http to a public host may be pressed; the client refuses it without sending.
    type(settings.addressField(), "http://203.0.113.10/v1");
    EXPECT_TRUE(settings.checkButton()->isEnabled());
    ASSERT_TRUE(runCheck());
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_EQ(statusTexts().size(), 1);
    EXPECT_NE(statusTexts().value(0), texts.first());
}

TEST_F(RemoteSettings, UnusableAddressesKeepTheCheckDisabled) {
    switchOn();
    Sesvira::RemoteSettings& settings = tab();
    // In turn: no address, a scheme other than http or https, no host after the scheme, and plain
    // words without any scheme.
    for (const char* address : {"", "ftp://h/v1", "http://", "nur text"}) {
        type(settings.addressField(), address);
        EXPECT_FALSE(settings.checkButton()->isEnabled()) << address;
    }
    type(settings.addressField(), "https://ki.example.com/v1");
    EXPECT_TRUE(settings.checkButton()->isEnabled());
}

TEST_F(RemoteSettings, ResultOfAGoneTabIsDropped) {
    HttpTestServer server([](const HttpTestServer::Request&) {
        HttpTestServer::Response response = HttpTestServer::json(R"({"data":[]})");
        response.delayMs = 300;
        return response;
    });
    switchOn();
    remote->setBaseURL(server.baseUrl() + "v1");
    tab().checkButton()->click();
    // The page is destroyed while its check is under way. The reply comes after 300 ms and the
    // wait of 500 ms leaves time for it, so a callback that still touched the page could crash the
    // test here.
    view.reset();
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
    QTest::qWait(500);
    SUCCEED();
}

TEST_F(RemoteSettings, KeyLivesInTheKeyringOnly) {
    switchOn();
    Sesvira::RemoteSettings& settings = tab();
    QSignalSpy saved(remote.get(), &SesviraKit::RemoteAI::keySaved);
    type(settings.keyField(), "sk-test-123");
    QTest::keyClick(settings.keyField(), Qt::Key_Return);
    // The write is asynchronous: a signal received and a client that is no longer saving together
    // mean that it is over.
    ASSERT_TRUE(waitUntil([&] { return !saved.isEmpty() && !remote->isSavingKey(); }));
    EXPECT_TRUE(settings.keychainErrorLabel()->isHidden()) << remote->keychainError().toStdString();
    {
        // A second client with the same service name has to read the keyring itself, so it cannot
        // just return what remote holds in memory.
        SesviraKit::RemoteAI fresh(nullptr, keychainService);
        ASSERT_TRUE(SesviraTest::waitForKeyRead(fresh));
        EXPECT_EQ(fresh.apiKey(), "sk-test-123");
    }
    QSettings store = appSettings();
    store.sync();
    for (const QString& file : {store.fileName(), SesviraKit::logFilePath()}) {
        QFile read(file);
        if (read.open(QIODevice::ReadOnly)) {
            EXPECT_FALSE(read.readAll().contains("sk-test-123")) << file.toStdString();
        }
    }

    saved.clear();
    type(settings.keyField(), "");
    settings.addressField()->setFocus(); // leaving the field ends the edit
    ASSERT_TRUE(waitUntil([&] { return !saved.isEmpty() && !remote->isSavingKey(); }));
    SesviraKit::RemoteAI fresh(nullptr, keychainService);
    ASSERT_TRUE(SesviraTest::waitForKeyRead(fresh));
    EXPECT_EQ(fresh.apiKey(), "");
}

TEST_F(RemoteSettings, TheKeyIsSavedOnceWhenItsEditingEnds) {
    switchOn();
    Sesvira::RemoteSettings& settings = tab();
    QSignalSpy changed(remote.get(), &SesviraKit::RemoteAI::apiKeyChanged);
    QSignalSpy saved(remote.get(), &SesviraKit::RemoteAI::keySaved);

    struct Case {
        const char* name;
        const char* typed;
        std::function<void()> finish;
    };
    // Three ways to end an edit. The typed keys differ, so each round is a real change and a value
    // left from the round before cannot pass.
    const Case cases[] = {
        {"Enter", "sk-enter-1", [&] { QTest::keyClick(settings.keyField(), Qt::Key_Enter); }},
        {"leaving the field", "sk-focus-22", [&] { settings.chatField()->setFocus(); }},
        {"closing the sheet", "sk-closed-333", [&] { view->hide(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view->show();
        const QString before = remote->apiKey();
        changed.clear();
        saved.clear();
        type(settings.keyField(), c.typed);
        QCoreApplication::processEvents();
        // Typing alone touches neither the client nor the keyring.
        EXPECT_EQ(remote->apiKey(), before);
        EXPECT_TRUE(changed.isEmpty());
        EXPECT_FALSE(remote->isSavingKey());
        c.finish();
        ASSERT_TRUE(waitUntil([&] { return !saved.isEmpty() && !remote->isSavingKey(); }));
        EXPECT_EQ(remote->apiKey(), c.typed);
        EXPECT_EQ(changed.size(), 1);
        // Allows time for a second write, for example one started by losing focus after Enter,
        // before the signals are counted.
        QTest::qWait(100);
        EXPECT_EQ(saved.size(), 1) << "one keyring write per edit";
        SesviraKit::RemoteAI fresh(nullptr, keychainService);
        ASSERT_TRUE(SesviraTest::waitForKeyRead(fresh));
        EXPECT_EQ(fresh.apiKey(), c.typed);
    }
    view->show();
    SesviraTest::saveScreenshot(*view, QStringLiteral("settings-remote-key-saved"));
}

TEST_F(RemoteSettings, OpenEnginesSwitchesTheTab) {
    switchOn();
    tab().openEnginesButton()->click();
    EXPECT_EQ(model->windows().settingsTab(), SettingsTab::engines);
    EXPECT_EQ(view->tabs()->currentIndex(), 2);
}

TEST_F(RemoteSettings, RemoteRowSubtitleSelectionAndSetup) {
    start();
    remote->setBaseURL("https://127.0.0.1/v1");
    // The row is built on its own, without the sheet; select is the callback through which it
    // reports a choice.
    RemoteRow row(*model, *remote);
    int selects = 0;
    row.select = [&] { ++selects; };

    row.setState(false, true, "whisper-1");
    EXPECT_EQ(row.subtitleLabel()->text(), "whisper-1 auf 127.0.0.1");
    EXPECT_FALSE(row.mark()->isMarked());
    row.setState(true, false, "whisper-1");
    EXPECT_EQ(row.subtitleLabel()->text(), "Noch nicht eingerichtet: Adresse und Modellname fehlen.");
    EXPECT_TRUE(row.mark()->isMarked());
    EXPECT_EQ(RemoteRow::subtitle(true, "gpt", std::nullopt), "gpt auf dem Server");

    row.mark()->click();
    EXPECT_EQ(selects, 1);
    // Setup leads to the server page but is no choice, so the counter stays at 1.
    row.setupButton()->click();
    EXPECT_EQ(model->windows().settingsTab(), SettingsTab::remote);
    EXPECT_EQ(selects, 1);
}

namespace {

// The program's start with the key stored in a locked keyring whose unlock prompt is cancelled.
class LockedKeyRemoteSettings : public RemoteSettings {
protected:
    // The order matters: the service name and the locked key have to exist, and the prompter has
    // to be ready to refuse, before the base SetUp runs, since the client is already locked when
    // the test body begins. A fatal failure here makes gtest skip the body.
    void SetUp() override {
        ASSERT_TRUE(keyring.failure().isEmpty()) << keyring.failure().toStdString();
        keychainService =
            QStringLiteral("com.kestrova.sesvira.test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        ASSERT_TRUE(keyring.lockedWithKey(keychainService, QStringLiteral("sk-locked-away")));
        prompter = std::make_unique<SesviraTest::KeyringPrompter>(
            keyring.bus().connect(QStringLiteral("prompter")), SesviraTest::KeyringPrompter::Answer::cancel,
            SesviraTest::LockedKeyring::password, 100);
        ASSERT_TRUE(prompter->isRegistered());
        RemoteSettings::SetUp();
    }
    // Reverse order: the prompter answers on the keyring's bus, so it stays until the base is torn
    // down and goes before keyring.
    void TearDown() override {
        RemoteSettings::TearDown();
        prompter.reset();
    }

    SesviraTest::LockedKeyring keyring;
    std::unique_ptr<SesviraTest::KeyringPrompter> prompter;
};

} // namespace

TEST_F(LockedKeyRemoteSettings, SayTheKeyIsStoredButLockedAndAskTheKeyringAgain) {
    ASSERT_TRUE(remote->isKeyLocked());
    switchOn();
    remote->setBaseURL(QStringLiteral("http://127.0.0.1:9/v1"));
    Sesvira::RemoteSettings& settings = tab();
    QCoreApplication::processEvents();
    EXPECT_TRUE(settings.keyField()->text().isEmpty());
    EXPECT_EQ(settings.keyField()->placeholderText(), "gespeichert, Schlüsselbund gesperrt");
    ASSERT_TRUE(settings.keyLockedRow()->isVisible()) << "never an empty field as if there were no key";
    EXPECT_TRUE(visibleTexts(settings.keyLockedRow())
                    .contains("Ein API-Schlüssel ist gespeichert, aber der Schlüsselbund ist gesperrt. "
                              "Entsperre ihn, damit Sesvira den Schlüssel lesen kann."));
    SesviraTest::saveScreenshot(*view, QStringLiteral("settings-remote-key-locked"));

    // The button asks again; this time the password is typed and the key shows (hidden as dots).
    prompter->setAnswer(SesviraTest::KeyringPrompter::Answer::password);
    // Earlier prompts are counted too, so the click is judged by the increase.
    const int prompts = prompter->prompts();
    settings.unlockButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !remote->isKeyLocked(); }, 40000));
    EXPECT_GT(prompter->prompts(), prompts);
    QCoreApplication::processEvents();
    EXPECT_EQ(settings.keyField()->text(), "sk-locked-away");
    EXPECT_FALSE(settings.keyLockedRow()->isVisible());
    EXPECT_EQ(settings.keyField()->placeholderText(), "leer, wenn der Server keinen braucht");
}
