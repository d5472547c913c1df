/*
 * Checks how a search text is split into words and when a name matches: each word must occur in
 * it, regardless of case and accents.
 */
#include "Sesvira/views/main/SearchMatch.h"

#include <gtest/gtest.h>

using namespace Sesvira;

TEST(SearchMatch, WordsSplitAtPlainSpacesOnly) {
    // Repeated spaces yield no empty words, while tabs and non-breaking spaces stay inside a word.
    EXPECT_EQ(SearchMatch::words(QStringLiteral("a  b")), (QStringList{"a", "b"}));
    EXPECT_EQ(SearchMatch::words(QStringLiteral("a\tb")), (QStringList{"a\tb"}));
    EXPECT_EQ(SearchMatch::words(QStringLiteral("a\u00a0b")), (QStringList{QStringLiteral("a\u00a0b")}));
    EXPECT_TRUE(SearchMatch::words(QStringLiteral("   ")).isEmpty());
}

TEST(SearchMatch, CaseAndDiacriticsAreIgnored) {
    struct Case {
        const char* name;
        const char* search;
        bool found;
    };
    // "cafe budget" fails because only one of its words occurs; an empty search has no words and
    // matches everything.
    const Case cases[] = {
        {"Müllabfuhr", "MÜLL", true},
        {"Müller Termin", "muller", true},
        {"Café Planung", "CAFE plan", true},
        {"Café Planung", "cafe budget", false},
        {"Ärger", "ärg", true},
        {"Budget", "", true},
        {"Budget 2026", "2027", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.search);
        EXPECT_EQ(
            SearchMatch::matches(QString::fromUtf8(c.name), SearchMatch::words(QString::fromUtf8(c.search))),
            c.found);
    }
}
