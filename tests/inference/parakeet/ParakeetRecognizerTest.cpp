/*
 * Writes a tiny Parakeet model into a temporary folder and checks how it is loaded, how long audio
 * is cut into windows, and what transcription returns. Results are mostly compared with one
 * another: a long signal with its first window, a signal with its pause cut out by hand, one
 * weight layout with another. The decoder state is passed in by the caller, so a test decides
 * whether two calls start alike or share a past. The refusal tests damage a fresh copy of a good
 * folder and expect the load to throw a SesviraError with a certain German wording.
 */
#include "SesviraKit/inference/parakeet/ParakeetRecognizer.h"
#include "SesviraKit/audio/AudioSamples.h"
#include "SesviraKit/core/SesviraError.h"
#include "support/AudioFiles.h"
#include "support/TinyParakeet.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

using namespace SesviraKit;

namespace {

// GoogleTest builds a new fixture for each test, so files a test adds to the folder or memory a
// recognizer holds do not carry over to the next.
class ParakeetRecognizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so no test goes on to use a
        // null recognizer.
        ASSERT_TRUE(TinyParakeet::writeModel(dir.path()));
        recognizer = ParakeetRecognizer::load(dir.path());
    }
    // Declared before the recognizer and therefore destroyed after it: the folder with the weights
    // is deleted once the fixture has let go of the model.
    QTemporaryDir dir;
    std::shared_ptr<ParakeetRecognizer> recognizer;
};

// Uses EXPECT because ASSERT needs a function returning void. A file that cannot be opened or
// parsed yields an empty object.
QJsonObject readConfig(const QString& folder) {
    QFile file(QDir(folder).filePath("config.json"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(file.readAll()).object();
}

// The file object closes at the end of the function, so the new settings are on disk before a
// following load reads them.
void writeConfig(const QString& folder, const QJsonObject& config) {
    QFile file(QDir(folder).filePath("config.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(config).toJson());
}

// Sets a value deep inside nested objects by recursion, one key per level; the path must not be
// empty. With {"joint", "num_classes"} the first call takes out "joint" and the second sets
// "num_classes" in it.
void setPath(QJsonObject& root, const QStringList& path, const QJsonValue& value) {
    if (path.size() == 1) {
        // A default QJsonValue is null, so it leaves the key in place with a null value. The cases
        // without heads or width rely on this and expect the load to call the field missing.
        root[path[0]] = value;
        return;
    }
    // toObject() returns a copy, so the changed object has to be stored back below or the edit
    // would be lost. A missing key gives an empty object, which creates the level.
    QJsonObject inner = root[path[0]].toObject();
    setPath(inner, path.mid(1), value);
    root[path[0]] = inner;
}

// A damaging change to a model folder, and a part of the German text its load must fail with.
struct DamageCase {
    const char* name;
    std::function<void(const QString& folder)> damage;
    const char* text;
};

std::function<void(const QString&)> configChange(QStringList path, QJsonValue value) {
    // Captures by value, since the returned function runs long after the parameters are gone.
    return [path, value](const QString& folder) {
        QJsonObject config = readConfig(folder);
        setPath(config, path, value);
        writeConfig(folder, config);
    };
}

// Each case on its own copy of `source`.
void expectRefused(const QString& source, const std::vector<DamageCase>& cases) {
    for (const DamageCase& c : cases) {
        // Adds the case's name to failures reported below, which otherwise would show the same
        // line for every case.
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        for (const QString& name : QDir(source).entryList(QDir::Files))
            ASSERT_TRUE(QFile::copy(QDir(source).filePath(name), folder.filePath(name)));
        // Damages the copy, so the source stays intact for the next case.
        c.damage(folder.path());
        try {
            ParakeetRecognizer::load(folder.path());
            // Reached if the load did not throw. An exception of another type is not caught here
            // and ends the whole test as a failure.
            ADD_FAILURE() << "loaded";
        } catch (const SesviraError& error) {
            // The message is decoded as UTF-8, like the expected text, so that umlauts and German
            // quotation marks compare as characters.
            const QString text = QString::fromUtf8(error.what());
            EXPECT_FALSE(text.isEmpty());
            EXPECT_TRUE(text.contains(QString::fromUtf8(c.text))) << text.toStdString();
        }
    }
}

} // namespace

TEST_F(ParakeetRecognizerTest, LongSignalsAreCutAtTheirPauseAndTimesRunOn) {
    // 200 s cannot fit into two windows of at most 90 s, hence at least three below.
    std::vector<float> samples = TinyParakeet::signal(200.0);
    // Silences one second, from 84.5 s to 85.5 s, at 16 samples per millisecond. It lies shortly
    // before the 90 s limit, and the cut is expected near its middle, at 85.0 s.
    std::fill(samples.begin() + 84500 * 16, samples.begin() + 85500 * 16, 0.0f);
    const auto windows = ParakeetRecognizer::windows(samples, 16000);
    ASSERT_GE(windows.size(), 3u);
    EXPECT_EQ(windows.front().first, 0u);
    EXPECT_NEAR(double(windows.front().second) / 16000.0, 85.0, 0.2);
    for (size_t i = 0; i < windows.size(); ++i) {
        EXPECT_LE(windows[i].second - windows[i].first, size_t(90 * 16000));
        if (i > 0) {
            // Windows must join without gap or overlap here: a one-second pause is a place to cut,
            // not one to leave out.
            EXPECT_EQ(windows[i].first, windows[i - 1].second);
        }
    }
    EXPECT_EQ(windows.back().second, samples.size());

    const QString path = dir.filePath("long.wav");
    SesviraTest::writeAudio(path, samples, 16000);
    std::vector<double> progress;
    ParakeetRecognizer::DecoderState state = recognizer->makeDecoderState();
    const ParakeetResult result = recognizer->transcribe(
        AudioSamples::mono(path, 16000), state, [&](double v) { progress.push_back(v); }, CancelToken());
    EXPECT_NEAR(result.duration, 200.0, 0.01);
    // One progress report per window. This is what lets the cancellation test count reports.
    ASSERT_EQ(progress.size(), windows.size());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    ASSERT_FALSE(result.tokens.empty());
    double latest = 0;
    for (const ParakeetTokenTiming& t : result.tokens) {
        // Starts may be equal but must not go back, also across a window's edge; a window whose
        // times began again at zero would fail here.
        EXPECT_GE(t.start, latest - 1e-9);
        EXPECT_GE(t.end, t.start);
        EXPECT_GT(t.confidence, 0.0f);
        EXPECT_LE(t.confidence, 1.0f);
        latest = t.start;
    }
    EXPECT_GT(latest, 180.0); // the last window's tokens sit on the file's clock
    // U+2581 is the mark SentencePiece puts in front of a word. It has to become a space in the
    // text, and the one at the very start must not leave a leading space.
    EXPECT_FALSE(result.text.contains(QChar(0x2581)));
    EXPECT_EQ(result.text, result.text.trimmed());

    // The second window decodes with the state the first left behind.
    ParakeetRecognizer::DecoderState fresh = recognizer->makeDecoderState();
    // The first window starts at sample 0, as checked above, so its end is also the length of this
    // copy.
    const std::vector<float> first(samples.begin(), samples.begin() + long(windows[0].second));
    const ParakeetResult alone = recognizer->transcribe(first, fresh, {}, CancelToken());
    // Two new states given the same audio must end with the same output, so the recognizer itself
    // carries nothing from one call to the next.
    EXPECT_EQ(fresh.output, [&] {
        ParakeetRecognizer::DecoderState again = recognizer->makeDecoderState();
        recognizer->transcribe(first, again, {}, CancelToken());
        return again.output;
    }());
    // Shows that later windows added tokens, and keeps the index into the longer list valid in the
    // loop below.
    ASSERT_LT(alone.tokens.size(), result.tokens.size());
    for (size_t i = 0; i < alone.tokens.size(); ++i)
        EXPECT_EQ(alone.tokens[i].text, result.tokens[i].text);
}

TEST_F(ParakeetRecognizerTest, LongPausesAreLeftOutButForASecondOnEitherSide) {
    // Voice from 5 s to 20 s and from 32 s to 60 s; its own pauses of 0.4 s stay inside.
    std::vector<float> samples = TinyParakeet::signal(60.0);
    // Quiet from 0 s to 5 s and from 20 s to 32 s. With one second kept beside the voice, the
    // windows run from 5 - 1 = 4 s to 20 + 1 = 21 s and from 32 - 1 = 31 s to the end.
    std::fill(samples.begin(), samples.begin() + 5 * 16000, 0.0f);
    std::fill(samples.begin() + 20 * 16000, samples.begin() + 32 * 16000, 0.0f);
    using Window = std::pair<size_t, size_t>;
    const std::vector<Window> expected = {{4 * 16000, 21 * 16000}, {31 * 16000, samples.size()}};
    EXPECT_EQ(ParakeetRecognizer::windows(samples, 16000), expected);

    // A pause just short of a long one stays, and so does a window's leading quiet.
    std::vector<float> shortPause = TinyParakeet::signal(30.0);
    // 2.5 s of leading quiet and, below, a 2 s pause: neither is long enough to be dropped, so one
    // window covers the whole signal.
    std::fill(shortPause.begin(), shortPause.begin() + 16000 * 5 / 2, 0.0f);
    std::fill(shortPause.begin() + 10 * 16000, shortPause.begin() + 12 * 16000, 0.0f);
    EXPECT_EQ(ParakeetRecognizer::windows(shortPause, 16000), (std::vector<Window>{{0, shortPause.size()}}));

    // The two pieces go into one window without the pause: the tokens are those of the pieces
    // joined, their times put back on the file's clock.
    ParakeetRecognizer::DecoderState state = recognizer->makeDecoderState();
    const ParakeetResult result = recognizer->transcribe(samples, state, {}, CancelToken());
    // The duration is that of the whole signal, although just 17 s + 29 s = 46 s of it are
    // decoded.
    EXPECT_NEAR(result.duration, 60.0, 1e-9);
    std::vector<float> joined(samples.begin() + 4 * 16000, samples.begin() + 21 * 16000);
    joined.insert(joined.end(), samples.begin() + 31 * 16000, samples.end());
    ParakeetRecognizer::DecoderState joinedState = recognizer->makeDecoderState();
    const ParakeetResult alone = recognizer->transcribe(joined, joinedState, {}, CancelToken());
    ASSERT_FALSE(result.tokens.empty());
    ASSERT_EQ(result.tokens.size(), alone.tokens.size());
    bool afterThePause = false;
    for (size_t i = 0; i < result.tokens.size(); ++i) {
        const ParakeetTokenTiming& token = alone.tokens[i];
        // Maps the joined signal's clock back to the file's. The first piece is 17 s long and
        // began at 4 s, the second began at 31 s: a token at 10 s belongs at 14 s, one at 20 s at
        // 20 - 17 + 31 = 34 s.
        const double start = token.start < 17.0 ? token.start + 4.0 : token.start - 17.0 + 31.0;
        EXPECT_EQ(result.tokens[i].text, token.text);
        EXPECT_NEAR(result.tokens[i].start, start, 1e-9) << i;
        // Compares lengths, not ends: a token keeps its length and moves as a whole with its
        // start.
        EXPECT_NEAR(result.tokens[i].end - result.tokens[i].start, token.end - token.start, 1e-9) << i;
        EXPECT_FALSE(result.tokens[i].start >= 21.0 && result.tokens[i].start < 31.0) << i;
        afterThePause = afterThePause || result.tokens[i].start >= 31.0;
    }
    // Without a token behind the pause, the second half of the mapping would have gone unchecked.
    EXPECT_TRUE(afterThePause);
    // The decoder must end as if the pause had never been there.
    EXPECT_EQ(state.output, joinedState.output);
}

TEST_F(ParakeetRecognizerTest, CancellingStopsWithinAWindow) {
    const std::vector<float> samples = TinyParakeet::signal(200.0);
    CancelToken cancel;
    int reports = 0;
    ParakeetRecognizer::DecoderState state = recognizer->makeDecoderState();
    EXPECT_THROW(recognizer->transcribe(
                     samples, state,
                     [&](double) {
                         // Cancels from inside the first report, while more windows are still to
                         // come. A count of exactly one shows that no further window was reported
                         // before the exception.
                         ++reports;
                         cancel.cancel();
                     },
                     cancel),
                 CancellationError);
    EXPECT_EQ(reports, 1);
}

namespace {

// Kilobytes of `file` that this process's mappings hold in memory (/proc/self/smaps: a mapping's
// line, then its figures, each "Name: value").
long residentKilobytes(const QString& file) {
    // The kernel lists mappings under their resolved path, so a path through a symbolic link would
    // match nothing.
    const std::string path = QFileInfo(file).canonicalFilePath().toStdString();
    std::ifstream smaps("/proc/self/smaps");
    long total = 0;
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        // A mapping's first line begins with an address range, which does not end in a colon,
        // unlike the names of its figures. It decides by the path at its end whether the figures
        // that follow count.
        if (first.empty() || first.back() != ':')
            inside =
                line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0;
        else if (inside && first == "Rss:") {
            long kilobytes = 0;
            fields >> kilobytes;
            // Summed, because one file can be mapped in several ranges, each with its own figures.
            total += kilobytes;
        }
    }
    return total;
}

} // namespace

TEST_F(ParakeetRecognizerTest, AKeptRecognizerHoldsNoPackedCopyNorFilePagesAndTranscribesAlike) {
    const std::vector<float> samples = TinyParakeet::signal(12.0);
    const ParakeetModel& model = recognizer->model();
    const QString weights = dir.filePath("model.safetensors");
    EXPECT_EQ(model.packedBytes(), 0u);
    EXPECT_EQ(residentKilobytes(weights), 0);
    // Starts from a new decoder state every time, so that results of separate calls can be
    // compared directly.
    const auto run = [&](const ParakeetRecognizer::Progress& progress, const CancelToken& cancel) {
        ParakeetRecognizer::DecoderState state = recognizer->makeDecoderState();
        return recognizer->transcribe(samples, state, progress, cancel);
    };
    // Read from within the progress callback, because the packed weights exist during a call and
    // are gone again once it returns.
    size_t during = 0;
    const ParakeetResult first = run([&](double) { during = model.packedBytes(); }, CancelToken());
    ASSERT_FALSE(first.tokens.empty());
    EXPECT_GT(during, 0u);
    EXPECT_EQ(model.packedBytes(), 0u);
    EXPECT_EQ(residentKilobytes(weights), 0);

    // Packed anew for each call, after one that ended in an exception, and shared by two at once.
    CancelToken cancelled;
    // Cancelled before the call starts; the packed weights must be released on the way out through
    // an exception as well.
    cancelled.cancel();
    EXPECT_THROW(run({}, cancelled), CancellationError);
    EXPECT_EQ(model.packedBytes(), 0u);
    // launch::async forces a thread of its own; a deferred call would not run until get() and
    // nothing would overlap.
    auto a = std::async(std::launch::async, run, ParakeetRecognizer::Progress(), CancelToken());
    auto b = std::async(std::launch::async, run, ParakeetRecognizer::Progress(), CancelToken());
    // A braced list is evaluated from left to right, so this thread makes its own call before it
    // waits for the other two, which may still be running.
    const std::vector<ParakeetResult> again = {run({}, CancelToken()), a.get(), b.get()};
    for (const ParakeetResult& result : again) {
        EXPECT_EQ(result.text, first.text);
        ASSERT_EQ(result.tokens.size(), first.tokens.size());
        for (size_t i = 0; i < first.tokens.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(result.tokens[i].text, first.tokens[i].text);
            // Times and confidences are compared exactly, without tolerance: packing again or
            // sharing the packed weights must not change a single bit.
            EXPECT_EQ(result.tokens[i].start, first.tokens[i].start);
            EXPECT_EQ(result.tokens[i].end, first.tokens[i].end);
            EXPECT_EQ(result.tokens[i].confidence, first.tokens[i].confidence);
        }
    }
    EXPECT_EQ(model.packedBytes(), 0u);
    EXPECT_EQ(residentKilobytes(weights), 0);
}

TEST_F(ParakeetRecognizerTest, DamagedModelsAreRefusedWithAText) {
    // Similar damage can be caught at different stages. A layer count of 100000 is refused as a
    // value, while 3 is accepted as one and fails on a tensor that is not there.
    const std::vector<DamageCase> cases = {
        {"no settings", [](const QString& f) { QFile::remove(QDir(f).filePath("config.json")); },
         "Einstellungen des Parakeet-Modells fehlen"},
        {"settings that are not JSON",
         [](const QString& f) {
             QFile file(QDir(f).filePath("config.json"));
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             file.write("{nope");
         },
         "kein JSON-Objekt"},
        {"vocabulary too short", configChange({"joint", "vocabulary"}, QJsonArray{"a", "b"}),
         "Vokabular hat 2 statt 12"},
        {"decoder and joint disagree", configChange({"joint", "num_classes"}, 11),
         "verschiedene Vokabulargrößen"},
        {"durations that never advance", configChange({"decoding", "durations"}, QJsonArray{0, 0, 0, 0, 0}),
         "Dauern sind ungültig"},
        {"a negative duration", configChange({"decoding", "durations"}, QJsonArray{0, 1, -2, 3, 4}),
         "Dauern sind ungültig"},
        {"a width the tensors do not have", configChange({"encoder", "d_model"}, 32), "falsche Form"},
        {"an absurd layer count", configChange({"encoder", "n_layers"}, 100000), "„n_layers“ ist ungültig"},
        {"more layers than tensors", configChange({"encoder", "n_layers"}, 3), "fehlt"},
        {"heads that do not divide the width", configChange({"encoder", "n_heads"}, 3),
         "passen nicht zusammen"},
        {"no heads", configChange({"encoder", "n_heads"}, QJsonValue()), "„n_heads“ fehlt"},
        {"no width", configChange({"encoder", "d_model"}, QJsonValue()), "„d_model“ fehlt"},
        {"a weight that is not a number",
         [](const QString& f) {
             // The first float of the data (the header is padded to eight bytes).
             QFile file(QDir(f).filePath("model.safetensors"));
             // ReadWrite keeps the existing content, so the number is changed in place.
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             // A safetensors file starts with the header's length in eight bytes, then the JSON
             // header, then the data. Tensor offsets count from the start of the data, hence 8 +
             // length + offset.
             uint64_t length = 0;
             file.read(reinterpret_cast<char*>(&length), 8);
             const QJsonObject header = QJsonDocument::fromJson(file.read(qint64(length))).object();
             const qint64 at = qint64(8 + length) + header.value("joint.enc.weight")
                                                        .toObject()
                                                        .value("data_offsets")
                                                        .toArray()
                                                        .at(0)
                                                        .toInteger();
             // Eight bytes into the tensor, which is its third 32-bit float. Sizes and header stay
             // as they were, so nothing but a look at the values can find the damage.
             file.seek(at + 8);
             const float nan = std::nanf("");
             file.write(reinterpret_cast<const char*>(&nan), 4);
         },
         "„joint.enc.weight“ enthält ungültige Zahlen"},
        {"cut weights",
         [](const QString& f) {
             QFile file(QDir(f).filePath("model.safetensors"));
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             file.resize(file.size() / 2);
         },
         ""},
        {"no weights", [](const QString& f) { QFile::remove(QDir(f).filePath("model.safetensors")); }, ""},
    };
    expectRefused(dir.path(), cases);
}

TEST_F(ParakeetRecognizerTest, UnreadableAudioIsAnErrorAndSilenceGivesNothing) {
    const QString bad = dir.filePath("bad.wav");
    QFile file(bad);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Begins like a WAV file but has no valid header behind the first four letters.
    file.write("RIFF nicht wirklich");
    file.close();
    ParakeetRecognizer::DecoderState state = recognizer->makeDecoderState();
    EXPECT_THROW(recognizer->transcribe(AudioSamples::mono(bad, 16000), state, {}, CancelToken()),
                 SesviraError);

    const QString quiet = dir.filePath("quiet.wav");
    SesviraTest::writeAudio(quiet, std::vector<float>(16000 * 3, 0.0f), 16000);
    const ParakeetResult result =
        recognizer->transcribe(AudioSamples::mono(quiet, 16000), state, {}, CancelToken());
    // Silence still has its length: 48000 samples at 16 kHz are 3 s, even with no tokens.
    EXPECT_NEAR(result.duration, 3.0, 0.01);
    EXPECT_TRUE(result.tokens.empty());
    EXPECT_TRUE(result.text.isEmpty());
}

namespace {

// The tiny model's weights as a transformers ParakeetForTDT checkpoint (written by the reference).
QString transformersCopy(const QString& source, const QString& into) {
    QDir().mkpath(into);
    EXPECT_TRUE(TinyParakeet::reference({QStringLiteral("write-transformers"), source, into}));
    return into;
}

} // namespace

TEST_F(ParakeetRecognizerTest, TheTransformersLayoutTranscribesLikeTheMlxLayout) {
    QTemporaryDir other;
    const QString folder = transformersCopy(dir.path(), other.filePath("ultra"));
    // Makes sure the folder really lacks this file, so that the load below shows it can do without
    // it.
    ASSERT_FALSE(QFile::exists(QDir(folder).filePath("preprocessor_config.json")));
    const auto transformers = ParakeetRecognizer::load(folder);
    const std::vector<float> samples = TinyParakeet::signal(12.0);
    ParakeetRecognizer::DecoderState a = recognizer->makeDecoderState(), b = transformers->makeDecoderState();
    const ParakeetResult mlx = recognizer->transcribe(samples, a, {}, CancelToken());
    const ParakeetResult hf = transformers->transcribe(samples, b, {}, CancelToken());
    ASSERT_FALSE(mlx.tokens.empty());
    ASSERT_EQ(hf.tokens.size(), mlx.tokens.size());
    for (size_t i = 0; i < mlx.tokens.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(hf.tokens[i].text, mlx.tokens[i].text);
        // Times have to agree to within rounding of a double, while the confidences below, which
        // come out of the network's arithmetic, may differ by 1e-4.
        EXPECT_DOUBLE_EQ(hf.tokens[i].start, mlx.tokens[i].start);
        EXPECT_DOUBLE_EQ(hf.tokens[i].end, mlx.tokens[i].end);
        EXPECT_NEAR(hf.tokens[i].confidence, mlx.tokens[i].confidence, 1e-4);
    }
    EXPECT_EQ(hf.text, mlx.text);
}

TEST_F(ParakeetRecognizerTest, DamagedTransformersFoldersAreRefusedWithAText) {
    QTemporaryDir other;
    const QString good = transformersCopy(dir.path(), other.filePath("good"));
    // Removes a top-level key altogether, where configChange with a null value would leave it in
    // place.
    const auto configRemove = [](QString key) {
        return [key](const QString& folder) {
            QJsonObject config = readConfig(folder);
            config.remove(key);
            writeConfig(folder, config);
        };
    };
    const std::vector<DamageCase> cases = {
        {"no tokenizer.json", [](const QString& f) { QFile::remove(QDir(f).filePath("tokenizer.json")); },
         "„tokenizer.json“ fehlt"},
        {"a vocabulary short of pieces",
         [](const QString& f) {
             QFile file(QDir(f).filePath("tokenizer.json"));
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             file.write(R"({"model": {"vocab": {"a": 0, "b": 1}}})");
         },
         "Vokabular hat 2 statt 12"},
        {"a piece numbered 1e300",
         [](const QString& f) {
             QFile file(QDir(f).filePath("tokenizer.json"));
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             // 1e300 is a valid JSON number but fits no integer type, so it has to be refused
             // before it is converted to an index.
             file.write(R"({"model": {"vocab": {"a": 1e300}}})");
         },
         "ungültige Nummer"},
        {"no prediction width", configRemove("decoder_hidden_size"), "„decoder_hidden_size“ fehlt"},
        {"a blank that is not last", configChange({"blank_token_id"}, 0), "nicht am Ende"},
        {"heads that do not divide the width", configChange({"encoder_config", "num_attention_heads"}, 3),
         "passen nicht zusammen"},
        {"no heads at all", configChange({"encoder_config", "num_attention_heads"}, 0), "ist ungültig"},
        {"another joint activation", configChange({"hidden_act"}, "tanh"), "„tanh“"},
        {"features the encoder was not made for",
         [](const QString& f) {
             QFile file(QDir(f).filePath("processor_config.json"));
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             file.write(R"({"feature_extractor": {"feature_size": 80}})");
         },
         "falsche Form"},
    };
    expectRefused(good, cases);
}
