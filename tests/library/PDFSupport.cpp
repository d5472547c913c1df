/*
 * Checks on finished PDFs go through the poppler command line tools here, each started as a
 * separate process. Text and document information come from a tool's standard output, and the
 * field lookup and page count build on that same information. Rendering instead leaves images on
 * disk and lists what it finds there.
 */
#include "PDFSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>

namespace ExportTest {

namespace {

QString run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    // Failing to start, running past 30 seconds, crashing and a non-zero exit all end here, and
    // partial output is dropped.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

} // namespace

QString pdfText(const QString& pdf, int firstPage, int lastPage) {
    QStringList arguments{QStringLiteral("-enc"), QStringLiteral("UTF-8")};
    if (firstPage > 0) {
        arguments << QStringLiteral("-f") << QString::number(firstPage);
    }
    if (lastPage > 0) {
        arguments << QStringLiteral("-l") << QString::number(lastPage);
    }
    arguments << pdf << QStringLiteral("-");
    // Ligatures ("ﬀ") come back as their letters.
    return run(QStringLiteral("pdftotext"), arguments).normalized(QString::NormalizationForm_KC);
}

QString pdfInfo(const QString& pdf) {
    return run(QStringLiteral("pdfinfo"), {QStringLiteral("-enc"), QStringLiteral("UTF-8"), pdf});
}

QString pdfInfoField(const QString& pdf, const QString& key) {
    // With the colon, the key Page cannot match the line for Pages.
    const QString prefix = key + QLatin1Char(':');
    for (const QString& line : pdfInfo(pdf).split(QLatin1Char('\n'))) {
        if (line.startsWith(prefix)) {
            return line.mid(prefix.size()).trimmed();
        }
    }
    return {};
}

int pageCount(const QString& pdf) {
    bool ok = false;
    const int pages = pdfInfoField(pdf, QStringLiteral("Pages")).toInt(&ok);
    return ok ? pages : -1;
}

QStringList renderArtifact(const QString& pdf, const QString& stem) {
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/artifacts/export");
    QDir().mkpath(folder);
    QDir dir(folder);
    // Images of an earlier run with more pages would otherwise be listed as this run's.
    for (const QString& old : dir.entryList({stem + QStringLiteral("-*.png")})) {
        dir.remove(old);
    }
    run(QStringLiteral("pdftoppm"), {QStringLiteral("-png"), QStringLiteral("-r"), QStringLiteral("60"), pdf,
                                     folder + QLatin1Char('/') + stem});
    QStringList files;
    // pdftoppm pads page numbers to one width, so name order is page order.
    for (const QString& name : dir.entryList({stem + QStringLiteral("-*.png")}, QDir::Files, QDir::Name)) {
        files << dir.filePath(name);
    }
    return files;
}

} // namespace ExportTest
