/*
 * Drives a real FeedbackView on a started application model and checks what the user gets to see
 * and what leaves the program. The fixture opens the view as the model's feedback sheet and counts
 * its close callback, while a mail catcher records the mail URL that sending produces, so a test
 * can read subject and body back from it. The tests follow the sheet from its empty state or a
 * handed-over draft, through the choice of kind and diagnosis, to a send that closes it or a
 * failure that leaves it open. Tests that send call open() first and mailWithoutReport() after it.
 */
#include "program/AlertAnswer.h"
#include "program/MailFakes.h"
#include "support/AppModelFixture.h"

#include "Sesvira/services/Diagnostics.h"
#include "Sesvira/views/help/FeedbackView.h"
#include "support/Screenshot.h"

#include <QCheckBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

using namespace Sesvira;
using Kind = FeedbackView::Kind;

namespace {

class FeedbackSheet : public AppModelTest {
protected:
    // The callback plays the owner of the sheet: it counts the dismissal and clears the model's
    // sheet, so a test can check both. The events are processed before returning, so that the view
    // is laid out when a test starts to use its widgets.
    FeedbackView& open() {
        useTempFolder();
        AppModel& m = start();
        m.windows().setSheet(Sesvira::Sheet::feedback);
        view = std::make_unique<FeedbackView>(m, [this] {
            ++dismissed;
            model->windows().setSheet(std::nullopt);
        });
        view->show();
        QCoreApplication::processEvents();
        return *view;
    }

    // Sending without the report: a mail program of the test's own and the address it got.
    void mailWithoutReport() {
        appSettings().setValue(QStringLiteral("supportAddress"), QStringLiteral("hilfe@example.org"));
        catcher = std::make_unique<MailCatcher>();
    }

    // Cuts the encoded URL at "body=" first and decodes afterwards, so that line breaks and other
    // escaped characters in the text cannot disturb the cut. If no mail was caught, value(0)
    // yields an empty URL and the result is an empty string.
    QString sentBody() const {
        return QUrl::fromPercentEncoding(catcher->urls()
                                             .value(0)
                                             .toString(QUrl::FullyEncoded)
                                             .section(QStringLiteral("body="), 1)
                                             .toUtf8());
    }

    std::unique_ptr<FeedbackView> view;
    // Null until mailWithoutReport() has run, so sentBody() needs that call first.
    std::unique_ptr<MailCatcher> catcher;
    int dismissed = 0;
};

} // namespace

TEST_F(FeedbackSheet, KindsCarryTheirTexts) {
    EXPECT_EQ(FeedbackView::kindFromRawValue(QStringLiteral("Funktion fehlt")), Kind::feature);
    // The raw value is matched with its case; another spelling gives no kind rather than a
    // default.
    EXPECT_FALSE(FeedbackView::kindFromRawValue(QStringLiteral("funktion fehlt")).has_value());
    EXPECT_EQ(FeedbackView::mailSubject(Kind::problem), QStringLiteral("Sesvira-Feedback: Fehler"));
    EXPECT_EQ(FeedbackView::mailSubject(Kind::feature), QStringLiteral("Sesvira-Feedback: Wunsch"));
    EXPECT_EQ(FeedbackView::mailSubject(Kind::other), QStringLiteral("Sesvira-Feedback"));
}

TEST_F(FeedbackSheet, OpensFreshAndOnlyAVisibleCharacterEnablesSending) {
    FeedbackView& v = open();
    EXPECT_EQ(v.kind(), Kind::problem);
    EXPECT_TRUE(v.text().isEmpty());
    EXPECT_TRUE(v.attachDiagnosis());
    EXPECT_FALSE(v.sendButton()->isEnabled());
    SesviraTest::saveScreenshot(v, QStringLiteral("feedback-empty"));

    // Spaces, a tab and line breaks count as nothing typed, while the single x among white space
    // in the next step is enough.
    v.setText(QStringLiteral("  \n\t \n"));
    EXPECT_FALSE(v.sendButton()->isEnabled());
    v.setText(QStringLiteral("  \n x"));
    EXPECT_TRUE(v.sendButton()->isEnabled());
    v.setText(QStringLiteral("Die Aufnahme brach nach zehn Minuten ab.\nDas Mikrofon war ein USB-Headset."));
    SesviraTest::saveScreenshot(v, QStringLiteral("feedback-written"));
}

TEST_F(FeedbackSheet, TheKindSwitchesTheDiagnosisEvenAfterTheUser) {
    FeedbackView& v = open();
    v.setKind(Kind::feature);
    EXPECT_FALSE(v.attachDiagnosis());
    v.setAttachDiagnosis(true);
    v.setKind(Kind::problem);
    EXPECT_TRUE(v.attachDiagnosis());
    // The user clears the box under the kind problem. Going to feature and back ticks it again,
    // because each change of kind sets the box anew and a choice made by hand is not remembered.
    v.setAttachDiagnosis(false);
    v.setKind(Kind::feature);
    v.setKind(Kind::problem);
    EXPECT_TRUE(v.attachDiagnosis());
}

TEST_F(FeedbackSheet, AHandedOverDraftIsUsedOnce) {
    useTempFolder();
    AppModel& m = start();
    // The draft is in the model before the view is built. The view takes it out again, so a sheet
    // opened later would start without it.
    m.windows().setFeedbackDraft(QStringLiteral("Frage aus der Hilfe"));
    FeedbackView v(m);
    v.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(v.text(), QStringLiteral("Frage aus der Hilfe"));
    EXPECT_EQ(v.kind(), Kind::other);
    EXPECT_FALSE(v.attachDiagnosis());
    EXPECT_FALSE(m.windows().feedbackDraft().has_value());
    SesviraTest::saveScreenshot(v, QStringLiteral("feedback-draft"));
}

TEST_F(FeedbackSheet, SendsTheTextAsTypedWithOneLineFeedAndCloses) {
    FeedbackView& v = open();
    mailWithoutReport();
    // This kind switches the diagnosis off, so the mail goes out without a report being written
    // first.
    v.setKind(Kind::feature);
    v.setText(QStringLiteral("  Export als Word\n"));
    v.sendButton()->click();
    ASSERT_EQ(catcher->urls().size(), 1);
    EXPECT_TRUE(catcher->urls()[0]
                    .toString(QUrl::FullyEncoded)
                    .contains(QStringLiteral("subject=Sesvira-Feedback%3A%20Wunsch&")));
    // The leading spaces stay. The typed line feed becomes CR LF and sending adds one more, which
    // gives the two line breaks at the end.
    EXPECT_EQ(sentBody(), QStringLiteral("  Export als Word\r\n\r\n"));
    EXPECT_TRUE(v.text().isEmpty());
    EXPECT_EQ(dismissed, 1);
    EXPECT_FALSE(model->windows().sheet().has_value());
}

TEST_F(FeedbackSheet, AReportThatCannotBeWrittenKeepsTheSheetAsItWas) {
    FeedbackView& v = open();
    mailWithoutReport();
    // A plain file takes the place of the report folder, so no report can be written into it. The
    // kind is still problem with its box ticked, which makes sending try the report.
    QDir(Diagnostics::reportFolder()).removeRecursively();
    writeTestFile(Diagnostics::reportFolder(), "kein Ordner");
    v.setText(QStringLiteral("Absturz"));
    // Arranged before the click, because the alert comes up while the click is still being
    // handled.
    auto seen = answerAlerts(QStringLiteral("OK"), view.get());
    v.sendButton()->click();
    EXPECT_EQ(seen->text, QStringLiteral("Diagnose konnte nicht erstellt werden"));
    EXPECT_TRUE(catcher->urls().isEmpty());
    EXPECT_EQ(dismissed, 0);
    EXPECT_EQ(v.text(), QStringLiteral("Absturz"));
    EXPECT_EQ(v.kind(), Kind::problem);
    EXPECT_TRUE(v.attachDiagnosis());
    EXPECT_TRUE(v.sendButton()->isEnabled());
}

TEST_F(FeedbackSheet, ReturnBreaksLinesInTheEditorAndSendsOnceElsewhereEscapeSendsNothing) {
    FeedbackView& v = open();
    mailWithoutReport();
    // Should the mail handler not be found, its alert must not block the test.
    auto seen = answerAlerts(QStringLiteral("OK"), view.get());
    v.setKind(Kind::other);
    v.editor()->setFocus();
    QTest::keyClicks(v.editor(), QStringLiteral("Hallo"));
    QTest::keyClick(v.editor(), Qt::Key_Return);
    QTest::keyClicks(v.editor(), QStringLiteral("Welt"));
    EXPECT_EQ(v.text(), QStringLiteral("Hallo\nWelt"));
    EXPECT_TRUE(catcher->urls().isEmpty());

    // The check box stands for a control outside the editor. Return on it sends, and the count of
    // one shows that the key is not handled twice.
    auto* toggle = v.findChild<QCheckBox*>();
    toggle->setFocus();
    QTest::keyClick(toggle, Qt::Key_Return);
    EXPECT_EQ(catcher->urls().size(), 1);
    EXPECT_EQ(dismissed, 1);

    // The same view goes on being used after its first dismissal. Escape dismisses it as well,
    // which brings the count to two, but opens no mail.
    catcher->clear();
    v.setText(QStringLiteral("noch mal"));
    QTest::keyClick(toggle, Qt::Key_Escape);
    EXPECT_TRUE(catcher->urls().isEmpty());
    EXPECT_EQ(dismissed, 2);
    // Holds when the folder does not exist and also when it exists without a report in it.
    EXPECT_FALSE(
        QDir(Diagnostics::reportFolder()).exists() &&
        !QDir(Diagnostics::reportFolder()).entryList({QStringLiteral("Sesvira-Diagnose-*")}).isEmpty());
}
