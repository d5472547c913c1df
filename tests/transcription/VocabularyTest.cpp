#include "SesviraKit/transcription/Vocabulary.h"

#include <gtest/gtest.h>

using namespace SesviraKit;

namespace {

using Pairs = std::vector<Vocabulary::Replacement>;

Vocabulary vocabulary(const Pairs& pairs) { return Vocabulary{pairs}; }

} // namespace

TEST(VocabularyParse, LinesGiveTheirPairs)
{
    struct Case {
        QString line;
        Pairs pairs;
    };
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

TEST(VocabularyParse, EveryLineEndSeparatesAndOrderIsKept)
{
    const QString text = QStringLiteral("a\nb\r\nc\rd\ve\ff\u0085g\u2028h\u2029i\n\n\r\nj => k\nj => l");
    const Vocabulary parsed = Vocabulary::parse(text);
    Pairs expected;
    for (const char* term : {"a", "b", "c", "d", "e", "f", "g", "h", "i"}) {
        expected.push_back({term, term});
    }
    expected.push_back({"j", "k"});
    expected.push_back({"j", "l"});
    EXPECT_EQ(parsed.replacements, expected);
}

TEST(VocabularyText, ReplacesWholeWordsCaseInsensitivelyAndLiterally)
{
    struct Case {
        Pairs pairs;
        QString text;
        QString expected;
    };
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
