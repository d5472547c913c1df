/*
 * Checks the arithmetic and the decisions of SilenceFilter on made-up level lists, and
 * removeDuplicates on made-up segments, without reading audio. A filter takes levels in dB and a
 * frame rate, derives a reference from them and measures a segment's loudness relative to it. That
 * relative loudness, the text and the absolute level of the track decide what filter() keeps.
 */
#include "SesviraKit/transcription/SilenceFilter.h"

#include <QStringList>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

using namespace SesviraKit;

namespace {

// Level k has the value k, so an expected value is also the index that a percentile picked.
std::vector<float> rising(size_t count) {
    std::vector<float> levels(count);
    std::iota(levels.begin(), levels.end(), 0.0f);
    return levels;
}

QStringList texts(const std::vector<TranscriptSegment>& segments) {
    QStringList result;
    for (const TranscriptSegment& segment : segments) {
        result.append(segment.text);
    }
    return result;
}

} // namespace

TEST(SilenceFilter, ReferenceIsThe97thPercentile) {
    std::vector<float> hundred = rising(100);
    // Shuffled with a fixed seed: the percentile must not depend on the input being sorted, and a
    // failure can be repeated.
    std::shuffle(hundred.begin(), hundred.end(), std::mt19937(7));
    EXPECT_EQ(SilenceFilter::referenceLevel(hundred), 97.0f);
    EXPECT_EQ(SilenceFilter(hundred, 50).reference, 97.0f);
    // The index is the count times 0.97, rounded down: 9.7 gives 9 for ten levels and 0.97 gives 0
    // for one. An empty list has nothing to index and gives 0.
    EXPECT_EQ(SilenceFilter::referenceLevel(rising(10)), 9.0f);
    EXPECT_EQ(SilenceFilter::referenceLevel({-30.5f}), -30.5f);
    EXPECT_EQ(SilenceFilter::referenceLevel({}), 0.0f);
}

TEST(SilenceFilter, LoudnessTakesThe95thPercentileOfTheWidenedWindow) {
    // Level k is k dB, so a result names the level it took.
    const SilenceFilter filter(rising(1000), 50);
    // The window reaches 0.25 s further on both sides: 9.75 s * 50 is 487.5, rounded down to 487,
    // and 12.25 s * 50 is 612.5, so level 612 is still included.
    ASSERT_EQ(filter.reference, 970.0f);
    // 10-12 s: levels 487 to 612 (126 of them), index 119 of the window.
    EXPECT_EQ(filter.loudness(10.0, 12.0), 487.0f + 119.0f - 970.0f);
    // Windows of 20 and 21 levels both use index 19.
    EXPECT_EQ(filter.loudness(0.25, 0.14), 19.0f - 970.0f);
    // The end is 0.41 s * 50 = 20.5, which takes in 21 levels; 21 * 0.95 = 19.95 is rounded down
    // to 19.
    EXPECT_EQ(filter.loudness(0.25, 0.16), 19.0f - 970.0f);
    // At or after the end of the audio, and wholly before the track: no audio.
    EXPECT_EQ(filter.loudness(20.25, 21.0), -120.0f);
    // Even widened, this window ends at -0.05 s and touches no level.
    EXPECT_EQ(filter.loudness(-1.0, -0.3), -120.0f);
    EXPECT_EQ(filter.loudness(std::nan(""), 1.0), -120.0f);
    // Huge bounds are clamped to the 1000 levels before the index is formed, which gives 1000 *
    // 0.95 = 950.
    EXPECT_EQ(filter.loudness(-1e300, 1e300), 950.0f - 970.0f);
    EXPECT_EQ(SilenceFilter({}, 50).loudness(0, 10), -120.0f);
}

TEST(SilenceFilter, DropsSilenceQuietInventedPhrasesAndTextWithoutLetters) {
    // The level is relative to a reference of 0 dB.
    struct Case {
        float level;
        const char* text;
        bool kept;
    };
    // The pairs sit on both sides of the limits: -48 dB still passes for ordinary text and -20 dB
    // for a known phrase. A phrase has to match the whole text, so an added name saves it. Case,
    // outer spaces, punctuation and a decomposed umlaut do not prevent a match. Text without
    // letters goes at any loudness.
    const std::vector<Case> cases = {
        {-48.0f, "Wir fangen an", true},
        {-48.5f, "Wir fangen an", false},
        {-20.0f, "Vielen Dank!", true},
        {-20.5f, "Vielen Dank!", false},
        {-20.5f, "Vielen Dank, Anna", true},
        {-30.0f, "Danke schön.", false},
        {-30.0f, "Danke schön, Herr Kollege", true},
        {-30.0f, "Untertitel der Amara.org-Community", false},
        {-30.0f, "  THANK YOU  ", false},
        {-30.0f, "Tschu\u0308ss!", false},
        {0.0f, "...", false},
        {0.0f, " \t?! ", false},
        {0.0f, "Danke", true},
    };
    for (const double offset : {0.0, 12.5}) {
        for (const Case& c : cases) {
            // Loud everywhere (0 dB, also the reference) except 4-8 s at the case's level.
            std::vector<float> levels(1000, 0.0f);
            // The widened window of the segment, 4.75 to 6.25 s, lies inside this stretch. The
            // other 800 levels keep the reference at 0 dB.
            std::fill(levels.begin() + 200, levels.begin() + 400, c.level);
            const SilenceFilter filter(levels, 50);
            const TranscriptSegment segment(5 + offset, 6 + offset, "Ich", QString::fromUtf8(c.text));
            const std::vector<TranscriptSegment> kept = filter.filter({segment}, offset);
            EXPECT_EQ(kept.size(), c.kept ? 1u : 0u)
                << c.text << " at " << c.level << " dB, offset " << offset;
            if (c.kept && !kept.empty()) {
                EXPECT_EQ(kept[0], segment);
            }
        }
    }
}

TEST(SilenceFilter, KeepsInputOrder) {
    // The levels last 20 s, so the segment at 30 s has no audio and goes; the others stay
    // unsorted.
    const SilenceFilter filter(std::vector<float>(1000, -10.0f), 50);
    const std::vector<TranscriptSegment> kept =
        filter.filter({TranscriptSegment(9, 10, "S2", "drei"), TranscriptSegment(1, 2, "S1", "eins"),
                       TranscriptSegment(30, 31, "S1", "jenseits"), TranscriptSegment(4, 5, "S1", "zwei")},
                      0);
    EXPECT_EQ(texts(kept), (QStringList{"drei", "eins", "zwei"}));
}

TEST(SilenceFilter, TrackOfDigitalSilenceKeepsNothing) {
    // A muted microphone: every level at the floor, so the reference is too.
    const SilenceFilter muted(std::vector<float>(500, -120.0f), 50);
    EXPECT_TRUE(muted
                    .filter({TranscriptSegment(1, 2, "Ich", "Vielen Dank."),
                             TranscriptSegment(3, 5, "Ich", "Wir sehen uns morgen.")},
                            0)
                    .empty());

    // Silent but for two seconds of speech: the speech stays, the invention over silence goes.
    std::vector<float> levels(3000, -120.0f);
    // Levels 1000 to 1049 cover 20 to 21 s. They are 50 of 3000, less than 3 percent, so the
    // reference stays at -120 dB. Relative loudness alone would then rate the silence at 40 s as 0
    // dB and keep it.
    std::fill(levels.begin() + 1000, levels.begin() + 1050, -22.0f);
    const SilenceFilter mostlySilent(levels, 50);
    EXPECT_EQ(texts(mostlySilent.filter({TranscriptSegment(20.1, 20.9, "Ich", "Guten Morgen zusammen"),
                                         TranscriptSegment(40, 42, "Ich", "Untertitelung des ZDF")},
                                        0)),
              QStringList{"Guten Morgen zusammen"});
}

TEST(RemoveDuplicates, DropsOverlappingRepeatsOfTheLatestKeptSegmentOfTheSpeaker) {
    struct Case {
        const char* what;
        std::vector<TranscriptSegment> input;
        QStringList kept;
    };
    // A repeat needs the same speaker, the same text apart from case and punctuation, and a real
    // overlap: a start at 3.5 s falls before an end at 4.0 s, but not before an end at 3.5 s.
    // Sorting by start comes first and must be stable.
    const std::vector<Case> cases = {
        {"overlapping repeat", {{3.0, 4.0, "S1", "Okay."}, {3.5, 4.2, "S1", "okay"}}, {"Okay."}},
        {"other speaker", {{3.0, 4.0, "S1", "Okay."}, {3.5, 4.2, "S2", "okay"}}, {"Okay.", "okay"}},
        {"touching, not overlapping",
         {{3.0, 3.5, "S1", "Okay."}, {3.5, 4.2, "S1", "okay"}},
         {"Okay.", "okay"}},
        {"only the latest kept segment counts",
         {{0, 2, "S1", "ja"}, {1, 3, "S1", "nein"}, {1.5, 4, "S1", "ja"}},
         {"ja", "nein", "ja"}},
        {"another speaker in between does not hide the repeat",
         {{0, 2, "S1", "ja"}, {0.5, 1, "S2", "hm"}, {1.5, 4, "S1", "Ja!"}},
         {"ja", "hm"}},
        {"unsorted input comes out sorted",
         {{5, 6, "S1", "drei"}, {1, 2, "S1", "eins"}, {3, 4, "S2", "zwei"}},
         {"eins", "zwei", "drei"}},
        {"equal starts keep their order",
         {{1, 2, "S1", "a"}, {1, 2, "S2", "b"}, {1, 2, "S3", "c"}},
         {"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(texts(removeDuplicates(c.input)), c.kept) << c.what;
    }
    const std::vector<TranscriptSegment> one = {{1, 2, "S1", "eins"}};
    EXPECT_EQ(removeDuplicates(one), one);
}
