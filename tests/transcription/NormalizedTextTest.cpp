/*
 * Pins down which characters survive text normalisation, and how the comparison form builds on it
 * to make differently written phrases equal.
 */
#include "SesviraKit/transcription/NormalizedText.h"

#include <gtest/gtest.h>

using namespace SesviraKit;

TEST(NormalizedText, KeepsLettersMarksNumbersHyphensAndBlanks) {
    EXPECT_EQ(normalizedText(QStringLiteral("Vielen Dank!")), QStringLiteral("Vielen Dank"));
    // The dash goes but the blanks on both sides stay, which leaves two in a row; the trailing tab
    // and line break disappear.
    EXPECT_EQ(normalizedText(QStringLiteral("It's 3½ – ok?\t\n")), QStringLiteral("Its 3½  ok"));
    EXPECT_EQ(normalizedText(QStringLiteral("Amara.org-Community")), QStringLiteral("Amaraorg-Community"));
    // Marks of a decomposed letter and characters beyond the basic plane stay.
    EXPECT_EQ(normalizedText(QStringLiteral("e\u0301 \U00010400!")), QStringLiteral("e\u0301 \U00010400"));
    EXPECT_EQ(normalizedText(QStringLiteral("...")), QString());
}

TEST(ComparisonForm, LowerCasesTrimsAndComposes) {
    EXPECT_EQ(comparisonForm(QStringLiteral("Untertitel der Amara.org-Community")),
              QStringLiteral("untertitel der amaraorg-community"));
    EXPECT_EQ(comparisonForm(QStringLiteral("  Vielen  Dank! ")), QStringLiteral("vielen  dank"));
    // U followed by a combining diaeresis must equal the single letter ü, so composition matters
    // here.
    EXPECT_EQ(comparisonForm(QStringLiteral("TSCHU\u0308SS.")), comparisonForm(QStringLiteral("tschüss")));
    // Removing the marks leaves two blanks, and trimming those leaves nothing.
    EXPECT_EQ(comparisonForm(QStringLiteral(". , !")), QString());
}
