/*
 * Checks that written lines become ordered replacement pairs and that the pairs rewrite plain text
 * and transcript segments. parse() turns a text into pairs; apply() runs them one after another
 * over a string, or over segments together with their timed words. Order matters: in texts a later
 * pair sees what an earlier one wrote, while a single timed word stops at its first match.
 */
#include "SesviraKit/transcription/Vocabulary.h"

#include <gtest/gtest.h>

using namespace SesviraKit;

namespace {

using Pairs = std::vector<Vocabulary::Replacement>;

// Goes round parse(), so terms and replacements reach apply() exactly as written in the tables.
Vocabulary vocabulary(const Pairs& pairs) {
    return Vocabulary{pairs};
}

} // namespace

TEST(VocabularyParse, LinesGiveTheirPairs) {
    struct Case {
        QString line;
        Pairs pairs;
    };
    // A term without a usable right side maps to itself, which still corrects its casing later;
    // without a left side there is no pair. A second arrow spoils the right side: "a => b => c"
    // gives a → a, neither b nor c. Trimming covers the no-break and the em space, and # starts no
    // comment.
    const std::vector<Case> cases = {
        {"cube netis => Kubernetes", {{"cube netis", "Kubernetes"}}},
        {"Kubernetes", {{"Kubernetes", "Kubernetes"}}},
        {"foo =>", {{"foo", "foo"}}},
        {"=> bar", {}},
        {"=>", {}},
        {"a => b => c", {{"a", "a"}}},
        {"   \t ", {}},
        {"# note", {{"# note", "# note"}}},
        {"\t a\u00a0=>\u2003b \t", {{"a", "b"}}},
        {"x=>y", {{"x", "y"}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vocabulary::parse(c.line).replacements, c.pairs) << c.line.toStdString();
    }
}

TEST(VocabularyParse, EveryLineEndSeparatesAndOrderIsKept) {
    // The letters a to i are split in turn by LF, CRLF, CR, VT, FF, NEL, LS and PS. The blank
    // lines before j must add no pair.
    const QString text = QStringLiteral("a\nb\r\nc\rd\ve\ff\u0085g\u2028h\u2029i\n\n\r\nj => k\nj => l");
    const Vocabulary parsed = Vocabulary::parse(text);
    Pairs expected;
    for (const char* term : {"a", "b", "c", "d", "e", "f", "g", "h", "i"}) {
        expected.push_back({term, term});
    }
    // A repeated term keeps both pairs in order, since the second can act on the result of the
    // first.
    expected.push_back({"j", "k"});
    expected.push_back({"j", "l"});
    EXPECT_EQ(parsed.replacements, expected);
}

TEST(VocabularyText, ReplacesWholeWordsCaseInsensitivelyAndLiterally) {
    struct Case {
        Pairs pairs;
        QString text;
        QString expected;
    };
    // Digits and Cyrillic letters belong to a word, hyphens and brackets end it. Both sides are
    // plain text: the dot in a.b matches no x, and $1 stays $1. Case is ignored letter by letter,
    // so ß does not match SS. Pairs chain: "a b" becomes "b b" under a → b, then "c c" under b →
    // c.
    const std::vector<Case> cases = {
        {{{"Kubernetes", "Kubernetes"}}, "kubernetes und KUBERNETES.", "Kubernetes und Kubernetes."},
        {{{"Sub", "Ersatz"}}, "Subtext Mysub sub", "Subtext Mysub Ersatz"},
        {{{"Sub", "Ersatz"}}, "Sub-Team (Sub)", "Ersatz-Team (Ersatz)"},
        {{{"sub", "Ersatz"}}, "Sub2 2sub Субsub", "Sub2 2sub Субsub"},
        {{{"geld", "$1 \\1 \\"}}, "Geld her", "$1 \\1 \\ her"},
        {{{"C#", "C-Sharp"}}, "C# und C", "C-Sharp und C"},
        {{{"a.b", "X"}}, "a.b axb", "X axb"},
        {{{"cube netis", "Kubernetes"}}, "cube  netis und Cube Netis", "cube  netis und Kubernetes"},
        {{{"straße", "Straße"}}, "STRASSE STRAßE", "STRASSE Straße"},
        {{{"öl", "Öl"}}, "ÖL und öl", "Öl und Öl"},
        {{{"a", "b"}, {"b", "c"}}, "a b", "c c"},
        {{{"kubernetes", "Kubernetes"}, {"kubernetes", "K8s"}}, "kubernetes", "K8s"},
        {{}, "unverändert", "unverändert"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vocabulary(c.pairs).apply(c.text), c.expected) << c.text.toStdString();
    }
}

namespace {

TranscriptWord word(const char* text, double start) {
    return TranscriptWord{text, start, start + 0.4, 0.9f};
}

// Absent and empty word lists both come out empty here, so has_value() is checked separately where
// the difference counts.
QStringList wordTexts(const TranscriptSegment& segment) {
    QStringList texts;
    for (const TranscriptWord& w : segment.words.value_or(std::vector<TranscriptWord>{})) {
        texts.append(w.text);
    }
    return texts;
}

} // namespace

TEST(VocabularySegments, FixesTextsAndWordsAndDropsWordsOfMultiWordTerms) {
    const Vocabulary vocabulary = Vocabulary::parse(QStringLiteral("cube netis => Kubernetes\n"
                                                                   "kubernetes => Kubernetes\n"
                                                                   "kubernetes => K8s\n"
                                                                   "Sub => Ersatz"));
    const std::vector<TranscriptSegment> input = {
        TranscriptSegment(1, 3, "Andere", "we use cube netis daily",
                          std::vector<TranscriptWord>{word("we", 1), word("use", 1.4), word("cube", 1.8),
                                                      word("netis", 2.2), word("daily", 2.6)}),
        TranscriptSegment(4, 6, "Ich", "kubernetes. (sub) Kubernetes-Cluster",
                          std::vector<TranscriptWord>{word("kubernetes.", 4), word("(sub)", 4.4),
                                                      word("Kubernetes-Cluster", 4.8)}),
        TranscriptSegment(7, 8, "Ich", "Sub", std::vector<TranscriptWord>{}),
        TranscriptSegment(9, 10, "S1", "cube netis ohne Wörter"),
    };
    const std::vector<TranscriptSegment> output = vocabulary.apply(input);
    ASSERT_EQ(output.size(), input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        EXPECT_EQ(output[i].id, input[i].id);
        EXPECT_EQ(output[i].start, input[i].start);
        EXPECT_EQ(output[i].end, input[i].end);
        EXPECT_EQ(output[i].speaker, input[i].speaker);
    }
    EXPECT_EQ(output[0].text, QStringLiteral("we use K8s daily")); // the chain goes on in texts
    // The timed words cube and netis have no one-to-one counterpart in the new text, so the
    // segment gives up its word list.
    EXPECT_FALSE(output[0].words.has_value());

    // Words take only the first pair matching their stem; punctuation around the stem survives.
    EXPECT_EQ(output[1].text, QStringLiteral("K8s. (Ersatz) K8s-Cluster"));
    EXPECT_EQ(wordTexts(output[1]), (QStringList{"Kubernetes.", "(Ersatz)", "Kubernetes-Cluster"}));
    EXPECT_EQ((*output[1].words)[0].start, 4.0);
    EXPECT_EQ((*output[1].words)[0].confidence, 0.9f);

    EXPECT_EQ(output[2].text, QStringLiteral("Ersatz"));
    // An empty word list stays present and empty; the last segment came without a list and stays
    // without.
    ASSERT_TRUE(output[2].words.has_value());
    EXPECT_TRUE(output[2].words->empty());
    EXPECT_EQ(output[3].text, QStringLiteral("K8s ohne Wörter"));
    EXPECT_FALSE(output[3].words.has_value());
}

TEST(VocabularySegments, WithoutPairsNothingChanges) {
    const std::vector<TranscriptSegment> input = {
        TranscriptSegment(0, 1, "Ich", "kubernetes", std::vector<TranscriptWord>{word("kubernetes", 0)})};
    EXPECT_EQ(Vocabulary::parse(QStringLiteral("\n  \n")).apply(input), input);
    EXPECT_TRUE(Vocabulary::parse(QStringLiteral("x")).apply(std::vector<TranscriptSegment>{}).empty());
}
