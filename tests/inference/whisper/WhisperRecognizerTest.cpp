/*
 * Runs the recogniser from loading a model folder to timed segments and words, mostly on one tiny
 * random model that the fixture's tests share. Such a model says nothing meaningful, so the tests
 * check order, ranges and repeatability instead of wording, and compare runs with each other: one
 * worker with four, packed pieces with the same audio joined. Progress and cancellation go through
 * that shared recogniser too, so a test that starts a thread joins it before it ends.
 */
#include "SesviraKit/inference/whisper/WhisperRecognizer.h"
#include "SesviraKit/audio/AudioSamples.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/voice/VoiceActivity.h"
#include "support/TinyWhisper.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

using namespace SesviraKit;

namespace {

// A stereo 16-bit WAV at 16 kHz.
void writeStereoWav(const QString& path, const std::vector<float>& left, const std::vector<float>& right) {
    QByteArray data;
    // Samples are interleaved, left before right; right must be at least as long as left, which
    // sets the number of frames.
    for (size_t i = 0; i < left.size(); ++i) {
        for (float v : {left[i], right[i]}) {
            // Clamping first keeps the product inside int16_t: 1.5 becomes 1.0 and then 32767, and
            // 0.5 gives 16383.5, rounded to 16384.
            const int16_t s = int16_t(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
            data.append(reinterpret_cast<const char*>(&s), 2);
        }
    }
    QByteArray header;
    // Numbers are appended in the machine's byte order, and WAV fields are little-endian, so this
    // relies on a little-endian processor.
    const auto u32 = [&](uint32_t v) { header.append(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](uint16_t v) { header.append(reinterpret_cast<const char*>(&v), 2); };
    header.append("RIFF");
    // The RIFF size leaves out the first 8 bytes of the file: 44 bytes of header less 8 are 36,
    // plus the samples.
    u32(uint32_t(36 + data.size()));
    header.append("WAVEfmt ");
    // A format block of 16 bytes: PCM, two channels, the rate, bytes per second (16000 * 4 =
    // 64000), bytes per frame (2 channels * 2 bytes = 4) and bits per sample.
    u32(16);
    u16(1);
    u16(2);
    u32(16000);
    u32(16000 * 4);
    u16(4);
    u16(16);
    header.append("data");
    u32(uint32_t(data.size()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(header + data);
}

class WhisperRecognizerTest : public ::testing::Test {
protected:
    // The model is written and loaded once for all tests of the fixture, so what a test leaves in
    // the recogniser, such as its progress, is there when the next one starts.
    static void SetUpTestSuite() {
        folder = new QTemporaryDir;
        modelPath =
            TinyWhisper::write(QDir(folder->path()).filePath(QStringLiteral("ggml-tiny-test.bin")), {});
        recognizer = WhisperRecognizer::load(QStringLiteral("ggml-tiny-test.bin"), folder->path());
    }
    static void TearDownTestSuite() {
        recognizer.reset();
        delete folder;
    }

    // A missing language turns detection on and the prefilled prompt off together; a given one
    // does the reverse, so the three fields cannot contradict each other.
    static WhisperDecodingOptions options(std::optional<QString> language = QStringLiteral("de")) {
        WhisperDecodingOptions o;
        o.language = language;
        o.detectLanguage = !language;
        o.usePrefillPrompt = language.has_value();
        o.sampleLength = sampleLength; // keeps the random model's runs short
        return o;
    }

    // Speech-like bursts: 4 s of tones, 1 s pause, repeated.
    static std::vector<float> bursts(double seconds) {
        // The position within each 5 s decides: a sample at 9.2 s has remainder 4.2 and is scaled
        // to a thousandth, one at 8.5 s has 3.5 and stays. The pause is quiet, not zero.
        std::vector<float> s = TinyWhisper::signal(seconds);
        for (size_t i = 0; i < s.size(); ++i)
            if (std::fmod(double(i) / 16000.0, 5.0) >= 4.0)
                s[i] *= 0.001f;
        return s;
    }

    // Checks what holds for a transcription whatever the random model says. previousStart runs on
    // across results, so segments must rise over window borders too, within 0.1 ms. A failed
    // ASSERT ends only this check, not the calling test.
    static void expectWellFormed(const std::vector<WhisperTranscriptionResult>& results, double duration) {
        const WhisperVocabulary& vocab = recognizer->model().vocabulary();
        float previousStart = 0;
        for (const auto& result : results) {
            for (const WhisperSegment& segment : result.segments) {
                EXPECT_GE(segment.start, previousStart - 1e-4f);
                EXPECT_LE(segment.start, segment.end);
                EXPECT_LE(segment.end, duration + 1e-3);
                previousStart = segment.start;
                ASSERT_FALSE(segment.tokens.empty());
                // Every segment opens with a time token, closes with one (unless the window ran out
                // of tokens first), and its times rise.
                EXPECT_TRUE(vocab.isTimestamp(segment.tokens.front()));
                if (segment.tokens.size() < size_t(sampleLength)) {
                    EXPECT_TRUE(vocab.isTimestamp(segment.tokens.back()));
                }
                int32_t lastTime = 0;
                for (int32_t t : segment.tokens) {
                    EXPECT_NE(t, vocab.endOfText);
                    if (vocab.isTimestamp(t)) {
                        EXPECT_GE(t, lastTime);
                        lastTime = t;
                    }
                }
                EXPECT_FALSE(segment.text.contains(QStringLiteral("<|")));
                EXPECT_GE(segment.noSpeechProb, 0.0f);
                EXPECT_LE(segment.noSpeechProb, 1.0f);
                EXPECT_LE(segment.avgLogprob, 0.0f);
                if (segment.words) {
                    ASSERT_FALSE(segment.words->empty());
                    // Word order is checked on the starts alone and begins anew in each segment; a
                    // word may start before the one before it has ended.
                    float wordStart = segment.start;
                    for (const WhisperWordTiming& w : *segment.words) {
                        EXPECT_GE(w.start, wordStart - 1e-4f);
                        EXPECT_LE(w.start, w.end);
                        EXPECT_GE(w.start, segment.start - 1e-4f);
                        EXPECT_LE(w.end, segment.end + 1e-4f);
                        EXPECT_GT(w.probability, 0.0f);
                        EXPECT_LE(w.probability, 1.0f);
                        EXPECT_FALSE(w.word.isEmpty());
                        wordStart = w.start;
                    }
                }
            }
        }
    }

    // Shared by options() and expectWellFormed(), which takes a segment of this many tokens as one
    // cut off by the limit.
    static constexpr int sampleLength = 48;
    static inline QTemporaryDir* folder = nullptr;
    static inline QString modelPath;
    static inline std::shared_ptr<WhisperRecognizer> recognizer;
};

} // namespace

TEST_F(WhisperRecognizerTest, greedyTranscriptionIsDeterministicAndWellFormed) {
    const std::vector<float> samples = bursts(42.0);
    const auto first = recognizer->transcribe(samples, options());
    const auto second = recognizer->transcribe(samples, options());
    EXPECT_EQ(recognizer->fractionCompleted(), 1.0);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(first.size(), second.size());
    // Counted so that the comparisons cannot pass on empty results.
    size_t segments = 0, words = 0;
    for (size_t r = 0; r < first.size(); ++r) {
        EXPECT_EQ(first[r].language, QStringLiteral("de"));
        ASSERT_EQ(first[r].segments.size(), second[r].segments.size());
        for (size_t s = 0; s < first[r].segments.size(); ++s) {
            EXPECT_EQ(first[r].segments[s].tokens, second[r].segments[s].tokens);
            EXPECT_EQ(first[r].segments[s].start, second[r].segments[s].start);
            EXPECT_EQ(first[r].segments[s].text, second[r].segments[s].text);
        }
        segments += first[r].segments.size();
        for (const WhisperSegment& segment : first[r].segments)
            words += segment.words ? segment.words->size() : 0;
    }
    EXPECT_GT(segments, 0u);
    EXPECT_GT(words, 0u);
    expectWellFormed(first, 42.0);
}

TEST_F(WhisperRecognizerTest, detectedLanguageMatchesTheReference) {
    const QTemporaryDir dir;
    const std::vector<float> samples = TinyWhisper::signal(12.0, 9);
    TinyWhisper::writeFloats(dir.filePath(QStringLiteral("s.f32")), samples);
    QString expected;
    ASSERT_TRUE(
        TinyWhisper::reference({"language", modelPath, dir.filePath(QStringLiteral("s.f32"))}, &expected));
    const WhisperLanguageDetection detection = recognizer->detectLanguage(samples);
    EXPECT_EQ(detection.language, expected);
    // The probabilities must cover 99 languages and sum to 1; the chosen one is compared exactly
    // with the maximum, since both are the same stored value.
    double total = 0;
    float best = 0;
    for (const auto& [code, p] : detection.probabilities) {
        total += p;
        best = std::max(best, p);
    }
    EXPECT_EQ(detection.probabilities.size(), 99u);
    EXPECT_NEAR(total, 1.0, 1e-4);
    EXPECT_EQ(detection.probabilities.at(detection.language), best);

    // Without a language the transcription runs in the detected one.
    const auto results = recognizer->transcribe(samples, options(std::nullopt));
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.front().language, expected);
}

TEST_F(WhisperRecognizerTest, fullPipelineFromAFileWithSummedChannels) {
    const QTemporaryDir dir;
    const std::vector<float> left = bursts(8.0);
    std::vector<float> right(left.size());
    // The right channel carries a tone of its own, so taking one channel or the mean of both would
    // miss the sum checked below.
    for (size_t i = 0; i < right.size(); ++i)
        right[i] = 0.2f * float(std::sin(double(i) * 0.05));
    const QString path = dir.filePath(QStringLiteral("stereo.wav"));
    writeStereoWav(path, left, right);

    // From 2 s to 5 s, so index 0 of the window is frame 2 * 16000 = 32000 of the file; the length
    // may be off by two samples.
    const std::vector<float> window = AudioSamples::summed(path, 16000, 2.0, 5.0);
    ASSERT_NEAR(double(window.size()), 3.0 * 16000, 2);
    for (size_t i = 0; i < window.size(); i += 997) {
        const size_t source = 32000 + i;
        EXPECT_NEAR(window[i], left[source] + right[source], 2e-3) << i;
    }
    EXPECT_EQ(AudioSamples::summed(path, 16000).size(), left.size());

    const auto results = recognizer->transcribe(AudioSamples::summed(path, 16000), options());
    ASSERT_FALSE(results.empty());
    expectWellFormed(results, 8.0);
    EXPECT_THROW(AudioSamples::summed(dir.filePath(QStringLiteral("missing.wav")), 16000), SesviraError);
}

TEST_F(WhisperRecognizerTest, speechFromEspeakRunsThroughTheWholePipeline) {
    const QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("speech.wav"));
    QProcess espeak;
    // Needs espeak-ng on the search path; if it cannot be started, waitForFinished() returns false
    // and the test fails here.
    espeak.start(QStringLiteral("espeak-ng"),
                 {QStringLiteral("-v"), QStringLiteral("de"), QStringLiteral("-w"), path,
                  QStringLiteral("Guten Morgen. Wir besprechen heute den Plan für die Woche.")});
    ASSERT_TRUE(espeak.waitForFinished(30000));
    ASSERT_EQ(espeak.exitCode(), 0);
    // summed() is asked for 16 kHz, so its length over 16000 is the duration in seconds, the upper
    // limit for the segments' ends.
    const double duration = double(AudioSamples::summed(path, 16000).size()) / 16000.0;
    ASSERT_GT(duration, 2.0);
    const auto results = recognizer->transcribe(AudioSamples::summed(path, 16000), options(std::nullopt));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results.front().language.isEmpty());
    expectWellFormed(results, duration);
}

TEST_F(WhisperRecognizerTest, silenceGivesNoResults) {
    // Digital silence leaves nothing to decode, yet the call must return normally and bring the
    // progress to its end.
    const auto results = recognizer->transcribe(std::vector<float>(16000 * 20, 0.0f), options());
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(recognizer->fractionCompleted(), 1.0);
}

TEST_F(WhisperRecognizerTest, cancellationStopsWithinADecoderStep) {
    const CancelToken cancelled;
    cancelled.cancel();
    EXPECT_THROW(recognizer->transcribe(bursts(10.0), options(), cancelled), CancellationError);

    // Progress rises while a long transcription runs; cancel() then ends it quickly. Two workers
    // over four windows: with one worker per window all would end together, before a cancel seen
    // at half the progress could land on a busy machine.
    const std::vector<float> samples = bursts(95.0);
    WhisperDecodingOptions twoWorkers = options();
    twoWorkers.concurrentWorkerCount = 2;
    std::atomic<bool> done{false};
    std::atomic<bool> stopped{false};
    std::thread worker([&] {
        try {
            // No token is passed, so the recogniser's own cancel() has to stop this call. The
            // exception must be caught in here: one that left the thread's function would end the
            // program.
            recognizer->transcribe(samples, twoWorkers);
        } catch (const CancellationError&) {
            stopped = true;
        }
        done = true;
    });
    double last = 0;
    bool decreased = false;
    const auto start = std::chrono::steady_clock::now();
    // Ends at half the progress, when the call is over, or after 60 s, so stalled progress cannot
    // hold the loop; each reading is compared with the one before it to catch a fall.
    while (!done && recognizer->fractionCompleted() < 0.5 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        const double f = recognizer->fractionCompleted();
        decreased = decreased || f < last;
        last = f;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto cancelAt = std::chrono::steady_clock::now();
    recognizer->cancel();
    worker.join();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(decreased);
    // A bound against a cancel that is never seen, not a speed goal: a busy machine is slow.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelAt, std::chrono::seconds(20));
    EXPECT_LT(recognizer->fractionCompleted(), 1.0);
}

TEST_F(WhisperRecognizerTest, loadingNeedsTheModelFileInTheFolder) {
    const QTemporaryDir empty;
    try {
        // The folder exists but is empty, so the failure comes from the search for the model file
        // and must say so in its text.
        WhisperRecognizer::load(QStringLiteral("openai_whisper-large-v3"), empty.path());
        FAIL() << "loaded without a model file";
    } catch (const SesviraError& error) {
        EXPECT_TRUE(error.errorDescription().contains(QStringLiteral("kein Whisper-Modell"))) << error.what();
    }
    EXPECT_THROW(recognizer->transcribe(bursts(3.0), options(QStringLiteral("xx"))), SesviraError);
}

TEST_F(WhisperRecognizerTest, concurrentWorkersGiveTheSameResultsAsOne) {
    // At 30 s a window, 100 s take four of them, which gives each of four workers one.
    const std::vector<float> samples = bursts(100.0);
    WhisperDecodingOptions one = options(), four = options();
    one.concurrentWorkerCount = 1;
    four.concurrentWorkerCount = 4;
    four.temperature = one.temperature = 0.0f;
    const auto serial = recognizer->transcribe(samples, one);
    const auto parallel = recognizer->transcribe(samples, four);
    ASSERT_GE(serial.size(), 4u);
    ASSERT_EQ(serial.size(), parallel.size());
    for (size_t r = 0; r < serial.size(); ++r) {
        ASSERT_EQ(serial[r].segments.size(), parallel[r].segments.size()) << r;
        for (size_t s = 0; s < serial[r].segments.size(); ++s) {
            // Ids are part of the comparison: they must not depend on which worker finishes first.
            EXPECT_EQ(serial[r].segments[s].id, parallel[r].segments[s].id);
            EXPECT_EQ(serial[r].segments[s].tokens, parallel[r].segments[s].tokens);
            EXPECT_EQ(serial[r].segments[s].start, parallel[r].segments[s].start);
            EXPECT_EQ(serial[r].segments[s].temperature, parallel[r].segments[s].temperature);
        }
    }
    expectWellFormed(parallel, 100.0);
}

TEST(WhisperRecognizer, englishOnlyModelsTranscribeWithoutLanguageTokens) {
    const QTemporaryDir dir;
    TinyWhisper::Spec spec;
    // One token fewer than the multilingual 51865 marks an English-only model, whose time tokens
    // begin at 50363 instead of 50364.
    spec.nVocab = 51864;
    TinyWhisper::write(dir.filePath(QStringLiteral("ggml-tiny.en.bin")), spec);
    const auto recognizer = WhisperRecognizer::load(QStringLiteral("ggml-tiny.en.bin"), dir.path());
    EXPECT_EQ(recognizer->model().vocabulary().timestampBegin, 50363);
    const std::vector<float> samples = TinyWhisper::signal(6.0);
    EXPECT_EQ(recognizer->detectLanguage(samples).language, QStringLiteral("en"));
    WhisperDecodingOptions options;
    options.detectLanguage = true;
    options.language.reset();
    options.sampleLength = 32;
    const auto results = recognizer->transcribe(samples, options);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.front().language, QStringLiteral("en"));
    // Text tokens lie below 50256 and time tokens from 50363 on; an id between them would be a
    // special token left in the segment.
    for (const WhisperSegment& segment : results.front().segments)
        for (int32_t t : segment.tokens)
            EXPECT_TRUE(t < 50256 || t >= 50363) << t;
}

TEST_F(WhisperRecognizerTest, aCallsOwnFractionIsNotMovedByOtherCalls) {
    std::atomic<double> longFraction{0.0};
    std::atomic<bool> longDone{false};
    std::thread worker([&] {
        // The last argument receives this call's own progress. The variable must outlive the call,
        // which the join below guarantees.
        recognizer->transcribe(bursts(60.0), options(), CancelToken(), &longFraction);
        longDone = true;
    });
    // Starts at 0.5 so that the 1.0 expected below must have been written by the call.
    std::atomic<double> shortFraction{0.5};
    recognizer->transcribe(bursts(5.0), options(), CancelToken(), &shortFraction);
    const bool stillRunning = !longDone;
    const double seen = longFraction.load();
    worker.join();
    EXPECT_EQ(shortFraction.load(), 1.0);
    // If the long call had already ended, a fraction of 1.0 would be right, so there is nothing to
    // compare.
    if (stillRunning) {
        EXPECT_LT(seen, 1.0);
    }
    EXPECT_EQ(longFraction.load(), 1.0);
}

TEST_F(WhisperRecognizerTest, stretchesBetweenLongPausesShareOneWindowOnTheFilesClock) {
    // Voice from 2 to 8 s, 20 to 26 s and 40 to 46 s of a minute, near silence between.
    std::vector<float> samples = TinyWhisper::signal(60.0);
    const auto voice = [](double t) {
        return (t >= 2 && t < 8) || (t >= 20 && t < 26) || (t >= 40 && t < 46);
    };
    for (size_t i = 0; i < samples.size(); ++i)
        if (!voice(double(i) / 16000.0))
            samples[i] *= 0.001f;
    const auto windows = recognizer->windows(samples);
    ASSERT_EQ(windows.size(), 1u);
    const VoiceActivity::Window& window = windows.front();
    ASSERT_EQ(window.pieces.size(), 3u);
    for (const auto& piece : window.pieces) {
        // The voice and at most its second on either side; the middle of every long pause is left out.
        const double begin = double(piece.begin) / 16000.0, end = double(piece.end) / 16000.0;
        // Each piece must lie wholly on one side of the pause's middle: one from 1 s to 9 s passes
        // by its end, one from 19 s to 27 s by its begin, while one from 1 s to 27 s would fail.
        EXPECT_TRUE(end <= 10.0 || begin >= 17.0) << begin << "…" << end;
        EXPECT_TRUE(end <= 28.0 || begin >= 38.0) << begin << "…" << end;
    }
    std::vector<float> joined;
    const float* audio = window.audio(samples, joined);
    const std::vector<float> alone(audio, audio + window.length());
    // Index of the piece that holds the whole span on the file's clock, give or take 1 ms, or -1:
    // with pieces of 1 to 9 s and 19 to 27 s, a span of 7 to 21 s gives -1.
    const auto pieceOf = [&](double from, double to) -> int {
        for (size_t p = 0; p < window.pieces.size(); ++p)
            if (from >= double(window.pieces[p].begin) / 16000.0 - 1e-3 &&
                to <= double(window.pieces[p].end) / 16000.0 + 1e-3)
                return int(p);
        return -1;
    };

    struct Case {
        const char* name;
        bool timestamps, words;
    };
    for (const Case& c :
         {Case{"time tokens and words", true, true}, Case{"one segment with words", false, true},
          Case{"one segment without words", false, false}}) {
        SCOPED_TRACE(c.name);
        WhisperDecodingOptions packed = options();
        packed.withoutTimestamps = !c.timestamps;
        packed.wordTimestamps = c.words;
        WhisperDecodingOptions whole = packed;
        // The joined audio is decoded without chunking and so serves as the yardstick for tokens,
        // text and words; its times count from the start of the joined audio.
        whole.chunking = WhisperDecodingOptions::Chunking::none;
        // One window where each stretch had one of its own, decoding the pieces joined.
        const auto results = recognizer->transcribe(samples, packed);
        const auto reference = recognizer->transcribe(alone, whole);
        ASSERT_EQ(results.size(), 1u);
        ASSERT_EQ(reference.size(), 1u);
        // Gathered over all segments, because a segment may be split at a pause and the two sides
        // then differ in their number of segments.
        std::vector<int32_t> tokens, referenceTokens;
        QString text, referenceText;
        std::vector<WhisperWordTiming> words, referenceWords;
        for (const WhisperSegment& segment : reference.front().segments) {
            referenceTokens.insert(referenceTokens.end(), segment.tokens.begin(), segment.tokens.end());
            referenceText += segment.text;
            if (segment.words)
                referenceWords.insert(referenceWords.end(), segment.words->begin(), segment.words->end());
        }
        float previous = 0;
        for (const WhisperSegment& segment : results.front().segments) {
            tokens.insert(tokens.end(), segment.tokens.begin(), segment.tokens.end());
            text += segment.text;
            // No segment spans a pause left out; its words lie inside it.
            const int piece = pieceOf(segment.start, segment.end);
            EXPECT_GE(piece, 0) << segment.start << "…" << segment.end;
            EXPECT_LE(segment.start, segment.end);
            EXPECT_GE(segment.start, previous - 1e-4f);
            previous = segment.start;
            EXPECT_EQ(segment.words.has_value(), c.words);
            if (segment.words) {
                for (const WhisperWordTiming& word : *segment.words) {
                    EXPECT_GE(word.start, segment.start - 1e-4f);
                    EXPECT_LE(word.start, word.end);
                    EXPECT_LE(word.end, segment.end + 1e-4f);
                    words.push_back(word);
                }
            }
        }
        EXPECT_EQ(tokens, referenceTokens);
        EXPECT_EQ(text, referenceText);
        ASSERT_EQ(words.size(), referenceWords.size());
        // A word heard inside one piece keeps its time, moved onto the file's clock.
        size_t moved = 0;
        for (size_t w = 0; w < words.size(); ++w) {
            EXPECT_EQ(words[w].word, referenceWords[w].word);
            const double at = referenceWords[w].start, to = referenceWords[w].end;
            // at is a time in the joined audio; piece.at is where the piece starts there and
            // piece.begin where it starts in the file, both in samples.
            const size_t p = window.pieceAt(at, 16000);
            const auto& piece = window.pieces[p];
            const double from = double(piece.at) / 16000.0,
                         length = double(piece.end - piece.begin) / 16000.0;
            // Words that run past the piece's end are left out, as one shift does not fit them.
            if (to - from <= length) {
                // If a piece starts at 8 s in the joined audio and at 19 s in the file, the shift
                // is 11 s, and a word at 10 s belongs at 21 s.
                const double shift = double(piece.begin) / 16000.0 - from;
                EXPECT_NEAR(words[w].start, at + shift, 1e-3) << w;
                EXPECT_NEAR(words[w].end, to + shift, 1e-3) << w;
                // Counts words outside the first piece, so that the check after the loop shows
                // that later pieces were reached.
                moved += p > 0 ? 1 : 0;
            }
        }
        if (c.words) {
            EXPECT_GT(moved, 0u);
        }
        if (!c.timestamps && c.words) {
            // The window's one segment is cut where the signal jumps over a pause.
            EXPECT_EQ(reference.front().segments.size(), 1u);
            EXPECT_GT(results.front().segments.size(), 1u);
        }
        if (!c.words) {
            // Without words a segment stays whole, on the piece it overlaps most.
            EXPECT_EQ(results.front().segments.size(), reference.front().segments.size());
        }
    }
}
