#include "Sesvira/views/detail/SegmentText.h"

#include "Sesvira/views/common/DetailStyle.h"

#include <QLocale>
#include <QTextCursor>

#include <algorithm>
#include <cmath>

namespace Sesvira::SegmentText {

std::optional<QString> seekLink(double seconds) {
    if (!std::isfinite(seconds)) {
        return std::nullopt;
    }
    QString text = QString::number(seconds, 'g', QLocale::FloatingPointShortest);
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e'))) {
        text += QStringLiteral(".0");
    }
    return QLatin1String(seekScheme) + QLatin1Char(':') + text;
}

std::optional<double> seekTime(const QUrl& url) {
    if (url.scheme() != QLatin1String(seekScheme)) {
        return std::nullopt;
    }
    bool ok = false;
    const double value = url.toString().mid(int(qstrlen(seekScheme)) + 1).toDouble(&ok);
    if (!ok) {
        return std::nullopt;
    }
    return value;
}

QTextCharFormat wordFormat(const SesviraKit::TranscriptWord& word, const QTextCharFormat& base,
                           const QPalette& palette) {
    QTextCharFormat format = base;
    if (const auto link = seekLink(word.start)) {
        format.setAnchor(true);
        format.setAnchorHref(*link);
    }
    format.setForeground(DetailStyle::primary(palette));
    if (word.isUncertain()) {
        format.setUnderlineStyle(QTextCharFormat::DotLine);
        format.setUnderlineColor(DetailStyle::orange());
    }
    return format;
}

std::vector<WordRange> append(QTextCursor& cursor, const SesviraKit::TranscriptSegment& segment,
                              const QTextCharFormat& base, const QPalette& palette) {
    std::vector<WordRange> ranges;
    if (!segment.words || segment.words->empty()) {
        cursor.insertText(segment.text, base);
        return ranges;
    }
    ranges.reserve(segment.words->size());
    bool first = true;
    for (const SesviraKit::TranscriptWord& word : *segment.words) {
        if (!first) {
            cursor.insertText(QStringLiteral(" "), base);
        }
        first = false;
        ranges.push_back({cursor.position(), int(word.text.size())});
        cursor.insertText(word.text, wordFormat(word, base, palette));
    }
    return ranges;
}

bool isPlayingWord(const SesviraKit::TranscriptWord& word, double t) {
    return word.start <= t && t < std::max(word.end, word.start + 0.15);
}

bool isPlaying(const SesviraKit::TranscriptSegment& segment, double t) {
    return segment.start <= t && t < segment.end;
}

} // namespace Sesvira::SegmentText
