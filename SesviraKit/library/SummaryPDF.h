#pragma once

#include "SesviraKit/library/Summary.h"
#include "SesviraKit/platform/text/StyledText.h"

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <utility>
#include <vector>

class QPainter;

namespace SesviraKit {

class Recording;

// The designed summary report of a recording, "<name> – Zusammenfassung.pdf" beside its audio file:
// title, key facts and the summary as blocks, laid out on A4 pages with whole-block page breaks.
class SummaryPDF {
public:
    struct Fact {
        QString label;
        QString value;
    };

    // What the summary's Markdown becomes. A box holds only paragraphs, bullets and tasks.
    struct Block {
        enum Kind { heading, paragraph, bullet, task, box };
        Kind kind = paragraph;
        QString text;
        bool done = false;
        std::vector<Block> blocks;
    };

    // Text roles of the layout.
    enum class Role {
        kicker,
        title,
        factLabel,
        factValue,
        participantsLabel,
        participantsValue,
        heading,
        boxLabel,
        paragraph,
        bullet,
        taskOpen,
        taskDone,
        runningHeader,
        footerNote,
        pageNumber,
    };

    // One drawable item at an absolute position (points, origin top left).
    struct Item {
        enum Kind { text, fill, rule, dot, checkbox };
        Kind kind = text;
        StyledText styled;  // text
        int firstLine = 0;  // text: the first line drawn, for a paragraph continued from a page before
        int lineCount = -1; // text: how many lines; -1 all that fit
        QRectF rect;        // text, fill, checkbox
        QColor color;       // fill
        qreal radius = 0;   // fill
        qreal y = 0;        // rule
        QPointF point;      // dot
        bool done = false;  // checkbox

        // The item moved down by dy.
        Item moved(qreal dy) const;
    };
    using Page = std::vector<Item>;

    QString title;
    std::vector<Fact> facts;
    Summary summary;

    // In the audio file's folder: the recording's name followed by " – Zusammenfassung.pdf"
    // (en dash). Computed from the path alone; the file need not exist.
    static QString path(const QString& audio);

    // Builds the report of the recording and writes it to `path`; returns that path. Throws
    // SesviraError when there is no summary or the PDF cannot be created.
    static QString make(const Recording& recording);

    // The facts of a recording: Datum, Uhrzeit, Dauer, Über, Beteiligt (those that apply).
    static std::vector<Fact> factsOf(const Recording& recording);
    // "Dauer" for a length in seconds: whole minutes (at least 1) below an hour, else "h:mm:ss h".
    static QString durationText(double seconds);
    // The localised label "Beteiligt"; the layout finds the participants by it.
    static const QString& participantsLabel();

    std::vector<Block> blocks() const;

    static StyledText styledText(const QString& text, Role role);
    // The height a styled text needs at a width, rounded up to a whole point.
    static qreal measuredHeight(const StyledText& text, qreal width);
    // Items of a paragraph, bullet or task placed at the top y = 0, and the block's height.
    static std::pair<std::vector<Item>, qreal> items(const Block& block, qreal x, qreal width);
    static void appendItem(Item item, std::vector<Page>& pages);
    // Places a paragraph, bullet or task at `y` on the last page; one that does not fit the space
    // left above the bottom limit goes on over the next pages, split between its lines. Returns the
    // y below it.
    static qreal placeBlock(const Block& block, qreal x, qreal width, qreal y, std::vector<Page>& pages);
    std::vector<Page> layout() const;
    static void draw(const Item& item, QPainter& painter);
    // Lays the document out and writes all pages, replacing an existing file once complete.
    void render(const QString& path) const;

    // The text of every page footer for a summary model.
    static QString footerNote(const QString& model);

    static const QColor& accent();
    static const QColor& accentFill();
    static const QColor& textColor();
    static const QColor& secondaryColor();
    static const QColor& ruleColor();
};

} // namespace SesviraKit
