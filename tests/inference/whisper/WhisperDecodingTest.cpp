#include "SesviraKit/inference/whisper/WhisperAlignment.h"
#include "SesviraKit/inference/whisper/WhisperTimestampRules.h"
#include "SesviraKit/inference/whisper/WhisperVoiceActivity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace SesviraKit;

namespace {

const WhisperVocabulary& multilingual() {
    static const WhisperVocabulary vocab({}, 51865);
    return vocab;
}

bool allowed(const std::vector<float>& logits, int32_t token) {
    return std::isfinite(logits[size_t(token)]);
}

} // namespace

TEST(WhisperVocabulary, specialTokensFollowTheVocabularySize) {
    const WhisperVocabulary& v = multilingual();
    EXPECT_EQ(v.endOfText, 50257);
    EXPECT_EQ(v.startOfTranscript, 50258);
    EXPECT_EQ(v.languageToken("de"), 50261);
    EXPECT_EQ(v.transcribe, 50359);
    EXPECT_EQ(v.noSpeech, 50362);
    EXPECT_EQ(v.timestampBegin, 50364);
    EXPECT_EQ(v.languageCount(), 99);
    EXPECT_FALSE(v.languageToken("yue").has_value());
    EXPECT_EQ(v.text(50364 + 175), "<|3.50|>");
    EXPECT_EQ(v.text(50261), "<|de|>");

    // large-v3 adds Cantonese and shifts everything after the languages by one.
    const WhisperVocabulary v3({}, 51866);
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
    logits[size_t(word)] = 0.0f;
    for (int32_t t = ts; t < v.size(); ++t)
        logits[size_t(t)] = -3.0f;
    WhisperTimestampRules::apply(logits, {ts, word}, v, std::nullopt);
    EXPECT_FALSE(allowed(logits, word));
    EXPECT_TRUE(allowed(logits, ts + 5));

    // A latest first time token cuts the later ones off.
    std::vector<float> first(size_t(v.size()), 0.0f);
    WhisperTimestampRules::apply(first, {}, v, 1.0f);
    EXPECT_TRUE(allowed(first, ts + 50));
    EXPECT_FALSE(allowed(first, ts + 51));
}

TEST(WhisperAlignment, pathIsMonotonicAndFollowsTheCheapCells) {
    // Cheap cells on a staircase: row r is cheap over columns 3r…3r+2.
    const int rows = 5, cols = 15;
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
        EXPECT_LE(steps[i].first - steps[i - 1].first + steps[i].second - steps[i - 1].second, 2);
    }
    for (const auto& [r, c] : steps)
        total += cost[size_t(r * cols + c)];
    EXPECT_EQ(total, 0.0);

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
        EXPECT_NEAR(starts[size_t(t)], 0.4 * t, 0.1) << t;
        EXPECT_GE(starts[size_t(t)], starts[size_t(t - 1)]);
    }
}

TEST(WhisperVoiceActivity, cutsLongAudioInSilenceAndSkipsSilentStretches) {
    // 12 s tone, 3 s silence, 20 s tone, 40 s silence, 5 s tone: 80 s in all.
    std::vector<float> samples(80 * 16000, 0.0f);
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.0005f);
    const auto tone = [&](double from, double to) {
        for (size_t i = size_t(from * 16000); i < size_t(to * 16000); ++i)
            samples[i] = 0.2f * float(std::sin(double(i) * 0.1));
    };
    for (float& s : samples)
        s = noise(rng);
    tone(0, 12);
    tone(15, 35);
    tone(75, 80);
    const auto chunks = WhisperVoiceActivity::chunks(samples, 30 * 16000, 15 * 16000);
    ASSERT_GE(chunks.size(), 2u);
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_LE(chunks[i].end - chunks[i].begin, 30u * 16000u);
        EXPECT_LT(chunks[i].begin, chunks[i].end);
        if (i > 0) {
            EXPECT_GE(chunks[i].begin, chunks[i - 1].end);
        }
    }
    // The first cut lies in the 3 s pause, no chunk is pure silence, and the end is kept.
    EXPECT_GE(chunks[0].end, 12u * 16000u);
    EXPECT_LE(chunks[0].end, 15u * 16000u);
    EXPECT_EQ(chunks.back().end, samples.size());
    for (const auto& c : chunks) {
        bool voiced = false;
        for (size_t s = c.begin; s < c.end && !voiced; ++s)
            voiced = std::abs(samples[s]) > 0.05f;
        EXPECT_TRUE(voiced) << c.begin << "…" << c.end;
    }
    EXPECT_TRUE(
        WhisperVoiceActivity::chunks(std::vector<float>(16000 * 5, 0.0f), 30 * 16000, 15 * 16000).empty());
}

TEST(WhisperVoiceActivity, theVoiceBetweenLongPausesSharesWindows) {
    constexpr int rate = 16000;
    // A tone where the voice is, faint noise elsewhere.
    const auto track = [](double seconds, const std::vector<std::pair<double, double>>& voice) {
        std::vector<float> samples(size_t(seconds * rate));
        std::mt19937 rng(5);
        std::normal_distribution<float> noise(0.0f, 0.0005f);
        for (size_t i = 0; i < samples.size(); ++i) {
            const double t = double(i) / rate;
            const bool speaking =
                std::any_of(voice.begin(), voice.end(), [&](const auto& v) { return t >= v.first && t < v.second; });
            samples[i] = speaking ? 0.2f * float(std::sin(double(i) * 0.1)) : noise(rng);
        }
        return samples;
    };
    struct Case {
        const char* name;
        double seconds;
        std::vector<std::pair<double, double>> voice;
        // Per window its pieces: begin and end on the file, seconds.
        std::vector<std::vector<std::pair<double, double>>> windows;
    };
    const std::vector<Case> cases = {
        {"three stretches in one window, a second kept on either side, a short lead-in whole",
         60, {{2, 8}, {20, 26}, {40, 46}}, {{{0, 9}, {19, 27}, {39, 47}}}},
        {"a pause just short of a long one stays", 25, {{5, 10}, {12.1, 20}}, {{{4, 21}}}},
        {"a full window is cut in a pause near its end", 50, {{0, 27}, {27.5, 50}}, {{{0, 27.3}}, {{27.3, 50}}}},
        {"the latest clear pause near the end is the cut, not the longest", 50, {{0, 25}, {26.5, 28.5}, {29.1, 50}},
         {{{0, 28.8}}, {{28.8, 50}}}},
        {"without a pause near the end the seam of two stretches is the cut", 50, {{0, 20}, {25, 50}},
         {{{0, 21}}, {{24, 50}}}},
        {"a window holds one stretch and the start of the next, cut in its pause", 60, {{0, 5}, {15, 35}, {35.5, 60}},
         {{{0, 6}, {14, 35.3}}, {{35.3, 60}}}},
        {"silence", 20, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> samples = track(c.seconds, c.voice);
        const auto windows = WhisperVoiceActivity::windows(samples, rate, 30 * rate, 24 * rate);
        ASSERT_EQ(windows.size(), c.windows.size());
        for (size_t w = 0; w < windows.size(); ++w) {
            ASSERT_EQ(windows[w].pieces.size(), c.windows[w].size()) << w;
            size_t at = 0;
            for (size_t p = 0; p < windows[w].pieces.size(); ++p) {
                const auto& piece = windows[w].pieces[p];
                EXPECT_EQ(piece.begin, size_t(std::lround(c.windows[w][p].first * rate))) << w << "/" << p;
                EXPECT_EQ(piece.end, size_t(std::lround(c.windows[w][p].second * rate))) << w << "/" << p;
                EXPECT_EQ(piece.at, at) << w << "/" << p;
                at += piece.end - piece.begin;
            }
            EXPECT_LE(windows[w].length(), size_t(30 * rate));
        }
    }

    // Times of the window back on the file's clock: a time on a seam is the later piece's start,
    // and a time is kept inside the piece it is put through.
    const std::vector<float> samples = track(60, cases[0].voice);
    const WhisperVoiceActivity::Window window = WhisperVoiceActivity::windows(samples, rate, 30 * rate, 24 * rate)[0];
    EXPECT_EQ(window.length(), size_t(25 * rate));
    EXPECT_EQ(window.pieceAt(8.99, rate), 0u);
    EXPECT_EQ(window.pieceAt(9.0, rate), 1u);
    EXPECT_EQ(window.pieceAt(40.0, rate), 2u);
    EXPECT_DOUBLE_EQ(window.onFile(0, 2.5, rate), 2.5);
    EXPECT_DOUBLE_EQ(window.onFile(1, 9.0, rate), 19.0);
    EXPECT_DOUBLE_EQ(window.onFile(1, 13.25, rate), 23.25);
    EXPECT_DOUBLE_EQ(window.onFile(1, 7.5, rate), 19.0);
    EXPECT_DOUBLE_EQ(window.onFile(2, 26.0, rate), 47.0);
    std::vector<float> joined;
    const float* audio = window.audio(samples, joined);
    EXPECT_EQ(audio[0], samples[0]);
    EXPECT_EQ(audio[9 * rate], samples[19 * rate]);
    EXPECT_EQ(audio[25 * rate - 1], samples[47 * rate - 1]);
}
