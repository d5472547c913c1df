// Search terms of a passage, a question across a library of recordings, the help context of a
// pasted megabyte, and cutting a track into parts for the external server.
#include "SesviraKit/ai/HelpLibrary.h"
#include "SesviraKit/ai/RecordingSearch.h"
#include "SesviraKit/ai/SearchTerms.h"
#include "SesviraKit/remote/RemoteAI.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <random>

using namespace SesviraKit;

namespace {

// Draws twelve words, repeats allowed, and closes them with a full stop. The generator comes from
// the caller and keeps its state between calls, so successive sentences differ while a fixed seed
// gives the same text on each run.
QString sentence(std::mt19937& random) {
    static const char* const words[] = {"Budget",     "Protokoll", "Kündigung", "Aufnahme", "Termin",
                                        "Kunde",      "Angebot",   "nächste",   "Woche",    "wir",
                                        "sollten",    "das",       "Projekt",   "Zahlen",   "Quartal",
                                        "besprechen", "Vertrag",   "Lieferung"};
    QStringList out;
    for (int i = 0; i < 12; ++i) {
        out << QString::fromUtf8(words[random() % std::size(words)]);
    }
    return out.join(QLatin1Char(' ')) + QLatin1Char('.');
}

// 100 recordings of one hour each (720 segments) with a summary, made once.
const std::vector<Recording>& library() {
    // The folder must be declared before the recordings: the initializer below writes into it, and
    // statics are destroyed in reverse order, so the files outlast the list and are removed when
    // the process ends.
    static QTemporaryDir dir;
    static const std::vector<Recording> recordings = [] {
        std::mt19937 random(7);
        std::vector<Recording> out;
        for (int r = 0; r < 100; ++r) {
            const QString audio = dir.filePath(QStringLiteral("Besprechung %1.m4a").arg(r));
            // Opening for writing creates an empty file. No sound is written; the recording's
            // content here is its transcript and summary.
            QFile(audio).open(QIODevice::WriteOnly);
            // Each recording is a day older than the one before: r = 0 is dated now, r = 99 lies
            // 99 days back.
            Recording recording(audio, QDateTime::currentDateTimeUtc().addDays(-r));
            std::vector<TranscriptSegment> segments;
            for (int s = 0; s < 720; ++s) {
                // Segment s fills 4.5 s of its own 5 s slot, so segments are in order and never
                // overlap: the last, s = 719, runs from 3595 to 3599.5 s. The two speakers
                // alternate.
                segments.emplace_back(s * 5.0, s * 5.0 + 4.5, s % 2 ? "Ich" : "Andere", sentence(random));
            }
            recording.saveTranscript(Transcript("Whisper", QDateTime::currentDateTimeUtc(), 1, segments));
            recording.saveSummary(Summary{"m", QDateTime::currentDateTimeUtc(), 1, sentence(random)});
            out.push_back(recording);
        }
        return out;
    }();
    return recordings;
}

} // namespace

static void searchTermsOfAPassage(benchmark::State& state) {
    std::mt19937 random(1);
    QString passage;
    while (passage.size() < 1500) {
        passage += sentence(random) + QLatin1Char('\n');
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(searchTerms(passage));
    }
    // QString holds UTF-16, two bytes a code unit, hence the factor 2; the rate would differ if
    // counted in UTF-8.
    state.SetBytesProcessed(int64_t(state.iterations()) * passage.size() * 2);
}
BENCHMARK(searchTermsOfAPassage);

static void questionAcrossHundredHourLongRecordings(benchmark::State& state) {
    // Fetched before the loop, so that writing the hundred recordings is not timed.
    const auto& recordings = library();
    for (auto _ : state) {
        benchmark::DoNotOptimize(RecordingSearch::askContext(
            QStringLiteral("Was wurde zum Budget im Quartal gesagt?"), recordings, 18000));
    }
}
BENCHMARK(questionAcrossHundredHourLongRecordings)->Unit(benchmark::kMillisecond);

// A megabyte pasted into the help question: German with typographic quotes and an emoji, so
// that the Latin fast path does not serve it, and Chinese without spaces.
static void helpContextOfAPastedMegabyte(benchmark::State& state) {
    std::unique_ptr<HelpLibrary> library(HelpLibrary::forLanguage(false));
    const QString piece = state.range(0) == 0
                              ? QStringLiteral("Wie nehme ich „Besprechungen“ auf? 🙂 – Grüße ")
                              : QStringLiteral("会议纪要：我们讨论了预算。");
    // The integer division keeps whole pieces, and size counts UTF-16 units, not bytes or visible
    // characters. The Chinese piece has 13 units, so it is repeated 76,923 times, which gives
    // 999,999 units.
    const QString question = piece.repeated(1000000 / piece.size());
    state.SetLabel(state.range(0) == 0 ? "German" : "Chinese");
    for (auto _ : state) {
        benchmark::DoNotOptimize(library->document()->helpContext(question, 20000));
    }
}
BENCHMARK(helpContextOfAPastedMegabyte)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

static void splitTenMinutesForTheServer(benchmark::State& state) {
    QTemporaryDir dir;
    const QString input = dir.filePath(QStringLiteral("ich.wav"));
    // Runs the sox program and waits for it, so the ten-minute mono file is complete before timing
    // begins.
    QProcess::execute(QStringLiteral("sox"),
                      {"-n", "-r", "48000", "-c", "1", input, "synth", "600", "pinknoise", "gain", "-20"});
    for (auto _ : state) {
        // Each iteration splits into a folder of its own and removes it again, so parts don't pile
        // up. Both steps count towards the measured time.
        const QString folder = RemoteAI::makeTemporaryFolderPath();
        benchmark::DoNotOptimize(RemoteAI::splitAudio(input, folder, 300.0));
        RemoteAI::removeTemporaryFolder(folder);
    }
}
BENCHMARK(splitTenMinutesForTheServer)->Unit(benchmark::kMillisecond)->Iterations(2);

// Written out instead of BENCHMARK_MAIN so that a Qt application object exists while the
// benchmarks run.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
