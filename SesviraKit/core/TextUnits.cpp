#include "SesviraKit/core/TextUnits.h"

#include <QTextBoundaryFinder>

namespace SesviraKit::TextUnits {

namespace {

// Below U+0300 (Latin scripts without combining marks) and without CR, every code unit is one
// character; that is nearly all text here and spares the boundary finder.
bool isSimple(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() >= 0x0300 || c == QLatin1Char('\r')) {
            return false;
        }
    }
    return true;
}

} // namespace

qsizetype length(const QString& text) {
    if (isSimple(text)) {
        return text.size();
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() > 0) {
        ++count;
    }
    return count;
}

QString prefix(const QString& text, qsizetype count) {
    if (count <= 0) {
        return {};
    }
    if (isSimple(text)) {
        return text.left(count);
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype seen = 0;
    qsizetype position = 0;
    while ((position = finder.toNextBoundary()) > 0) {
        if (++seen == count) {
            return text.left(position);
        }
    }
    return text;
}

} // namespace SesviraKit::TextUnits
