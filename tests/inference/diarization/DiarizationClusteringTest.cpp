#include "SesviraKit/inference/diarization/DiarizationClustering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace SesviraKit::Diarization;

namespace {

// A unit vector near `centre` (one of three orthogonal axes of a 16-dimensional sphere).
std::vector<float> near(int centre, std::mt19937& random, float spread = 0.15f) {
    std::normal_distribution<float> noise(0.0f, spread);
    std::vector<float> v(16);
    for (float& x : v) {
        x = noise(random) / 4.0f;
    }
    v[size_t(centre)] += 1.0f;
    normalize(v);
    return v;
}

LocalActivity activityOf(const std::vector<std::array<int, 3>>& frames) {
    LocalActivity a;
    a.frames = frames.size();
    for (const auto& f : frames) {
        for (int s = 0; s < 3; ++s) {
            a.values.push_back(float(f[size_t(s)]));
        }
    }
    return a;
}

} // namespace

TEST(DiarizationPowerset, classesDecodeToTheirSpeakerSets) {
    const std::vector<std::array<int, 3>> expected{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1},
                                                   {1, 1, 0}, {1, 0, 1}, {0, 1, 1}};
    std::vector<float> logits(7 * 7, -1.0f);
    for (int k = 0; k < 7; ++k) {
        logits[size_t(k * 7 + k)] = 2.0f; // frame k: class k wins
        for (int s = 0; s < 3; ++s) {
            EXPECT_EQ(powersetTable()[size_t(k)][size_t(s)], expected[size_t(k)][size_t(s)] == 1) << k;
        }
    }
    const LocalActivity activity = decodePowerset(logits.data(), 7);
    for (size_t k = 0; k < 7; ++k) {
        for (int s = 0; s < 3; ++s) {
            EXPECT_EQ(activity.at(k, s), float(expected[k][size_t(s)])) << "frame " << k << " speaker " << s;
        }
    }
}

TEST(DiarizationPowerset, embeddingMaskPrefersFramesWhereTheSpeakerIsAlone) {
    // Speaker 0 alone in frames 0-1, with speaker 1 in frames 2-3; speaker 2 never talks.
    const LocalActivity a = activityOf({{1, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 1, 0}, {0, 1, 0}});
    EXPECT_EQ(embeddingMask(a, 0, 2), (std::vector<bool>{true, true, false, false, false}));
    // Too few frames alone: all its frames count.
    EXPECT_EQ(embeddingMask(a, 0, 3), (std::vector<bool>{true, true, true, true, false}));
    EXPECT_EQ(embeddingMask(a, 1, 1), (std::vector<bool>{false, false, false, false, true}));
    EXPECT_TRUE(embeddingMask(a, 2, 1).empty());
}

TEST(DiarizationClustering, threeGroupsOnTheSphereBecomeThreeSpeakers) {
    std::mt19937 random(7);
    std::vector<std::vector<float>> embeddings;
    std::vector<size_t> window;
    std::vector<int> truth;
    // Twelve windows, each with one or two of the speakers 0, 1, 2.
    for (size_t w = 0; w < 12; ++w) {
        const int first = int(w % 3);
        embeddings.push_back(near(first, random));
        window.push_back(w);
        truth.push_back(first);
        if (w % 2 == 0) {
            const int second = (first + 1) % 3;
            embeddings.push_back(near(second, random));
            window.push_back(w);
            truth.push_back(second);
        }
    }
    const std::vector<int> labels = clusterEmbeddings(embeddings, window);
    ASSERT_EQ(labels.size(), truth.size());
    for (size_t i = 0; i < labels.size(); ++i) {
        for (size_t j = 0; j < labels.size(); ++j) {
            EXPECT_EQ(labels[i] == labels[j], truth[i] == truth[j]) << i << " " << j;
        }
    }
    EXPECT_EQ(labels.front(), 0); // numbered in order of first appearance
    EXPECT_EQ(*std::max_element(labels.begin(), labels.end()), 2);
}

TEST(DiarizationClustering, twoLocalSpeakersOfOneWindowStayTwoSpeakers) {
    std::mt19937 random(3);
    // Every vector sits near one axis, but windows 0 and 3 hold two of them each.
    std::vector<std::vector<float>> embeddings;
    std::vector<size_t> window{0, 0, 1, 2, 3, 3};
    for (size_t i = 0; i < window.size(); ++i) {
        embeddings.push_back(near(0, random, 0.05f));
    }
    const std::vector<int> labels = clusterEmbeddings(embeddings, window);
    EXPECT_NE(labels[0], labels[1]);
    EXPECT_NE(labels[4], labels[5]);
    EXPECT_EQ(*std::max_element(labels.begin(), labels.end()), 1); // two speakers, not six
}

TEST(DiarizationClustering, aTinyClusterJoinsTheNearestLargeOne) {
    std::mt19937 random(11);
    std::vector<std::vector<float>> embeddings;
    std::vector<size_t> window;
    for (size_t w = 0; w < 6; ++w) {
        embeddings.push_back(near(int(w % 2), random, 0.05f));
        window.push_back(w);
    }
    // Far from both groups, but nearer to axis 1 than to axis 0.
    std::vector<float> stray(16, 0.0f);
    stray[1] = 0.2f;
    stray[5] = 1.0f;
    normalize(stray);
    embeddings.push_back(stray);
    window.push_back(6);
    const std::vector<int> labels = clusterEmbeddings(embeddings, window);
    EXPECT_EQ(labels[6], labels[1]);
    EXPECT_EQ(*std::max_element(labels.begin(), labels.end()), 1);

    ClusteringOptions keep;
    keep.minimumClusterSize = 1;
    EXPECT_EQ(clusterEmbeddings(embeddings, window, keep)[6], 2);
}

TEST(DiarizationClustering, nothingToCluster) {
    EXPECT_TRUE(clusterEmbeddings({}, {}).empty());
}

TEST(DiarizationReconstruction, overlappingWindowsGiveTheExpectedRuns) {
    // Two windows of 8 frames at frames 0 and 4 (12 frames in all). Window 0: its local speaker 0
    // (global 1) talks in frames 0-5; window 1: its local speaker 2 (also global 1) in frames 0-1,
    // its local speaker 0 (global 0) in frames 4-7. Local speaker 1 of window 1 is not used.
    PlacedWindow a;
    a.startFrame = 0;
    a.activity =
        activityOf({{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0, 0, 0}, {0, 0, 0}});
    a.speaker = {1, -1, -1};
    PlacedWindow b;
    b.startFrame = 4;
    b.activity =
        activityOf({{0, 0, 1}, {0, 0, 1}, {0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}});
    b.speaker = {0, -1, 1};
    const std::vector<SpeakerRun> runs = reconstruct({a, b}, 12, 2);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].speaker, 1);
    EXPECT_EQ(runs[0].startFrame, 0u);
    EXPECT_EQ(runs[0].endFrame, 6u);
    EXPECT_EQ(runs[1].speaker, 0);
    EXPECT_EQ(runs[1].startFrame, 8u);
    EXPECT_EQ(runs[1].endFrame, 12u);
}

TEST(DiarizationReconstruction, theAveragedLocalCountLimitsTheSpeakersPerFrame) {
    // Window a marks both speakers in all six frames; windows b and c cover frames 4-5 and hear
    // only speaker 1 there, so the averaged count (2 + 1 + 1) / 3 keeps the more active one alone.
    PlacedWindow a;
    a.activity = activityOf({{1, 1, 0}, {1, 1, 0}, {1, 1, 0}, {1, 1, 0}, {1, 1, 0}, {1, 1, 0}});
    a.speaker = {0, 1, -1};
    PlacedWindow b;
    b.startFrame = 4;
    b.activity = activityOf({{0, 1, 0}, {0, 1, 0}});
    b.speaker = {-1, 1, -1};
    PlacedWindow c = b;
    const std::vector<SpeakerRun> runs = reconstruct({a, b, c}, 6, 2);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].speaker, 0);
    EXPECT_EQ(runs[0].endFrame, 4u);
    EXPECT_EQ(runs[1].speaker, 1);
    EXPECT_EQ(runs[1].startFrame, 0u);
    EXPECT_EQ(runs[1].endFrame, 6u);
}

TEST(DiarizationReconstruction, noSpeechGivesNoRuns) {
    PlacedWindow a;
    a.activity = activityOf({{0, 0, 0}, {0, 0, 0}});
    EXPECT_TRUE(reconstruct({a}, 2, 0).empty());
    EXPECT_TRUE(reconstruct({}, 10, 3).empty());
}
