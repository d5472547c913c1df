/*
 * Checks the summary page of a recording against the state around it: the stored summary, a
 * running job, the chosen model, the remote server and the keyring. Apart from the keyring test no
 * summary is computed; the tests fill the tables of the summary manager and the jobs directly and
 * read the widgets, which shows that an open view follows such changes. A stored summary is
 * different, as the tests hand it over through setSummary. The last fixture sets a locked keyring
 * beneath the same page and runs a real job against a local HTTP server.
 */
#include "Sesvira/views/detail/SummaryView.h"
#include "Sesvira/views/common/MarkdownText.h"
#include "Sesvira/views/detail/AdaptiveRows.h"
#include "Sesvira/views/detail/EmptyState.h"
#include "SesviraKit/ai/SummaryManager.h"
#include "SesviraKit/ai/SummaryModelInfo.h"
#include "SesviraKit/remote/RemoteAI.h"

#include "program/views/DetailTestSupport.h"
#include "support/HttpTestServer.h"
#include "support/KeyRead.h"
#include "support/KeyringPrompter.h"
#include "support/LockedKeyring.h"
#include "support/ServerReplies.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <gtest/gtest.h>

using namespace Sesvira;
using SesviraKit::Summary;

namespace {

class SummaryViewTest : public DetailViewTest {
protected:
    // The model exists only after start, and clearing the selection then gives each test the same
    // beginning with no model chosen.
    void SetUp() override {
        DetailViewTest::SetUp();
        start();
        summaries().setSelectedID(QString());
    }

    // The view was built on references to the model and the recording, so it goes before the base
    // fixture cleans up.
    void TearDown() override {
        view.reset();
        DetailViewTest::TearDown();
    }

    SesviraKit::SummaryManager& summaries() { return model->summaries(); }

    // A given summary is saved and loaded again, so the view shows it as stored. Without one
    // nothing is written, and the view gets whatever the recording has. The width is a parameter
    // because the header changes its arrangement with it.
    SummaryView& makeView(std::optional<Summary> summary = std::nullopt, int width = 760) {
        if (summary) {
            recording->saveSummary(*summary);
        }
        view = std::make_unique<SummaryView>(*model, *recording);
        view->resize(width, 520);
        view->setSummary(recording->loadSummary());
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        return *view;
    }

    // Only enters the model in the manager's table, which is enough for the view to treat it as
    // ready. No model is fetched or run.
    void installQwen() {
        summaries().setInstalledEntry(
            QStringLiteral("qwen3-4b"),
            SesviraKit::InstalledEngine{std::nullopt, QDateTime::currentDateTimeUtc(), {}});
    }

    QStringList pickerItems() const {
        QStringList items;
        for (int i = 0; i < view->modelPicker()->count(); ++i) {
            items << view->modelPicker()->itemText(i);
        }
        return items;
    }

    // The default of 12.9 s shows that the footer cuts the time to whole seconds, giving 12. The
    // date is in local time, so the footer reads 14:03 in any time zone.
    static Summary summary(const QString& text, double seconds = 12.9) {
        return Summary{QStringLiteral("Qwen3 4B"),
                       QDateTime(QDate(2026, 12, 18), QTime(14, 3), Qt::LocalTime), seconds, text};
    }

    std::unique_ptr<SummaryView> view;
};

TEST_F(SummaryViewTest, TheFourStatesOfSummaryAndJob) {
    installQwen();
    summaries().setSelectedID(QStringLiteral("qwen3-4b"));
    // Jobs are kept by the path of the audio file, so progress and errors must be entered under
    // this key to concern this view.
    const QString audio = recording->audio();

    makeView();
    // One "Zusammenfassen": the empty state's, enabled because the model is ready.
    EXPECT_FALSE(view->summarizeButton()->isVisible());
    EXPECT_EQ(view->emptyState()->action()->text(), QStringLiteral("Zusammenfassen"));
    EXPECT_TRUE(view->emptyState()->action()->isEnabled());
    EXPECT_FALSE(view->pdfButton()->isVisible());
    EXPECT_TRUE(view->emptyState()->isVisible());
    EXPECT_FALSE(view->text()->isVisible());
    SesviraTest::saveScreenshot(*view, QStringLiteral("summary-empty"));

    // An entry in the progress table is what makes a job count as running; emptying the table
    // further down ends it.
    model->summaryJobs().setProgressTable({{audio, 0.42}});
    EXPECT_FALSE(view->summarizeButton()->isVisible());
    EXPECT_TRUE(view->progressBar()->isVisible());
    EXPECT_EQ(view->progressBar()->width(), 120);
    EXPECT_EQ(view->percentLabel()->text(), QStringLiteral("42 %"));
    EXPECT_TRUE(view->cancelButton()->isVisible());
    EXPECT_FALSE(view->emptyState()->isVisible()) << "nothing while the first summary runs";

    model->summaryJobs().setProgressTable({});
    recording->saveSummary(summary(QStringLiteral("## Ergebnis\n- Punkt")));
    // Saving wrote the summary to the recording; this call gives it to the view, which turns from
    // the empty state to the text.
    view->setSummary(recording->loadSummary());
    EXPECT_EQ(view->summarizeButton()->text(), QStringLiteral("Neu zusammenfassen"));
    EXPECT_TRUE(view->pdfButton()->isVisible());
    EXPECT_TRUE(view->copyButton()->isVisible());
    EXPECT_TRUE(view->footer()->isVisible());
    EXPECT_TRUE(view->text()->isVisible());
    EXPECT_FALSE(view->emptyState()->isVisible());

    // The percentage is cut, not rounded: 0.999 gives 99 %, so a running job does not claim to be
    // complete.
    model->summaryJobs().setProgressTable({{audio, 0.999}});
    EXPECT_EQ(view->percentLabel()->text(), QStringLiteral("99 %"));
    EXPECT_TRUE(view->pdfButton()->isVisible()) << "the older summary stays usable";
    EXPECT_TRUE(view->text()->isVisible());
    // The heading has lost its "##", so the text is rendered as Markdown and not shown raw.
    EXPECT_EQ(view->text()->document()->firstBlock().text(), QStringLiteral("Ergebnis"));
    SesviraTest::saveScreenshot(*view, QStringLiteral("summary-running-over-older"));
    // Zero progress is still an entry, so it shows as 0 % and is not taken for a missing job.
    model->summaryJobs().setProgressTable({{audio, 0}});
    EXPECT_EQ(view->percentLabel()->text(), QStringLiteral("0 %"));
}

TEST_F(SummaryViewTest, NoModelSelectedShowsNoNoticeAndOffersNothing) {
    makeView();
    EXPECT_FALSE(view->notice()->isVisible());
    EXPECT_FALSE(view->summarizeButton()->isEnabled());
    EXPECT_FALSE(view->emptyState()->action()->isEnabled());
    EXPECT_EQ(view->emptyState()->description(),
              QStringLiteral(
                  "Modell wählen und auf Zusammenfassen klicken. Alles läuft lokal auf diesem Computer."));
    // QComboBox selects its first item when an empty box is filled, so the view has to clear the
    // index itself, or a model would look chosen.
    EXPECT_EQ(view->modelPicker()->currentIndex(), -1);
}

TEST_F(SummaryViewTest, PickerListsTheCatalogueWithWhyAModelIsNotReady) {
    installQwen();
    makeView();
    QStringList expected;
    for (const auto& info : SesviraKit::SummaryModelInfo::all()) {
        // Remote entries are left out of the expected list because they appear only once the
        // server is switched on.
        if (info.isRemote()) {
            continue;
        }
        expected << info.name + (info.id == QLatin1String("qwen3-4b")
                                     ? QString()
                                     : QStringLiteral(" (nicht installiert)"));
    }
    EXPECT_EQ(pickerItems(), expected) << "no server entry while the server is off";

    // Switched on while the view is open, so the picker must refill itself. The server comes as
    // one more entry at the end.
    SesviraKit::RemoteAI::shared().setEnabled(true);
    ASSERT_EQ(view->modelPicker()->count(), expected.size() + 1);
    EXPECT_EQ(pickerItems().last(), QStringLiteral("Externer Server (nicht eingerichtet)"));

    view->modelPicker()->setCurrentIndex(view->modelPicker()->count() - 1);
    // Qt sends activated only when a user picks an entry, not when code sets the index, so the
    // test emits it to have the choice stored.
    emit view->modelPicker()->activated(view->modelPicker()->count() - 1);
    EXPECT_EQ(summaries().selectedID(), QStringLiteral("remote"));
    EXPECT_EQ(view->noticeText()->text(), QStringLiteral("Der externe Server ist noch nicht eingerichtet."));
    EXPECT_EQ(view->noticeButton()->text(), QStringLiteral("Externe KI öffnen …"));
    EXPECT_FALSE(view->summarizeButton()->isEnabled());
    // The promise that everything runs locally must give way to a notice that the transcript goes
    // to the server.
    EXPECT_EQ(
        view->emptyState()->description(),
        QStringLiteral(
            "Modell wählen und auf Zusammenfassen klicken. Das Transkript geht an den externen Server."));
    // The button has to open the settings sheet and also pick the tab that fits the notice, here
    // the one for the server.
    view->noticeButton()->click();
    EXPECT_EQ(model->windows().settingsTab(), SettingsTab::remote);
    EXPECT_EQ(model->windows().sheet(), Sesvira::Sheet::settings);
    SesviraTest::saveScreenshot(*view, QStringLiteral("summary-notice-server"));
}

TEST_F(SummaryViewTest, ModelNoticeSaysWhyTheChosenModelCannotBeUsed) {
    summaries().setSelectedID(QStringLiteral("qwen3-4b"));
    makeView();
    EXPECT_EQ(view->noticeText()->text(), QStringLiteral("Qwen3 4B ist noch nicht installiert."));
    EXPECT_EQ(view->noticeButton()->text(), QStringLiteral("Modelle verwalten …"));
    EXPECT_FALSE(view->noticeProgress()->isVisible());

    // A progress entry under a model's ID means that it is being downloaded. The model cannot be
    // used yet, so both buttons for summarizing stay disabled.
    summaries().setProgressEntry(QStringLiteral("qwen3-4b"), 0.42);
    EXPECT_EQ(view->noticeText()->text(),
              QStringLiteral("Qwen3 4B wird geladen (42 %). Danach kannst du zusammenfassen."));
    EXPECT_TRUE(view->noticeProgress()->isVisible());
    EXPECT_FALSE(view->summarizeButton()->isEnabled());
    EXPECT_FALSE(view->emptyState()->action()->isEnabled());
    SesviraTest::saveScreenshot(*view, QStringLiteral("summary-notice-download"));

    // Without the entry the model is neither loading nor installed, so the button to manage models
    // must be there again.
    summaries().removeProgressEntry(QStringLiteral("qwen3-4b"));
    ASSERT_TRUE(view->noticeButton()->isVisible());
    view->noticeButton()->click();
    EXPECT_EQ(model->windows().settingsTab(), SettingsTab::engines);

    // The other platform's system model, stored as the selection, is no model here.
    summaries().setSelectedID(QStringLiteral("apple"));
    EXPECT_FALSE(view->notice()->isVisible());
    EXPECT_EQ(view->modelPicker()->currentIndex(), -1);
    EXPECT_FALSE(view->emptyState()->action()->isEnabled());
}

TEST_F(SummaryViewTest, FooterCopyAndPdfTooltip) {
    // The date in the footer follows the default locale, so German is set just while the view is
    // built. Going back to the C locale right away keeps the change from reaching later tests in
    // the same process.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    makeView(summary(QStringLiteral("**Fett** und `Code`\n")));
    QLocale::setDefault(QLocale::c());
    EXPECT_EQ(
        view->footer()->text(),
        QStringLiteral("Qwen3 4B · 18.12.2026, 14:03 · 12 s Rechenzeit · Bitte prüfen: KI kann sich irren."));
    EXPECT_EQ(view->footer()->textFormat(), Qt::PlainText);
    EXPECT_EQ(view->pdfButton()->toolTip(),
              QStringLiteral("Legt „Team – Zusammenfassung.pdf“ neben die Aufnahme und öffnet sie"));

    // The clipboard gets the stored Markdown with its marks and the final line break, not the
    // rendered text.
    view->copyButton()->click();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("**Fett** und `Code`\n")) << "as stored";

    view->setSummary(summary(QString()));
    EXPECT_TRUE(view->text()->document()->isEmpty()) << "an empty text renders nothing";
}

TEST_F(SummaryViewTest, CancelStopsTheStoredTaskAndShowsNoError) {
    installQwen();
    summaries().setSelectedID(QStringLiteral("qwen3-4b"));
    makeView();
    // No job runs here. The token stands in for its task, so the test can see that a click on
    // cancel reaches it.
    const SesviraKit::CancelToken token;
    model->summaryJobs().setTaskForTesting(recording->audio(), token);
    model->summaryJobs().setProgressTable({{recording->audio(), 0.3}});
    view->cancelButton()->click();
    EXPECT_TRUE(token.isCancelled());
    EXPECT_FALSE(view->errorLine()->isVisible());

    model->summaryJobs().setErrors({{recording->audio(), QStringLiteral("Der Server antwortet nicht.")}});
    EXPECT_TRUE(view->errorLine()->isVisible());
    EXPECT_EQ(view->errorLine()->text(), QStringLiteral("Der Server antwortet nicht."));
    // Replaces the whole table with an error for another recording. The line must vanish, because
    // only an entry under this recording's path concerns the view.
    model->summaryJobs().setErrors({{QStringLiteral("/anderswo.m4a"), QStringLiteral("fremd")}});
    EXPECT_FALSE(view->errorLine()->isVisible());
}

TEST_F(SummaryViewTest, ANarrowViewPutsTheShareControlsOnASecondRow) {
    installQwen();
    summaries().setSelectedID(QStringLiteral("qwen3-4b"));
    makeView(summary(QStringLiteral("Text")), 900);
    EXPECT_EQ(view->header()->arrangement(), 0);
    // Measured before the resize, as the height of a single row to compare with later.
    const int oneRow = view->header()->height();
    view->resize(360, 520);
    // Layout work can be queued as events, so these must run before positions and heights are
    // read.
    QCoreApplication::processEvents();
    EXPECT_EQ(view->header()->arrangement(), 1);
    // Both positions are mapped to the view, since buttons with different parents could not be
    // compared directly. A larger y lies further down.
    EXPECT_GT(view->pdfButton()->mapTo(view.get(), QPoint()).y(),
              view->summarizeButton()->mapTo(view.get(), QPoint()).y());
    EXPECT_GT(view->header()->height(), oneRow);
    SesviraTest::saveScreenshot(*view, QStringLiteral("summary-narrow"));
}

TEST_F(SummaryViewTest, Screenshot) {
    installQwen();
    summaries().setSelectedID(QStringLiteral("qwen3-4b"));
    // Mixes headings, bold, italics, code, plain and ticked list items and a link, so one picture
    // shows how each is rendered. Beyond the window coming up there is nothing to check but the
    // image.
    makeView(summary(QStringLiteral("## Überblick\nDas Team bespricht den **Zeitplan** für das nächste "
                                    "Quartal und die offenen `API`-Fragen.\n\n"
                                    "## Beschlüsse\n- Der Start wird auf *Montag* verschoben.\n- Die Tests "
                                    "laufen ab sofort jede Nacht.\n\n"
                                    "## Aufgaben\n- [x] Protokoll verschicken\n- [ ] Angebot bei "
                                    "[Lieferant](https://example.org) anfragen\n"
                                    "- [ ] Termin mit der Rechtsabteilung finden\n\n## Offene Fragen\nWer "
                                    "übernimmt die Vertretung im Januar?")),
             760);
    SesviraTest::saveScreenshot(*view, QStringLiteral("summary-long"));
}

// The program's start with the server's key stored in a locked keyring whose prompt is cancelled.
class LockedKeySummaryView : public SummaryViewTest {
protected:
    // The key must be stored and locked and the prompter registered before the base set-up starts
    // the program, because its first read of the key has to meet the locked keyring and the
    // cancelled prompt.
    void SetUp() override {
        ASSERT_TRUE(keyring.failure().isEmpty()) << keyring.failure().toStdString();
        ASSERT_TRUE(keyring.lockedWithKey(QString::fromLatin1(SesviraKit::RemoteAI::keychainServiceName),
                                          QStringLiteral("sk-locked-away")));
        prompter = std::make_unique<SesviraTest::KeyringPrompter>(
            keyring.bus().connect(QStringLiteral("prompter")), SesviraTest::KeyringPrompter::Answer::cancel,
            SesviraTest::LockedKeyring::password, 100);
        ASSERT_TRUE(prompter->isRegistered());
        SummaryViewTest::SetUp();
    }
    // Takes the view and the program down first, so the prompter is still there while they might
    // ask for the key.
    void TearDown() override {
        SummaryViewTest::TearDown();
        prompter.reset();
    }

    // Declared before the prompter, which connects to this keyring's bus. Members are destroyed in
    // reverse order, so the bus outlives its client.
    SesviraTest::LockedKeyring keyring;
    std::unique_ptr<SesviraTest::KeyringPrompter> prompter;
};

TEST_F(LockedKeySummaryView, ASummaryOnALockedKeyringSaysSoWithAButtonThatAsksAgain) {
    SesviraKit::RemoteAI& remote = SesviraKit::RemoteAI::shared();
    // The read started by the program ends only after the prompt has been cancelled. Until then
    // the locked state asserted next is not settled.
    ASSERT_TRUE(SesviraTest::waitForKeyRead(remote, 40000));
    ASSERT_TRUE(remote.isKeyLocked());
    // Answers any request with a valid summary, so an error on the page cannot stem from the
    // server.
    SesviraTest::HttpTestServer server([](const SesviraTest::HttpTestServer::Request&) {
        return SesviraTest::HttpTestServer::json(
            SesviraTest::ServerReplies::chatAnswer("## Überblick\nKurz."));
    });
    remote.setEnabled(true);
    remote.setBaseURL(server.baseUrl() + "v1");
    remote.setChatModel(QStringLiteral("gpt-4o-mini"));
    summaries().setSelectedID(QStringLiteral("remote"));
    recording->saveTranscript(
        DetailTest::transcript({DetailTest::segment(0, 4, QStringLiteral("Ich"), QStringLiteral("Hallo."))}));
    makeView();
    model->summarize(*recording);
    ASSERT_TRUE(waitUntil([&] { return view->errorLine()->isVisible(); }, 60000));
    EXPECT_EQ(view->errorLine()->text(), SesviraKit::RemoteAI::keyringLockedText()) << "not the server's 401";
    // The job must stop at the locked key, before anything is sent; a request without the key
    // would only be turned down.
    EXPECT_TRUE(server.requests().isEmpty());
    ASSERT_TRUE(view->unlockButton()->isVisible());
    SesviraTest::saveScreenshot(*view, QStringLiteral("summary-key-locked"));

    // From here on the prompter gives the password, so the prompt raised by the button succeeds
    // where the first one was cancelled.
    prompter->setAnswer(SesviraTest::KeyringPrompter::Answer::password);
    view->unlockButton()->click();
    // Unlocking goes through the prompt and finishes later, so the test waits for the state to
    // change before it reads the key.
    ASSERT_TRUE(waitUntil([&] { return !remote.isKeyLocked(); }, 40000));
    EXPECT_EQ(remote.apiKey(), QStringLiteral("sk-locked-away"));
    EXPECT_FALSE(view->unlockButton()->isVisible());
    // The next summary carries the key.
    model->summarize(*recording);
    // Stops the test if no request arrives, since the next line reads the first one. Its header
    // proves that the unlocked key is really used and not merely held.
    ASSERT_TRUE(waitUntil([&] { return !server.requests().isEmpty(); }, 60000));
    EXPECT_EQ(server.requests()[0].headers.value("authorization"), "Bearer sk-locked-away");
}

} // namespace
