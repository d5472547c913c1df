// Export of a long meeting: text layout and pagination, the PDF file, and the summary report.
#include "SesviraKit/library/PDFWriter.h"
#include "SesviraKit/library/SummaryPDF.h"
#include "SesviraKit/platform/text/TextLayout.h"

#include "OffscreenBenchMain.h"

#include <QGuiApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

using namespace SesviraKit;

namespace {

// About two hours of conversation: one row every 5 s.
StyledText transcriptText(int rows) {
    // The text is gathered through one builder in reading order: title, meta line, then the rows;
    // the finished text is read from its member at the end.
    PDFWriter::Builder builder;
    builder.add(QStringLiteral("Quartalsplanung"), PDFWriter::Style::title);
    builder.add(QStringLiteral("Aufnahme: 18.12.25 14:03 · Engine: Whisper"), PDFWriter::Style::meta);
    for (int i = 0; i < rows; ++i) {
        // Row i starts at i * 5 seconds. Twelve rows make a minute, and the seconds are padded to
        // two digits: row 13 reads 1:05. Minutes don't roll over into hours, so row 1439 reads
        // 119:55.
        builder.addRow(QStringLiteral("%1:%2").arg(i / 12).arg(i % 12 * 5, 2, 10, QLatin1Char('0')),
                       i % 2 ? QStringLiteral("Ich") : QStringLiteral("Sprecher 1"),
                       QStringLiteral("Wir gehen die Übergabe durch und prüfen, ob die Größe des Budgets für "
                                      "das nächste Quartal reicht."),
                       false);
    }
    return builder.text;
}

// The text is built before the loop, so only layout and pagination are timed. Passing the result's
// size to DoNotOptimize keeps the compiler from discarding the work.
void BM_TranscriptLayout(benchmark::State& state) {
    const StyledText text = transcriptText(int(state.range(0)));
    for (auto _ : state) {
        const TextLayout layout(text, PDFWriter::textFrame().width());
        benchmark::DoNotOptimize(PDFWriter::paginate(layout).size());
    }
}
// 1440 rows of 5 s are 7200 s, the two hours.
BENCHMARK(BM_TranscriptLayout)->Arg(1440)->Unit(benchmark::kMillisecond);

void BM_TranscriptPDF(benchmark::State& state) {
    const StyledText text = transcriptText(int(state.range(0)));
    QTemporaryDir dir;
    for (auto _ : state) {
        // Every iteration writes to the same path, so files don't pile up in the temporary folder.
        PDFWriter::write(text, dir.filePath(QStringLiteral("t.pdf")));
    }
}
BENCHMARK(BM_TranscriptPDF)->Arg(1440)->Unit(benchmark::kMillisecond);

void BM_SummaryReport(benchmark::State& state) {
    SummaryPDF pdf;
    pdf.title = QStringLiteral("Quartalsplanung");
    pdf.facts = {{QStringLiteral("Datum"), QStringLiteral("18. Dezember 2025")},
                 {QStringLiteral("Dauer"), QStringLiteral("2:00:00 h")}};
    pdf.summary.model = QStringLiteral("Qwen3 4B");
    pdf.summary.text = QStringLiteral("## Kurzfassung\n- Budget reicht\n- [x] Plan steht\n");
    for (int i = 0; i < 40; ++i) {
        // One arg call replaces both %1 markers: for i = 7 the heading is Punkt 7 and the task
        // Aufgabe 7.
        pdf.summary.text += QStringLiteral("## Punkt %1\nEin Absatz über die **Übergabe** und die nächsten "
                                           "Schritte des Teams.\n- [ ] Aufgabe %1\n")
                                .arg(i);
    }
    QTemporaryDir dir;
    for (auto _ : state) {
        pdf.render(dir.filePath(QStringLiteral("s.pdf")));
    }
}
BENCHMARK(BM_SummaryReport)->Unit(benchmark::kMillisecond);

} // namespace

// Qt's font classes need a QGuiApplication, hence this main in place of BENCHMARK_MAIN.
int main(int argc, char** argv) {
    return runOffscreenBenchmarks<QGuiApplication>(argc, argv);
}
