/*
 * Reduces text to letters, numbers, marks, hyphens and blanks, and builds the form for comparing
 * segments on top of that. For example, " Hello, World! " is lower-cased, loses its comma and
 * exclamation mark, then its outer blanks, and ends as "hello world".
 */
#include "SesviraKit/transcription/NormalizedText.h"

namespace SesviraKit {

namespace {

bool kept(char32_t scalar) {
    if (scalar == U'-' || scalar == U' ') {
        return true;
    }
    return QChar::isLetterOrNumber(scalar) || QChar::isMark(scalar);
}

} // namespace

QString normalizedText(const QString& text) {
    QString result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t scalar = text.at(i).unicode();
        qsizetype length = 1;
        // Characters beyond U+FFFF take two units and must be classified as one; an unpaired
        // surrogate is no letter, number or mark and drops out.
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            scalar = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            length = 2;
        }
        if (kept(scalar)) {
            result.append(text.mid(i, length));
        }
        i += length - 1;
    }
    return result;
}

QString comparisonForm(const QString& text) {
    QString form = normalizedText(text.toLower());
    // Trimming follows the filter because removed punctuation can expose blanks: "! hi" becomes "
    // hi" first.
    qsizetype begin = 0;
    qsizetype end = form.size();
    while (begin < end && form.at(begin) == u' ') {
        ++begin;
    }
    while (end > begin && form.at(end - 1) == u' ') {
        --end;
    }
    return form.mid(begin, end - begin).normalized(QString::NormalizationForm_C);
}

} // namespace SesviraKit
