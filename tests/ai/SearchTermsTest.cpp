/*
 * Pins down how text becomes search terms and how the summary helpers divide, clean and shorten
 * text. Most tests run a table of inputs against exact results. Large inputs are compared with
 * results from short ones or with a limit on processor time, so work done in pieces must not
 * change the outcome.
 */
#include "SesviraKit/ai/SearchTerms.h"
#include "SesviraKit/ai/SummaryText.h"
#include "support/ThreadCpuTime.h"

#include <QThread>

#include <gtest/gtest.h>

#include <thread>

using namespace SesviraKit;

// A word is folded to lower case without accents, shortened to five letters and then possibly
// replaced by a synonym stem; stop words drop out. "Wieso nimmt Sesvira nicht auf?" thus keeps
// "warum" for "Wieso" and "aufna" for "nimmt". Repeated words stay in the list in their order, so
// callers can count them. The ß is kept and counts as one letter.
TEST(SearchTerms, NormalisesGermanAndEnglishText) {
    struct Case {
        const char* text;
        QStringList terms;
    };
    const Case cases[] = {
        {"Wieso nimmt Sesvira nicht auf?", {"warum", "aufna"}},
        {"Aufnahme aufnehmen aufgezeichnet", {"aufna", "aufna", "aufna"}},
        {"Weshalb? Warum!", {"warum", "warum"}},
        {"Über die Kündigung", {"kundi"}},
        {"Wo ist das Protokoll?", {"proto"}},
        {"Budget, Budget; budget", {"budge", "budge", "budge"}},
        {"Q3-Zahlen 2025", {"zahle", "2025"}},
        {"Notizen Besprechung Tag", {"notiz", "bespr", "tag"}},
        {"meine Meinung", {"meinu"}},
        {"Café CAFÉ façade", {"cafe", "cafe", "facad"}},
        {"Straße", {"straß"}},
        {"", {}},
        {"?!… —", {}},
        {"Was ist das? the and", {}},
        {"ÄÖÜ äöü", {"aou", "aou"}},
        {"e\u0301te\u0301", {"ete"}},
        // Composed and decomposed forms give the same terms, in any script.
        {"\u1102\u1169\u11A8\u110B\u1173\u11B7\u1100\u1175", {"녹음기"}},
        {"녹음기", {"녹음기"}},
        {"\u03B1\u0313\u03C1\u03C7\u03B7\u0301", {"αρχη"}},
        {"Vie\u0323\u0302t", {"viet"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(searchTerms(QString::fromUtf8(c.text)), c.terms) << c.text;
    }
}

TEST(SearchTerms, LongPastedTextFoldsLikeItsLines) {
    // A pasted megabyte is folded a piece at a time; the pieces must give what each line gives,
    // marks that follow their letters and scripts without spaces included.
    const QStringList lines = {
        QStringLiteral("Über die Aufnahme 🙂 Grüße – „Mikrofon“"),
        QStringLiteral("U\u0308bersicht e\u0301te\u0301 na\u0308chste"),
        QStringLiteral("会议纪要：我们讨论了预算。日本語のテキスト"),
        QStringLiteral("\u1100\u1161\u11A8 Ελληνικά ΣΟΦΙΑ Кириллица"),
    };
    for (const QString& line : lines) {
        const QString text = (line + QLatin1Char('\n')).repeated(20000);
        // The expected list is built from the short line, 20000 times over. The line feed between
        // the copies keeps the last word of one from joining the first word of the next.
        QStringList expected;
        for (int i = 0; i < 20000; ++i) {
            expected += searchTerms(line);
        }
        EXPECT_EQ(searchTerms(text), expected) << line.toStdString();
    }
    // The loop compares the function with itself, so one line is also checked against written-out
    // terms.
    EXPECT_EQ(searchTerms(lines[1]), (QStringList{"ubers", "ete", "nachs"}));
}

TEST(SearchTerms, TablesHoldTheListedWords) {
    // The sizes are fixed on purpose: adding or removing a table entry also means changing the
    // number here.
    EXPECT_EQ(stopWords().size(), 143);
    EXPECT_TRUE(stopWords().contains("sesvira"));
    EXPECT_EQ(synonymStems().size(), 6);
    // A replacement is not looked up again, and the map works on stems only.
    EXPECT_EQ(searchTerms("nehmen"), QStringList{"aufna"});
    EXPECT_EQ(searchTerms("aufnahme"), QStringList{"aufna"});
}

TEST(SearchTerms, TablesBuildOnceAcrossThreads) {
    QStringList a;
    QStringList b;
    // Each thread writes to its own list, and both are joined before the lists are read. Checking
    // one list against known terms keeps two equally wrong results from passing.
    std::thread first([&] { a = searchTerms("Protokoll der Besprechung"); });
    std::thread second([&] { b = searchTerms("Protokoll der Besprechung"); });
    first.join();
    second.join();
    EXPECT_EQ(a, (QStringList{"proto", "bespr"}));
    EXPECT_EQ(a, b);
}

TEST(SummaryText, ChunksCutAtLineFeeds) {
    struct Case {
        const char* text;
        qsizetype limit;
        QStringList chunks;
    };
    // A text within the limit comes back as it is. Otherwise each line gets a line feed, which
    // counts: "aaaa" and "bbbb" make exactly 10, so "cc" starts a new chunk. A line longer than
    // the limit stays whole, as the 50 digits show. "ab\n" has three characters and is over the
    // limit of 2, so its empty last line becomes a chunk too.
    const Case cases[] = {
        {"aaaa\nbbbb\ncc", 10, {"aaaa\nbbbb\n", "cc\n"}},
        {"a\n\nb", 2, {"a\n", "\n", "b\n"}},
        {"kurz", 10, {"kurz"}},
        {"", 10, {""}},
        {"0123456789", 10, {"0123456789"}},
        {"01234567890123456789012345678901234567890123456789",
         10,
         {"01234567890123456789012345678901234567890123456789\n"}},
        {"ab\n", 2, {"ab\n", "\n"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SummaryText::chunks(QString::fromUtf8(c.text), c.limit), c.chunks) << c.text;
    }
    // Characters as users see them: "é" as e + combining accent counts once.
    EXPECT_EQ(SummaryText::chunks(QString::fromUtf8("e\u0301e\u0301"), 2).size(), 1);
}

TEST(SummaryText, StripThinkingRemovesEveryBlock) {
    // The white space left around the text once the blocks are gone is trimmed as well.
    EXPECT_EQ(SummaryText::stripThinking("<think>a\nb</think>\n\n## Titel\nText"),
              QStringLiteral("## Titel\nText"));
    EXPECT_EQ(SummaryText::stripThinking("A<think>x</think>B<think>y</think> C "), QStringLiteral("AB C"));
    // Without a closing tag the text stays, because nothing tells where the thinking would have
    // ended. A block closed earlier in the same text is still removed.
    EXPECT_EQ(SummaryText::stripThinking("<think>offen ohne Ende"), QStringLiteral("<think>offen ohne Ende"));
    EXPECT_EQ(SummaryText::stripThinking("a<think>b</think>c<think>d"), QStringLiteral("ac<think>d"));
    // Openings without an end, as a server may send megabytes of them: one pass, not one search
    // to the end for each.
    const QString openings = QStringLiteral("<think>").repeated(300000);
    // Created after the input of 2.1 million characters, so building that string does not count
    // towards the time.
    const SesviraTest::ThreadCpuTime cpu;
    EXPECT_EQ(SummaryText::stripThinking(openings), openings);
    EXPECT_LT(cpu.elapsedMs(), 5000); // the thread's processor time, not stretched by a busy machine
}

TEST(SummaryText, OverlongRepliesAreCutWithANote) {
    const QString note = QStringLiteral("\n\n*(Gekürzt: Der Text war länger als 200.000 Zeichen.)*");
    const QString line = QString(99, QLatin1Char('x')) + QLatin1Char('\n');
    struct Case {
        const char* what;
        QString text;
        QString expected;
    };
    const QString emoji = QStringLiteral("\U0001F642");
    const Case cases[] = {
        {"within the bound", QString(SummaryText::maxReplyCharacters, QLatin1Char('a')),
         QString(SummaryText::maxReplyCharacters, QLatin1Char('a'))},
        {"lines: cut after the last whole line", line.repeated(2500),
         line.repeated(1999) + QString(99, QLatin1Char('x')) + note},
        {"one long line", QString(300000, QLatin1Char('a')),
         QString(SummaryText::maxReplyCharacters, QLatin1Char('a')) + note},
        {"a pair of surrogates is not split", QLatin1Char('a') + emoji.repeated(150000),
         QLatin1Char('a') + emoji.repeated(99999) + note},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SummaryText::cutToLength(c.text), c.expected) << c.what;
    }
}
