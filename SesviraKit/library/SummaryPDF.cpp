#include "SesviraKit/library/SummaryPDF.h"

namespace SesviraKit {

QString SummaryPDF::url(const QString& audio) {
    const qsizetype slash = audio.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = audio.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > slash + 1 ? audio.left(dot) : audio;
    return stem + QStringLiteral(" \u2013 Zusammenfassung.pdf");
}

} // namespace SesviraKit
