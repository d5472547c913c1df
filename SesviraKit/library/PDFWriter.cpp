/*
 * Turns styled paragraphs into a PDF with a numbered footer on each page. A Builder gathers the
 * paragraphs in one StyledText; write lays that text out once, has paginate cut the layout's lines
 * into ranges that fit the frame's height, and draws one range per page. textFrame ties the steps
 * together: its width sets the line breaks, its height the page breaks and its corner the drawing
 * position, so a change there moves all three.
 */
#include "SesviraKit/library/PDFWriter.h"

#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/platform/text/PDFDocument.h"
#include "SesviraKit/platform/text/TextLayout.h"

#include <QCoreApplication>

namespace SesviraKit::PDFWriter {

namespace {

// In points. The frame ends 56 above the page's bottom edge and the footer's baseline lies 28
// above it, inside the margin, so body text and footer stay apart.
constexpr qreal inset = 56;
constexpr qreal footerBaselineFromBottom = 28;

QColor grey(qreal level) {
    return QColor::fromRgbF(float(level), float(level), float(level));
}

// A field a case does not set keeps the default of TextStyle; the title, for one, sets neither
// colour nor space before.
TextStyle styleFor(Style style) {
    TextStyle s;
    switch (style) {
    case Style::title:
        s.font = TextStyle::systemFont(18, true);
        break;
    case Style::meta:
        s.font = TextStyle::systemFont(9, false);
        s.color = grey(0.45);
        s.spaceBefore = 2;
        break;
    case Style::heading:
        s.font = TextStyle::systemFont(14, true);
        s.spaceBefore = 16;
        break;
    case Style::subheading:
        s.font = TextStyle::systemFont(11, true);
        s.spaceBefore = 8;
        break;
    case Style::body:
        s.font = TextStyle::systemFont(10.5, false);
        s.spaceBefore = 2;
        break;
    }
    return s;
}

} // namespace

QRectF textFrame() {
    const QSizeF page = PDFDocument::pageSize();
    // The inset counts twice in each direction: a page of 595 by 842 points leaves a frame of 483
    // by 730.
    return QRectF(inset, inset, page.width() - 2 * inset, page.height() - 2 * inset);
}

void Builder::add(const QString& paragraph, Style style) {
    text.append(paragraph + QLatin1Char('\n'), styleFor(style));
}

void Builder::addRow(const QString& time, const QString& label, const QString& rowText, bool isNote) {
    const QColor color = isNote ? QColor::fromRgbF(0.8f, 0.4f, 0.0f) : QColor(0, 0, 0);
    TextStyle timeStyle;
    timeStyle.font = TextStyle::systemFont(9, false);
    timeStyle.color = grey(0.45);
    timeStyle.spaceBefore = 4;
    TextStyle labelStyle;
    labelStyle.font = TextStyle::systemFont(10.5, true);
    labelStyle.color = color;
    labelStyle.spaceBefore = 4;
    // Starts from the label's style so that the text keeps its colour and spacing; just the weight
    // changes. The three runs form one paragraph, which the line feed in the last one ends.
    TextStyle textStyle = labelStyle;
    textStyle.font = TextStyle::systemFont(10.5, false);
    text.append(time + QStringLiteral("   "), timeStyle);
    text.append(label + QStringLiteral(": "), labelStyle);
    text.append(rowText + QLatin1Char('\n'), textStyle);
}

std::vector<Page> paginate(const TextLayout& layout) {
    const auto& lines = layout.lines();
    const qreal frameHeight = textFrame().height();
    std::vector<Page> pages;
    int line = 0;
    do {
        Page page;
        page.firstLine = line;
        // When lines remain the count is at least 1. A line for which fit gives 0 would otherwise
        // leave the loop at the same line forever.
        page.lineCount = std::max(layout.fit(line, frameHeight), line < int(lines.size()) ? 1 : 0);
        if (page.lineCount > 0) {
            const auto& first = lines[size_t(line)];
            const auto& last = lines[size_t(line + page.lineCount - 1)];
            page.start = first.start;
            // From the start of the first line to the end of the last: lines starting at 100 and
            // 180, the last 20 long, give 180 + 20 - 100 = 100.
            page.length = last.start + last.length - first.start;
        }
        pages.push_back(page);
        line += page.lineCount;
    } while (line < int(lines.size()));
    return pages;
}

void write(const StyledText& text, const QString& path) {
    PDFDocument document(path);
    if (!document.isOpen()) {
        throw SesviraError::message(
            QCoreApplication::translate("SesviraKit", "PDF konnte nicht angelegt werden."));
    }
    const QRectF frame = textFrame();
    const TextLayout layout(text, frame.width());
    QFont footerFont(QStringLiteral("Helvetica"));
    footerFont.setPointSizeF(8);
    // Binds the font to the layout's device, so that its point size is resolved at that device's
    // resolution. The size is set before, as this makes a copy.
    footerFont = QFont(footerFont, TextLayout::device());
    const qreal footerBaseline = PDFDocument::pageSize().height() - footerBaselineFromBottom;

    int number = 1;
    for (const Page& page : paginate(layout)) {
        document.beginPage();
        QPainter& painter = document.painter();
        layout.draw(painter, page.firstLine, page.lineCount, frame.topLeft());
        painter.setFont(footerFont);
        painter.setPen(grey(0.5));
        // drawText with a point takes it as the left end of the baseline, not as the top corner of
        // the text.
        painter.drawText(QPointF(inset, footerBaseline),
                         QCoreApplication::translate("SesviraKit", "Seite %1 · Sesvira").arg(number));
        ++number;
    }
    // A failure that shows up when the document is completed is reported with the same message as
    // one on opening.
    if (!document.finish()) {
        throw SesviraError::message(
            QCoreApplication::translate("SesviraKit", "PDF konnte nicht angelegt werden."));
    }
}

} // namespace SesviraKit::PDFWriter
