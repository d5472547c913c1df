// The summary's Markdown on the largest texts a server may send: links nested 100,000 deep
// (500 kB), 300 kB of "_a*", 200,000 "[", 100,000 "[a](", and a long ordinary summary. Parsing
// is the inline parser alone; rendering builds the whole document as the summary view does.
#include "Sesvira/views/common/MarkdownText.h"

#include "OffscreenBenchMain.h"

#include <QApplication>
#include <QTextDocument>
#include <benchmark/benchmark.h>

using Sesvira::MarkdownText;

namespace {

QString input(int which) {
    switch (which) {
    case 0:
        return QStringLiteral("[").repeated(100000) + QStringLiteral("a") +
               QStringLiteral("](u)").repeated(100000);
    case 1:
        return QStringLiteral("_a*").repeated(100000);
    case 2:
        return QStringLiteral("[").repeated(200000);
    case 3:
        return QStringLiteral("[a](").repeated(100000);
    default:
        // 200,000 characters of headings, bullets, tasks and emphasis: the longest summary kept.
        return QStringLiteral("## Beschluss\n- **Budget** für das *nächste* Quartal, siehe "
                              "[Protokoll](https://example.org/p) und `Tabelle 3`\n- [ ] Angebot "
                              "~~bis Freitag~~ bis Montag prüfen\n")
            .repeated(1400)
            .left(200000);
    }
}

const char* const names[] = {"links nested 100,000 deep", "_a* 100,000 times", "[ 200,000 times",
                             "[a]( 100,000 times", "a 200,000-character summary"};

void parse(benchmark::State& state) {
    const QString text = input(int(state.range(0)));
    state.SetLabel(names[state.range(0)]);
    size_t spans = 0;
    for (auto _ : state) {
        spans = MarkdownText::inlineSpans(text).size();
    }
    state.counters["spans"] = double(spans);
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size() * 2);
}
BENCHMARK(parse)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void render(benchmark::State& state) {
    const QStringList lines = input(int(state.range(0))).split(QLatin1Char('\n'));
    state.SetLabel(names[state.range(0)]);
    QTextDocument document;
    for (auto _ : state) {
        MarkdownText::render(&document, lines, QApplication::font(), QApplication::palette());
    }
}
BENCHMARK(render)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return runOffscreenBenchmarks<QApplication>(argc, argv);
}
