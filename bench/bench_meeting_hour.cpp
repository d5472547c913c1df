// One meeting end to end through the program's own steps, all models of the real shapes with random
// weights. The recording: two track files as the recorder writes them (fragmented AAC in MP4 at
// 48 kHz, "ich.m4a" mono with one voice, "andere.m4a" stereo with three), four people taking turns
// of 5–9 s. Then, as the transcription pipeline runs it: each track read from its file and
// transcribed (Whisper large-v3-turbo or Parakeet v3) with the engine's settings, its segments
// through the silence filter (which reads the file again) and duplicate removal, the system track
// read once more and separated with both diarization networks, the speaker turns assigned,
// known-voice matching, and the summary with the Qwen3-4B shapes as the summary manager asks for
// it (one prompt, or notes per part of 40,000 characters and a combining prompt). The transcription
// model and the diarizer stay loaded through the summary, as the engines keep them. Prints the time
// of every stage, the total and the peak resident memory (VmHWM, decimal GB; with SESVIRA_BENCH_MEMORY
// set also what is resident at each stage's end). Each engine runs in a process of its
// own, so that each peak is its own. The models and the recording are written to the temporary
// folder once and kept.
//
//   bench_meeting_hour [--minutes N] [--engine whisper|parakeet] [--until transcription|separation]
//                      [--only separation]
//
// "--only separation" measures that stage alone: no transcription model, no transcript to assign.
//
// Random weights never stop by themselves, so what real speech would end is capped at what it
// gives: Whisper at 4 tokens per voiced second of each window (120 for a full 30 s window), the
// summary's notes at 400 tokens and the summary at 800, and the summary reads a transcript of the
// length real speech gives (about 150 words, 975 characters, 250 tokens a minute). The Parakeet
// model's joint biases make blanks with durations of 2–4 frames the rule, so that it emits about as
// many tokens as real speech, not one or more per frame. SESVIRA_NEURAL_THREADS sets the thread count.
#include "SesviraKit/ai/SummaryManager.h"
#include "SesviraKit/ai/SummaryModelInfo.h"
#include "SesviraKit/ai/SummaryPrompts.h"
#include "SesviraKit/audio/AudioFileWriter.h"
#include "SesviraKit/audio/AudioSamples.h"
#include "SesviraKit/core/Format.h"
#include "SesviraKit/inference/diarization/OfflineDiarizer.h"
#include "SesviraKit/inference/llm/LanguageModel.h"
#include "SesviraKit/inference/llm/LanguageModelRuntime.h"
#include "SesviraKit/inference/neural/ThreadPool.h"
#include "SesviraKit/inference/parakeet/ParakeetRecognizer.h"
#include "SesviraKit/inference/voice/VoiceActivity.h"
#include "SesviraKit/inference/whisper/WhisperModel.h"
#include "SesviraKit/inference/whisper/WhisperRecognizer.h"
#include "SesviraKit/transcription/EngineManager.h"
#include "SesviraKit/transcription/SilenceFilter.h"
#include "SesviraKit/transcription/Transcriber.h"
#include "SesviraKit/transcription/VoiceStore.h"

#include "DiarizationBenchModel.h"
#include "LanguageModelBenchModel.h"
#include "ParakeetBenchModel.h"
#include "WhisperBenchModel.h"

#include <QCoreApplication>
#include <QMap>
#include <QSet>
#include <QTemporaryDir>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace SesviraKit;

namespace {

constexpr int rate = 16000;
constexpr double fileRate = 48000;
constexpr int summaryTokens = 800;
constexpr int noteTokens = 400;
// Real speech: about 150 words a minute; German runs about 6.5 characters a word with its space,
// and the language model's tokenizer about 3.9 characters a token.
constexpr double charactersPerSecond = 150.0 * 6.5 / 60.0;
constexpr double charactersPerToken = 3.9;
// The chat template's frame around the instructions and the prompt.
constexpr size_t chatFrameTokens = 30;
// Whisper's text and timestamps of real speech.
constexpr double whisperTokensPerVoicedSecond = 4.0;

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A field of /proc/self/status or smaps_rollup in decimal GB ("VmHWM:", "Anonymous:"; the kernel's
// "kB" are units of 1024 bytes), 0 when it is missing.
double procGB(const char* file, const char* field) {
    FILE* f = std::fopen(file, "r");
    if (!f)
        return 0;
    char line[256];
    double kB = 0;
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, length) == 0) {
            kB = std::atof(line + length);
            break;
        }
    std::fclose(f);
    return kB * 1024.0 / 1e9;
}

// The high-water mark of the resident size in decimal GB (10^9 bytes).
double peakResidentGB() {
    return procGB("/proc/self/status", "VmHWM:");
}

// With SESVIRA_BENCH_MEMORY set, what is resident at a stage's end: file pages (the mappings of
// the models) and anonymous memory (the heap, the arenas, the caches), and the heap that malloc
// holds but has handed out to nobody.
void printResident(const char* engine) {
    if (!std::getenv("SESVIRA_BENCH_MEMORY"))
        return;
    const char* rollup = "/proc/self/smaps_rollup";
    const double rss = procGB(rollup, "Rss:"), anon = procGB(rollup, "Anonymous:");
    const struct mallinfo2 heap = mallinfo2();
    std::printf("[%s]     resident %.2f GB: file %.2f GB, anonymous %.2f GB; malloc holds %.2f GB "
                "(%.2f GB free, %.2f GB mapped)\n",
                engine, rss, rss - anon, anon, double(heap.arena + heap.hblkhd) / 1e9,
                double(heap.fordblks) / 1e9, double(heap.hblkhd) / 1e9);
}

// Each stage with its time, the cores it kept busy on average (processor time over wall time) and
// the peak resident size so far.
class Stages {
public:
    explicit Stages(const char* engine)
        : engine_(engine)
        , cpu_(cpuSeconds()) {}
    void done(const std::string& stage, std::chrono::steady_clock::time_point since,
              const std::string& note = {}) {
        add(stage, seconds(since), note);
    }
    // `cpu`: the processor clock at the stage's end, when that was earlier than now.
    void add(const std::string& stage, double s, const std::string& note = {}, double cpu = -1) {
        total_ += s;
        if (cpu < 0)
            cpu = cpuSeconds();
        std::printf("[%s] %-30s %9.2f s  %5.1f cores  (peak %.2f GB)%s%s\n", engine_, stage.c_str(), s,
                    s >= 0.01 ? (cpu - cpu_) / s : 0.0, peakResidentGB(), note.empty() ? "" : "   ",
                    note.c_str());
        printResident(engine_);
        std::fflush(stdout);
        cpu_ = cpu;
    }
    // Processor time spent outside the stages (model files, the recording) is not a stage's.
    void skip() { cpu_ = cpuSeconds(); }
    double total() const { return total_; }

private:
    const char* engine_;
    double cpu_;
    double total_ = 0;
};

// Turn k belongs to voice k % 4: voice 0 speaks into the microphone, voices 1–3 come over the
// system track. Turns of 5–9 s with 0.6 s between them.
struct Turn {
    int voice;
    double start, end;
};

std::vector<Turn> planTurns(double minutes) {
    std::vector<Turn> turns;
    const double total = minutes * 60;
    double at = 0;
    for (int turn = 0; at < total; ++turn) {
        const double length = 5.0 + 4.0 * double((turn * 7) % 5) / 4.0;
        turns.push_back({turn % 4, at, std::min(total, at + length)});
        at += length + 0.6;
    }
    return turns;
}

// A voice is a fundamental with falling harmonics, shaped by two formant-like resonances that move
// at syllable rate; the track that is not spoken into carries a faint noise.
struct Meeting {
    std::vector<float> microphone, system;
};

Meeting synthesize(double minutes) {
    const size_t count = size_t(minutes * 60 * rate);
    Meeting m{std::vector<float>(count), std::vector<float>(count)};
    std::mt19937 random(17);
    std::normal_distribution<float> noise(0.0f, 0.004f);
    for (size_t i = 0; i < count; ++i) {
        m.microphone[i] = noise(random);
        m.system[i] = noise(random);
    }
    const double pitch[4] = {115, 210, 150, 265}, formant[4] = {650, 820, 560, 900};
    std::vector<double> gain;
    for (const Turn& turn : planTurns(minutes)) {
        std::vector<float>& speaking = turn.voice == 0 ? m.microphone : m.system;
        const size_t begin = size_t(turn.start * rate), end = std::min(count, size_t(turn.end * rate));
        double phase = 0;
        for (size_t at = begin; at < end; ++at) {
            const double t = double(at - begin) / rate;
            const double f0 = pitch[turn.voice] * (1.0 + 0.06 * std::sin(2 * M_PI * 0.7 * t));
            phase += 2 * M_PI * f0 / rate;
            const int harmonics = int(4000 / f0);
            // The resonances move slowly: weighed anew every 10 ms.
            if ((at - begin) % 160 == 0) {
                const double f1 = formant[turn.voice] * (1.0 + 0.25 * std::sin(2 * M_PI * 3.1 * t));
                gain.assign(size_t(harmonics) + 1, 0.0);
                for (int h = 1; h <= harmonics; ++h) {
                    const double f = h * f0;
                    gain[size_t(h)] = (1.0 / (1.0 + std::pow((f - f1) / 180.0, 2)) +
                                       0.5 / (1.0 + std::pow((f - 2.4 * f1) / 260.0, 2))) /
                                      h;
                }
            }
            // sin(h·phase) by the recurrence of the multiple angles.
            const double c = 2 * std::cos(phase);
            double previous = 0, current = std::sin(phase), sample = 0;
            for (int h = 1; h <= harmonics && h < int(gain.size()); ++h) {
                sample += gain[size_t(h)] * current;
                const double next = c * current - previous;
                previous = current;
                current = next;
            }
            const double syllable = 0.5 + 0.5 * std::sin(2 * M_PI * 4.2 * t);
            speaking[at] += float(0.25 * syllable * sample);
        }
    }
    return m;
}

// 16 kHz up to the recorder's 48 kHz by linear interpolation, `channels` equal channels.
void writeTrack(const QString& path, const std::vector<float>& samples, uint32_t channels) {
    AudioFileWriter::Options options;
    options.sampleRate = fileRate;
    options.channels = channels;
    options.bitRate = channels == 1 ? 128000 : 192000;
    options.fragmented = true;
    options.fragmentSeconds = 1.0;
    AudioFileWriter writer(path, options);
    std::vector<float> block;
    constexpr size_t step = 1 << 14;
    for (size_t from = 0; from < samples.size(); from += step) {
        block.clear();
        for (size_t i = from; i < std::min(samples.size(), from + step); ++i) {
            const float a = samples[i], b = i + 1 < samples.size() ? samples[i + 1] : a;
            for (int k = 0; k < 3; ++k)
                for (uint32_t c = 0; c < channels; ++c)
                    block.push_back(a + (b - a) * float(k) / 3.0f);
        }
        writer.write(block.data(), int64_t(block.size() / channels));
    }
    writer.close();
}

struct TrackFiles {
    QString microphone, system;
};

TrackFiles recordingFiles(double minutes) {
    const QString folder =
        QDir(QDir::tempPath())
            .filePath(QStringLiteral("sesvira-bench-meeting-%1min").arg(minutes, 0, 'f', 1));
    const TrackFiles files{folder + "/ich.m4a", folder + "/andere.m4a"};
    const QString complete = folder + "/complete";
    if (!QFile::exists(complete)) {
        QDir().mkpath(folder);
        const auto start = std::chrono::steady_clock::now();
        const Meeting meeting = synthesize(minutes);
        writeTrack(files.microphone, meeting.microphone, 1);
        writeTrack(files.system, meeting.system, 2);
        QFile(complete).open(QIODevice::WriteOnly);
        std::printf("wrote the recording in %.1f s (not counted)\n", seconds(start));
    }
    return files;
}

// The published Qwen3-4B reads its logits from the embedding: one matrix of the vocabulary's rows
// where an untied model holds two.
QString languageModelFolder() {
    const QString folder =
        QDir(QDir::tempPath()).filePath(QStringLiteral("sesvira-bench-qwen3-4b-tied-shapes"));
    if (!QFile::exists(QDir(folder).filePath("model.safetensors"))) {
        QDir().mkpath(folder);
        LanguageModelBench::Shapes shapes = LanguageModelBench::qwen3_4b;
        shapes.tied = true;
        LanguageModelBench::writeModel(shapes, folder);
    }
    return folder;
}

// Both diarization networks of the real shapes, the segmentation leaning to speech.
void writeDiarizationModels(const QString& folder) {
    using namespace SesviraTest;
    DiarizationBench::writeModel(
        folder + "/segmentation",
        [](TinySafetensors& file) {
            addSegmentation(file, SegmentationShape::real(), 4);
            file.add("classifier.bias", {7}, {-2.0f, 1.5f, 1.5f, 0.5f, 0.0f, 0.0f, 0.0f});
        },
        segmentationConfig(SegmentationShape::real()));
    DiarizationBench::writeModel(
        folder + "/embedding", [](TinySafetensors& file) { addEmbedding(file, EmbeddingShape::real(), 3); },
        embeddingConfig(EmbeddingShape::real()));
}

// What real speech gives per window: 4 tokens a voiced second, on average over the windows the
// recogniser packs the voiced stretches into, at least a few for the timestamps.
int whisperTokensPerWindow(const WhisperRecognizer& whisper, const std::vector<float>& samples) {
    const std::vector<VoiceActivity::Window> windows = whisper.windows(samples);
    if (windows.empty())
        return 0;
    const std::vector<bool> voiced = VoiceActivity::voicedFrames(samples);
    double tokens = 0;
    for (const auto& window : windows) {
        size_t frames = 0;
        for (const auto& piece : window.pieces)
            for (size_t f = piece.begin / VoiceActivity::frameLength;
                 f < std::min(voiced.size(), piece.end / VoiceActivity::frameLength); ++f)
                frames += voiced[f] ? 1 : 0;
        const double voicedSeconds = double(frames * VoiceActivity::frameLength) / rate;
        tokens += std::min(120.0, whisperTokensPerVoicedSecond * voicedSeconds);
    }
    return std::max(4, int(std::lround(tokens / double(windows.size()))));
}

// The transcript text the summary reads, as the recording writes it ("[m:ss] Name: text"), with
// texts of the length the turns' speech gives.
QString transcriptText(const std::vector<Turn>& turns, const QMap<int, QString>& names) {
    static const QStringList words = {
        QStringLiteral("wir"),     QStringLiteral("sollten"), QStringLiteral("das"),
        QStringLiteral("Angebot"), QStringLiteral("bis"),     QStringLiteral("Freitag"),
        QStringLiteral("noch"),    QStringLiteral("einmal"),  QStringLiteral("durchgehen"),
        QStringLiteral("und"),     QStringLiteral("die"),     QStringLiteral("Zahlen"),
        QStringLiteral("prüfen")};
    QStringList lines;
    size_t w = 0;
    for (const Turn& turn : turns) {
        QString text;
        const qsizetype length = qsizetype((turn.end - turn.start) * charactersPerSecond);
        while (text.size() < length)
            text += (text.isEmpty() ? QString() : QStringLiteral(" ")) +
                    words[qsizetype(w++ % size_t(words.size()))];
        lines << QStringLiteral("[") + Format::time(turn.start) + QStringLiteral("] ") +
                     names.value(turn.voice) + QStringLiteral(": ") + text;
    }
    return lines.join(QLatin1Char('\n'));
}

size_t tokensOf(const QString& text) {
    return size_t(std::lround(double(text.size()) / charactersPerToken));
}

struct Transcribed {
    std::vector<TranscriptSegment> segments;
    size_t tokens = 0;
};

int runPipeline(const std::string& engine, double minutes, const std::string& until, bool separationOnly) {
    const char* name = engine.c_str();
    Stages stages(name);
    std::printf("[%s] %.1f min of two-track audio, %zu threads\n", name, minutes, Neural::workerCount());

    // Model files and the recording are written before the clock starts: they stand for the
    // downloaded models and the finished recording.
    const QString whisperPath =
        engine == "whisper" && !separationOnly
            ? WhisperBench::writeShapedModel(QStringLiteral("sesvira-bench-ggml-large-v3-turbo-shapes.bin"),
                                             WhisperBench::Shapes())
            : QString();
    const QString parakeetFolder =
        engine == "parakeet" && !separationOnly ? ParakeetBench::modelFolder() : QString();
    const QString llmFolder = until.empty() ? languageModelFolder() : QString();
    QTemporaryDir work;
    writeDiarizationModels(work.path());
    // Known voices live in the data folder: a private one.
    qputenv("XDG_DATA_HOME", work.filePath("data").toUtf8());
    const TrackFiles recording = recordingFiles(minutes);
    const std::vector<Turn> turns = planTurns(minutes);
    struct Track {
        const char* label;
        QString path, speaker;
    };
    const Track tracks[2] = {{"ich", recording.microphone, QStringLiteral("Ich")},
                             {"andere", recording.system, QStringLiteral("Andere")}};

    // Transcription of each track, as the engines run it on the file; the model stays loaded.
    std::unique_ptr<WhisperRecognizer> whisper;
    std::shared_ptr<ParakeetRecognizer> parakeet;
    stages.skip();
    auto start = std::chrono::steady_clock::now();
    if (!separationOnly) {
        if (engine == "whisper")
            whisper = std::make_unique<WhisperRecognizer>(WhisperModel::load(whisperPath));
        else
            parakeet = ParakeetRecognizer::load(parakeetFolder);
        stages.done(engine == "whisper" ? "Whisper load" : "Parakeet load", start);
    }
    Transcribed transcribed[2];
    size_t tokens = 0;
    for (int k = 0; k < 2 && !separationOnly; ++k) {
        const Track& track = tracks[k];
        Transcribed& out = transcribed[k];
        start = std::chrono::steady_clock::now();
        std::string note;
        if (whisper) {
            const std::vector<float> samples =
                AudioSamples::summed(track.path, WhisperRecognizer::sampleRate);
            WhisperDecodingOptions options = EngineManager::whisperOptions(QStringLiteral("de"));
            options.sampleLength = whisperTokensPerWindow(*whisper, samples);
            // Random weights fail every quality check; a fallback would decode each window again.
            options.temperatureFallbackCount = 0;
            options.compressionRatioThreshold.reset();
            options.logProbThreshold.reset();
            options.firstTokenLogProbThreshold.reset();
            options.noSpeechThreshold.reset();
            for (const WhisperTranscriptionResult& stretch : whisper->transcribe(samples, options)) {
                for (const WhisperSegment& segment : stretch.segments) {
                    out.tokens += segment.tokens.size();
                    if (auto converted = EngineManager::whisperSegment(segment, track.speaker, 0.0))
                        out.segments.push_back(std::move(*converted));
                }
            }
            note = std::to_string(out.tokens) + " tokens (at most " + std::to_string(options.sampleLength) +
                   " a window)";
        } else {
            const std::vector<float> samples =
                AudioSamples::mono(track.path, parakeet->model().config().sampleRate);
            ParakeetModel::DecoderState state = parakeet->makeDecoderState();
            const ParakeetResult result = parakeet->transcribe(samples, state, {}, CancelToken());
            out.tokens = result.tokens.size();
            out.segments = EngineManager::groupParakeetWords(EngineManager::parakeetWords(result.tokens, 0.0),
                                                             track.speaker);
            note = std::to_string(out.tokens) + " tokens";
        }
        tokens += out.tokens;
        stages.done(std::string("transcription ") + track.label, start,
                    note + ", " + std::to_string(out.segments.size()) + " segments");

        start = std::chrono::steady_clock::now();
        const size_t before = out.segments.size();
        if (const std::optional<SilenceFilter> filter = SilenceFilter::analyze(track.path))
            out.segments = removeDuplicates(filter->filter(out.segments, 0.0));
        stages.done(std::string("silence filter ") + track.label, start,
                    std::to_string(before - out.segments.size()) + " removed");
    }
    if (until == "transcription") {
        std::printf("[%s] total %.1f s up to the transcription, peak resident %.2f GB\n", name,
                    stages.total(), peakResidentGB());
        return 0;
    }

    start = std::chrono::steady_clock::now();
    const OfflineDiarizer diarizer(
        OfflineDiarizer::loadModels(work.filePath("segmentation"), work.filePath("embedding")));
    const double loaded = seconds(start);
    // As in the program's job: the windows run while the system track is still being decoded.
    const auto read = [&](const std::function<bool(const float*, size_t)>& append) {
        AudioSamples::summed(recording.system, rate, append);
    };
    const SpeakerTurns speakerTurns = EngineManager::speakerTurns(diarizer.process(read));
    transcribed[1].segments = speakerTurns.assign(transcribed[1].segments);
    char split[96];
    std::snprintf(split, sizeof split, " (load %.2f s, read, windows and clustering %.2f s)", loaded,
                  seconds(start) - loaded);
    stages.done("speaker separation", start,
                std::to_string(speakerTurns.turns.size()) + " turns, " +
                    std::to_string(speakerTurns.embeddings.size()) + " speakers" + split);

    // Three known voices near the speakers found, then the matching the transcriber runs.
    VoiceStore voices;
    std::mt19937 random(3);
    std::normal_distribution<float> jitter(0.0f, 0.02f);
    int remembered = 0;
    for (auto it = speakerTurns.embeddings.cbegin(); it != speakerTurns.embeddings.cend() && remembered < 3;
         ++it) {
        std::vector<float> near = it.value();
        for (float& v : near)
            v += jitter(random);
        voices.remember(QStringLiteral("Stimme %1").arg(++remembered), near);
    }
    start = std::chrono::steady_clock::now();
    QSet<QString> speakers;
    for (const Transcribed& t : transcribed)
        for (const TranscriptSegment& segment : t.segments)
            speakers.insert(segment.speaker);
    const QMap<QString, QString> matched =
        voices.match(Transcriber::presentSpeakerEmbeddings(speakerTurns.embeddings, speakers));
    stages.done("known-voice matching", start, std::to_string(matched.size()) + " matched");
    if (until == "separation") {
        std::printf("[%s] total %.1f s up to the separation, peak resident %.2f GB\n", name, stages.total(),
                    peakResidentGB());
        return 0;
    }

    // The summary as the summary manager asks for it, on a transcript of the meeting's length.
    start = std::chrono::steady_clock::now();
    const auto model = LanguageModel::load(llmFolder);
    stages.done("language model load", start);
    const SummaryModelInfo info = *SummaryModelInfo::find(QStringLiteral("qwen3-4b"));
    const QMap<int, QString> names = {{0, QStringLiteral("Ich")},
                                      {1, QStringLiteral("Stimme 1")},
                                      {2, QStringLiteral("Stimme 2")},
                                      {3, QStringLiteral("Stimme 3")}};
    const QString text = transcriptText(turns, names);
    const QStringList parts = SummaryManager::chunks(text, info.chunkCharacters);
    const size_t instructionTokens = tokensOf(SummaryPrompts::instructions(false)) + chatFrameTokens;
    GenerationParameters parameters;
    parameters.temperature = SummaryManager::temperature;
    parameters.topP = 1.0f;
    parameters.seed = 1;
    const auto ask = [&](const std::string& stage, const QString& prompt, int maxTokens) {
        std::vector<int32_t> ids(instructionTokens + tokensOf(prompt));
        for (int32_t& t : ids)
            t = int32_t(random() % uint32_t(LanguageModelBench::qwen3_4b.vocab));
        LanguageModelSession session(model);
        parameters.maxTokens = maxTokens;
        const auto began = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point first;
        double firstCpu = 0;
        int written = 0;
        generateTokens(
            session, ids, parameters, {},
            [&](int32_t) {
                if (written++ == 0) {
                    first = std::chrono::steady_clock::now();
                    firstCpu = cpuSeconds();
                }
            },
            nullptr);
        const double prefill = std::chrono::duration<double>(first - began).count();
        const double decode = seconds(first);
        stages.add(stage + " prompt", prefill,
                   std::to_string(ids.size()) + " tokens, " +
                       std::to_string(int(double(ids.size()) / prefill)) + " tokens/s",
                   firstCpu);
        stages.add(stage + " " + std::to_string(maxTokens) + " tokens", decode,
                   std::to_string(double(maxTokens - 1) / decode).substr(0, 5) + " tokens/s");
    };
    std::printf("[%s] transcript of %lld characters in %lld part(s)\n", name, (long long)text.size(),
                (long long)parts.size());
    if (parts.size() == 1) {
        ask("summary", SummaryPrompts::singlePass(false, text), summaryTokens);
    } else {
        QStringList notes;
        for (qsizetype p = 0; p < parts.size(); ++p) {
            ask("notes " + std::to_string(p + 1),
                SummaryPrompts::chunkNote(false, int(p + 1), int(parts.size()), parts[p]), noteTokens);
            notes << SummaryPrompts::noteEntry(
                false, int(p + 1), QString(qsizetype(noteTokens * charactersPerToken), QLatin1Char('x')));
        }
        ask("summary", SummaryPrompts::combining(false, notes), summaryTokens);
    }

    std::printf("[%s] total %.1f s (%.2f min) for %.1f min of meeting, %zu transcript tokens; peak resident "
                "%.2f GB\n",
                name, stages.total(), stages.total() / 60, minutes, tokens, peakResidentGB());
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    double minutes = 60;
    std::string engine, until;
    bool separationOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--minutes") == 0 && i + 1 < argc)
            minutes = std::max(0.5, std::atof(argv[++i]));
        else if (std::strcmp(argv[i], "--engine") == 0 && i + 1 < argc)
            engine = argv[++i];
        else if (std::strcmp(argv[i], "--until") == 0 && i + 1 < argc)
            until = argv[++i];
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc &&
                 std::strcmp(argv[i + 1], "separation") == 0) {
            separationOnly = true;
            until = argv[++i];
        } else {
            std::fprintf(
                stderr,
                "usage: %s [--minutes N] [--engine whisper|parakeet] [--until transcription|separation] "
                "[--only separation]\n",
                argv[0]);
            return 2;
        }
    }
    if (!until.empty() && until != "transcription" && until != "separation") {
        std::fprintf(stderr, "unknown stage: %s\n", until.c_str());
        return 2;
    }
    if (separationOnly) {
        QCoreApplication app(argc, argv);
        return runPipeline("separation", minutes, until, true);
    }
    if (engine.empty()) {
        // One process per engine: the peaks stay apart, and no two engines are loaded at once.
        for (const char* e : {"whisper", "parakeet"}) {
            std::fflush(stdout);
            const pid_t child = fork();
            if (child == 0) {
                QCoreApplication app(argc, argv);
                std::exit(runPipeline(e, minutes, until, separationOnly));
            }
            int status = 0;
            waitpid(child, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                return 1;
        }
        return 0;
    }
    if (engine != "whisper" && engine != "parakeet") {
        std::fprintf(stderr, "unknown engine: %s\n", engine.c_str());
        return 2;
    }
    QCoreApplication app(argc, argv);
    return runPipeline(engine, minutes, until, separationOnly);
}
