#pragma once

#include <QString>
#include <QStringList>

namespace ExportTest {

// Output of a poppler tool run on a PDF; empty when the tool failed.
QString pdfText(const QString& pdf, int firstPage = 0, int lastPage = 0);
QString pdfInfo(const QString& pdf);
int pageCount(const QString& pdf);
// The value of one "Key:" line of pdfinfo.
QString pdfInfoField(const QString& pdf, const QString& key);

// Renders the pages to PNG at 60 dpi in the artifact folder (tests/artifacts/export beside the test
// program) under the given stem, for a person to look at. Returns the PNG files.
QStringList renderArtifact(const QString& pdf, const QString& stem);

} // namespace ExportTest
