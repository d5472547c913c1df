/*
 * Checks the transcript pane: its header line, the merged list of segments and notes, the marks
 * during playback, speaker names, copying, clicks and the context menus. The view tests build the
 * view first and then store content, which is written to the recording and read back by its
 * loaders before the view gets it. Seeks and note deletions leave the view through callbacks that
 * the fixture collects, while a new speaker assignment is written to the stored transcript. Rows
 * are counted as shown, notes included, so a row number equals a segment index only if no note
 * precedes it.
 */
#include "Sesvira/views/detail/TranscriptView.h"
#include "Sesvira/views/common/DetailStyle.h"
#include "Sesvira/views/detail/SpeakerBar.h"
#include "Sesvira/views/detail/TranscriptList.h"

#include "program/views/DetailTestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QTextBlock>
#include <gtest/gtest.h>

using namespace Sesvira;
using DetailTest::segment;
using DetailTest::word;
using SesviraKit::RecordingNote;
using SesviraKit::Transcript;

namespace {

// Has to be used in the order makeView, then store, because store hands its content to the
// existing view. The seeks and deleted notes pile up over a test, so a test that checks several
// clicks clears the list in between.
class TranscriptViewTest : public DetailViewTest {
protected:
    TranscriptView& makeView() {
        view = std::make_unique<TranscriptView>(start(), *recording);
        view->resize(700, 500);
        // The callbacks only record what the view asks for. Nothing is played or deleted here, so
        // the tests see the bare request with its exact time or note.
        view->onSeek = [this](double t) { seeks.push_back(t); };
        view->onDeleteNote = [this](const RecordingNote& note) { deleted.push_back(note); };
        return *view;
    }

    // Stores transcript and notes, then hands the view what the loaders read back.
    void store(const std::optional<Transcript>& transcript, const std::vector<RecordingNote>& notes = {}) {
        if (transcript) {
            recording->saveTranscript(*transcript);
        } else {
            // Without a transcript the file of an earlier store call has to go, or loadTranscript
            // would read the old one back and the case with notes only would not be tested.
            QFile::remove(recording->transcriptPath());
        }
        recording->saveNotes(notes);
        view->setContent(recording->loadTranscript(), recording->loadNotes());
    }

    TranscriptList& list() { return *view->list(); }

    std::unique_ptr<TranscriptView> view;
    std::vector<double> seeks;
    std::vector<RecordingNote> deleted;
};

// Shared sample with three speakers. The confidences 0.49 and 0.5 sit on both sides of the limit
// for an uncertain word: only the first counts, which gives the single uncertain word in the
// header tests. The third segment has no word times at all.
Transcript threeSegments() {
    Transcript t =
        DetailTest::transcript({segment(0, 4, QStringLiteral("Ich"), QStringLiteral("Guten Morgen"),
                                        std::vector{word(QStringLiteral("Guten"), 0, 1, 0.49f),
                                                    word(QStringLiteral("Morgen"), 1, 2, 0.5f)}),
                                segment(4, 9, QStringLiteral("S1"), QStringLiteral("Hallo zusammen"),
                                        std::vector{word(QStringLiteral("Hallo"), 4, 5),
                                                    word(QStringLiteral("zusammen"), 5, 6, 0.9f)}),
                                segment(9, 12, QStringLiteral("S2"), QStringLiteral("Ohne Wortzeiten"))});
    t.language = QStringLiteral("en");
    return t;
}

TEST(TranscriptHeaderTest, NamesEngineCountsLanguageAndComputingTime) {
    const Transcript base = threeSegments();
    EXPECT_EQ(TranscriptView::headerLine(base, 2),
              QStringLiteral("Whisper large-v3 turbo · 3 Abschnitte · 2 Notizen · 1 unsicheres Wort "
                             "(unterstrichen) · Sprache: Englisch · 12 s Rechenzeit"));

    // Each case changes a fresh copy of the sample and expects the whole line, so a part that
    // should vanish must take its separator with it. A missing language drops its part, while a
    // code without a German name, such as fr, appears as it is.
    struct Case {
        std::function<void(Transcript&)> change;
        QString expected;
    };
    const std::vector<Case> cases = {
        {[](Transcript& t) { t.language.reset(); },
         QStringLiteral(
             "Whisper large-v3 turbo · 3 Abschnitte · 0 Notizen · 1 unsicheres Wort (unterstrichen) "
             "· 12 s Rechenzeit")},
        {[](Transcript& t) { t.language = QStringLiteral("fr"); },
         QStringLiteral(
             "Whisper large-v3 turbo · 3 Abschnitte · 0 Notizen · 1 unsicheres Wort (unterstrichen) "
             "· Sprache: fr · 12 s Rechenzeit")},
        {[](Transcript& t) {
             t.engine = QStringLiteral("mein-server");
             // The first segment holds the only word below the limit. Without its words the count
             // is zero, and the part about uncertain words is left out instead of reading 0.
             t.segments[0].words.reset();
             t.language = QStringLiteral("auto");
         },
         QStringLiteral(
             "mein-server · 3 Abschnitte · 0 Notizen · Sprache: Automatisch erkennen (nur Whisper) "
             "· 12 s Rechenzeit")},
        // The external server's time is how long the job took, not work of this computer.
        {[](Transcript& t) {
             t.engine = QStringLiteral("Externer Server");
             t.segments[0].words.reset();
             t.language.reset();
         },
         QStringLiteral("Externer Server · 3 Abschnitte · 0 Notizen · 12 s Dauer")},
    };
    for (const Case& c : cases) {
        Transcript t = base;
        c.change(t);
        EXPECT_EQ(TranscriptView::headerLine(t, 0), c.expected);
    }

    // German singular and plural, numbers grouped as in German.
    Transcript one = base;
    // Only the first segment stays, with its word at 0.49. The word added at 0.3 makes two
    // uncertain ones and so the plural, next to the singular for one segment and one note. The
    // 1234.9 seconds are cut, not rounded, to 1.234.
    one.segments.resize(1);
    one.segments[0].words->push_back(word(QStringLiteral("zweites"), 2, 3, 0.3f));
    one.language.reset();
    one.seconds = 1234.9;
    EXPECT_EQ(
        TranscriptView::headerLine(one, 1),
        QStringLiteral("Whisper large-v3 turbo · 1 Abschnitt · 1 Notiz · 2 unsichere Wörter (unterstrichen) "
                       "· 1.234 s Rechenzeit"));
    // Split at the separators, field 0 is the engine, field 1 the segment count and field 2 the
    // note count, so only the grouping of the notes is compared here.
    EXPECT_EQ(TranscriptView::headerLine(one, 1234).section(QStringLiteral(" · "), 2, 2),
              QStringLiteral("1.234 Notizen"));
}

TEST_F(TranscriptViewTest, NotesWithoutTranscriptShowOnlyNoteRowsInTimeOrder) {
    makeView();
    // The notes are given latest first, so the order 5 before 30 in the list shows that they are
    // sorted by time on the way.
    store(std::nullopt,
          {RecordingNote(30, QStringLiteral("später")), RecordingNote(5, QStringLiteral("früh"))});
    EXPECT_TRUE(view->header()->isHidden());
    EXPECT_TRUE(view->speakerBar()->isHidden());
    ASSERT_EQ(list().items().size(), 2u);
    EXPECT_EQ(list().items()[0].noteValue()->text, QStringLiteral("früh"));
    EXPECT_EQ(list().items()[1].noteValue()->text, QStringLiteral("später"));
    // One text block per row: the block number serves as the row number, which other tests rely on
    // when they look up a row's text or background. The time and the speaker are not part of the
    // block's text and are asked for separately.
    EXPECT_EQ(list().document()->blockCount(), 2);
    EXPECT_EQ(list().document()->firstBlock().text(), QStringLiteral("früh"));
    EXPECT_EQ(list().timeText(0), QStringLiteral("0:05"));
    EXPECT_EQ(list().speakerLines(0), QStringList{QStringLiteral("Notiz")});
    EXPECT_EQ(list().document()->firstBlock().blockFormat().background().color(),
              DetailStyle::withAlpha(DetailStyle::orange(), 0.1));
}

TEST_F(TranscriptViewTest, ANoteComesBeforeASegmentAtTheSameTime) {
    makeView();
    // The note at 4 meets the segment that starts at 4. The rows are then the segment at 0, the
    // note, the segment at 4 and the segment at 9.
    store(threeSegments(), {RecordingNote(4, QStringLiteral("Wichtig"))});
    EXPECT_FALSE(view->header()->isHidden());
    EXPECT_FALSE(view->speakerBar()->isHidden());
    ASSERT_EQ(list().items().size(), 4u);
    EXPECT_TRUE(list().items()[0].isSegment());
    EXPECT_TRUE(list().items()[1].isNote());
    EXPECT_EQ(list().items()[2].segmentValue()->speaker, QStringLiteral("S1"));
    EXPECT_EQ(list().document()->findBlockByNumber(2).text(), QStringLiteral("Hallo zusammen"));
    EXPECT_EQ(list().timeText(2), QStringLiteral("0:04"));
    EXPECT_EQ(list().speakerLines(2), QStringList{QStringLiteral("Sprecher 1")});
}

TEST_F(TranscriptViewTest, MarksThePlayingRowsAndWords) {
    makeView();
    // The times are chosen for the edges: a word of only 0.05 s, two segments that overlap from 11
    // to 12, a note inside that overlap and a segment whose start equals its end.
    Transcript t =
        DetailTest::transcript({segment(10, 12, QStringLiteral("Ich"), QString(),
                                        std::vector{word(QStringLiteral("kurz"), 10.0, 10.05),
                                                    word(QStringLiteral("lang"), 11, 11.5)}),
                                segment(11, 13, QStringLiteral("Andere"), QStringLiteral("überlappt")),
                                segment(13, 13, QStringLiteral("S1"), QStringLiteral("nie"))});
    store(t, {RecordingNote(11, QStringLiteral("Notiz spielt nie"))});
    using Word = TranscriptList::PlayingWord;
    struct Case {
        double time;
        std::vector<int> rows;
        std::vector<Word> words;
    };
    // Rows: 0 the first segment, 1 the note at 11, 2 the overlapping segment, 3 the empty one.
    const std::vector<Case> cases = {
        {9.99, {}, {}},           {10.0, {0}, {{0, 0}}}, {10.149, {0}, {{0, 0}}}, {10.15, {0}, {}},
        {11.2, {0, 2}, {{0, 1}}}, {12.0, {2}, {}},       {13.0, {}, {}},
    };
    // The times run upwards on the same list, so each step also checks that marks of the step
    // before are taken back, as for row 0 at 12.0.
    for (const Case& c : cases) {
        list().setCurrentTime(c.time);
        EXPECT_EQ(list().playingRows(), c.rows) << c.time;
        EXPECT_EQ(list().playingWords(), c.words) << c.time;
        // The word mark is an extra selection laid over the text, one for each playing word.
        // Leftovers from earlier times would show up as a higher count.
        EXPECT_EQ(int(list().extraSelections().size()), int(c.words.size())) << c.time;
        for (int row = 0; row < 4; ++row) {
            const bool playing = std::find(c.rows.begin(), c.rows.end(), row) != c.rows.end();
            const QBrush background = list().document()->findBlockByNumber(row).blockFormat().background();
            // The note keeps its orange background at every tested time, also at 11.2 when the
            // segments before and after it are playing.
            if (row == 1) {
                EXPECT_EQ(background.color(), DetailStyle::withAlpha(DetailStyle::orange(), 0.1));
            } else if (playing) {
                EXPECT_EQ(background.color(),
                          DetailStyle::withAlpha(DetailStyle::accent(list().palette()), 0.12));
            } else {
                EXPECT_EQ(background.style(), Qt::NoBrush) << c.time << " row " << row;
            }
        }
    }
}

TEST_F(TranscriptViewTest, SpeakerNamesTakeUpToTwoLinesThenEndInAnEllipsis) {
    makeView();
    Transcript t = DetailTest::transcript({segment(0, 2, QStringLiteral("S1"), QStringLiteral("kurz")),
                                           segment(2, 4, QStringLiteral("S2"), QStringLiteral("kurz")),
                                           segment(4, 6, QStringLiteral("S3"), QStringLiteral("kurz")),
                                           segment(6, 8, QStringLiteral("S1"), QStringLiteral("auch kurz"))});
    const QString two = QStringLiteral("Anna Maria Schmidt");
    const QString tooLong = QStringLiteral("Frau Professorin Doktor Mustermann-Lüdenscheid von Oberammergau");
    t.speakerNames = QMap<QString, QString>{{QStringLiteral("S1"), QStringLiteral("Anna")},
                                            {QStringLiteral("S2"), two},
                                            {QStringLiteral("S3"), tooLong}};
    store(t);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    // The width is measured in bold, since regular metrics would come out narrower and could let
    // through a line that does not fit the speaker column.
    QFont bold = list().font();
    bold.setBold(true);
    const QFontMetrics metrics(bold);
    for (int row = 0; row < 3; ++row) {
        for (const QString& line : list().speakerLines(row)) {
            EXPECT_LE(metrics.horizontalAdvance(line), TranscriptList::speakerColumn) << line.toStdString();
        }
    }
    EXPECT_EQ(list().speakerLines(0), QStringList{QStringLiteral("Anna")});
    ASSERT_EQ(list().speakerLines(1).size(), 2);
    EXPECT_EQ(list().speakerLines(1).join(QLatin1Char(' ')), two) << "two lines, nothing cut";
    ASSERT_EQ(list().speakerLines(2).size(), 2);
    EXPECT_TRUE(list().speakerLines(2)[1].endsWith(QChar(0x2026)));
    // A one-line text beside a two-line name: the row is as high as the name.
    QTest::qWait(50);
    // The distance between the tops of two neighbouring rows stands for the height of the upper
    // one. Row 1 has a two-line name and needs at least two line heights, row 0 has a one-line
    // name and must stay below that.
    EXPECT_GE(list().rowRect(2).top() - list().rowRect(1).top(), 2 * metrics.lineSpacing());
    EXPECT_LT(list().rowRect(1).top() - list().rowRect(0).top(), 2 * metrics.lineSpacing());
    SesviraTest::saveScreenshot(*view, QStringLiteral("transcript-two-line-names"));

    // Copied over several rows, the text reads like the list.
    QTextCursor cursor(list().document());
    // The selection runs from the start of the document to four characters into row 3, so the last
    // line ends after auch instead of auch kurz.
    cursor.setPosition(list().document()->findBlockByNumber(3).position() + 4, QTextCursor::KeepAnchor);
    list().setTextCursor(cursor);
    list().copy();
    // Every copied row gets its time, name and text, separated by tabs. A name broken over two
    // lines is joined with a space again, and a shortened name is copied with its ellipsis, as
    // shown.
    EXPECT_EQ(QApplication::clipboard()->text(),
              QStringLiteral("0:00\tAnna\tkurz\n0:02\t%1\tkurz\n0:04\t%2\tkurz\n0:06\tAnna\tauch")
                  .arg(list().speakerLines(1).join(QLatin1Char(' ')),
                       list().speakerLines(2).join(QLatin1Char(' '))));
}

TEST_F(TranscriptViewTest, PlaybackKeepsTheSelectionAndTheDocument) {
    makeView();
    store(threeSegments());
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    QTextCursor selection(list().document());
    selection.setPosition(2);
    // Positions 2 to 12 lie within the first row, whose text Guten Morgen is 12 characters long.
    // The loop below then plays through all three segments in steps of 0.05 s, so row backgrounds
    // and word marks change many times while the selection is held.
    selection.setPosition(12, QTextCursor::KeepAnchor);
    list().setTextCursor(selection);
    const QString before = list().document()->toPlainText();
    for (double t = 0; t < 12; t += 0.05) {
        list().setCurrentTime(t);
    }
    EXPECT_EQ(list().textCursor().selectionStart(), 2);
    EXPECT_EQ(list().textCursor().selectionEnd(), 12);
    EXPECT_EQ(list().document()->toPlainText(), before);
}

TEST_F(TranscriptViewTest, ClicksSeekToTheWordOrTheRow) {
    makeView();
    Transcript t = threeSegments();
    // This segment starts at 12.5, and so does its only word. A click on the word that also
    // counted as a click on the row would seek twice to the same time, which only the length of
    // the list reveals.
    t.segments.push_back(segment(12.5, 20, QStringLiteral("S1"), QString(),
                                 std::vector{word(QStringLiteral("zwölfeinhalb"), 12.5, 13)}));
    store(t);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));

    const QRect wordRect = list().wordRect(3, 0);
    QTest::mouseClick(list().viewport(), Qt::LeftButton, {}, wordRect.center());
    ASSERT_EQ(seeks, std::vector<double>{12.5}) << "the link alone takes the click";

    seeks.clear();
    const QRect row = list().rowRect(1);
    // Close to the right edge the click misses the short text and its word links, so the start of
    // the row counts: 4 for the second segment.
    QTest::mouseClick(list().viewport(), Qt::LeftButton, {}, QPoint(row.right() - 5, row.center().y()));
    EXPECT_EQ(seeks, std::vector<double>{4});

    seeks.clear();
    QTest::mouseClick(list().viewport(), Qt::LeftButton, {}, QPoint(30, list().rowRect(3).bottom() + 40));
    EXPECT_TRUE(seeks.empty()) << "below the rows";

    // A link is taken only if both its scheme and its number fit. The two refused links must not
    // seek either, so 3 remains the only entry.
    EXPECT_TRUE(view->openSeekLink(QUrl(QStringLiteral("sesvira-seek:3.0"))));
    EXPECT_FALSE(view->openSeekLink(QUrl(QStringLiteral("https://example.org"))));
    EXPECT_FALSE(view->openSeekLink(QUrl(QStringLiteral("sesvira-seek:drei"))));
    EXPECT_EQ(seeks, std::vector<double>{3});
}

// Separators have no text of their own that could be compared, so they appear as --- and their
// place in the menu is checked along with the entries.
QStringList titles(const QMenu* menu) {
    QStringList out;
    for (const QAction* action : menu->actions()) {
        out << (action->isSeparator() ? QStringLiteral("---") : action->text());
    }
    return out;
}

// Uses EXPECT because the ASSERT macros of GoogleTest return without a value and so do not compile
// in a function that returns a pointer.
QMenu* assignMenu(QMenu* menu) {
    EXPECT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Sprecher zuweisen"));
    return menu->actions()[0]->menu();
}

TEST_F(TranscriptViewTest, ReassigningGivesTheSegmentAnotherOrANewSpeaker) {
    makeView();
    Transcript single =
        DetailTest::transcript({segment(0, 2, QStringLiteral("Ich"), QStringLiteral("Allein"))});
    store(single);
    std::unique_ptr<QMenu> menu(list().menuForRow(0));
    // The segment's own speaker is not offered. With a single speaker nothing is left above the
    // separator, only the entry for a new one.
    EXPECT_EQ(titles(assignMenu(menu.get())),
              (QStringList{QStringLiteral("---"), QStringLiteral("Neuer Sprecher")}));

    Transcript t = DetailTest::transcript({segment(0, 2, QStringLiteral("Ich"), QStringLiteral("eins")),
                                           segment(2, 4, QStringLiteral("S1"), QStringLiteral("zwei")),
                                           segment(4, 6, QStringLiteral("S1"), QStringLiteral("drei"))});
    // S2 has a stored name but no segment. It is not offered as a speaker, yet its key counts as
    // taken when a new speaker is created below.
    t.speakerNames = QMap<QString, QString>{{QStringLiteral("S2"), QStringLiteral("Müller & Söhne")},
                                            {QStringLiteral("S1"), QStringLiteral("Anna & Ben")}};
    store(t);
    menu.reset(list().menuForRow(1));
    QMenu* assign = assignMenu(menu.get());
    EXPECT_EQ(titles(assign),
              (QStringList{QStringLiteral("Ich"), QStringLiteral("---"), QStringLiteral("Neuer Sprecher")}));
    menu.reset(list().menuForRow(0));
    assign = assignMenu(menu.get());
    // Qt reads a single & in an action's text as the mark of a shortcut key and hides it, so the
    // one in the name has to be doubled.
    EXPECT_EQ(titles(assign)[0], QStringLiteral("Anna && Ben")) << "a name is data, not a shortcut";

    QSignalSpy version(&model.get()->transcriptFiles(), &Sesvira::TranscriptFiles::versionChanged);
    // The submenu pointer belongs to the menu it was taken from, so it is fetched again after each
    // reset.
    menu.reset(list().menuForRow(2));
    assign = assignMenu(menu.get());
    // The last entry creates a new speaker. S1 is in use and S2 is taken by its name, so the
    // segment gets S3. The other segment of S1 keeps its speaker: the change applies to the
    // clicked row only.
    assign->actions().last()->trigger();
    EXPECT_EQ(version.count(), 1);
    const auto stored = recording->loadTranscript();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->segments[2].speaker, QStringLiteral("S3")) << "S2 has a stored name";
    EXPECT_EQ(stored->segments[1].speaker, QStringLiteral("S1"));

    assign->actions().first()->trigger();
    EXPECT_EQ(recording->loadTranscript()->segments[2].speaker, QStringLiteral("Ich"));
}

TEST_F(TranscriptViewTest, DeletingANoteHandsItToThePane) {
    makeView();
    const RecordingNote note(7, QStringLiteral("löschen"));
    // The note at 7 falls between the segments starting at 4 and 9, which makes it row 2. Its menu
    // has the delete entry alone and no speaker assignment.
    store(threeSegments(), {note});
    ASSERT_TRUE(list().items()[2].isNote());
    std::unique_ptr<QMenu> menu(list().menuForRow(2));
    EXPECT_EQ(titles(menu.get()), QStringList{QStringLiteral("Notiz löschen")});
    menu->actions()[0]->trigger();
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0], note);

    store(std::nullopt, {note});
    menu.reset(list().menuForRow(0));
    EXPECT_EQ(titles(menu.get()), QStringList{QStringLiteral("Notiz löschen")});
}

TEST_F(TranscriptViewTest, Screenshot) {
    makeView();
    // Gathers the special looks in one picture: words below the confidence limit, plain text with
    // tags that must stay visible as typed, a long name, a recognized speaker and a time beyond
    // one hour (3725 s is 1 h 2 min 5 s).
    Transcript t = DetailTest::transcript({
        segment(
            0, 6, QStringLiteral("Ich"), QString(),
            std::vector{word(QStringLiteral("Guten"), 0, 0.5), word(QStringLiteral("Morgen,"), 0.5, 1),
                        word(QStringLiteral("wir"), 1, 1.3), word(QStringLiteral("besprechen"), 1.3, 2, 0.3f),
                        word(QStringLiteral("heute"), 2, 2.4), word(QStringLiteral("den"), 2.4, 2.6),
                        word(QStringLiteral("Zeitplan"), 2.6, 3.2, 0.42f),
                        word(QStringLiteral("für"), 3.2, 3.4), word(QStringLiteral("das"), 3.4, 3.6),
                        word(QStringLiteral("nächste"), 3.6, 4), word(QStringLiteral("Quartal"), 4, 4.6),
                        word(QStringLiteral("und"), 4.6, 4.8), word(QStringLiteral("die"), 4.8, 5),
                        word(QStringLiteral("offenen"), 5, 5.4), word(QStringLiteral("Punkte."), 5.4, 6)}),
        segment(6, 11, QStringLiteral("S1"), QString(),
                std::vector{word(QStringLiteral("Ja,"), 6, 6.4), word(QStringLiteral("gerne."), 6.4, 7),
                            word(QStringLiteral("Ich"), 7.5, 7.7), word(QStringLiteral("fange"), 7.7, 8),
                            word(QStringLiteral("mit"), 8, 8.2), word(QStringLiteral("dem"), 8.2, 8.4),
                            word(QStringLiteral("Angebot"), 8.4, 9), word(QStringLiteral("an."), 9, 9.3)}),
        segment(12, 16, QStringLiteral("S2"), QStringLiteral("Ohne Wortzeiten: <b>so wie getippt</b>.")),
        segment(3725, 3730, QStringLiteral("Andere"), QStringLiteral("Eine Stunde später.")),
    });
    t.speakerNames =
        QMap<QString, QString>{{QStringLiteral("S2"), QStringLiteral("Frau Dr. Mustermann-Lüdenscheid")}};
    t.recognized = QStringList{QStringLiteral("S2")};
    t.language = QStringLiteral("de");
    store(t, {RecordingNote(6, QStringLiteral("Angebot nachfassen")),
              RecordingNote(11.5, QStringLiteral("Frist?"))});
    // 8.5 lies in the segment from 6 to 11 and in its word from 8.4 to 9, so the picture shows a
    // playing row with a marked word.
    list().setCurrentTime(8.5);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    SesviraTest::saveScreenshot(*view, QStringLiteral("transcript-timeline"));
}

} // namespace
