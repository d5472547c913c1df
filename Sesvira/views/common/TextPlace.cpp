/*
 * Remembers where a reader is in a text view and puts the view back there after its document was
 * rebuilt. of() records the scroll position and both ends of the selection relative to their text
 * blocks, and restore() turns them into positions in the new document. Changes in the length of
 * earlier blocks therefore do not shift the place, though added or removed blocks do.
 */
#include "Sesvira/views/common/TextPlace.h"

#include <QAbstractTextDocumentLayout>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include <algorithm>
#include <cmath>

namespace Sesvira {

namespace {

int positionOf(const QTextDocument& document, int block, int offset) {
    QTextBlock found = document.findBlockByNumber(std::clamp(block, 0, document.blockCount() - 1));
    if (!found.isValid()) {
        return 0;
    }
    // A block's length includes its separator, so the last valid offset is one less. For "abc" at
    // position 10 the length is 4, and an offset of 9 becomes 3, position 13.
    return found.position() + std::clamp(offset, 0, found.length() - 1);
}

} // namespace

TextPlace TextPlace::of(const QTextEdit& view) {
    TextPlace place;
    const QTextDocument& document = *view.document();
    const int scroll = view.verticalScrollBar()->value();
    const int top = document.documentLayout()->hitTest(QPointF(0, scroll), Qt::FuzzyHit);
    // hitTest() may return -1, which is taken as the start of the document.
    const QTextBlock block = document.findBlock(std::max(top, 0));
    if (block.isValid()) {
        place.topBlock = block.blockNumber();
        place.topDelta = scroll - int(std::floor(document.documentLayout()->blockBoundingRect(block).top()));
    }
    const QTextCursor cursor = view.textCursor();
    const QTextBlock anchor = document.findBlock(cursor.anchor());
    const QTextBlock position = document.findBlock(cursor.position());
    place.anchorBlock = anchor.blockNumber();
    place.anchorOffset = cursor.anchor() - anchor.position();
    place.positionBlock = position.blockNumber();
    place.positionOffset = cursor.position() - position.position();
    return place;
}

void TextPlace::restore(QTextEdit& view) const {
    QTextDocument& document = *view.document();
    QTextCursor cursor(&document);
    // Anchor first, then position with KeepAnchor, which preserves the direction of the selection.
    cursor.setPosition(positionOf(document, anchorBlock, anchorOffset));
    cursor.setPosition(positionOf(document, positionBlock, positionOffset), QTextCursor::KeepAnchor);
    // Setting the cursor scrolls it into view; the scroll position is put back after it.
    view.setTextCursor(cursor);
    // The whole layout, so the scroll range covers the rows again.
    document.documentLayout()->documentSize();
    const QTextBlock block = document.findBlockByNumber(std::clamp(topBlock, 0, document.blockCount() - 1));
    const double top = block.isValid() ? document.documentLayout()->blockBoundingRect(block).top() : 0;
    // If the block's top was 120 at scroll 130, the delta is 10; with the top now at 300, the view
    // scrolls to 310.
    view.verticalScrollBar()->setValue(int(std::floor(top)) + topDelta);
}

void TextPlace::toTop(QTextEdit& view) {
    view.setTextCursor(QTextCursor(view.document()));
    view.verticalScrollBar()->setValue(0);
    view.horizontalScrollBar()->setValue(0);
}

} // namespace Sesvira
