#pragma once

#include "SesviraKit/platform/text/StyledText.h"

#include <QRectF>
#include <QString>

#include <vector>

namespace SesviraKit {

class TextLayout;

// The flowing PDF form of the transcript export: styled paragraphs poured onto A4 pages.
namespace PDFWriter {

enum class Style { title, meta, heading, subheading, body };

// The text frame of every page (points, origin top left): the page inset by 56 on every side.
QRectF textFrame();

// Collects the styled text paragraph by paragraph.
class Builder {
public:
    StyledText text;

    // The text and a line feed, as one paragraph in the style.
    void add(const QString& paragraph, Style style);
    // One transcript row: time, bold label and text; notes in orange.
    void addRow(const QString& time, const QString& label, const QString& rowText, bool isNote);
};

// One page of the flowing document: whole lines of the layout.
struct Page {
    int firstLine = 0;
    int lineCount = 0;
    qsizetype start = 0;  // position in the text
    qsizetype length = 0; // length of the text the page shows
};

// Pages for a layout at the frame's width. Every page shows at least one line, so a line taller
// than the frame gets a page of its own instead of ending the document. Empty text gives one
// empty page.
std::vector<Page> paginate(const TextLayout& layout);

// Writes the paginated PDF, replacing an existing file only once the new one is complete.
// Throws SesviraError "PDF konnte nicht angelegt werden." when the file cannot be created.
void write(const StyledText& text, const QString& path);

} // namespace PDFWriter
} // namespace SesviraKit
