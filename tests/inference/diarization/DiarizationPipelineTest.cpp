#include "SesviraKit/audio/AudioSamples.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/diarization/OfflineDiarizer.h"
#include "SesviraKit/inference/neural/ThreadPool.h"
#include "support/AudioFiles.h"
#include "support/TinyDiarization.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numeric>
#include <thread>

using namespace SesviraKit;

namespace {

// Networks standing in for the real ones, so the windowing, pooling, clustering and
// reconstruction can be checked on a signal whose truth is known: a frame whose samples hover
// around 0.1 belongs to voice A, around 0.2 to voice B, anything quieter is silence. The voice
// embedding of a mask is the axis of the voice its frames hold most.
class LevelModels : public DiarizationModels {
public:
    explicit LevelModels(size_t frames)
        : frames_(frames) {}

    std::vector<float> segment(const std::vector<float>& window) const override {
        ++segmentCalls;
        std::vector<float> logits(frames_ * 7, 0.0f);
        for (size_t f = 0; f < frames_; ++f) {
            logits[f * 7 + size_t(voiceOf(level(window, f)) + 1)] = 5.0f;
        }
        return logits;
    }

    std::vector<std::vector<float>> embed(const std::vector<float>& window,
                                          const std::vector<std::vector<bool>>& masks) const override {
        ++embedCalls;
        std::vector<std::vector<float>> out;
        for (const std::vector<bool>& mask : masks) {
            int votes[2] = {0, 0};
            for (size_t f = 0; f < mask.size(); ++f) {
                const int voice = mask[f] ? voiceOf(level(window, f)) : -1;
                if (voice >= 0) {
                    ++votes[voice];
                }
            }
            std::vector<float> v(8, 0.01f);
            v[votes[1] > votes[0] ? 1 : 0] = 1.0f;
            out.push_back(v);
        }
        if (cancelAfterEmbeds > 0 && embedCalls >= cancelAfterEmbeds) {
            token.cancel();
        }
        return out;
    }

    size_t windowsAtOnce() const override { return atOnce; }

    mutable std::atomic<int> segmentCalls{0};
    mutable std::atomic<int> embedCalls{0};
    int cancelAfterEmbeds = 0;
    size_t atOnce = 1;
    CancelToken token;

private:
    // Local class k+1 is voice k: class 1 (local speaker 1) for A, class 2 for B.
    static int voiceOf(double level) { return level > 0.15 ? 1 : level > 0.05 ? 0 : -1; }
    // The sample in the middle of the frame, so a frame across a change of voice is not a third level.
    double level(const std::vector<float>& window, size_t frame) const {
        return std::abs(window[(2 * frame + 1) * window.size() / (2 * frames_)]);
    }
    size_t frames_;
};

// Seconds of the given voice levels, one entry per span.
struct Span {
    double seconds;
    float level;
};
std::vector<float> signal(const std::vector<Span>& spans) {
    std::vector<float> out;
    for (const Span& span : spans) {
        out.insert(out.end(), size_t(span.seconds * OfflineDiarizer::sampleRate), span.level);
    }
    return out;
}

} // namespace

TEST(DiarizationPipeline, twoVoicesTakingTurnsBecomeTwoSpeakers) {
    auto models = std::make_shared<LevelModels>(589);
    const OfflineDiarizer diarizer(models);
    // A 0-12 s, silence 12-14 s, B 14-26 s, A 26-40 s.
    const std::vector<float> samples = signal({{12, 0.1f}, {2, 0.0f}, {12, 0.2f}, {14, 0.1f}});
    std::vector<std::pair<int, int>> reports;
    const DiarizationResult result = diarizer.process(samples, [&](int n, int m) {
        reports.push_back({n, m});
    });

    ASSERT_EQ(result.segments.size(), 3u);
    const auto& s = result.segments;
    EXPECT_EQ(s[0].speakerId, s[2].speakerId);
    EXPECT_NE(s[0].speakerId, s[1].speakerId);
    const double frame = 10.0 / 589;
    EXPECT_NEAR(s[0].start, 0.0, 2 * frame);
    EXPECT_NEAR(s[0].end, 12.0, 2 * frame);
    EXPECT_NEAR(s[1].start, 14.0, 2 * frame);
    EXPECT_NEAR(s[1].end, 26.0, 2 * frame);
    EXPECT_NEAR(s[2].start, 26.0, 2 * frame);
    EXPECT_NEAR(s[2].end, 40.0, 1e-3);
    for (const DiarizationSegment& segment : s) {
        ASSERT_EQ(segment.embedding.size(), 8u);
    }
    EXPECT_GT(s[0].embedding[0], 0.9f);
    EXPECT_GT(s[1].embedding[1], 0.9f);

    ASSERT_TRUE(result.speakerDatabase);
    ASSERT_EQ(result.speakerDatabase->size(), 2u);
    for (const auto& [id, centroid] : *result.speakerDatabase) {
        double norm = 0;
        for (float v : centroid) {
            norm += double(v) * v;
        }
        EXPECT_NEAR(norm, 1.0, 1e-5) << id.toStdString();
    }

    // 40 s in 10 s windows every 2.5 s: starts 0 … 30, so 13 windows, reported one by one.
    ASSERT_EQ(reports.size(), 13u);
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i], std::make_pair(int(i) + 1, 13));
    }
    EXPECT_EQ(models->segmentCalls.load(), 13);
    EXPECT_EQ(models->embedCalls.load(), 13); // once per window with speech
}

TEST(DiarizationPipeline, shortSilentAndLongFiles) {
    auto models = std::make_shared<LevelModels>(589);
    const OfflineDiarizer diarizer(models);

    // Half a second of one voice: one padded window, one segment within the file.
    const DiarizationResult half = diarizer.process(signal({{0.5, 0.1f}}));
    ASSERT_EQ(half.segments.size(), 1u);
    EXPECT_LE(half.segments[0].end, 0.5f);
    EXPECT_GT(half.segments[0].end, 0.4f);

    const DiarizationResult silent = diarizer.process(signal({{20, 0.0f}}));
    EXPECT_TRUE(silent.segments.empty());
    EXPECT_TRUE(diarizer.process(std::vector<float>{}).segments.empty());

    // Three minutes of alternating 20 s turns.
    std::vector<Span> spans;
    for (int i = 0; i < 9; ++i) {
        spans.push_back({20, i % 2 == 0 ? 0.1f : 0.2f});
    }
    // Windows end on several threads; the reports still come one by one, in window order.
    const int windows = int(diarizer.windowStarts(180 * 16000).size());
    std::vector<int> reports;
    const DiarizationResult long_ = diarizer.process(signal(spans), [&](int n, int m) {
        EXPECT_EQ(m, windows);
        reports.push_back(n);
    });
    ASSERT_EQ(long_.segments.size(), 9u);
    for (size_t i = 0; i < long_.segments.size(); ++i) {
        const DiarizationSegment& segment = long_.segments[i];
        EXPECT_GE(segment.start, 0.0f);
        EXPECT_LE(segment.end, 180.0f);
        EXPECT_LT(segment.start, segment.end);
        if (i > 0) {
            EXPECT_GE(segment.start, long_.segments[i - 1].start);
            EXPECT_NE(segment.speakerId, long_.segments[i - 1].speakerId);
        }
    }
    std::vector<int> expected(static_cast<size_t>(windows));
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(reports, expected);
}

// Windows run side by side, one per worker: those under way when the cancellation comes finish
// (so it takes about one window's time), no later one begins.
TEST(DiarizationPipeline, cancellingStopsWithinAWindow) {
    auto models = std::make_shared<LevelModels>(589);
    models->cancelAfterEmbeds = 3;
    const OfflineDiarizer diarizer(models);
    const int workers = int(Neural::workerCount());
    // Three times as many windows as workers.
    const std::vector<float> samples = signal({{10 + 2.5 * (3 * workers), 0.1f}});
    EXPECT_THROW(diarizer.process(samples, {}, models->token), CancellationError);
    // At most the two embedded before the third and the windows under way beside it.
    EXPECT_GE(models->segmentCalls.load(), 3);
    EXPECT_LE(models->segmentCalls.load(), 2 + workers);
}

// Samples handed over while they are decoded: windows run before the end is known, in groups or one
// by one, and the result is that of all samples at once; a failed reading is the error.
TEST(DiarizationPipeline, samplesStillArrivingGiveTheSameResult) {
    std::vector<Span> spans;
    for (int i = 0; i < 15; ++i) {
        spans.push_back({20, i % 3 == 2 ? 0.0f : i % 2 == 0 ? 0.1f : 0.2f});
    }
    const std::vector<float> samples = signal(spans);
    for (const size_t atOnce : {size_t(1), size_t(4)}) {
        auto models = std::make_shared<LevelModels>(589);
        models->atOnce = atOnce;
        const OfflineDiarizer diarizer(models);
        const DiarizationResult whole = diarizer.process(samples);
        const int calls = models->segmentCalls.exchange(0);
        // Half the file, then the rest once a window has run, in blocks of an odd size.
        int segmentedBeforeEnd = -1;
        const auto read = [&](const std::function<bool(const float*, size_t)>& append) {
            for (size_t at = 0; at < samples.size(); at += 4099) {
                if (at >= samples.size() / 2 && segmentedBeforeEnd < 0) {
                    for (int i = 0; i < 1000 && models->segmentCalls.load() == 0; ++i) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                    segmentedBeforeEnd = models->segmentCalls.load();
                }
                ASSERT_TRUE(append(samples.data() + at, std::min<size_t>(4099, samples.size() - at)));
            }
        };
        const int windows = int(diarizer.windowStarts(samples.size()).size());
        std::vector<int> reports;
        const DiarizationResult streamed = diarizer.process(read, [&](int n, int m) {
            EXPECT_EQ(m, windows);
            reports.push_back(n);
        });
        EXPECT_GT(segmentedBeforeEnd, 0) << atOnce;
        EXPECT_EQ(models->segmentCalls.load(), calls);
        std::vector<int> expected(static_cast<size_t>(windows));
        std::iota(expected.begin(), expected.end(), 1);
        EXPECT_EQ(reports, expected);
        ASSERT_EQ(streamed.segments.size(), whole.segments.size());
        ASSERT_GT(whole.segments.size(), 5u);
        for (size_t i = 0; i < whole.segments.size(); ++i) {
            EXPECT_EQ(streamed.segments[i].speakerId, whole.segments[i].speakerId) << i;
            EXPECT_EQ(streamed.segments[i].start, whole.segments[i].start) << i;
            EXPECT_EQ(streamed.segments[i].end, whole.segments[i].end) << i;
            EXPECT_EQ(streamed.segments[i].embedding, whole.segments[i].embedding) << i;
        }
        ASSERT_TRUE(streamed.speakerDatabase && whole.speakerDatabase);
        EXPECT_EQ(*streamed.speakerDatabase, *whole.speakerDatabase);
    }

    auto models = std::make_shared<LevelModels>(589);
    const OfflineDiarizer diarizer(models);
    EXPECT_TRUE(diarizer.process([](const std::function<bool(const float*, size_t)>&) {}).segments.empty());
    const auto failing = [&](const std::function<bool(const float*, size_t)>& append) {
        append(samples.data(), samples.size() / 3);
        throw SesviraError::message(QStringLiteral("kaputt"));
    };
    try {
        diarizer.process(failing);
        ADD_FAILURE() << "no error";
    } catch (const SesviraError& e) {
        EXPECT_EQ(e.errorDescription(), QStringLiteral("kaputt"));
    }
}

TEST(DiarizationPipeline, withoutModelsProcessingFails) {
    const OfflineDiarizer diarizer;
    EXPECT_FALSE(diarizer.isPrepared());
    EXPECT_THROW(diarizer.process(signal({{1, 0.1f}})), SesviraError);
}

TEST(DiarizationPipeline, networksGivingTooLittleAreRefused) {
    class Short : public DiarizationModels {
    public:
        std::vector<float> segment(const std::vector<float>&) const override {
            return std::vector<float>(70);
        }
        std::vector<std::vector<float>> embed(const std::vector<float>&,
                                              const std::vector<std::vector<bool>>&) const override {
            return {};
        }
    };
    const OfflineDiarizer diarizer(std::make_shared<Short>());
    EXPECT_THROW(diarizer.process(signal({{3, 0.1f}})), SesviraError);
}

// Both networks of the built-in loader, tiny and random, on a generated file: the pipeline runs
// through (which speakers random weights find does not matter).
TEST(DiarizationPipeline, tinyNetworksRunAWholeFile) {
    QTemporaryDir dir;
    const auto write = [&](const QString& name, const SesviraTest::TinySafetensors& weights,
                           const QJsonObject& config) {
        const QString folder = dir.filePath(name);
        EXPECT_TRUE(SesviraTest::writeModelFolder(folder, weights, config));
        return folder;
    };
    SesviraTest::TinySafetensors segmentation, embedding;
    SesviraTest::addSegmentation(segmentation, {}, 5);
    // Speech classes favoured, so that local speakers appear and the embedding network runs.
    segmentation.add("classifier.bias", {7}, {-2.0f, 1.5f, 1.5f, 0.5f, 0.0f, 0.0f, 0.0f});
    SesviraTest::addEmbedding(embedding, {}, 6);

    struct Counting : DiarizationModels {
        std::shared_ptr<const DiarizationModels> inner;
        mutable std::atomic<int> embedded{0};
        std::vector<float> segment(const std::vector<float>& window) const override {
            return inner->segment(window);
        }
        std::vector<std::vector<float>> embed(const std::vector<float>& window,
                                              const std::vector<std::vector<bool>>& masks) const override {
            embedded += int(masks.size());
            return inner->embed(window, masks);
        }
    };
    auto models = std::make_shared<Counting>();
    models->inner =
        OfflineDiarizer::loadModels(write("segmentation", segmentation, SesviraTest::segmentationConfig({})),
                                    write("embedding", embedding, SesviraTest::embeddingConfig({})));
    const OfflineDiarizer diarizer(models);

    // 24 s: two tone voices taking turns over a little noise, with a pause.
    std::vector<float> samples(24 * 16000);
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / 16000;
        const double voice = t < 9    ? 0.3 * std::sin(2 * M_PI * 170 * t)
                             : t < 12 ? 0.0
                                      : 0.25 * std::sin(2 * M_PI * 260 * t);
        samples[i] = float(voice + 0.01 * std::sin(double(i) * 1.7));
    }
    const QString audio = dir.filePath("andere.wav");
    SesviraTest::writeAudio(audio, samples, 16000);
    std::pair<int, int> last{0, 0};
    const DiarizationResult result = diarizer.process(AudioSamples::summed(audio, 16000), [&](int n, int m) {
        last = {n, m};
    });

    EXPECT_EQ(last, std::make_pair(7, 7)); // windows at 0, 2.5, … 15 s
    EXPECT_GT(models->embedded.load(), 0);
    ASSERT_FALSE(result.segments.empty());
    for (size_t i = 0; i < result.segments.size(); ++i) {
        const DiarizationSegment& segment = result.segments[i];
        EXPECT_GE(segment.start, 0.0f);
        EXPECT_LE(segment.end, 24.0f);
        EXPECT_LT(segment.start, segment.end);
        EXPECT_EQ(segment.embedding.size(), 12u);
        if (i > 0) {
            EXPECT_GE(segment.start, result.segments[i - 1].start);
        }
    }
    ASSERT_TRUE(result.speakerDatabase);
    for (const auto& [id, centroid] : *result.speakerDatabase) {
        double norm = 0;
        for (float v : centroid) {
            norm += double(v) * v;
        }
        EXPECT_NEAR(norm, 1.0, 1e-5) << id.toStdString();
    }

    // The loaded networks segment four windows a call (here 4 + 3), the counting wrapper one by
    // one: the same speakers, turns and embeddings to the bit.
    std::vector<int> reports;
    const DiarizationResult grouped =
        OfflineDiarizer(models->inner).process(AudioSamples::summed(audio, 16000), [&](int n, int) {
            reports.push_back(n);
        });
    EXPECT_EQ(reports, std::vector<int>({1, 2, 3, 4, 5, 6, 7}));
    ASSERT_EQ(grouped.segments.size(), result.segments.size());
    for (size_t i = 0; i < result.segments.size(); ++i) {
        EXPECT_EQ(grouped.segments[i].speakerId, result.segments[i].speakerId) << i;
        EXPECT_EQ(grouped.segments[i].start, result.segments[i].start) << i;
        EXPECT_EQ(grouped.segments[i].end, result.segments[i].end) << i;
        EXPECT_EQ(grouped.segments[i].embedding, result.segments[i].embedding) << i;
    }
    ASSERT_TRUE(grouped.speakerDatabase);
    EXPECT_EQ(*grouped.speakerDatabase, *result.speakerDatabase);
}
