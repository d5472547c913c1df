/*
 * Exercises the export menu of one recording: a test triggers an entry by its visible title, then
 * looks at the files beside the audio and at the export notice in model->transcriptFiles().
 * makeMenu() has to run before action(), which searches the entries already there. The states of
 * the entries come from disk and model, so the first test calls populate() again or emits
 * aboutToShow after changing them.
 */
#include "Sesvira/views/detail/ExportMenu.h"

#include "program/views/DetailTestSupport.h"

#include <QFileInfo>
#include <QMenu>
#include <gtest/gtest.h>

using namespace Sesvira;
using DetailTest::segment;

namespace {

class ExportMenuTest : public DetailViewTest {
protected:
    ExportMenu& makeMenu() {
        menu = std::make_unique<ExportMenu>(start(), *recording);
        menu->populate();
        return *menu;
    }

    // Matches the visible text exactly, so a reworded entry fails here with its title. Callers use
    // the result directly: ask only for titles that populate() adds.
    QAction* action(const QString& title) {
        for (QAction* action : menu->entries()->actions()) {
            if (action->text() == title) {
                return action;
            }
        }
        ADD_FAILURE() << "no entry " << title.toStdString();
        return nullptr;
    }

    QString beside(const QString& name) const { return QFileInfo(recording->audio()).dir().filePath(name); }

    std::unique_ptr<ExportMenu> menu;
};

TEST_F(ExportMenuTest, EntriesFollowTheSummaryFileAndTheCleanUp) {
    makeMenu();
    QStringList titles;
    for (const QAction* entry : menu->entries()->actions()) {
        // Separators become "---", so one list comparison checks their places along with the
        // titles.
        titles << (entry->isSeparator() ? QStringLiteral("---") : entry->text());
    }
    EXPECT_EQ(titles, (QStringList{QStringLiteral("Text (.txt)"), QStringLiteral("PDF (.pdf)"),
                                   QStringLiteral("Beides"), QStringLiteral("---"),
                                   QStringLiteral("Zusammenfassung als PDF"), QStringLiteral("---"),
                                   QStringLiteral("Transkript bereinigen")}));
    EXPECT_EQ(menu->text(), QStringLiteral("Exportieren"));
    // An export is a snapshot (a rename does not rewrite the summary PDF's title): the tip says so.
    EXPECT_EQ(menu->toolTip(),
              QStringLiteral("Legt die Datei neben die Aufnahme, eine ältere wird ersetzt. Die Datei "
                             "zeigt den Stand beim Exportieren: Nach neuen Sprechernamen oder einem "
                             "neuen Titel erneut exportieren."));

    // Another recording's summary does not count.
    SesviraKit::Recording other(beside(QStringLiteral("Andere.m4a")), recording->created());
    // The neighbour lies in the same folder, so a menu that took any summary found there would
    // wrongly enable its entry below.
    QFile audio(other.audio());
    ASSERT_TRUE(audio.open(QIODevice::WriteOnly));
    audio.write("audio");
    audio.close();
    other.saveSummary(
        SesviraKit::Summary{QStringLiteral("M"), QDateTime::currentDateTimeUtc(), 1, QStringLiteral("x")});
    menu->populate();
    EXPECT_FALSE(action(QStringLiteral("Zusammenfassung als PDF"))->isEnabled());
    EXPECT_TRUE(action(QStringLiteral("Transkript bereinigen"))->isEnabled());

    recording->saveSummary(
        SesviraKit::Summary{QStringLiteral("M"), QDateTime::currentDateTimeUtc(), 1, QStringLiteral("y")});
    // The set holds audio paths. While this recording's path is in it, a second clean-up cannot be
    // started.
    model->transcriptFiles().setCleaning({recording->audio()});
    // Stands for opening the menu: the signal alone has to bring both states up to date, without
    // another populate().
    emit menu->entries()->aboutToShow();
    EXPECT_TRUE(action(QStringLiteral("Zusammenfassung als PDF"))->isEnabled()) << "read when the menu opens";
    EXPECT_FALSE(action(QStringLiteral("Transkript bereinigen"))->isEnabled());
}

TEST_F(ExportMenuTest, BothWritesTextThenPdfAndNamesThem) {
    recording->saveTranscript(
        DetailTest::transcript({segment(0, 2, QStringLiteral("Ich"), QStringLiteral("Hallo"))}));
    makeMenu();
    action(QStringLiteral("Beides"))->trigger();
    EXPECT_TRUE(QFileInfo::exists(beside(QStringLiteral("Team.txt"))));
    EXPECT_TRUE(QFileInfo::exists(beside(QStringLiteral("Team.pdf"))));
    ASSERT_TRUE(model->transcriptFiles().exportNotice());
    EXPECT_EQ(model->transcriptFiles().exportNotice()->recording, recording->audio());
    // One notice covers both files, in the order they were written.
    EXPECT_EQ(model->transcriptFiles().exportNotice()->text,
              QStringLiteral("Gespeichert: Team.txt, Team.pdf"));
}

TEST_F(ExportMenuTest, AFailingTextExportWritesNoPdf) {
    recording->saveTranscript(
        DetailTest::transcript({segment(0, 2, QStringLiteral("Ich"), QStringLiteral("Hallo"))}));
    // A folder where the text file would go cannot be replaced.
    ASSERT_TRUE(QDir().mkpath(beside(QStringLiteral("Team.txt/inhalt"))));
    makeMenu();
    action(QStringLiteral("Beides"))->trigger();
    // Nothing blocks the PDF's own path. It is absent because the text comes first and its failure
    // ends the run.
    EXPECT_FALSE(QFileInfo::exists(beside(QStringLiteral("Team.pdf"))));
    ASSERT_TRUE(model->transcriptFiles().exportNotice());
    // The wording of the failure is left open; it only must not be empty or read like a success.
    EXPECT_FALSE(model->transcriptFiles().exportNotice()->text.startsWith(QStringLiteral("Gespeichert")));
    EXPECT_FALSE(model->transcriptFiles().exportNotice()->text.isEmpty());
}

TEST_F(ExportMenuTest, WithoutTranscriptTheNoticeSaysSo) {
    makeMenu();
    // QAction::trigger() does nothing on a disabled action, so the notice also shows that the
    // entry stays enabled without a transcript.
    action(QStringLiteral("Text (.txt)"))->trigger();
    ASSERT_TRUE(model->transcriptFiles().exportNotice());
    EXPECT_EQ(model->transcriptFiles().exportNotice()->text,
              QStringLiteral("Noch kein Transkript zum Exportieren."));
}

} // namespace
