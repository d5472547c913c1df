#include "SesviraKit/library/SummaryPDF.h"

#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/platform/text/PDFDocument.h"
#include "SesviraKit/platform/text/TextLayout.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace SesviraKit {

namespace {

// A4 in points, as PDFDocument::pageSize.
constexpr qreal pageWidth = 595.28;
constexpr qreal pageHeight = 841.89;
constexpr qreal margin = 54;
constexpr qreal contentWidth = pageWidth - 2 * margin;
constexpr qreal laterPageTop = 78;
constexpr qreal bottomLimit = pageHeight - 78;
// A block only moves to a new page when it would start below this; one that already starts at
// the top of a page stays even when it does not fit.
constexpr qreal breakThreshold = 84;

QColor grey(qreal level, qreal alpha = 1) {
    return QColor::fromRgbF(float(level), float(level), float(level), float(alpha));
}

struct RoleStyle {
    qreal size;
    bool alwaysBold;
    const QColor& color;
    qreal kerning;
    qreal lineSpacing;
    Qt::Alignment alignment;
};

RoleStyle roleStyle(SummaryPDF::Role role) {
    using Role = SummaryPDF::Role;
    switch (role) {
    case Role::kicker:
        return {8.5, true, SummaryPDF::accent(), 1.4, 0, Qt::AlignLeft};
    case Role::title:
        return {24, true, SummaryPDF::textColor(), 0, 2, Qt::AlignLeft};
    case Role::factLabel:
    case Role::participantsLabel:
        return {7.5, true, SummaryPDF::secondaryColor(), 0.8, 0, Qt::AlignLeft};
    case Role::factValue:
    case Role::participantsValue:
        return {10.5, false, SummaryPDF::textColor(), 0, 0, Qt::AlignLeft};
    case Role::heading:
        return {13, true, SummaryPDF::accent(), 0, 0, Qt::AlignLeft};
    case Role::boxLabel:
        return {8, true, SummaryPDF::accent(), 1.2, 0, Qt::AlignLeft};
    case Role::paragraph:
        return {10.5, false, SummaryPDF::textColor(), 0, 4, Qt::AlignLeft};
    case Role::bullet:
    case Role::taskOpen:
        return {10.5, false, SummaryPDF::textColor(), 0, 3, Qt::AlignLeft};
    case Role::taskDone:
        return {10.5, false, SummaryPDF::secondaryColor(), 0, 3, Qt::AlignLeft};
    case Role::runningHeader:
        return {8, false, SummaryPDF::secondaryColor(), 0, 0, Qt::AlignLeft};
    case Role::footerNote:
        return {7.5, false, SummaryPDF::secondaryColor(), 0, 0, Qt::AlignLeft};
    case Role::pageNumber:
        return {7.5, false, SummaryPDF::secondaryColor(), 0, 0, Qt::AlignRight};
    }
    return {10.5, false, SummaryPDF::textColor(), 0, 0, Qt::AlignLeft};
}

SummaryPDF::Item textItem(StyledText styled, QRectF rect) {
    SummaryPDF::Item item;
    item.kind = SummaryPDF::Item::text;
    item.styled = std::move(styled);
    item.rect = rect;
    return item;
}

SummaryPDF::Item fillItem(QRectF rect, const QColor& color, qreal radius) {
    SummaryPDF::Item item;
    item.kind = SummaryPDF::Item::fill;
    item.rect = rect;
    item.color = color;
    item.radius = radius;
    return item;
}

SummaryPDF::Item ruleItem(qreal y) {
    SummaryPDF::Item item;
    item.kind = SummaryPDF::Item::rule;
    item.y = y;
    return item;
}

} // namespace

const QColor& SummaryPDF::accent() {
    static const QColor color = QColor::fromRgbF(0.2f, 0.33f, 0.8f);
    return color;
}

const QColor& SummaryPDF::accentFill() {
    static const QColor color = QColor::fromRgbF(0.2f, 0.33f, 0.8f, 0.07f);
    return color;
}

const QColor& SummaryPDF::textColor() {
    static const QColor color = grey(0.12);
    return color;
}

const QColor& SummaryPDF::secondaryColor() {
    static const QColor color = grey(0.45);
    return color;
}

const QColor& SummaryPDF::ruleColor() {
    static const QColor color = grey(0.85);
    return color;
}

SummaryPDF::Item SummaryPDF::Item::moved(qreal dy) const {
    Item item = *this;
    item.rect.translate(0, dy);
    item.y += dy;
    item.point.ry() += dy;
    return item;
}

StyledText SummaryPDF::styledText(const QString& text, Role role) {
    const RoleStyle look = roleStyle(role);
    TextStyle regular;
    regular.color = look.color;
    regular.kerning = look.kerning;
    regular.lineSpacing = look.lineSpacing;
    regular.alignment = look.alignment;
    regular.font = TextStyle::systemFont(look.size, look.alwaysBold);
    TextStyle bold = regular;
    bold.font = TextStyle::systemFont(look.size, true);

    StyledText styled;
    QString marked = text;
    marked.replace(QStringLiteral("__"), QStringLiteral("**"));
    const QStringList pieces = marked.split(QStringLiteral("**"));
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        if (pieces[i].isEmpty()) {
            continue;
        }
        QString piece = pieces[i];
        piece.remove(QLatin1Char('`'));
        styled.append(piece, i % 2 == 1 ? bold : regular);
    }
    return styled;
}

qreal SummaryPDF::measuredHeight(const StyledText& text, qreal width) {
    // Measured on whole points, with a hair of slack so float noise does not add a point.
    return std::ceil(TextLayout(text, width).height() - 1e-6);
}

std::pair<std::vector<SummaryPDF::Item>, qreal> SummaryPDF::items(const Block& block, qreal x, qreal width) {
    std::vector<Item> result;
    switch (block.kind) {
    case Block::paragraph: {
        StyledText styled = styledText(block.text, Role::paragraph);
        const qreal h = measuredHeight(styled, width);
        result.push_back(textItem(std::move(styled), QRectF(x, 0, width, h)));
        return {std::move(result), h + 6};
    }
    case Block::bullet: {
        StyledText styled = styledText(block.text, Role::bullet);
        const qreal h = measuredHeight(styled, width - 16);
        Item dot;
        dot.kind = Item::dot;
        dot.point = QPointF(x + 4, 6.5);
        result.push_back(dot);
        result.push_back(textItem(std::move(styled), QRectF(x + 16, 0, width - 16, h)));
        return {std::move(result), h + 5};
    }
    case Block::task: {
        StyledText styled = styledText(block.text, block.done ? Role::taskDone : Role::taskOpen);
        const qreal h = measuredHeight(styled, width - 22);
        Item box;
        box.kind = Item::checkbox;
        box.rect = QRectF(x, 1, 11, 11);
        box.done = block.done;
        result.push_back(box);
        result.push_back(textItem(std::move(styled), QRectF(x + 22, 0, width - 22, h)));
        return {std::move(result), h + 7};
    }
    case Block::heading:
    case Block::box:
        break;
    }
    return {std::move(result), 0};
}

void SummaryPDF::appendItem(Item item, std::vector<Page>& pages) {
    if (pages.empty()) {
        pages.emplace_back();
    }
    pages.back().push_back(std::move(item));
}

qreal SummaryPDF::placeBlock(const Block& block, qreal x, qreal width, qreal y, std::vector<Page>& pages) {
    auto [placed, b] = items(block, x, width);
    if (y + b <= bottomLimit) {
        for (const Item& item : placed) {
            appendItem(item.moved(y), pages);
        }
        return y + b;
    }
    // The text is the block's last item; a dot or check box goes with its first lines.
    const Item text = placed.back();
    placed.pop_back();
    const qreal gap = b - text.rect.height();
    const TextLayout layout(text.styled, text.rect.width());
    const int lines = int(layout.lines().size());
    int first = 0;
    while (true) {
        int count = std::min(layout.fit(first, bottomLimit - y), lines - first);
        if (count == 0 && y > breakThreshold) {
            pages.emplace_back();
            y = laterPageTop;
            continue;
        }
        // A line taller than a whole page still goes somewhere.
        count = std::max(count, 1);
        if (first == 0) {
            for (const Item& item : placed) {
                appendItem(item.moved(y), pages);
            }
        }
        Item slice = text;
        slice.firstLine = first;
        slice.lineCount = count;
        slice.rect =
            QRectF(text.rect.x(), y, text.rect.width(), std::ceil(layout.height(first, count) - 1e-6));
        appendItem(slice, pages);
        first += count;
        if (first >= lines) {
            return slice.rect.bottom() + gap;
        }
        pages.emplace_back();
        y = laterPageTop;
    }
}

std::vector<SummaryPDF::Page> SummaryPDF::layout() const {
    std::vector<Page> pages(1);
    const auto newPage = [&] { pages.emplace_back(); };
    const qreal W = contentWidth;

    appendItem(textItem(styledText(QStringLiteral("MEETING-ZUSAMMENFASSUNG"), Role::kicker),
                        QRectF(margin, 60, W, 12)),
               pages);
    StyledText titleText = styledText(title, Role::title);
    const qreal t = measuredHeight(titleText, W);
    appendItem(textItem(std::move(titleText), QRectF(margin, 78, W, t)), pages);

    qreal y = 78 + t + 16;
    std::vector<const Fact*> columns;
    const Fact* participants = nullptr;
    for (const Fact& fact : facts) {
        if (fact.label == participantsLabel()) {
            if (participants == nullptr) {
                participants = &fact;
            }
        } else {
            columns.push_back(&fact);
        }
    }
    qreal row = 0;
    if (!columns.empty()) {
        const qreal c = W / qreal(columns.size());
        for (size_t i = 0; i < columns.size(); ++i) {
            const qreal x = margin + qreal(i) * c;
            appendItem(
                textItem(styledText(columns[i]->label.toUpper(), Role::factLabel), QRectF(x, y, c - 10, 11)),
                pages);
            StyledText value = styledText(columns[i]->value, Role::factValue);
            const qreal v = measuredHeight(value, c - 10);
            appendItem(textItem(std::move(value), QRectF(x, y + 13, c - 10, v)), pages);
            row = std::max(row, v + 13);
        }
    }
    y += row + 10;

    if (participants != nullptr) {
        appendItem(textItem(styledText(QStringLiteral("BETEILIGT"), Role::participantsLabel),
                            QRectF(margin, y, W, 11)),
                   pages);
        StyledText value = styledText(participants->value, Role::participantsValue);
        const qreal v = measuredHeight(value, W);
        appendItem(textItem(std::move(value), QRectF(margin, y + 13, W, v)), pages);
        y += v + 13 + 10;
    }

    appendItem(ruleItem(y), pages);
    y += 20;

    for (const Block& block : blocks()) {
        switch (block.kind) {
        case Block::heading: {
            StyledText text = styledText(block.text, Role::heading);
            const qreal h = measuredHeight(text, W);
            // A heading keeps at least 36 pt of what follows on its page.
            if (y > breakThreshold && y + h + 36 > bottomLimit) {
                newPage();
                y = laterPageTop;
            }
            y += 6;
            appendItem(textItem(std::move(text), QRectF(margin, y, W, h)), pages);
            appendItem(ruleItem(y + h + 4), pages);
            y += h + 14;
            break;
        }
        case Block::paragraph:
        case Block::bullet:
        case Block::task:
            y = placeBlock(block, margin, W, y, pages);
            break;
        case Block::box: {
            std::vector<std::pair<std::vector<Item>, qreal>> inner;
            qreal innerHeight = 0;
            for (const Block& child : block.blocks) {
                inner.push_back(items(child, 70, W - 32));
                innerHeight += inner.back().second;
            }
            const qreal boxHeight = 14 + innerHeight + 26;
            // A box taller than a page starts where it is, once its label and a line fit there.
            const bool tall = boxHeight > bottomLimit - laterPageTop;
            if (y > breakThreshold &&
                (tall ? y + 60 > bottomLimit : y + std::min(boxHeight, pageHeight - 156) > bottomLimit)) {
                newPage();
                y = laterPageTop;
            }
            if (tall) {
                // Taller than a page: the box goes on over the pages, its lines split like a
                // paragraph's, its background drawn on each page behind its part.
                const size_t firstPage = pages.size() - 1;
                const size_t firstItem = pages.back().size();
                appendItem(textItem(styledText(QStringLiteral("KURZFASSUNG"), Role::boxLabel),
                                    QRectF(70, y + 14, W, 11)),
                           pages);
                qreal inside = y + 30;
                for (const Block& child : block.blocks) {
                    inside = placeBlock(child, 70, W - 32, inside, pages);
                }
                const qreal end = inside + 26;
                for (size_t page = firstPage; page < pages.size(); ++page) {
                    const qreal top = page == firstPage ? y : laterPageTop;
                    const qreal bottom = page + 1 == pages.size() ? std::min(end, bottomLimit) : bottomLimit;
                    const QRectF part(margin, top, W, bottom - top);
                    auto at = pages[page].begin() + std::ptrdiff_t(page == firstPage ? firstItem : 0);
                    at = pages[page].insert(at, fillItem(part, accentFill(), 8)) + 1;
                    pages[page].insert(at, fillItem(QRectF(margin, top, 3, part.height()), accent(), 1.5));
                }
                y = end + 18;
                break;
            }
            appendItem(fillItem(QRectF(margin, y, W, boxHeight), accentFill(), 8), pages);
            appendItem(fillItem(QRectF(margin, y, 3, boxHeight), accent(), 1.5), pages);
            appendItem(textItem(styledText(QStringLiteral("KURZFASSUNG"), Role::boxLabel),
                                QRectF(70, y + 14, W, 11)),
                       pages);
            qreal offset = y + 30;
            for (const auto& [placed, height] : inner) {
                for (const Item& item : placed) {
                    appendItem(item.moved(offset), pages);
                }
                offset += height;
            }
            y += boxHeight + 18;
            break;
        }
        }
    }
    return pages;
}

void SummaryPDF::draw(const Item& item, QPainter& painter) {
    painter.save();
    switch (item.kind) {
    case Item::text: {
        // The frame reaches 2 pt above the rectangle; lines that do not fit it are left out.
        const TextLayout layout(item.styled, item.rect.width());
        const qreal frameHeight = item.rect.height() + 2;
        int count = layout.fit(item.firstLine, frameHeight);
        if (item.lineCount >= 0) {
            count = std::min(count, item.lineCount);
        }
        layout.draw(painter, item.firstLine, count, QPointF(item.rect.x(), item.rect.y() - 2));
        break;
    }
    case Item::fill: {
        QPainterPath path;
        path.setFillRule(Qt::WindingFill);
        path.addRoundedRect(item.rect, item.radius, item.radius);
        painter.fillPath(path, item.color);
        break;
    }
    case Item::rule:
        painter.setPen(QPen(ruleColor(), 0.6));
        painter.drawLine(QPointF(margin, item.y), QPointF(pageWidth - margin, item.y));
        break;
    case Item::dot: {
        QPainterPath path;
        path.addEllipse(QRectF(item.point.x() - 2, item.point.y() - 2, 4, 4));
        painter.fillPath(path, accent());
        break;
    }
    case Item::checkbox: {
        const QRectF r = item.rect;
        QPainterPath box;
        box.addRoundedRect(r, 2.5, 2.5);
        if (item.done) {
            painter.fillPath(box, accent());
            QPen tick(QColor::fromRgbF(1, 1, 1), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
            painter.setPen(tick);
            painter.setBrush(Qt::NoBrush);
            const qreal middle = r.center().y();
            const QPointF points[] = {QPointF(r.left() + 2.6, middle + 0.2),
                                      QPointF(r.left() + 4.6, r.bottom() - 2.8),
                                      QPointF(r.right() - 2.4, r.top() + 2.8)};
            painter.drawPolyline(points, 3);
        } else {
            painter.setPen(QPen(accent(), 1.1));
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(box);
        }
        break;
    }
    }
    painter.restore();
}

QString SummaryPDF::footerNote(const QString& model) {
    // Said as it is: a server summary was not made on this computer.
    if (model == QStringLiteral("Externer Server") ||
        model == QCoreApplication::translate("SesviraKit", "Externer Server")) {
        return QCoreApplication::translate(
            "SesviraKit", "Erstellt mit Sesvira über den externen Server · KI kann sich irren, "
                          "bitte prüfen.");
    }
    return QCoreApplication::translate("SesviraKit",
                                       "Erstellt mit Sesvira, lokal auf diesem Computer · %1 · KI kann sich "
                                       "irren, bitte prüfen.")
        .arg(model);
}

void SummaryPDF::render(const QString& path) const {
    PDFDocument document(path, QCoreApplication::translate("SesviraKit", "%1 – Zusammenfassung").arg(title),
                         QStringLiteral("Sesvira"));
    if (!document.isOpen()) {
        throw SesviraError::message(
            QCoreApplication::translate("SesviraKit", "PDF konnte nicht angelegt werden."));
    }
    const std::vector<Page> pages = layout();
    const int count = int(pages.size());
    const QString note = footerNote(summary.model);
    for (int n = 1; n <= count; ++n) {
        document.beginPage();
        QPainter& painter = document.painter();
        painter.fillRect(QRectF(0, 0, pageWidth, 6), accent());
        if (n > 1) {
            draw(textItem(styledText(title, Role::runningHeader), QRectF(margin, 36, contentWidth, 11)),
                 painter);
        }
        for (const Item& item : pages[size_t(n - 1)]) {
            draw(item, painter);
        }
        painter.save();
        painter.setPen(QPen(ruleColor(), 0.5));
        painter.drawLine(QPointF(margin, pageHeight - 54), QPointF(pageWidth - margin, pageHeight - 54));
        painter.restore();
        draw(textItem(styledText(note, Role::footerNote),
                      QRectF(margin, pageHeight - 46, contentWidth - 70, 10)),
             painter);
        draw(textItem(
                 styledText(QCoreApplication::translate("SesviraKit", "Seite %1 von %2").arg(n).arg(count),
                            Role::pageNumber),
                 QRectF(margin, pageHeight - 46, contentWidth, 10)),
             painter);
    }
    if (!document.finish()) {
        throw SesviraError::message(
            QCoreApplication::translate("SesviraKit", "PDF konnte nicht angelegt werden."));
    }
}

} // namespace SesviraKit
