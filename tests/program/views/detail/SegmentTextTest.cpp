/*
 * Checks how a transcript segment is written into a QTextDocument and how the start time of a word
 * travels inside its link. Times go through seekLink and come back through seekTime, append is
 * judged by the text fragments it leaves and the ranges it returns, and isPlayingWord is probed at
 * the edges of a word's span. The documents live in memory without a window, and only the palette
 * comes from the QApplication.
 */
#include "Sesvira/views/detail/SegmentText.h"
#include "Sesvira/views/common/DetailStyle.h"

#include "program/views/DetailTestSupport.h"

#include <QApplication>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Sesvira;
using DetailTest::word;

namespace {

TEST(SegmentTextTest, SeekLinksReadBackToTheSameTime) {
    // Times are compared as exact doubles, so the link must carry enough digits to restore the
    // same number: 1/3 takes sixteen of them. Whole seconds keep one decimal, as in 3 giving
    // "3.0".
    const std::vector<std::pair<double, QString>> cases = {
        {12.5, QStringLiteral("sesvira-seek:12.5")},
        {3, QStringLiteral("sesvira-seek:3.0")},
        {0, QStringLiteral("sesvira-seek:0.0")},
        {0.1, QStringLiteral("sesvira-seek:0.1")},
        {1.0 / 3.0, QStringLiteral("sesvira-seek:0.3333333333333333")},
        {7200.25, QStringLiteral("sesvira-seek:7200.25")},
    };
    for (const auto& [seconds, link] : cases) {
        EXPECT_EQ(SegmentText::seekLink(seconds), link);
        EXPECT_EQ(SegmentText::seekTime(QUrl(link)), seconds) << link.toStdString();
    }
    // A time that is not finite yields no link at all, rather than one with unreadable digits.
    EXPECT_FALSE(SegmentText::seekLink(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(SegmentText::seekLink(std::numeric_limits<double>::infinity()));

    // Four ways not to be a seek link: text that is no number, nothing after the colon, another
    // scheme whose path ends in a number, and a bare number without a scheme.
    for (const QString& other : {QStringLiteral("sesvira-seek:zwölf"), QStringLiteral("sesvira-seek:"),
                                 QStringLiteral("https://example.org/12.5"), QStringLiteral("12.5")}) {
        EXPECT_FALSE(SegmentText::seekTime(QUrl(other))) << other.toStdString();
    }
}

TEST(SegmentTextTest, WordsGetLinksAndOnlyUncertainOnesTheOrangeUnderline) {
    QTextDocument document;
    QTextCursor cursor(&document);
    const QPalette palette = QApplication::palette();
    // The values 0.49 and 0.5 sit on either side of the limit, and only the lower one counts as
    // uncertain. The last word gets no value and counts as certain. The segment's own text must
    // not appear, because its words take precedence.
    const auto segment = DetailTest::segment(10, 14, QStringLiteral("S1"), QStringLiteral("ignored"),
                                             std::vector{word(QStringLiteral("kaum"), 10, 10.5, 0.49f),
                                                         word(QStringLiteral("<b>"), 10.5, 11, 0.5f),
                                                         word(QStringLiteral("klar"), 11, 12)});
    const auto ranges = SegmentText::append(cursor, segment, QTextCharFormat(), palette);

    EXPECT_EQ(document.toPlainText(), QStringLiteral("kaum <b> klar")) << "a word shows as typed";
    ASSERT_EQ(ranges.size(), 3u);
    std::vector<QTextCharFormat> formats;
    for (auto it = document.firstBlock().begin(); !it.atEnd(); ++it) {
        formats.push_back(it.fragment().charFormat());
    }
    // Qt joins neighbouring text of equal format into one fragment, so five fragments mean that
    // words and blanks differ in format. Words are then at 0, 2 and 4. The assertion also keeps
    // the indexing below within bounds.
    ASSERT_EQ(formats.size(), 5u) << "three words and two blanks";
    EXPECT_EQ(formats[0].anchorHref(), QStringLiteral("sesvira-seek:10.0"));
    EXPECT_EQ(formats[2].anchorHref(), QStringLiteral("sesvira-seek:10.5"));
    EXPECT_EQ(formats[4].anchorHref(), QStringLiteral("sesvira-seek:11.0"));
    EXPECT_FALSE(formats[1].isAnchor()) << "the blank between words has no link";
    EXPECT_EQ(formats[0].underlineStyle(), QTextCharFormat::DotLine);
    EXPECT_EQ(formats[0].underlineColor(), DetailStyle::orange());
    EXPECT_EQ(formats[2].underlineStyle(), QTextCharFormat::NoUnderline);
    EXPECT_EQ(formats[4].underlineStyle(), QTextCharFormat::NoUnderline);
    EXPECT_EQ(formats[0].foreground().color(), DetailStyle::primary(palette)) << "not the link colour";
}

TEST(SegmentTextTest, ASegmentWithoutWordsIsPlainText) {
    // A missing word list and an empty one must behave alike: the segment's text goes in
    // literally, without links or ranges.
    for (const auto& words : {std::optional<std::vector<SesviraKit::TranscriptWord>>(),
                              std::optional(std::vector<SesviraKit::TranscriptWord>())}) {
        QTextDocument document;
        QTextCursor cursor(&document);
        const auto ranges = SegmentText::append(
            cursor,
            DetailTest::segment(1, 2, QStringLiteral("Ich"), QStringLiteral("Hallo <i>Welt</i>"), words),
            QTextCharFormat(), QApplication::palette());
        EXPECT_TRUE(ranges.empty());
        EXPECT_EQ(document.toPlainText(), QStringLiteral("Hallo <i>Welt</i>"));
        EXPECT_FALSE(document.firstBlock().begin().fragment().charFormat().isAnchor());
    }
}

TEST(SegmentTextTest, PlayingWordLastsAtLeastAShortMoment) {
    const auto short_ = word(QStringLiteral("a"), 10.0, 10.05);
    const auto long_ = word(QStringLiteral("b"), 20.0, 21.0);
    // The start belongs to the word and the end does not. The first word lasts only 0.05 s but
    // counts as playing for 0.15 s, until 10.15, while the second simply ends at its own 21.0.
    const std::vector<std::tuple<SesviraKit::TranscriptWord, double, bool>> cases = {
        {short_, 9.99, false},  {short_, 10.0, true}, {short_, 10.1, true}, {short_, 10.149, true},
        {short_, 10.15, false}, {long_, 20.0, true},  {long_, 20.99, true}, {long_, 21.0, false},
    };
    for (const auto& [w, t, playing] : cases) {
        EXPECT_EQ(SegmentText::isPlayingWord(w, t), playing) << w.text.toStdString() << " at " << t;
    }
}

} // namespace
