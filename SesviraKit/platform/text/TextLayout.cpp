#include "SesviraKit/platform/text/TextLayout.h"

#include <QImage>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

namespace SesviraKit {

namespace {

// Positions are compared with a little slack, so a text of exactly one frame fits that frame.
constexpr qreal slack = 0.01;

QFont deviceFont(const TextStyle& style) {
    QFont font(style.font, TextLayout::device());
    if (style.kerning != 0) {
        font.setLetterSpacing(QFont::AbsoluteSpacing, style.kerning);
    }
    return font;
}

} // namespace

const QPaintDevice* TextLayout::device() {
    static const QImage image = [] {
        QImage i(1, 1, QImage::Format_ARGB32);
        i.setDotsPerMeterX(2835); // 72 dpi
        i.setDotsPerMeterY(2835);
        return i;
    }();
    return &image;
}

TextLayout::TextLayout(const StyledText& text, qreal width)
    : width_(width) {
    const QString& string = text.string();
    qsizetype start = 0;
    while (start < string.size()) {
        qsizetype end = string.indexOf(QLatin1Char('\n'), start);
        const bool hasFeed = end >= 0;
        if (!hasFeed) {
            end = string.size();
        }
        const TextStyle* paragraphStyle = text.styleAt(start);
        auto layout = std::make_unique<QTextLayout>(string.mid(start, end - start),
                                                    deviceFont(*paragraphStyle), device());
        QTextOption option(paragraphStyle->alignment);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout->setTextOption(option);
        QList<QTextLayout::FormatRange> formats;
        for (const StyledText::Run& run : text.runs()) {
            const qsizetype from = std::max(run.start, start);
            const qsizetype to = std::min(run.start + run.length, end);
            if (from >= to) {
                continue;
            }
            QTextLayout::FormatRange range;
            range.start = int(from - start);
            range.length = int(to - from);
            range.format.setFont(deviceFont(run.style));
            range.format.setForeground(run.style.color);
            formats.append(range);
        }
        layout->setFormats(formats);
        layout->setCacheEnabled(true);

        const int paragraph = int(paragraphs_.size());
        layout->beginLayout();
        int index = 0;
        for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine(), ++index) {
            line.setLeadingIncluded(true);
            line.setLineWidth(width);
            line.setPosition(QPointF(0, 0));
            Line entry;
            entry.start = start + line.textStart();
            entry.length = line.textLength();
            entry.height = line.height();
            entry.gapBefore = index == 0 ? paragraphStyle->spaceBefore : paragraphStyle->lineSpacing;
            entry.paragraph = paragraph;
            lines_.push_back(entry);
            refs_.push_back(Ref{paragraph, index});
        }
        layout->endLayout();
        if (!lines_.empty() && lines_.back().paragraph == paragraph) {
            // The last line owns the rest of the paragraph, its line feed included.
            lines_.back().length = end + (hasFeed ? 1 : 0) - lines_.back().start;
        }
        paragraphs_.push_back(std::move(layout));
        start = end + 1;
    }
}

TextLayout::~TextLayout() = default;

qreal TextLayout::height() const {
    return height(0, int(lines_.size()));
}

qreal TextLayout::height(int first, int count) const {
    qreal y = 0;
    const int end = std::min(first + count, int(lines_.size()));
    for (int i = std::max(first, 0); i < end; ++i) {
        y += (i == first ? 0 : lines_[size_t(i)].gapBefore) + lines_[size_t(i)].height;
    }
    return y;
}

int TextLayout::fit(int first, qreal frameHeight) const {
    qreal y = 0;
    int count = 0;
    for (size_t i = size_t(std::max(first, 0)); i < lines_.size(); ++i) {
        const qreal bottom = y + (count == 0 ? 0 : lines_[i].gapBefore) + lines_[i].height;
        if (bottom > frameHeight + slack) {
            break;
        }
        y = bottom;
        ++count;
    }
    return count;
}

void TextLayout::draw(QPainter& painter, int first, int count, QPointF origin) const {
    qreal y = origin.y();
    for (int i = first; i < first + count && i < int(lines_.size()); ++i) {
        if (i > first) {
            y += lines_[size_t(i)].gapBefore;
        }
        const Ref ref = refs_[size_t(i)];
        paragraphs_[size_t(ref.paragraph)]->lineAt(ref.line).draw(&painter, QPointF(origin.x(), y));
        y += lines_[size_t(i)].height;
    }
}

} // namespace SesviraKit
