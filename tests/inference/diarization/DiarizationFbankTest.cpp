/*
 * Checks the filterbank features numerically, by comparing them with the output of a Python script
 * run as a child process. Synthetic signals go to the script as a raw float file in a temporary
 * directory and its features come back the same way, to be compared value by value with what
 * Fbank::compute gives for the same samples. The second test needs no Python: it covers the
 * shortest inputs and the independence from gain. The noise generators have fixed seeds, so a
 * failure can be repeated.
 */
#include "SesviraKit/inference/diarization/DiarizationFbank.h"
#include "support/TinyWhisper.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using SesviraKit::Diarization::Fbank;

using TinyWhisper::readFloats;
using TinyWhisper::writeFloats;

namespace {

std::vector<float> reference(const std::vector<float>& samples) {
    QTemporaryDir dir;
    writeFloats(dir.filePath("in.f32"), samples);
    QProcess python;
    python.start("/usr/bin/python3", {SESVIRA_SOURCE_DIR "/tests/inference/diarization/fbank_reference.py",
                                      dir.filePath("in.f32"), dir.filePath("out.f32")});
    // Waits up to two minutes; false also covers an interpreter that could not start. EXPECT is
    // used because ASSERT needs a function returning void.
    EXPECT_TRUE(python.waitForFinished(120000));
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    return readFloats(dir.filePath("out.f32"));
}

// 1.3 s: two tones, a chirp and a little noise, at speech level.
std::vector<float> tones() {
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> samples(20800);
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / 16000;
        // The chirp's phase is (500 + 2000t)t, so its momentary frequency is 500 + 4000t: it
        // sweeps from 500 Hz to 5700 Hz over the 1.3 s.
        samples[i] =
            float(0.3 * std::sin(2 * M_PI * 220 * t) + 0.1 * std::sin(2 * M_PI * (500 + 2000 * t) * t) +
                  0.05 * std::sin(2 * M_PI * 3100 * t)) +
            noise(random);
    }
    return samples;
}

// A window of the system track when the remote side falls silent: 6 s of speech-like sound
// (voiced harmonics and noise under a syllable envelope), then 4 s of digital silence.
std::vector<float> halfSilent() {
    std::mt19937 random(9);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    // Zero-filled, and the loop stops at 96000, so the last 64000 samples stay exactly zero.
    std::vector<float> samples(160000, 0.0f);
    for (size_t i = 0; i < 96000; ++i) {
        const double t = double(i) / 16000;
        const double syllables = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
        double voiced = 0;
        for (int k = 1; k <= 12; ++k)
            voiced += std::sin(2 * M_PI * 140 * k * t) / k;
        samples[i] = float(syllables * (0.15 * voiced + noise(random)));
    }
    return samples;
}

} // namespace

TEST(DiarizationFbank, matchesTheNumPyReference) {
    struct Case {
        const char* what;
        std::vector<float> samples;
        size_t frames;
    };
    // The division drops the remainder: 1 + (160000 - 400) / 160 is 1 + 997 = 998.
    const Case cases[] = {
        {"tones", tones(), 128},            // 1 + (20800 - 400) / 160
        {"half silent", halfSilent(), 998}, // the exact zeros sit at the log's floor
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> expected = reference(c.samples);
        const std::vector<float> features = Fbank::compute(c.samples.data(), c.samples.size());
        ASSERT_EQ(Fbank::frameCount(c.samples.size()), c.frames);
        // The sizes must agree before the loop indexes both vectors.
        ASSERT_EQ(features.size(), expected.size());
        double worst = 0;
        for (size_t i = 0; i < features.size(); ++i) {
            worst = std::max(worst, double(std::abs(features[i] - expected[i])));
        }
        EXPECT_LT(worst, 1e-3);
    }
}

TEST(DiarizationFbank, shortInputGivesNoFramesAndScaleDoesNotMatter) {
    // One frame needs 400 samples. Below that the unsigned n - 400 would wrap around, so short
    // input is a case of its own.
    EXPECT_EQ(Fbank::frameCount(399), 0u);
    EXPECT_EQ(Fbank::frameCount(400), 1u);
    EXPECT_TRUE(Fbank::compute(nullptr, 0).empty());
    // Broadband, so that no band falls to the log's floor, where scale would show.
    std::mt19937 random(2);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> quiet(4000), loud(4000);
    for (size_t i = 0; i < quiet.size(); ++i) {
        quiet[i] = float(0.2 * std::sin(double(i) * 0.3)) + noise(random);
        // 32768 is a power of two, so the product is exact and adds no rounding. In the log domain
        // such a gain is a constant offset, which has to cancel for the features to agree.
        loud[i] = quiet[i] * 32768.0f; // integer-scaled samples give the same features
    }
    const std::vector<float> a = Fbank::compute(quiet.data(), quiet.size());
    const std::vector<float> b = Fbank::compute(loud.data(), loud.size());
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_NEAR(a[i], b[i], 1e-3) << i;
    }
}
