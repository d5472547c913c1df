/*
 * Feeds synthetic tracks of tone and faint noise to VoiceActivity and compares the cuts with
 * positions known in advance. The first test checks the ranges from chunks(): their length, their
 * order and that each holds voice. The second checks windows(), whose pieces are separate
 * stretches of the file laid end to end, and then maps times and samples of such a joined window
 * back to the file. Audio runs at 16000 samples a second, so expected positions are written in
 * seconds and multiplied by the rate.
 */
#include "SesviraKit/inference/voice/VoiceActivity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

using namespace SesviraKit;

TEST(VoiceActivity, cutsLongAudioInSilenceAndSkipsSilentStretches) {
    // 12 s tone, 3 s silence, 20 s tone, 40 s silence, 5 s tone: 80 s in all.
    std::vector<float> samples(80 * 16000, 0.0f);
    // The fixed seed gives the same noise on each run with a given standard library.
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.0005f);
    const auto tone = [&](double from, double to) {
        for (size_t i = size_t(from * 16000); i < size_t(to * 16000); ++i)
            samples[i] = 0.2f * float(std::sin(double(i) * 0.1));
    };
    // Noise fills the whole buffer first. The tones then overwrite their stretches, so the reverse
    // order would wipe them out.
    for (float& s : samples)
        s = noise(rng);
    tone(0, 12);
    tone(15, 35);
    tone(75, 80);
    const auto chunks = VoiceActivity::chunks(samples, 30 * 16000, 15 * 16000);
    // An ASSERT, because front and back are read below and an empty result would make that
    // undefined.
    ASSERT_GE(chunks.size(), 2u);
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_LE(chunks[i].end - chunks[i].begin, 30u * 16000u);
        EXPECT_LT(chunks[i].begin, chunks[i].end);
        if (i > 0) {
            // Chunks may leave a gap between them, as silence can be dropped, but they must not
            // overlap.
            EXPECT_GE(chunks[i].begin, chunks[i - 1].end);
        }
    }
    // The first cut lies in the 3 s pause, no chunk is pure silence, and the end is kept.
    EXPECT_GE(chunks[0].end, 12u * 16000u);
    EXPECT_LE(chunks[0].end, 15u * 16000u);
    // The last tone runs to the final sample, so the last chunk must end at 80 * 16000 = 1280000.
    EXPECT_EQ(chunks.back().end, samples.size());
    for (const auto& c : chunks) {
        bool voiced = false;
        // The tone peaks at 0.2, while 0.05 is 100 standard deviations of the noise, so only a
        // tone sample passes.
        for (size_t s = c.begin; s < c.end && !voiced; ++s)
            voiced = std::abs(samples[s]) > 0.05f;
        EXPECT_TRUE(voiced) << c.begin << "…" << c.end;
    }
    EXPECT_TRUE(VoiceActivity::chunks(std::vector<float>(16000 * 5, 0.0f), 30 * 16000, 15 * 16000).empty());
}

TEST(VoiceActivity, theVoiceBetweenLongPausesSharesWindows) {
    // Being constexpr, it can be read in the lambda below without a capture.
    constexpr int rate = 16000;
    // A tone where the voice is, faint noise elsewhere.
    const auto track = [](double seconds, const std::vector<std::pair<double, double>>& voice) {
        std::vector<float> samples(size_t(seconds * rate));
        std::mt19937 rng(5);
        std::normal_distribution<float> noise(0.0f, 0.0005f);
        for (size_t i = 0; i < samples.size(); ++i) {
            const double t = double(i) / rate;
            // The stretches are half open: for {2, 8} the sample at exactly 8 s is already noise.
            const bool speaking = std::any_of(voice.begin(), voice.end(),
                                              [&](const auto& v) { return t >= v.first && t < v.second; });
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
    // In the first case 20–26 becomes 19–27 and 40–46 becomes 39–47, while 2–8 reaches back to 0.
    // The pieces last 9 + 8 + 8 = 25 s and fit one 30 s window.
    const std::vector<Case> cases = {
        {"three stretches in one window, a second kept on either side, a short lead-in whole",
         60,
         {{2, 8}, {20, 26}, {40, 46}},
         {{{0, 9}, {19, 27}, {39, 47}}}},
        {"a pause just short of a long one stays", 25, {{5, 10}, {12.1, 20}}, {{{4, 21}}}},
        {"a full window is cut in a pause near its end",
         50,
         {{0, 27}, {27.5, 50}},
         {{{0, 27.3}}, {{27.3, 50}}}},
        {"the latest clear pause near the end is the cut, not the longest",
         50,
         {{0, 25}, {26.5, 28.5}, {29.1, 50}},
         {{{0, 28.8}}, {{28.8, 50}}}},
        {"without a pause near the end the seam of two stretches is the cut",
         50,
         {{0, 20}, {25, 50}},
         {{{0, 21}}, {{24, 50}}}},
        {"a window holds one stretch and the start of the next, cut in its pause",
         60,
         {{0, 5}, {15, 35}, {35.5, 60}},
         {{{0, 6}, {14, 35.3}}, {{35.3, 60}}}},
        {"silence", 20, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> samples = track(c.seconds, c.voice);
        const auto windows = VoiceActivity::windows(samples, rate, 30 * rate, 24 * rate);
        // The sizes must agree before the loops index the expected lists. The silence case expects
        // no window at all.
        ASSERT_EQ(windows.size(), c.windows.size());
        for (size_t w = 0; w < windows.size(); ++w) {
            ASSERT_EQ(windows[w].pieces.size(), c.windows[w].size()) << w;
            // Counts the samples of the pieces before this one. In the first case the pieces must
            // start at 0, 9 and 17 s of the window.
            size_t at = 0;
            for (size_t p = 0; p < windows[w].pieces.size(); ++p) {
                const auto& piece = windows[w].pieces[p];
                // Rounded, because a product such as 27.3 * 16000 can come out just under the
                // whole number and would be truncated one sample short.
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
    const VoiceActivity::Window window = VoiceActivity::windows(samples, rate, 30 * rate, 24 * rate)[0];
    EXPECT_EQ(window.length(), size_t(25 * rate));
    EXPECT_EQ(window.pieceAt(8.99, rate), 0u);
    EXPECT_EQ(window.pieceAt(9.0, rate), 1u);
    // 40 s lies past the 25 s window and still gives the last piece, not an index out of range.
    EXPECT_EQ(window.pieceAt(40.0, rate), 2u);
    EXPECT_DOUBLE_EQ(window.onFile(0, 2.5, rate), 2.5);
    EXPECT_DOUBLE_EQ(window.onFile(1, 9.0, rate), 19.0);
    // Piece 1 starts at 9 s in the window and 19 s on the file, so 13.25 becomes 19 + 4.25 =
    // 23.25.
    EXPECT_DOUBLE_EQ(window.onFile(1, 13.25, rate), 23.25);
    // 7.5 lies before piece 1 and is held at its start, 19. Likewise 26.0 below is held at the end
    // of piece 2, 47.
    EXPECT_DOUBLE_EQ(window.onFile(1, 7.5, rate), 19.0);
    EXPECT_DOUBLE_EQ(window.onFile(2, 26.0, rate), 47.0);
    std::vector<float> joined;
    const float* audio = window.audio(samples, joined);
    EXPECT_EQ(audio[0], samples[0]);
    EXPECT_EQ(audio[9 * rate], samples[19 * rate]);
    EXPECT_EQ(audio[25 * rate - 1], samples[47 * rate - 1]);
}
