/*
 * Checks how a time span, and then a whole transcript, gets its speakers from a list of timed
 * turns. The first test pins the rule for one span: largest overlap, else nearest turn, with ties
 * going to the earlier one. The assign tests rest on that rule, applied to each word where a
 * segment has words and to the whole segment where it has none. The shift test covers moving turns
 * from one clock to another.
 */
#include "SesviraKit/transcription/SpeakerTurns.h"

#include <gtest/gtest.h>

using namespace SesviraKit;

namespace {

// Leaves the embeddings empty; the shift test fills them in itself.
SpeakerTurns turns(std::vector<SpeakerTurns::Turn> list) {
    return SpeakerTurns{std::move(list), {}};
}

TranscriptWord word(const char* text, double start, double end) {
    return TranscriptWord{text, start, end, std::nullopt};
}

} // namespace

TEST(SpeakerTurns, SpeakerOfASpanByOverlapElseNearest) {
    const SpeakerTurns list =
        turns({{"S1", 0, 4}, {"S2", 4, 6}, {"S3", 5, 10}, {"S4", 12, 14}, {"S5", 16, 18}});
    struct Case {
        double start, end;
        const char* speaker;
        const char* why;
    };
    // For 5 to 7 the overlap is 1 with S2 and 2 with S3, so S3 wins; for 5 to 5.9 both overlap by
    // 0.9 and S2 comes first. Without overlap the distance from the span's middle decides: 10.5 to
    // 11 has its middle at 10.75, which is 0.75 after S3 and 1.25 before S4.
    const std::vector<Case> cases = {
        {1, 2, "S1", "inside one turn"},
        {3, 5, "S1", "equal overlap: the earlier turn"},
        {5, 5.9, "S2", "overlapping turns: equal overlap, earlier wins"},
        {5, 7, "S3", "overlapping turns: the larger overlap"},
        {10.5, 11, "S3", "gap: nearest to the middle"},
        {11, 11, "S3", "zero length in a gap at equal distance: the earlier"},
        {5.5, 5.5, "S2", "zero length inside two turns: distance 0, the earlier"},
        {2, 2, "S1", "zero length inside one turn: placed by distance 0"},
        {15, 15, "S4", "equal distance: the earlier"},
        {-3, -1, "S1", "before the first turn"},
        {30, 31, "S5", "after the last turn"},
        {14, 16, "S4", "touching both ends only: no overlap, equal distance"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(list.speaker(c.start, c.end), QString::fromLatin1(c.speaker)) << c.why;
    }
    EXPECT_FALSE(turns({}).speaker(0, 1).has_value());
    // Distance has no limit: the only turn is chosen although it begins 49 seconds after the span
    // ends.
    EXPECT_EQ(turns({{"S7", 50, 60}}).speaker(0, 1), QStringLiteral("S7"));
}

TEST(SpeakerTurns, ShiftedMovesTurnsAndKeepsEmbeddings) {
    SpeakerTurns original = turns({{"S1", 0, 1.5}, {"S2", 3, 4}});
    original.embeddings.insert("S1", {0.5f, 0.25f});
    const SpeakerTurns back = original.shifted(-2.5);
    ASSERT_EQ(back.turns.size(), 2u);
    // Times below zero are kept, not clamped: 0 becomes -2.5 and 1.5 becomes -1.0. These values
    // are exact in binary, so plain equality works on the doubles.
    EXPECT_EQ(back.turns[0].start, -2.5);
    EXPECT_EQ(back.turns[0].end, -1.0);
    EXPECT_EQ(back.turns[1].speaker, QStringLiteral("S2"));
    EXPECT_EQ(back.turns[1].start, 0.5);
    EXPECT_EQ(back.embeddings, original.embeddings);
    EXPECT_EQ(original.shifted(0).turns[1].end, 4.0);
}

TEST(SpeakerTurns, AssignSplitsSegmentsIntoWordRuns) {
    const SpeakerTurns list = turns({{"A", 0, 2}, {"B", 2, 3}, {"A", 3, 10}});
    // Its words fall into three runs: two in A's first turn, one in B's, one in A's second.
    const TranscriptSegment mixed(0.1, 3.9, "Andere", "Hallo, du da! Ja.",
                                  std::vector<TranscriptWord>{word("Hallo,", 0.2, 0.8), word("du", 1.0, 1.6),
                                                              word("da!", 2.1, 2.8), word("Ja.", 3.2, 3.8)});
    const TranscriptSegment single(4.0, 6.0, "Andere", "Gut so.",
                                   std::vector<TranscriptWord>{word("gut", 4.2, 4.5), word("so", 4.6, 5.0)});
    const TranscriptSegment noWords(2.1, 2.9, "Andere", "ohne Wörter");
    const TranscriptSegment emptyWords(0.5, 1.0, "Andere", "leer", std::vector<TranscriptWord>{});

    const std::vector<TranscriptSegment> out = list.assign({mixed, single, noWords, emptyWords});
    // Three runs from the mixed segment and one segment from each of the other three.
    ASSERT_EQ(out.size(), 6u);

    EXPECT_EQ(out[0].speaker, QStringLiteral("A"));
    EXPECT_EQ(out[0].text, QStringLiteral("Hallo, du"));
    // The times come from the first and last word of the run, not from the segment, which began at
    // 0.1.
    EXPECT_EQ(out[0].start, 0.2);
    EXPECT_EQ(out[0].end, 1.6);
    EXPECT_EQ(out[0].words->size(), 2u);
    EXPECT_EQ(out[1].speaker, QStringLiteral("B"));
    EXPECT_EQ(out[1].text, QStringLiteral("da!"));
    EXPECT_EQ(out[2].speaker, QStringLiteral("A"));
    EXPECT_EQ(out[2].text, QStringLiteral("Ja."));
    EXPECT_EQ(*out[2].words, std::vector<TranscriptWord>{word("Ja.", 3.2, 3.8)});

    // One speaker throughout: still rebuilt from the words, with a new id.
    EXPECT_EQ(out[3].text, QStringLiteral("gut so"));
    EXPECT_EQ(out[3].start, 4.2);
    EXPECT_EQ(out[3].end, 5.0);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NE(out[i].id, mixed.id);
        EXPECT_NE(out[i].id, single.id);
    }
    // Two runs of the same speaker split by another stay separate segments with their own ids.
    EXPECT_NE(out[0].id, out[2].id);

    // Without words only the speaker changes.
    TranscriptSegment expected = noWords;
    expected.speaker = "B";
    EXPECT_EQ(out[4], expected);
    expected = emptyWords;
    // An empty word list is treated like a missing one: the segment is placed as a whole, here 0.5
    // to 1.0 inside A's first turn.
    expected.speaker = "A";
    EXPECT_EQ(out[5], expected);
}

TEST(SpeakerTurns, AssignWithoutTurnsKeepsTheSegments) {
    const std::vector<TranscriptSegment> input = {
        TranscriptSegment(0, 1, "Andere", "eins", std::vector<TranscriptWord>{word("eins", 0, 1)}),
        TranscriptSegment(1, 2, "Andere", "zwei")};
    // With no turns the segments come back equal, keeping their old speaker, including the one
    // that has words.
    EXPECT_EQ(turns({}).assign(input), input);
    EXPECT_TRUE(turns({{"A", 0, 1}}).assign({}).empty());
}
