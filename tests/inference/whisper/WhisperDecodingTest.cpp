/*
 * Checks the numbering of the special tokens, the rules that mask logits so that time tokens stay
 * in order, and the alignment that turns attention scores into token start times. The rule tests
 * need no model: they build rows of logits, pass them through WhisperTimestampRules and look at
 * which entries are still finite. One of them compares that mask with a reference run, exchanging
 * rows and results as files in a temporary folder. The alignment tests use staircase patterns
 * whose right path is known beforehand.
 */
#include "SesviraKit/inference/whisper/WhisperAlignment.h"
#include "SesviraKit/inference/whisper/WhisperTimestampRules.h"
#include "support/TinyWhisper.h"

#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace SesviraKit;

namespace {

// Built on first use and shared by the tests as a constant. The size alone, with no token texts
// given, is enough to place the special tokens.
const WhisperVocabulary& multilingual() {
    static const WhisperVocabulary vocab({}, 51865);
    return vocab;
}

// The rules forbid a token by making its logit infinite, so finite means still allowed. The token
// must be a valid index into the row.
bool allowed(const std::vector<float>& logits, int32_t token) {
    return std::isfinite(logits[size_t(token)]);
}

} // namespace

TEST(WhisperVocabulary, specialTokensFollowTheVocabularySize) {
    const WhisperVocabulary& v = multilingual();
    EXPECT_EQ(v.endOfText, 50257);
    EXPECT_EQ(v.startOfTranscript, 50258);
    // The languages start right after the start of transcript, at 50259, and de is the third of
    // them.
    EXPECT_EQ(v.languageToken("de"), 50261);
    EXPECT_EQ(v.transcribe, 50359);
    EXPECT_EQ(v.noSpeech, 50362);
    EXPECT_EQ(v.timestampBegin, 50364);
    EXPECT_EQ(v.languageCount(), 99);
    EXPECT_FALSE(v.languageToken("yue").has_value());
    // Time tokens are 0.02 s apart: 175 * 0.02 = 3.50.
    EXPECT_EQ(v.text(50364 + 175), "<|3.50|>");
    EXPECT_EQ(v.text(50261), "<|de|>");

    // large-v3 adds Cantonese and shifts everything after the languages by one.
    const WhisperVocabulary v3({}, 51866);
    // Cantonese takes 50358, right behind the 99 other languages. Number 50364 is therefore
    // noTimestamps here but the first time token in the smaller vocabulary, so token numbers must
    // not be carried from one to the other.
    EXPECT_EQ(v3.languageToken("yue"), 50358);
    EXPECT_EQ(v3.transcribe, 50360);
    EXPECT_EQ(v3.noTimestamps, 50364);
    EXPECT_EQ(v3.timestampBegin, 50365);
}

TEST(WhisperTimestampRules, keepTimeTokensInRisingPairs) {
    const WhisperVocabulary& v = multilingual();
    const int32_t ts = v.timestampBegin, word = 1000, eot = v.endOfText;
    struct Case {
        const char* what;
        std::vector<int32_t> sampled;
        std::vector<int32_t> allowedTokens;
        std::vector<int32_t> forbiddenTokens;
    };
    const std::vector<Case> cases = {
        {"window starts with a time token", {}, {ts, ts + 30}, {word, eot, v.noTimestamps}},
        {"text follows the opening time token",
         {ts + 10},
         {word, eot},
         {ts + 9, ts + 10, ts + 11, v.noTimestamps}},
        {"a lone closing time token is followed by time or the end",
         {ts + 10, word, ts + 20},
         {ts + 20, ts + 25, eot},
         {word, ts + 19}},
        {"after a closed pair comes text or the end",
         {ts + 10, word, ts + 20, ts + 20},
         {word, eot},
         {ts + 20, ts + 30}},
        {"time never goes back after text",
         {ts + 10, word, ts + 20, ts + 20, word},
         {ts + 21, word},
         {ts + 20, ts + 15}},
    };
    for (const Case& c : cases) {
        // Text slightly likelier than each time token, but not than all of them together only in the last
        // case.
        std::vector<float> logits(size_t(v.size()), 0.0f);
        // The 1501 time tokens at -30 together weigh about 1.4e-10 of one text token at 0. The
        // rule on their sum stays out of play, and only the order of the sampled tokens decides.
        for (int32_t t = ts; t < v.size(); ++t)
            logits[size_t(t)] = -30.0f;
        WhisperTimestampRules::suppressSpecials(logits, v);
        WhisperTimestampRules::apply(logits, c.sampled, v, std::nullopt);
        for (int32_t t : c.allowedTokens)
            EXPECT_TRUE(allowed(logits, t)) << c.what << ": token " << t;
        for (int32_t t : c.forbiddenTokens)
            EXPECT_FALSE(allowed(logits, t)) << c.what << ": token " << t;
        EXPECT_FALSE(allowed(logits, v.startOfTranscript)) << c.what;
        EXPECT_FALSE(allowed(logits, v.languageToken("de").value())) << c.what;
    }

    // Time tokens together likelier than the best text token: text is ruled out.
    std::vector<float> logits(size_t(v.size()), -5.0f);
    // No single time token beats the word, -3 against 0, but after ts about 1500 of them remain:
    // -3 + ln 1500 ≈ 4.3, which is more than 0.
    logits[size_t(word)] = 0.0f;
    for (int32_t t = ts; t < v.size(); ++t)
        logits[size_t(t)] = -3.0f;
    WhisperTimestampRules::apply(logits, {ts, word}, v, std::nullopt);
    EXPECT_FALSE(allowed(logits, word));
    EXPECT_TRUE(allowed(logits, ts + 5));

    // A latest first time token cuts the later ones off.
    std::vector<float> first(size_t(v.size()), 0.0f);
    // 1.0 s is 50 steps of 0.02 s, so ts + 50 is the last one allowed. The empty list makes this
    // the first token of the window.
    WhisperTimestampRules::apply(first, {}, v, 1.0f);
    EXPECT_TRUE(allowed(first, ts + 50));
    EXPECT_FALSE(allowed(first, ts + 51));
}

TEST(WhisperTimestampRules, allowWhatOpenAIsDecoderAllows) {
    // Each case's tokens so far, under logits that favour text and logits that favour time
    // tokens, against the reference's ApplyTimestampRules. A window may end after text: the
    // reference then leaves the unfinished segment to the next window.
    const WhisperVocabulary& v = multilingual();
    const int32_t ts = v.timestampBegin, eot = v.endOfText;
    struct Case {
        const char* what;
        std::vector<int32_t> sampled;
        bool endAfterText; // the end of text is allowed under the text-favouring logits
    };
    const std::vector<Case> cases = {
        {"window start", {}, false},
        {"opened", {ts + 10}, true},
        {"text after the opening", {ts + 10, 1000}, true},
        {"a lone closing time token", {ts + 10, 1000, ts + 20}, true},
        {"a closed pair", {ts + 10, 1000, ts + 20, ts + 20}, true},
        {"text after a closed pair", {ts + 10, 1000, ts + 20, ts + 20, 2000, 3000}, true},
        {"prefix text without a time token", {1000}, true},
    };
    std::mt19937 random(17);
    std::normal_distribution<float> spread(0.0f, 2.0f);
    std::vector<float> rows;
    QStringList sampled;
    // With a deviation of 2 the time tokens sum to about shift + 2 + ln 1501. That is near 5.3 for
    // -4 and 10.3 for 1, while the best text token lies around 8, so each shift puts a different
    // side ahead.
    for (float timeShift : {-4.0f, 1.0f}) {
        for (const Case& c : cases) {
            for (int32_t t = 0; t < v.size(); ++t)
                rows.push_back(spread(random) + (t >= ts ? timeShift : 0.0f));
            // The row was just appended, so it starts one vocabulary size before the end of rows.
            rows[rows.size() - size_t(v.size()) + size_t(eot)] = 6.0f; // the end is likely
            QStringList tokens;
            for (int32_t t : c.sampled)
                tokens << QString::number(t);
            // Commas part the tokens of a row and semicolons the rows. The empty first case still
            // adds an empty entry, which keeps the lists in step with the rows.
            sampled << tokens.join(',');
        }
    }
    QTemporaryDir dir;
    TinyWhisper::writeFloats(dir.filePath("logits.f32"), rows);
    // Without the reference's output there is nothing to compare, so the test stops here.
    ASSERT_TRUE(TinyWhisper::reference({"rules", QString::number(v.size()), dir.filePath("logits.f32"),
                                        sampled.join(';'), dir.filePath("out.f32")}));
    const std::vector<float> expected = TinyWhisper::readFloats(dir.filePath("out.f32"));
    ASSERT_EQ(expected.size(), rows.size());
    // The rows repeat the cases once per shift: with 7 cases, row 9 is case 2 with time favoured.
    for (size_t row = 0; row < 2 * cases.size(); ++row) {
        const Case& c = cases[row % cases.size()];
        SCOPED_TRACE(std::string(c.what) + (row < cases.size() ? ", text favoured" : ", time favoured"));
        std::vector<float> logits(rows.begin() + long(row * size_t(v.size())),
                                  rows.begin() + long((row + 1) * size_t(v.size())));
        WhisperTimestampRules::suppressSpecials(logits, v);
        WhisperTimestampRules::apply(logits, c.sampled, v, std::nullopt);
        // Only the mask is compared, not the values. Counting the differences gives one failure
        // per row instead of one for each of 51865 tokens.
        size_t differing = 0;
        for (size_t t = 0; t < logits.size(); ++t)
            if (allowed(logits, int32_t(t)) != std::isfinite(expected[row * size_t(v.size()) + t]))
                ++differing;
        EXPECT_EQ(differing, 0u);
        // Under the time-favouring rows the sum rule can forbid the end of text as well, so
        // endAfterText says nothing about them.
        if (row < cases.size()) {
            EXPECT_EQ(allowed(logits, eot), c.endAfterText);
        }
    }
}

TEST(WhisperAlignment, pathIsMonotonicAndFollowsTheCheapCells) {
    // Cheap cells on a staircase: row r is cheap over columns 3r…3r+2.
    const int rows = 5, cols = 15;
    // Stored row by row: cell (r, c) is at r * cols + c.
    std::vector<float> cost(rows * cols, 1.0f);
    for (int r = 0; r < rows; ++r)
        for (int c = 3 * r; c < 3 * r + 3; ++c)
            cost[size_t(r * cols + c)] = 0.0f;
    const auto steps = WhisperAlignment::path(cost, rows, cols);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front(), std::make_pair(0, 0));
    EXPECT_EQ(steps.back(), std::make_pair(rows - 1, cols - 1));
    double total = 0;
    for (size_t i = 1; i < steps.size(); ++i) {
        EXPECT_GE(steps[i].first, steps[i - 1].first);
        EXPECT_GE(steps[i].second, steps[i - 1].second);
        // A diagonal move, one row and one column, adds up to 2. This is the step that leads from
        // (0, 2) to (1, 3) on the staircase.
        EXPECT_LE(steps[i].first - steps[i - 1].first + steps[i].second - steps[i - 1].second, 2);
    }
    for (const auto& [r, c] : steps)
        total += cost[size_t(r * cols + c)];
    // Exact comparison is fine: the cheap cells are exactly 0, and a single cell off the staircase
    // would add 1.
    EXPECT_EQ(total, 0.0);

    // Inside the row each value becomes the median of itself and its neighbours: [5,1,9] → 5 and
    // [1,9,2] → 2.
    std::vector<float> row = {5, 1, 9, 2, 8, 3, 7};
    WhisperAlignment::medianFilter(row.data(), row.size(), 3);
    // Mirrored ends: [1,5,1] → 1 and [3,7,3] → 3.
    EXPECT_EQ(row, (std::vector<float>{1, 5, 2, 8, 3, 7, 3}));
}

TEST(WhisperAlignment, tokenStartsFollowTheAttendedFrames) {
    // Two heads; token t attends frames 20t…20t+19 (0.4 s per token).
    const int heads = 2, tokens = 6, frames = 150, stride = 200;
    std::vector<float> scores(size_t(heads * tokens * stride), 0.0f);
    for (int h = 0; h < heads; ++h)
        for (int t = 0; t < tokens; ++t)
            for (int f = 20 * t; f < 20 * t + 20; ++f)
                scores[size_t((h * tokens + t) * stride + f)] = 6.0f;
    const auto starts = WhisperAlignment::tokenStarts(scores, heads, tokens, stride, frames);
    ASSERT_EQ(starts.size(), size_t(tokens));
    for (int t = 1; t < tokens; ++t) {
        // Token 3 starts at frame 60, 60 * 0.02 = 1.2 s. The tolerance of 0.1 s is 5 frames.
        EXPECT_NEAR(starts[size_t(t)], 0.4 * t, 0.1) << t;
        EXPECT_GE(starts[size_t(t)], starts[size_t(t - 1)]);
    }
}
