#include "SesviraKit/library/Recording.h"

#include "SesviraKit/core/FileError.h"
#include "SesviraKit/core/Format.h"
#include "SesviraKit/core/SaveFile.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/library/ExportFormat.h"
#include "SesviraKit/library/PDFWriter.h"
#include "SesviraKit/library/PlainTextLine.h"
#include "SesviraKit/library/SummaryPDF.h"
#include "SesviraKit/library/TranscriptItem.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLocale>
#include <QTextBoundaryFinder>

namespace SesviraKit {

namespace {

// User-perceived characters, so "Über" counts four even when written decomposed.
qsizetype graphemeCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() > 0) {
        ++count;
    }
    return count;
}

QString noTranscriptText() {
    return QCoreApplication::translate("SesviraKit", "Noch kein Transkript zum Exportieren.");
}

bool isBlank(QChar c) {
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

} // namespace

QString trimBlanks(const QString& text) {
    qsizetype from = 0;
    qsizetype to = text.size();
    while (from < to && isBlank(text[from])) {
        ++from;
    }
    while (to > from && isBlank(text[to - 1])) {
        --to;
    }
    return text.mid(from, to - from);
}

QString plainTextLine(const QString& line) {
    QString text = trimBlanks(line);
    while (text.startsWith(QLatin1Char('#'))) {
        text.remove(0, 1);
    }
    text = trimBlanks(text);
    if (text.startsWith(QStringLiteral("- [ ]"))) {
        text = QStringLiteral("☐") + text.mid(5);
    } else if (text.startsWith(QStringLiteral("- [x]"))) {
        text = QStringLiteral("☑") + text.mid(5);
    } else if (text.startsWith(QStringLiteral("- ")) || text.startsWith(QStringLiteral("* "))) {
        text = QStringLiteral("• ") + text.mid(2);
    }
    text.remove(QStringLiteral("**"));
    text.remove(QStringLiteral("__"));
    return text;
}

QStringList Recording::exportFiles() const {
    return {markdownPath(), SummaryPDF::path(audio()), ExportFormat(ExportFormat::txt).path(audio()),
            ExportFormat(ExportFormat::pdf).path(audio())};
}

QStringList Recording::exportHeaderLines() const {
    QStringList lines;
    lines << QCoreApplication::translate("SesviraKit", "Aufnahme: %1")
                 .arg(QLocale().toString(created().toLocalTime(), QLocale::ShortFormat));
    if (const auto meta = loadMeta(); meta && meta->app) {
        lines << QStringLiteral("App: ") + *meta->app;
    }
    return lines;
}

QString Recording::exportText(const Transcript& transcript) const {
    const QString title = name();
    QStringList lines;
    lines << title;
    lines << QString(graphemeCount(title), QLatin1Char('='));
    lines << exportHeaderLines();
    lines << QStringLiteral("Engine: ") + transcript.engine;
    lines << QString();
    if (const auto summary = loadSummary()) {
        lines << QCoreApplication::translate("SesviraKit", "ZUSAMMENFASSUNG (%1)").arg(summary->model);
        lines << QString();
        for (const QString& line : summary->text.split(QLatin1Char('\n'))) {
            lines << plainTextLine(line);
        }
        lines << QString();
        lines << QCoreApplication::translate("SesviraKit", "TRANSKRIPT");
        lines << QString();
    }
    lines << transcriptText(transcript);
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

StyledText Recording::exportAttributedText(const Transcript& transcript) const {
    using PDFWriter::Style;
    PDFWriter::Builder builder;
    builder.add(name(), Style::title);
    builder.add(
        (exportHeaderLines() << QStringLiteral("Engine: ") + transcript.engine).join(QStringLiteral(" · ")),
        Style::meta);
    if (const auto summary = loadSummary()) {
        builder.add(QCoreApplication::translate("SesviraKit", "Zusammenfassung"), Style::heading);
        builder.add(QCoreApplication::translate("SesviraKit", "%1 · Bitte prüfen: KI kann sich irren.")
                        .arg(summary->model),
                    Style::meta);
        for (const QString& piece : summary->text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QString line = trimBlanks(piece);
            if (line.isEmpty()) {
                continue;
            }
            builder.add(plainTextLine(line),
                        line.startsWith(QLatin1Char('#')) ? Style::subheading : Style::body);
        }
        builder.add(QCoreApplication::translate("SesviraKit", "Transkript"), Style::heading);
    }
    const QString noteLabel = QCoreApplication::translate("SesviraKit", "Notiz");
    for (const TranscriptItem& item : TranscriptItem::timeline(transcript.segments, loadNotes())) {
        if (const RecordingNote* note = item.noteValue()) {
            builder.addRow(Format::time(note->time), noteLabel, note->text, true);
        } else {
            const TranscriptSegment& segment = *item.segmentValue();
            builder.addRow(Format::time(segment.start), transcript.displayName(segment.speaker), segment.text,
                           false);
        }
    }
    return builder.text;
}

QString Recording::exportTranscript(ExportFormat format) const {
    const auto transcript = loadTranscript();
    if (!transcript) {
        throw SesviraError::message(noTranscriptText());
    }
    const QString target = format.path(audio());
    switch (format) {
    case ExportFormat::txt: {
        SaveFile file(target);
        if (!writeWhole(file, exportText(*transcript).toUtf8())) {
            throw SesviraError::message(
                QCoreApplication::translate("SesviraKit", "„%1“ kann nicht geschrieben werden: %2")
                    .arg(QFileInfo(target).fileName(), fileErrorText(file)));
        }
        break;
    }
    case ExportFormat::pdf:
        PDFWriter::write(exportAttributedText(*transcript), target);
        break;
    }
    return target;
}

} // namespace SesviraKit
