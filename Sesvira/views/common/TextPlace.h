#pragma once

class QTextEdit;

namespace Sesvira {

// Where the reader is in a text view: the row at the top of the view with how far it is scrolled
// into, and the selection, each as a block and an offset inside it. A document rebuilt with the same
// rows takes them back even when rows above changed their height or the text before them its length.
struct TextPlace {
    int topBlock = 0;
    int topDelta = 0;
    int anchorBlock = 0;
    int anchorOffset = 0;
    int positionBlock = 0;
    int positionOffset = 0;

    static TextPlace of(const QTextEdit& view);
    // Blocks and offsets beyond the new document end at its last block and the end of a block.
    void restore(QTextEdit& view) const;
    // The top of the document, nothing selected: how a view opens on a recording shown anew.
    static void toTop(QTextEdit& view);
};

} // namespace Sesvira
