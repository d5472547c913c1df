/*
 * Checks the speaker segmentation network against a Python reference, against itself and against
 * damaged model files. Helpers write random weights and a configuration into a temporary model
 * folder; the network is loaded from there and run on synthetic 16 kHz audio, and its result is a
 * flat array of seven values for each frame. Numerical agreement with the reference has a
 * tolerance, while runs on several threads, in batches or through the diarizer's loader must
 * repeat the single run bit for bit. Broken folders must fail while loading, with a German message
 * that says what is wrong.
 */
#include "SesviraKit/inference/diarization/DiarizationSegmentation.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/diarization/DiarizationEmbedding.h"
#include "SesviraKit/inference/diarization/OfflineDiarizer.h"
#include "SesviraKit/inference/neural/ThreadPool.h"
#include "support/TinyDiarization.h"
#include "support/TinyWhisper.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <thread>

using namespace SesviraKit;
using SesviraKit::Diarization::SegmentationNetwork;
using SesviraTest::SegmentationShape;
using SesviraTest::TinySafetensors;

namespace {

// ASSERT_TRUE leaves only this helper and needs it to return void; after a failed open the test is
// marked as failed, but the caller goes on. The file is flushed and closed when it goes out of
// scope, so a model can be loaded right after the call.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A model folder in the converted layout: "config.json" and "model.safetensors".
QString writeModel(const QTemporaryDir& dir, const QString& name, const TinySafetensors& weights,
                   const QJsonObject& config) {
    const QString folder = dir.filePath(name);
    // The folder has to exist before the two files are opened in it, since opening a file for
    // writing does not create directories.
    QDir().mkpath(folder);
    writeFile(folder + "/config.json", SesviraTest::configBytes(config));
    writeFile(folder + "/model.safetensors", weights.bytes());
    return folder;
}

// Seed and shape are passed on to the random weights; tests that give no seed share 11, so they
// run on the same tiny model.
TinySafetensors tinyWeights(const SegmentationShape& shape = {}, unsigned seed = 11) {
    TinySafetensors weights;
    SesviraTest::addSegmentation(weights, shape, seed);
    return weights;
}

// Ten seconds of something like speech: two voices' harmonics with a slow envelope, a chirp, a
// pause and noise.
std::vector<float> speechLike(size_t count, unsigned seed) {
    // The seed reaches only the noise. Two windows of equal length and different seeds carry the
    // same voices, chirp and pause and differ by noise of standard deviation 0.02.
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) {
        const double t = double(i) / 16000;
        const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 0.7 * t);
        double v = envelope * (0.3 * std::sin(2 * M_PI * 140 * t) + 0.15 * std::sin(2 * M_PI * 280 * t));
        // The phase grows with 300t + 150t², so the chirp's momentary frequency is 300 + 300t:
        // 1500 Hz at four seconds, 2400 Hz at seven. A window of 80000 samples ends at five
        // seconds and so holds just the chirp's first second and no pause; one of 48000 samples
        // has neither.
        if (t > 4 && t < 7) {
            v += 0.2 * std::sin(2 * M_PI * (300 + 150 * t) * t);
        }
        if (t > 7.5 && t < 8.2) {
            v = 0; // a pause with only noise
        }
        samples[i] = float(v) + noise(random);
    }
    return samples;
}

// Runs the Python script on the same model folder and samples, passing both arrays as float files.
// The output has to be read before returning, because the temporary directory and its files go
// away with dir.
std::vector<float> reference(const QString& folder, const std::vector<float>& samples) {
    QTemporaryDir dir;
    TinyWhisper::writeFloats(dir.filePath("in.f32"), samples);
    QProcess python;
    python.start("/usr/bin/python3",
                 {SESVIRA_SOURCE_DIR "/tests/inference/diarization/segmentation_reference.py", folder,
                  dir.filePath("in.f32"), dir.filePath("out.f32")});
    // False after two minutes or when Python could not be started. EXPECT is used because ASSERT
    // cannot stand in a function that returns a value; the test goes on and then compares whatever
    // was read.
    EXPECT_TRUE(python.waitForFinished(120000));
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    return TinyWhisper::readFloats(dir.filePath("out.f32"));
}

} // namespace

// Each case writes its own folder, which the network and the script both read, so they work from
// identical weights. The frame count is checked first, because the comparison and the row
// arithmetic below rely on seven values per frame.
TEST(DiarizationSegmentation, matchesTheNumPyReference) {
    // The full layout with its configuration, and smaller stacks described by their tensors alone
    // (no config keys): hidden size a multiple of the vector width, two layers, one linear layer;
    // and one wide layer.
    SegmentationShape lean;
    lean.hidden = 8;
    lean.layers = 2;
    lean.linearLayers = 1;
    // Gates wider than one register block of the step product, with a remainder.
    SegmentationShape wide;
    wide.hidden = 36;
    wide.layers = 1;
    struct Case {
        const char* name;
        SegmentationShape shape;
        QJsonObject config;
        size_t samples;
        size_t frames;
    };
    const std::vector<Case> cases{
        {"full", SegmentationShape{}, SesviraTest::segmentationConfig(SegmentationShape{}), 160000, 589},
        {"lean", lean, QJsonObject{}, 160000, 589},
        {"wide", wide, QJsonObject{}, 160000, 589},
        {"five seconds", SegmentationShape{}, SesviraTest::segmentationConfig(SegmentationShape{}), 80000,
         293},
    };
    QTemporaryDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = writeModel(dir, c.name, tinyWeights(c.shape), c.config);
        const auto network = SegmentationNetwork::load(folder);
        const std::vector<float> samples = speechLike(c.samples, 3);
        ASSERT_EQ(network->frames(samples.size()), c.frames);
        const std::vector<float> logits = network->logits(samples);
        ASSERT_EQ(logits.size(), c.frames * 7);
        const std::vector<float> expected = reference(folder, samples);
        ASSERT_EQ(expected.size(), logits.size());
        // The largest single deviation counts, not an average, so one bad frame fails the case.
        // The tolerance leaves room for two implementations that round their float sums in a
        // different order.
        EXPECT_LT(TinyWhisper::maxDifference(logits, expected), 2e-4);

        // The weights are not so weak that every frame gives the same answer.
        std::vector<int> seen(7, 0);
        // Rows lie one after another: frame 2 occupies values 14 to 20. The position of the
        // largest value is the frame's class, and at least two of the seven classes must win
        // somewhere; otherwise a network that ignores its input could pass unnoticed.
        for (size_t f = 0; f < c.frames; ++f) {
            const float* row = logits.data() + f * 7;
            ++seen[size_t(std::max_element(row, row + 7) - row)];
        }
        EXPECT_GE(std::count_if(seen.begin(), seen.end(), [](int n) { return n > 0; }), 2);
    }
}

TEST(DiarizationSegmentation, framesFollowTheFrontEnd) {
    QTemporaryDir dir;
    const auto network = SegmentationNetwork::load(
        writeModel(dir, "m", tinyWeights(), SesviraTest::segmentationConfig(SegmentationShape{})));
    // 251-sample filters every 10 samples, then kernels 5 and 5, each followed by a pool of 3.
    const std::vector<std::pair<size_t, size_t>> table{
        {0, 0}, {250, 0}, {990, 0}, {991, 1}, {160000, 589}, {80000, 293}, {16000, 56}, {320000, 1182}};
    // The edge lies between 990 and 991 samples. With 991 the filters give (991 - 251) / 10 + 1 =
    // 75 steps, then 25 after the pool, 21, 7, 3 and finally 1. With 990 they give 74, then 24,
    // 20, 6, 2, and the last pool of 3 has nothing left to form a frame from.
    for (const auto& [samples, frames] : table) {
        EXPECT_EQ(network->frames(samples), frames) << samples;
    }
    // A count of zero frames is a valid answer from frames(), but running the network on such a
    // window is an error.
    EXPECT_THROW(network->logits(std::vector<float>(990, 0.1f)), SesviraError);
    // Silence is no trouble for the normalisations.
    const std::vector<float> silent = network->logits(std::vector<float>(16000, 0.0f));
    ASSERT_EQ(silent.size(), 56u * 7);
    for (float v : silent) {
        ASSERT_TRUE(std::isfinite(v));
    }
}

// The results computed one after another on this thread are the yardstick. Comparing float vectors
// with EXPECT_EQ demands equal values, so scratch memory shared between simultaneous calls would
// show up as a difference.
TEST(DiarizationSegmentation, oneNetworkServesSeveralThreadsAndPoolTasks) {
    QTemporaryDir dir;
    const auto network = SegmentationNetwork::load(
        writeModel(dir, "m", tinyWeights(), SesviraTest::segmentationConfig(SegmentationShape{})));
    std::vector<std::vector<float>> windows;
    std::vector<std::vector<float>> alone;
    for (unsigned w = 0; w < 6; ++w) {
        windows.push_back(speechLike(160000, 20 + w));
        alone.push_back(network->logits(windows.back()));
    }
    // Windows as tasks of the shared pool, and two plain threads at the same time.
    std::vector<std::vector<float>> pooled(windows.size());
    // Both result vectors get their full size before any work starts, so each task writes to an
    // element of its own and no lock is needed.
    std::vector<std::vector<float>> threaded(2);
    // Windows 0 and 1 are also computed in the pool below, so the same input may be in work twice
    // at once on one network.
    std::thread a([&] { threaded[0] = network->logits(windows[0]); });
    std::thread b([&] { threaded[1] = network->logits(windows[1]); });
    Neural::parallelFor(windows.size(), [&](size_t begin, size_t end) {
        for (size_t w = begin; w < end; ++w) {
            pooled[w] = network->logits(windows[w]);
        }
    });
    // Both threads must be joined before their results are read, and also because destroying a
    // std::thread that is still joinable ends the program.
    a.join();
    b.join();
    for (size_t w = 0; w < windows.size(); ++w) {
        EXPECT_EQ(pooled[w], alone[w]) << w;
    }
    EXPECT_EQ(threaded[0], alone[0]);
    EXPECT_EQ(threaded[1], alone[1]);
}

// Several windows in one call step their recurrences together; each result stays that of the
// window alone: odd counts, short windows between and after full ones (a group of their own), for
// the plain product (hidden 12), the wide registers' (16) and the real shapes.
TEST(DiarizationSegmentation, windowsTogetherGiveEachWindowsOwnLogits) {
    SegmentationShape sixteen;
    sixteen.hidden = 16;
    const std::vector<std::pair<const char*, SegmentationShape>> shapes{
        {"hidden 12", SegmentationShape{}}, {"hidden 16", sixteen}, {"real", SegmentationShape::real()}};
    // Seven full windows, one of five seconds at index 2 and one of three seconds at the end, so
    // that full windows which belong together are not neighbours in the input and results have to
    // find their way back to their own index.
    const std::vector<size_t> sizes{160000, 160000, 80000, 160000, 160000, 160000, 160000, 160000, 48000};
    std::vector<std::vector<float>> windows;
    for (size_t w = 0; w < sizes.size(); ++w) {
        windows.push_back(speechLike(sizes[w], unsigned(40 + w)));
    }
    QTemporaryDir dir;
    for (const auto& [name, shape] : shapes) {
        SCOPED_TRACE(name);
        const auto network = SegmentationNetwork::load(
            writeModel(dir, name, tinyWeights(shape, 6), SesviraTest::segmentationConfig(shape)));
        std::vector<std::vector<float>> alone;
        for (const std::vector<float>& window : windows) {
            alone.push_back(network->logits(window));
        }
        // The prefixes give a single full window, then two full ones with a short one behind them,
        // then all nine. The explicit vector of vectors selects the overload that takes several
        // windows.
        for (size_t count : {size_t(1), size_t(3), sizes.size()}) {
            const std::vector<std::vector<float>> together = network->logits(
                std::vector<std::vector<float>>(windows.begin(), windows.begin() + ptrdiff_t(count)));
            ASSERT_EQ(together.size(), count);
            for (size_t w = 0; w < count; ++w) {
                EXPECT_EQ(together[w], alone[w]) << count << " windows, window " << w;
            }
        }
    }
    const auto network = SegmentationNetwork::load(
        writeModel(dir, "short", tinyWeights(), SesviraTest::segmentationConfig(SegmentationShape{})));
    // One window too short for a single frame makes the whole call throw, even next to a valid
    // one.
    EXPECT_THROW(network->logits({windows[0], std::vector<float>(990, 0.1f)}), SesviraError);
    // The type is spelled out because bare braces would fit the overload for one window as well.
    // No windows give no results and no error, unlike one window that is too short.
    EXPECT_TRUE(network->logits(std::vector<std::vector<float>>{}).empty());
}

TEST(DiarizationSegmentation, theRealModelsShapesLoadAndRun) {
    // The real sizes with random weights: about 6 MB.
    QTemporaryDir dir;
    const SegmentationShape real = SegmentationShape::real();
    const auto network = SegmentationNetwork::load(
        writeModel(dir, "real", tinyWeights(real, 4), SesviraTest::segmentationConfig(real)));
    const std::vector<float> logits = network->logits(speechLike(160000, 8));
    ASSERT_EQ(logits.size(), 589u * 7);
    // The seven values of a frame are logarithms of probabilities, so their exponentials have to
    // add up to 1. Finiteness is asserted first to point at the exact value that went wrong.
    for (size_t f = 0; f < 589; ++f) {
        double sum = 0;
        for (size_t k = 0; k < 7; ++k) {
            ASSERT_TRUE(std::isfinite(logits[f * 7 + k]));
            sum += std::exp(double(logits[f * 7 + k]));
        }
        ASSERT_NEAR(sum, 1.0, 1e-4) << f;
    }
}

TEST(DiarizationSegmentation, damagedModelFilesAreRefusedWithGermanText) {
    using Edit = std::function<void(TinySafetensors&, QJsonObject&)>;
    // QJsonObject::value returns a copy, so a nested key changes only when the altered group is
    // inserted again. The other keys of the group stay as they were.
    const auto setIn = [](QJsonObject& config, const char* group, const char* key, const QJsonValue& value) {
        QJsonObject inner = config.value(group).toObject();
        inner.insert(key, value);
        config.insert(group, inner);
    };
    // An edit receives a complete, matching pair of weights and configuration and spoils one
    // thing; expected is the key, tensor name or value the message must mention.
    struct Case {
        const char* name;
        Edit edit;
        const char* expected; // part of the message
    };
    const std::vector<Case> cases{
        {"filter count unlike the tensors",
         [&](TinySafetensors&, QJsonObject& c) {
             setIn(c, "sincnet", "n_filters", QJsonArray{8, 6, 7});
         },
         "sincnet.n_filters"},
        {"kernel unlike the tensors",
         [&](TinySafetensors&, QJsonObject& c) {
             setIn(c, "sincnet", "kernel_sizes", QJsonArray{251, 3, 5});
         },
         "sincnet.kernel_sizes"},
        {"a zero stride",
         [&](TinySafetensors&, QJsonObject& c) {
             setIn(c, "sincnet", "strides", QJsonArray{10, 0, 1});
         },
         "sincnet.strides"},
        {"four strides for three convolutions",
         [&](TinySafetensors&, QJsonObject& c) {
             setIn(c, "sincnet", "strides", QJsonArray{10, 1, 1, 1});
         },
         "sincnet.strides"},
        {"hidden size unlike the tensors",
         [&](TinySafetensors&, QJsonObject& c) { setIn(c, "lstm", "hidden_size", 128); }, "lstm.hidden_size"},
        {"layer count unlike the tensors",
         [&](TinySafetensors&, QJsonObject& c) { setIn(c, "lstm", "num_layers", 3); }, "lstm.num_layers"},
        {"linear size as text",
         [&](TinySafetensors&, QJsonObject& c) { setIn(c, "linear", "hidden_size", "acht"); },
         "linear.hidden_size"},
        {"frames unlike the front end",
         [](TinySafetensors&, QJsonObject& c) { c.insert("num_frames_per_chunk", 590); },
         "num_frames_per_chunk"},
        {"another sample rate", [](TinySafetensors&, QJsonObject& c) { c.insert("sample_rate", 8000); },
         "8000 Hz"},
        {"a missing recurrent weight",
         [](TinySafetensors& w, QJsonObject&) { w.remove("lstm_bwd.layers.2.Wh"); }, "lstm_bwd.layers.2.Wh"},
        {"a missing norm", [](TinySafetensors& w, QJsonObject&) { w.remove("sincnet.norm.2.bias"); },
         "sincnet.norm.2.bias"},
        {"input weights of the wrong width",
         [](TinySafetensors& w, QJsonObject&) {
             // The 48 rows are left as four gates of hidden size 12 need them, so only the width
             // can be the reason for the refusal.
             w.add("lstm_fwd.layers.1.Wx", {48, 12}, std::vector<float>(48 * 12));
         },
         "lstm_fwd.layers.1.Wx"},
        {"a convolution in the other layout",
         [](TinySafetensors& w, QJsonObject&) {
             // 6 × 8 × 5 makes 240 values in whatever order the axes stand, so the data's length
             // would not reveal the mistake; the shape has to be compared.
             w.add("sincnet.conv.1.weight", {6, 8, 5}, std::vector<float>(6 * 8 * 5));
         },
         "sincnet.conv.1.weight"},
        {"a bias of the wrong length",
         [](TinySafetensors& w, QJsonObject&) { w.add("linear.0.bias", {9}, std::vector<float>(9)); },
         "linear.0.bias"},
        {"five classes",
         [](TinySafetensors& w, QJsonObject& c) {
             // Weight, bias and configuration agree on five classes here, so the refusal must come
             // from the number itself and not from a contradiction between them.
             w.add("classifier.weight", {5, 8}, std::vector<float>(40));
             w.add("classifier.bias", {5}, std::vector<float>(5));
             c.insert("num_classes", 5);
         },
         "5 Klassen"},
        {"a weight that is not a number",
         [](TinySafetensors& w, QJsonObject&) { w.add("linear.1.bias", {8}, std::vector<float>(8, NAN)); },
         "linear.1.bias"},
    };
    // Numbered folders keep the cases apart and the descriptive names out of the paths. The folder
    // also has to appear in the error message.
    QTemporaryDir dir;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TinySafetensors weights = tinyWeights();
        QJsonObject config = SesviraTest::segmentationConfig(SegmentationShape{});
        c.edit(weights, config);
        const QString folder = writeModel(dir, QString::number(index++), weights, config);
        try {
            // Reaching the next line means the damage went unnoticed. An exception of another type
            // is not caught here and fails the test through GoogleTest.
            SegmentationNetwork::load(folder);
            ADD_FAILURE() << "loaded";
        } catch (const SesviraError& error) {
            const QString text = error.errorDescription();
            EXPECT_TRUE(text.contains("ist beschädigt")) << text.toStdString();
            EXPECT_TRUE(text.contains(folder)) << text.toStdString();
            EXPECT_TRUE(text.contains(QString::fromUtf8(c.expected))) << text.toStdString();
        }
    }

    // Damage the reader finds: a cut-off file, a configuration that is no JSON.
    const QString cut =
        writeModel(dir, "cut", tinyWeights(), SesviraTest::segmentationConfig(SegmentationShape{}));
    QFile weights(cut + "/model.safetensors");
    // The safetensors header stands at the front and stays readable; what is missing are the last
    // 100 bytes of the tensor data it promises.
    ASSERT_TRUE(weights.resize(weights.size() - 100));
    const QString garbled = writeModel(dir, "garbled", tinyWeights(), {});
    // Opening for writing empties the existing file, so the intact configuration is replaced by
    // JSON that breaks off inside an array. The weights beside it stay valid.
    writeFile(garbled + "/config.json", "{\"sincnet\": [");
    for (const QString& folder : {cut, garbled}) {
        try {
            SegmentationNetwork::load(folder);
            ADD_FAILURE() << folder.toStdString();
        } catch (const SesviraError& error) {
            EXPECT_TRUE(error.errorDescription().contains("beschädigt"))
                << error.errorDescription().toStdString();
        }
    }
}

TEST(DiarizationSegmentation, theBuiltInLoaderRunsBothNetworks) {
    QTemporaryDir dir;
    const QString segmentation =
        writeModel(dir, "segmentation", tinyWeights(), SesviraTest::segmentationConfig(SegmentationShape{}));
    TinySafetensors embedding;
    SesviraTest::addEmbedding(embedding, {}, 3);
    const QString voices = writeModel(dir, "embedding", embedding, SesviraTest::embeddingConfig({}));
    // The models loaded as a pair must give exactly what each network gives when loaded alone from
    // the same folder. The mask has one flag per frame, hence 589 of them.
    const auto models = OfflineDiarizer::loadModels(segmentation, voices);
    const std::vector<float> window = speechLike(160000, 5);
    EXPECT_EQ(models->segment(window), SegmentationNetwork::load(segmentation)->logits(window));
    const std::vector<std::vector<bool>> masks{std::vector<bool>(589, true)};
    EXPECT_EQ(models->embed(window, masks),
              Diarization::EmbeddingNetwork::load(voices)->embed(window, masks));

    // A front end whose window does not give the diarizer's 589 frames is refused, though the
    // network alone would run it.
    SegmentationShape coarse;
    // A first stride of 8 instead of 10 gives 19969 steps for ten seconds, then 6656, 6652, 2217,
    // 2213 and at last 737 frames.
    coarse.strides = {8, 1, 1};
    QJsonObject config = SesviraTest::segmentationConfig(coarse);
    // With the key gone there is no configured frame count for the network's own check to compare,
    // so it loads alone and the refusal has to come from loadModels.
    config.remove("num_frames_per_chunk");
    const QString other = writeModel(dir, "coarse", tinyWeights(coarse), config);
    EXPECT_EQ(SegmentationNetwork::load(other)->frames(160000), 737u);
    try {
        OfflineDiarizer::loadModels(other, voices);
        ADD_FAILURE() << "loaded";
    } catch (const SesviraError& error) {
        EXPECT_TRUE(error.errorDescription().contains("589")) << error.errorDescription().toStdString();
    }
}
