/*
 * Checks how recordings become passages and how a question picks passages for a model's context,
 * mostly by comparing exact German text. Recordings are empty audio files in a temporary folder,
 * filled with notes, summaries or transcripts through the recording itself. From there a test
 * either looks at the passages directly or asks for a context and checks sources, order and text.
 * The character budgets and scores are planned so that one ranking or packing rule decides each
 * outcome. A last test bounds how much of a question is read.
 */
#include "SesviraKit/ai/RecordingSearch.h"
#include "SesviraKit/ai/HelpDocument.h"
#include "SesviraKit/ai/SearchTerms.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cmath>

using namespace SesviraKit;

namespace {

// Each test gets its own fixture and therefore its own folder, so names such as "Planung" can be
// used again without one test finding another's notes or summaries.
class RecordingSearchTest : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, so nothing is written when the folder could not be
    // created. The German default locale has to be set before the tests compare German labels and
    // dates.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    }
    // The default locale belongs to the whole process, so it is put back for whatever runs next.
    void TearDown() override { QLocale::setDefault(QLocale::c()); }

    // Creates an empty audio file and dates the recording in May 2025 at 9:30 UTC. The day sets
    // which recording is newer, whatever the order of creation. EXPECT is used because the ASSERT
    // macros return without a value and cannot stand in a function that returns a recording.
    Recording make(const QString& name, int day) {
        const QString audio = dir.filePath(name + QStringLiteral(".m4a"));
        QFile file(audio);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        return Recording(audio, QDateTime(QDate(2025, 5, day), QTime(9, 30), Qt::UTC));
    }
    static void summary(const Recording& recording, const QString& text) {
        recording.saveSummary(Summary{QStringLiteral("m"), QDateTime::currentDateTimeUtc(), 1, text});
    }
    // Lays the texts end to end, five seconds each, all spoken by "Ich": two texts cover 0 to 5
    // and 5 to 10. The first line of such a transcript therefore starts at 0:00.
    static void transcript(const Recording& recording, const QStringList& texts) {
        std::vector<TranscriptSegment> segments;
        double t = 0;
        for (const QString& text : texts) {
            segments.emplace_back(t, t + 5, QStringLiteral("Ich"), text);
            t += 5;
        }
        recording.saveTranscript(
            Transcript(QStringLiteral("Whisper"), QDateTime::currentDateTimeUtc(), 1, segments));
    }

    QTemporaryDir dir;
};

} // namespace

TEST_F(RecordingSearchTest, NotesStandInOnlyWithoutTranscript) {
    const Recording notesOnly = make(QStringLiteral("Planung"), 1);
    notesOnly.saveNotes(
        {RecordingNote(75.9, QStringLiteral("Budget klären")), RecordingNote(3725, QStringLiteral("Ende"))});
    auto passages = RecordingSearch::passages(notesOnly);
    ASSERT_EQ(passages.size(), 1u);
    EXPECT_EQ(passages[0].label, QStringLiteral("Notizen"));
    // Times are cut to whole seconds, not rounded: 75.9 gives 1:15. Hours appear only when needed:
    // 3725 is 3600 + 120 + 5, hence 1:02:05.
    EXPECT_EQ(passages[0].text, QStringLiteral("[1:15] NOTIZ DES NUTZERS: Budget klären\n"
                                               "[1:02:05] NOTIZ DES NUTZERS: Ende"));
    EXPECT_TRUE(passages[0].stems.contains(QStringLiteral("budge")));

    // With a transcript present the note gets no passage of its own. It appears inside the
    // transcript excerpt, so two passages remain and the summary comes first.
    const Recording full = make(QStringLiteral("Runde"), 2);
    full.saveNotes({RecordingNote(1, QStringLiteral("Notiz im Transkript"))});
    summary(full, QStringLiteral("  ## Ergebnis\nAlles gut  \n"));
    transcript(full, {QStringLiteral("Hallo zusammen")});
    passages = RecordingSearch::passages(full);
    ASSERT_EQ(passages.size(), 2u);
    EXPECT_EQ(passages[0].label, QStringLiteral("Zusammenfassung"));
    // White space around the summary is trimmed, while the line feed inside it stays.
    EXPECT_EQ(passages[0].text, QStringLiteral("## Ergebnis\nAlles gut"));
    EXPECT_EQ(passages[1].label, QStringLiteral("Auszug aus dem Transkript"));
    EXPECT_TRUE(passages[1].text.contains(QStringLiteral("NOTIZ DES NUTZERS: Notiz im Transkript")));

    // Long transcripts come in chunks of at most 1500 characters.
    const Recording longOne = make(QStringLiteral("Lang"), 3);
    // Sixty segments of 60 characters are 3600 characters of speech before any times or speaker
    // names, which needs at least three chunks of 1500.
    transcript(longOne, QStringList(60, QString(60, QLatin1Char('x'))));
    passages = RecordingSearch::passages(longOne);
    EXPECT_GT(passages.size(), 2u);
    for (const auto& passage : passages) {
        EXPECT_LE(passage.text.size(), 1500);
    }
    EXPECT_TRUE(RecordingSearch::passages(make(QStringLiteral("Leer"), 4)).empty());
}

TEST_F(RecordingSearchTest, WeightsFollowDocumentFrequency) {
    // The expected values follow ln(recordings / (1 + frequency)) + 0.1. With five recordings, a
    // term found in four gives ln(5/5) = 0 and keeps just the 0.1, one found once gives ln(5/2),
    // and a term missing from the table counts as frequency zero and gives ln(5/1).
    const auto weights =
        RecordingSearch::termWeights({"budge", "proto", "neu"}, {{"budge", 4}, {"proto", 1}}, 5);
    EXPECT_DOUBLE_EQ(weights.value("budge"), 0.1);
    EXPECT_DOUBLE_EQ(weights.value("proto"), std::log(2.5) + 0.1);
    EXPECT_DOUBLE_EQ(weights.value("neu"), std::log(5.0) + 0.1);
}

TEST_F(RecordingSearchTest, NothingForStopWordsOrNoMatch) {
    const Recording recording = make(QStringLiteral("Planung"), 1);
    summary(recording, QStringLiteral("Das Budget ist knapp."));
    // "ist" and "das" do occur in the summary, but as stop words they leave the question without
    // terms. The next two cases fail for other reasons, no match and no recordings, and the last
    // one shows that the same recording can be found.
    EXPECT_FALSE(RecordingSearch::askContext(QStringLiteral("Was ist das?"), {recording}, 3000));
    EXPECT_FALSE(RecordingSearch::askContext(QStringLiteral("Urlaub"), {recording}, 3000));
    EXPECT_FALSE(RecordingSearch::askContext(QStringLiteral("Budget"), {}, 3000));
    EXPECT_TRUE(RecordingSearch::askContext(QStringLiteral("Budget"), {recording}, 3000));
}

TEST_F(RecordingSearchTest, GreedyBudgetSkipsWhatDoesNotFit) {
    // Three recordings whose single passages cost 2500, 900 and 400 (text + label) and score in
    // that order: the stem "budge" is in all three, "proto" in the first two, "zahle" in the first.
    const QString label = QStringLiteral("Zusammenfassung");
    // Fills up with one long word of x so that text and label together reach the cost. For 2500
    // that is 2500 - 15 for the label - 23 for the words - 1 for the space = 2461. The filler
    // matches no term of the question, so it changes the cost and not the ranking.
    const auto padded = [&](const QString& words, qsizetype cost) {
        return words + QStringLiteral(" ") +
               QString(cost - label.size() - words.size() - 1, QLatin1Char('x'));
    };
    const Recording a = make(QStringLiteral("A"), 1);
    const Recording b = make(QStringLiteral("B"), 2);
    const Recording c = make(QStringLiteral("C"), 3);
    summary(a, padded(QStringLiteral("Budget Protokoll Zahlen"), 2500));
    summary(b, padded(QStringLiteral("Budget Protokoll"), 900));
    summary(c, padded(QStringLiteral("Budget"), 400));
    // One line is never cut, so each summary is one passage of the planned cost.
    ASSERT_EQ(RecordingSearch::passages(a).size(), 1u);
    EXPECT_EQ(RecordingSearch::passages(a)[0].text.size() + label.size(), 2500);

    // The recordings are passed in reverse, so the expected order can only come from the scores.
    // The first takes 2500 of 3000, the second needs 900 and is passed over, and the third still
    // fits into the remaining 500.
    const auto context =
        RecordingSearch::askContext(QStringLiteral("Budget Protokoll Zahlen"), {c, b, a}, 3000);
    ASSERT_TRUE(context);
    ASSERT_EQ(context->sources.size(), 2u);
    EXPECT_EQ(context->sources[0].recording, a);
    EXPECT_EQ(context->sources[1].recording, c);
    EXPECT_EQ(context->sources[0].number, 1);

    // A budget below the best passage still takes exactly that one.
    const auto tight = RecordingSearch::askContext(QStringLiteral("Budget Protokoll Zahlen"), {c, b, a}, 10);
    ASSERT_TRUE(tight);
    ASSERT_EQ(tight->sources.size(), 1u);
    EXPECT_EQ(tight->sources[0].recording, a);
    EXPECT_GT(tight->text.size(), 2500) << "headers are not part of the cost";
    EXPECT_TRUE(RecordingSearch::askContext(QStringLiteral("Budget"), {c}, 0).has_value());
}

TEST_F(RecordingSearchTest, SourcesAreNumberedByFirstAppearanceAndBlocksGrouped) {
    // Taken order B(summary), A(notes), B(transcript): scores 3 terms, 2 terms, 1 term.
    const Recording recordingA = make(QStringLiteral("Alpha"), 1);
    const Recording recordingB = make(QStringLiteral("Beta"), 2);
    recordingA.saveNotes({RecordingNote(5, QStringLiteral("Budget Protokoll"))});
    summary(recordingB, QStringLiteral("Budget Protokoll Zahlen"));
    transcript(recordingB, {QStringLiteral("Zahlen bitte")});

    // The summary of Beta is taken first and gives it number 1, although Alpha is passed first.
    // Beta's transcript is taken last but joins the block that is already there instead of opening
    // a third.
    const auto context = RecordingSearch::askContext(QStringLiteral("Budget, Protokoll, Zahlen?"),
                                                     {recordingA, recordingB}, 10000);
    ASSERT_TRUE(context);
    ASSERT_EQ(context->sources.size(), 2u);
    EXPECT_EQ(context->sources[0].number, 1);
    EXPECT_EQ(context->sources[0].recording, recordingB);
    EXPECT_EQ(context->sources[1].number, 2);
    EXPECT_EQ(context->sources[1].recording, recordingA);

    // The dates come from the same function the context uses, so the comparison does not depend on
    // how the locale writes a date. The check for the year makes sure that they are not empty.
    const QString dateB = RecordingSearch::headerDate(recordingB.created());
    const QString dateA = RecordingSearch::headerDate(recordingA.created());
    EXPECT_TRUE(dateB.contains(QStringLiteral("2025"))) << dateB.toStdString();
    // Passages of one recording follow each other after a single line feed, and an empty line
    // separates the recordings.
    const QString expected = QStringLiteral("[1] Aufnahme „Beta“ vom ") + dateB +
                             QStringLiteral("\nZusammenfassung:\nBudget Protokoll Zahlen"
                                            "\nAuszug aus dem Transkript:\n[0:00] Ich: Zahlen bitte"
                                            "\n\n[2] Aufnahme „Alpha“ vom ") +
                             dateA + QStringLiteral("\nNotizen:\n[0:05] NOTIZ DES NUTZERS: Budget Protokoll");
    EXPECT_EQ(context->text, expected);
}

TEST_F(RecordingSearchTest, NameBonusAndTiesFavourTheNewerRecording) {
    // The days are chosen so that the date alone would put "Budgetrunde" in the middle. It comes
    // last, which shows that the date decides only between equal scores. Its name matches because
    // both words shorten to "budge".
    const Recording older = make(QStringLiteral("Montag"), 1);
    const Recording newer = make(QStringLiteral("Dienstag"), 9);
    const Recording named = make(QStringLiteral("Budgetrunde"), 5);
    summary(older, QStringLiteral("Budget"));
    summary(newer, QStringLiteral("Budget"));
    summary(named, QStringLiteral("Ganz anderes Thema"));

    const auto context = RecordingSearch::askContext(QStringLiteral("Budget"), {older, newer, named}, 10000);
    ASSERT_TRUE(context);
    ASSERT_EQ(context->sources.size(), 3u);
    // Equal text scores: the newer recording first; the name alone gives half a weight, last.
    EXPECT_EQ(context->sources[0].recording, newer);
    EXPECT_EQ(context->sources[1].recording, older);
    EXPECT_EQ(context->sources[2].recording, named);
    EXPECT_TRUE(context->text.contains(QStringLiteral("Ganz anderes Thema")));
}

// A pasted page is searched by its front only, so the help window answers at once however much was
// pasted: a word beyond that front finds nothing, in the help document and in the recordings alike.
TEST_F(RecordingSearchTest, TheSearchesReadOnlyTheFrontOfALongQuestion) {
    const Recording recording = make(QStringLiteral("Planung"), 1);
    summary(recording, QStringLiteral("Das Budget ist knapp."));
    // The word stands in the section's title and in the recording's summary, so both searches find
    // it whenever they read it.
    HelpDocument document;
    document.sections = {{QStringLiteral("Budget planen"), QStringLiteral("Wie man plant.")}};
    const QString word = QStringLiteral("Budget");
    struct Case {
        const char* what;
        QString filler;
        bool found;
    };
    const qsizetype front = searchedQuestionLength;
    // The fillers place the six letters of the word around the end of the front. With front - 6
    // spaces it just fits; with front - 4 only "Budg" is left, which is not the stem "budge". An
    // emoji takes two units, so 500000 of them are as long as the million spaces.
    const Case cases[] = {
        {"a short question", QStringLiteral("? "), true},
        {"the word ends the front", QString(front - word.size(), QLatin1Char(' ')), true},
        {"the front ends after four letters of it", QString(front - 4, QLatin1Char(' ')), false},
        {"a pasted megabyte of spaces", QString(1000000, QLatin1Char(' ')), false},
        {"a pasted megabyte of emoji", QString::fromUtf8("😀").repeated(500000), false},
        {"emoji up to the front", QStringLiteral(" ") + QString::fromUtf8("😀").repeated(front / 2), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString question = c.filler + word;
        EXPECT_EQ(!document.search(question, 3).isEmpty(), c.found);
        EXPECT_EQ(RecordingSearch::askContext(question, {recording}, 3000).has_value(), c.found);
    }
    // A surrogate pair at the front's end is not cut in half.
    const QString pairs = QStringLiteral("x") + QString::fromUtf8("😀").repeated(front);
    EXPECT_EQ(searchedQuestion(pairs).size(), front - 1);
    EXPECT_EQ(searchedQuestion(pairs.mid(1)).size(), front);
}
