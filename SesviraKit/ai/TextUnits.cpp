#include "SesviraKit/ai/TextUnits.h"

#include <QTextBoundaryFinder>

namespace SesviraKit::TextUnits {

qsizetype length(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() > 0) {
        ++count;
    }
    return count;
}

QString prefix(const QString& text, qsizetype count)
{
    if (count <= 0) {
        return {};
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
