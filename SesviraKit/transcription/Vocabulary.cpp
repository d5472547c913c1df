/*
 * Turns the settings text into an ordered list of replacements and rewrites transcribed text with
 * them. Parsing cuts the text into lines and each line at "=>". The plain text version then runs
 * one regular expression per pair, while the segment version calls it for a segment's text and
 * corrects the timed words separately, by comparing their stems.
 */
#include "SesviraKit/transcription/Vocabulary.h"

#include <QRegularExpression>

namespace SesviraKit {

namespace {

bool isLineEnd(char16_t c) {
    return c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r' || c == u'\u0085' || c == u'\u2028' ||
           c == u'\u2029';
}

// A "\r\n" pair ends one line, not two, and whatever follows the last line end is appended too:
// "a\r\nb" gives "a" and "b", and an empty text gives one empty line.
QStringList lines(const QString& text) {
    QStringList result;
    qsizetype begin = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!isLineEnd(text.at(i).unicode())) {
            continue;
        }
        result.append(text.mid(begin, i - begin));
        if (text.at(i) == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') {
            ++i;
        }
        begin = i + 1;
    }
    result.append(text.mid(begin));
    return result;
}

// Blanks and tabs only: the space separators of every script plus U+0009.
bool isBlank(QChar c) {
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QString trimmedBlanks(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text.at(begin))) {
        ++begin;
    }
    while (end > begin && isBlank(text.at(end - 1))) {
        --end;
    }
    return text.mid(begin, end - begin);
}

// The lookarounds only ask that no letter or digit touches the match, so a term ending in
// punctuation still works: "C++" is found in "C++ code", while "art" is not found in "part".
QRegularExpression wordPattern(const QString& wrong) {
    return QRegularExpression(QStringLiteral("(?<![\\p{L}\\p{N}])") + QRegularExpression::escape(wrong) +
                                  QStringLiteral("(?![\\p{L}\\p{N}])"),
                              QRegularExpression::CaseInsensitiveOption);
}

// Punctuation in the Unicode sense (categories P*), trimmed from both ends of a word.
QString stem(const QString& word) {
    // Works on whole code points, since a punctuation mark outside the basic plane takes two
    // QChars and could otherwise be cut in half.
    const std::u32string scalars = word.toStdU32String();
    size_t begin = 0;
    size_t end = scalars.size();
    while (begin < end && QChar::isPunct(scalars[begin])) {
        ++begin;
    }
    while (end > begin && QChar::isPunct(scalars[end - 1])) {
        --end;
    }
    return QString::fromStdU32String(scalars.substr(begin, end - begin));
}

} // namespace

Vocabulary Vocabulary::parse(const QString& text) {
    Vocabulary vocabulary;
    for (const QString& line : lines(text)) {
        if (line.isEmpty()) {
            continue;
        }
        QStringList parts = line.split(QStringLiteral("=>"));
        for (QString& part : parts) {
            part = trimmedBlanks(part);
        }
        // Exactly two filled parts make a correction. "a =>" and "a => b => c" both fall through
        // to the bare term "a"; "=> b" and a line of blanks have an empty first part and are
        // dropped.
        if (parts.size() == 2 && !parts[0].isEmpty() && !parts[1].isEmpty()) {
            vocabulary.replacements.push_back({parts[0], parts[1]});
        } else if (!parts[0].isEmpty()) {
            // Mapping a term to itself unifies its case: the line "Kubernetes" turns "kubernetes"
            // into "Kubernetes".
            vocabulary.replacements.push_back({parts[0], parts[0]});
        }
    }
    return vocabulary;
}

QString Vocabulary::apply(const QString& text) const {
    QString result = text;
    for (const Replacement& pair : replacements) {
        const QRegularExpression pattern = wordPattern(pair.wrong);
        // Built by hand rather than with QString::replace so that "\1" or "$1" in `right` stays literal.
        QString replaced;
        qsizetype copied = 0;
        QRegularExpressionMatchIterator matches = pattern.globalMatch(result);
        if (!matches.hasNext()) {
            continue;
        }
        // Copies the gap before each match, then the replacement. With a => x, "a b a" gives "" +
        // "x", then " b " + "x", so "x b x".
        while (matches.hasNext()) {
            const QRegularExpressionMatch match = matches.next();
            replaced.append(QStringView(result).mid(copied, match.capturedStart() - copied));
            replaced.append(pair.right);
            copied = match.capturedEnd();
        }
        replaced.append(QStringView(result).mid(copied));
        result = replaced;
    }
    return result;
}

std::vector<TranscriptSegment> Vocabulary::apply(const std::vector<TranscriptSegment>& segments) const {
    if (replacements.empty()) {
        return segments;
    }
    std::vector<QRegularExpression> multiWord;
    for (const Replacement& pair : replacements) {
        if (pair.wrong.contains(u' ')) {
            multiWord.push_back(wordPattern(pair.wrong));
        }
    }
    std::vector<TranscriptSegment> result;
    result.reserve(segments.size());
    for (const TranscriptSegment& segment : segments) {
        TranscriptSegment fixed = segment;
        fixed.text = apply(segment.text);
        if (fixed.words) {
            for (TranscriptWord& word : *fixed.words) {
                const QString wordStem = stem(word.text);
                for (const Replacement& pair : replacements) {
                    if (pair.wrong.compare(wordStem, Qt::CaseInsensitive) == 0) {
                        // Only the stem is exchanged, so punctuation around it stays:
                        // "(kubernetes)," becomes "(Kubernetes),".
                        word.text.replace(wordStem, pair.right, Qt::CaseSensitive);
                        break;
                    }
                }
            }
        }
        for (const QRegularExpression& pattern : multiWord) {
            // Tested against the original text, because in `fixed.text` the term may already have
            // been replaced.
            if (pattern.match(segment.text).hasMatch()) {
                fixed.words.reset();
                break;
            }
        }
        result.push_back(std::move(fixed));
    }
    return result;
}

} // namespace SesviraKit
