/*
 * Times listing all recordings of a library with projects, and saving then loading one long
 * transcript. Both benchmarks build their files in a temporary folder before the timed loop, so
 * setup stays out of the figures. The audio files are empty.
 */
#include "SesviraKit/core/AppSupport.h"
#include "SesviraKit/library/Recording.h"
#include "SesviraKit/library/RecordingLibrary.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

using namespace SesviraKit;

namespace {

// A library folder with `count` recordings (each with a sidecar folder and Markdown file, as after
// transcription) spread over the library and four projects.
struct Library {
    explicit Library(int count) {
        QStringList folders{dir.filePath(QStringLiteral("Aufnahmen"))};
        for (int p = 0; p < 4; ++p) {
            folders << dir.filePath(QStringLiteral("Projekt %1").arg(p));
            projects << Project(QStringLiteral("Projekt %1").arg(p), folders.last());
        }
        // mkpath also creates the parent folder, which must exist before the files below can be
        // opened.
        for (const QString& folder : folders) {
            QDir().mkpath(folder + QStringLiteral("/.sesvira"));
        }
        for (int i = 0; i < count; ++i) {
            // Recordings go round the five folders in turn: a count of 100 puts 20 in each.
            const QString folder = folders[i % folders.size()];
            const QString name = QStringLiteral("2024-05-01 09.%1 Teams").arg(i, 4, 10, QLatin1Char('0'));
            // Opening for writing creates an empty file, and the temporary QFile closes it at the
            // end of the statement.
            QFile(folder + QLatin1Char('/') + name + QStringLiteral(".m4a")).open(QIODevice::WriteOnly);
            QFile(folder + QLatin1Char('/') + name + QStringLiteral(".md")).open(QIODevice::WriteOnly);
            QDir().mkpath(folder + QStringLiteral("/.sesvira/") + name);
        }
        library.emplace(folders.first(), projects);
    }

    // Members are destroyed in reverse order, so the library goes before the folder it points to
    // is deleted.
    QTemporaryDir dir;
    QList<Project> projects;
    std::optional<RecordingLibrary> library;
};

Transcript longTranscript(int segments) {
    std::vector<TranscriptSegment> list;
    for (int i = 0; i < segments; ++i) {
        std::vector<TranscriptWord> words;
        for (int w = 0; w < 12; ++w) {
            // Words start 0.3 s apart, so the twelfth ends 3.55 s into its segment, within the
            // segment's 4.5 s.
            words.push_back(
                TranscriptWord{QStringLiteral("Wort"), i * 5.0 + w * 0.3, i * 5.0 + w * 0.3 + 0.25, 0.9f});
        }
        // Every third segment is Ich, the others S0 to S3 by i % 4: segments 0 to 5 give Ich, S1,
        // S2, Ich, S0, S1.
        list.emplace_back(i * 5.0, i * 5.0 + 4.5,
                          i % 3 == 0 ? QStringLiteral("Ich") : QStringLiteral("S%1").arg(i % 4),
                          QStringLiteral("Ein Satz mit zwölf Wörtern, wie er in einer Besprechung fällt."),
                          std::move(words));
    }
    return Transcript(QStringLiteral("Whisper"), QDateTime::currentDateTimeUtc(), 60, std::move(list));
}

} // namespace

static void libraryScan(benchmark::State& state) {
    Library library(int(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(library.library->allRecordings());
    }
    // Iterations times recordings, so the report shows recordings per second.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(libraryScan)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond);

// A two-hour meeting: 1440 segments with word timings.
static void transcriptSaveAndLoad(benchmark::State& state) {
    QTemporaryDir dir;
    const Recording recording(dir.filePath(QStringLiteral("Runde.m4a")), QDateTime::currentDateTimeUtc());
    QFile(recording.audio()).open(QIODevice::WriteOnly);
    const Transcript transcript = longTranscript(1440);
    for (auto _ : state) {
        recording.saveTranscript(transcript);
        benchmark::DoNotOptimize(recording.loadTranscript());
    }
}
BENCHMARK(transcriptSaveAndLoad)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
