/*
 * Lays out transcript segments and notes as one timeline in a text document and paints each row's
 * time and label into the left margin itself. setContent() stores the data and rebuild() fills
 * items_, rows_ and the document's blocks, which the other methods address with one shared index.
 * setCurrentTime() compares the playback position with the rows and recolours just what changed,
 * using block backgrounds for rows and extra selections for words. Clicks, links and the context
 * menu go the other way, out through the onSeek, onReassign and onDeleteNote callbacks when these
 * are set.
 */
#include "Sesvira/views/detail/TranscriptList.h"

#include "Sesvira/views/common/DetailStyle.h"
#include "Sesvira/views/common/Symbols.h"
#include "Sesvira/views/common/TextPlace.h"
#include "Sesvira/views/detail/SpeakerColor.h"
#include "SesviraKit/core/Format.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMimeData>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace Sesvira {

using SesviraKit::RecordingNote;
using SesviraKit::TranscriptItem;
using SesviraKit::TranscriptSegment;

namespace {

// "&" would otherwise mark a shortcut in a menu title.
QString menuTitle(const QString& text) {
    QString escaped = text;
    return escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace

TranscriptList::TranscriptList(QWidget* parent)
    : QTextBrowser(parent) {
    // Without this the browser would try to load a clicked link as its new source and replace the
    // transcript; anchorClicked is still emitted and leads to openSeekLink().
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setUndoRedoEnabled(false);
    // Highlighting rewrites block formats during playback, and with undo enabled each of those
    // changes would be recorded.
    document()->setUndoRedoEnabled(false);
    setFrameShape(QFrame::NoFrame);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) { openSeekLink(url); });
    // A new width reflows the text: a row's text may now be one line beside a two-line name.
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this, [this] {
        // The flag merges several size changes into one queued fit. fitRowHeights() also holds it
        // while it changes margins, so its own changes do not schedule another round. Queuing lets
        // the running layout finish first.
        if (!fitting_) {
            fitting_ = true;
            QMetaObject::invokeMethod(
                this, [this] { fitRowHeights(); }, Qt::QueuedConnection);
        }
    });
}

void TranscriptList::setContent(const std::optional<SesviraKit::Transcript>& transcript,
                                const std::vector<RecordingNote>& notes) {
    // Taken before rebuild(), which clears the document and with it the reading position. The
    // first call has no earlier place to return to and starts at the top; later calls restore it.
    const TextPlace place = TextPlace::of(*this);
    transcript_ = transcript;
    notes_ = notes;
    rebuild();
    if (hasContent_) {
        place.restore(*this);
    } else {
        hasContent_ = true;
        TextPlace::toTop(*this);
    }
}

// Shared by twoLines(), fitRowHeights() and paintEvent(): wrapping, measuring and drawing must use
// the same font, or labels would no longer fit the widths and heights worked out for them.
QFont TranscriptList::labelFont() const {
    QFont bold = font();
    bold.setBold(true);
    return bold;
}

// Returns at most two lines. Qt breaks the first at a word boundary if it can, else inside the
// word, so a single long name cannot run over into the text column.
QStringList TranscriptList::twoLines(const QString& name, const QFont& font, int width) {
    QTextLayout layout(name, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width must be set before textLength() is read and before the next line is created,
        // since it decides where this line ends.
        line.setLineWidth(width);
        if (lines.size() == 1) {
            // The second line takes the rest of the name and ends in "…" when that does not fit.
            lines << QFontMetrics(font).elidedText(name.mid(line.textStart()).trimmed(), Qt::ElideRight,
                                                   width);
            break;
        }
        lines << name.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

// Builds the complete format, because setBlockFormat() replaces the old one: margins, extra height
// and colour all have to be in it. items_ and rows_ must already hold the row. A segment with
// extra 10 gets a bottom margin of 12; a note keeps its orange tint whatever `playing` says.
QTextBlockFormat TranscriptList::rowFormat(int row, bool playing) const {
    const bool note = items_[size_t(row)].isNote();
    QTextBlockFormat format;
    // Keeps the text clear of the two columns that paintEvent() fills, so both must use the same
    // widths.
    format.setLeftMargin(timeColumn + columnSpacing + speakerColumn + columnSpacing);
    format.setTopMargin(note ? 4 : 2);
    format.setBottomMargin((note ? 4 : 2) + rows_[size_t(row)].extra);
    if (note) {
        format.setBackground(DetailStyle::withAlpha(DetailStyle::orange(), 0.1));
    } else if (playing) {
        format.setBackground(DetailStyle::withAlpha(DetailStyle::accent(palette()), 0.12));
    } else {
        format.clearBackground();
    }
    return format;
}

void TranscriptList::rebuild() {
    const QPalette pal = palette();
    QTextDocument* doc = document();
    doc->clear();
    doc->setDefaultFont(font());
    const QFontMetrics fontMetrics(font());
    noteIcon_ = Symbols::drawn(QStringLiteral("square.and.pencil"), DetailStyle::orange())
                    .pixmap(fontMetrics.ascent(), fontMetrics.ascent())
                    .toImage();

    static const std::vector<TranscriptSegment> noSegments;
    // An empty vector stands in for a missing transcript, so notes alone still make a timeline.
    // rows_ is sized right after it because rowFormat() reads both while the blocks are inserted.
    items_ = TranscriptItem::timeline(transcript_ ? transcript_->segments : noSegments, notes_);
    rows_.assign(items_.size(), Row{});
    // The old highlights refer to rows and positions of the cleared document. Emptying the lists
    // also makes setCurrentTime() below treat each playing row as new and colour it again.
    playingRows_.clear();
    playingWords_.clear();
    setExtraSelections({});

    QTextCharFormat base;
    base.setFont(font());
    base.setForeground(DetailStyle::primary(pal));
    QTextCharFormat noteText = base;
    noteText.setForeground(DetailStyle::orange());
    const QFont bold = labelFont();

    QTextCursor cursor(doc);
    cursor.beginEditBlock();
    // Running maximum of the end times so far. For rows 0–30, 5–8 and 10–12 it is 30 in all three,
    // which tells setCurrentTime() that an earlier row may still be playing.
    double reach = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < items_.size(); ++i) {
        const TranscriptItem& item = items_[i];
        Row& row = rows_[i];
        // A cleared document still has one empty block. The first item takes it over; inserting a
        // block here would leave a blank row on top and shift block numbers against rows_.
        if (i == 0) {
            cursor.setBlockFormat(rowFormat(int(i), false));
        } else {
            cursor.insertBlock(rowFormat(int(i), false), base);
        }
        row.start = item.time();
        if (const TranscriptSegment* segment = item.segmentValue()) {
            row.end = segment->end;
            row.time = SesviraKit::Format::time(segment->start);
            // Segments come only from transcript_, so it is set whenever this branch runs.
            row.label = twoLines(transcript_->displayName(segment->speaker), bold, speakerColumn);
            row.color = speakerColor(segment->speaker, pal);
            // The returned ranges are document positions, later used by updateWordSelections() and
            // wordRect(); they hold until the next rebuild.
            row.words = SegmentText::append(cursor, *segment, base, pal);
        } else if (const RecordingNote* note = item.noteValue()) {
            // A note has no duration: it ends when it starts and so never counts as playing.
            row.end = note->time;
            row.time = SesviraKit::Format::time(note->time);
            row.label = QStringList{tr("Notiz")};
            row.color = DetailStyle::orange();
            cursor.insertText(note->text, noteText);
        }
        reach = std::max(reach, row.end);
        row.reach = reach;
    }
    cursor.endEditBlock();
    // Has to follow endEditBlock(), since it measures the laid-out lines and the layout is held
    // back during the edit block.
    fitRowHeights();
    // setCurrentTime() returns early when the time is unchanged, so the stored value is reset
    // first to force the highlights onto the new rows. A negative time means there is nothing to
    // highlight.
    if (currentTime_ >= 0) {
        const double t = currentTime_;
        currentTime_ = -1;
        setCurrentTime(t);
    }
}

// Adds bottom margin where a two-line label is taller than the text beside it. With a label line
// spacing of 18, a text 17 high gets 36 - 17 = 19 extra and one 51 high gets none. Rows with a
// one-line label need none either.
void TranscriptList::fitRowHeights() {
    fitting_ = true;
    const int lineSpacing = QFontMetrics(labelFont()).lineSpacing();
    for (size_t i = 0; i < rows_.size(); ++i) {
        Row& row = rows_[i];
        const QTextBlock block = document()->findBlockByNumber(int(i));
        const QTextLayout* layout = block.layout();
        // A block without a layout has no lines to measure; its row keeps the margin it has.
        if (!layout || layout->lineCount() == 0) {
            continue;
        }
        const int text = int(std::ceil(layout->boundingRect().height()));
        const int extra = row.label.size() > 1 ? std::max(0, 2 * lineSpacing - text) : 0;
        // Only changed rows are reformatted, as each new block format triggers layout work. The
        // playing state is passed along because the format is replaced whole and the highlight
        // would vanish otherwise; the search relies on playingRows_ being ascending.
        if (extra != row.extra) {
            row.extra = extra;
            const bool playing = std::binary_search(playingRows_.begin(), playingRows_.end(), int(i));
            QTextCursor(block).setBlockFormat(rowFormat(int(i), playing));
        }
    }
    fitting_ = false;
}

// Draws over the finished document: the base class paints text and backgrounds first, then the
// margin gets its background, time and label for the rows that touch the dirty area.
void TranscriptList::paintEvent(QPaintEvent* event) {
    QTextBrowser::paintEvent(event);
    QPainter painter(viewport());
    const QPalette pal = palette();
    const QFont timeFont = DetailStyle::monospacedDigits(font());
    const QFont bold = labelFont();
    const QFontMetrics boldMetrics(bold);
    const QPointF scroll(horizontalScrollBar()->value(), verticalScrollBar()->value());
    const QRect dirty = event->rect();
    for (size_t i = 0; i < rows_.size(); ++i) {
        const QTextBlock block = document()->findBlockByNumber(int(i));
        const QTextLayout* layout = block.layout();
        if (!layout || layout->lineCount() == 0) {
            continue;
        }
        const QRectF rect = document()->documentLayout()->blockBoundingRect(block).translated(-scroll);
        if (rect.bottom() < dirty.top()) {
            continue;
        }
        // Blocks run from top to bottom, so no later row can reach into the dirty area once one
        // starts below it.
        if (rect.top() > dirty.bottom()) {
            break;
        }
        const Row& row = rows_[i];
        const bool note = items_[i].isNote();
        const QTextLine first = layout->lineAt(0);
        const qreal left = layout->position().x() - scroll.x();
        // The row's background reaches under the time and the speaker too.
        if (const QBrush background = block.blockFormat().background(); background.style() != Qt::NoBrush) {
            painter.fillRect(QRectF(left, rect.top(),
                                    timeColumn + columnSpacing + speakerColumn + columnSpacing,
                                    rect.height()),
                             background);
        }
        // Line positions are relative to the block's layout, hence the layout position and the
        // scroll offset are added in. Time and label share the baseline of the first text line.
        // The second label line follows the second text line if there is one, else it sits one
        // bold line spacing lower.
        const qreal baseline = layout->position().y() - scroll.y() + first.y() + first.ascent();
        const qreal secondBaseline =
            layout->lineCount() > 1
                ? layout->position().y() - scroll.y() + layout->lineAt(1).y() + layout->lineAt(1).ascent()
                : baseline + boldMetrics.lineSpacing();

        painter.setFont(timeFont);
        painter.setPen(note ? DetailStyle::withAlpha(DetailStyle::orange(), 0.7)
                            : DetailStyle::secondary(pal));
        // Measured to align the time to the right edge of its column, so that times of different
        // length end at the same place.
        const qreal timeWidth = QFontMetricsF(timeFont).horizontalAdvance(row.time);
        painter.drawText(QPointF(left + timeColumn - timeWidth, baseline), row.time);

        qreal x = left + timeColumn + columnSpacing;
        if (note) {
            // The image is in device pixels; dividing by its pixel ratio gives the size in the
            // painter's logical units. The icon stands on the baseline and pushes the label to the
            // right.
            const qreal size = noteIcon_.height() / noteIcon_.devicePixelRatio();
            painter.drawImage(QRectF(x, baseline - size, size, size), noteIcon_);
            x += size + boldMetrics.horizontalAdvance(QLatin1Char(' '));
        }
        painter.setFont(bold);
        painter.setPen(row.color);
        for (int line = 0; line < row.label.size(); ++line) {
            painter.drawText(QPointF(x, line == 0 ? baseline : secondBaseline), row.label[line]);
        }
    }
}

void TranscriptList::showEvent(QShowEvent* event) {
    // A text view scrolls its cursor into view when it is first shown, before it has its size;
    // the reader's place holds instead.
    const int scroll = verticalScrollBar()->value();
    QTextBrowser::showEvent(event);
    verticalScrollBar()->setValue(scroll);
}

// A selection inside one row keeps the default copy. Otherwise a text-only object is built row by
// row; the caller takes ownership of it.
QMimeData* TranscriptList::createMimeDataFromSelection() const {
    const QTextCursor cursor = textCursor();
    const QTextBlock first = document()->findBlock(cursor.selectionStart());
    const QTextBlock last = document()->findBlock(cursor.selectionEnd());
    if (first == last) {
        return QTextBrowser::createMimeDataFromSelection();
    }
    // Over several rows the copy reads like the list: time, speaker and text of each row.
    QStringList lines;
    for (QTextBlock block = first; block.isValid(); block = block.next()) {
        // Clips the selection to this block; length() counts the block separator, hence the - 1.
        // For a block at 100 with length 21 and a selection from 110 to 150, from is 10 and to is
        // 20.
        const int from = std::max(cursor.selectionStart(), block.position()) - block.position();
        const int to =
            std::min(cursor.selectionEnd(), block.position() + block.length() - 1) - block.position();
        const size_t row = size_t(block.blockNumber());
        QString text = block.text().mid(from, std::max(0, to - from));
        text.replace(QChar(QChar::Nbsp), QLatin1Char(' '));
        // An empty list still has one block but no row, so the index is checked before rows_ is
        // read.
        if (row < rows_.size()) {
            lines << rows_[row].time + QLatin1Char('\t') + rows_[row].label.join(QLatin1Char(' ')) +
                         QLatin1Char('\t') + text;
        }
        if (block == last) {
            break;
        }
    }
    auto* data = new QMimeData;
    data->setText(lines.join(QLatin1Char('\n')));
    return data;
}

void TranscriptList::setRowBackground(int row, bool playing) {
    QTextCursor cursor(document()->findBlockByNumber(row));
    cursor.setBlockFormat(rowFormat(row, playing));
    // The margin with time and speaker is drawn here, not by the document: it is repainted too.
    const QRect rect = rowRect(row);
    viewport()->update(QRect(0, rect.top(), viewport()->width(), rect.height()));
}

// Finds the segments that cover the given time and updates only the difference to the last
// highlight. A segment covers its start but not its end: at 10, one from 5 to 10 is over and one
// from 10 to 15 plays.
void TranscriptList::setCurrentTime(double seconds) {
    if (seconds == currentTime_) {
        return;
    }
    currentTime_ = seconds;
    // Rows are sorted by start; `reach` bounds how far back an overlapping segment can start.
    const auto after = std::upper_bound(rows_.begin(), rows_.end(), seconds,
                                        [](double t, const Row& row) { return t < row.start; });
    std::vector<int> rows;
    // Walks back from the last row that has started. With rows 0–30, 5–8 and 10–12 at time 11 it
    // takes the third, passes over the second and takes the first. It stops once reach is not
    // above the time, because reach never falls from row to row and so nothing earlier can still
    // be running.
    for (auto i = int(after - rows_.begin()) - 1; i >= 0 && rows_[size_t(i)].reach > seconds; --i) {
        if (rows_[size_t(i)].end > seconds && items_[size_t(i)].isSegment()) {
            rows.push_back(i);
        }
    }
    // Collected backwards; ascending order is needed for the binary searches here and in
    // fitRowHeights() and for the comparison with playingRows_.
    std::reverse(rows.begin(), rows.end());
    if (rows != playingRows_) {
        // Going from rows 3 and 4 to 4 and 5 clears 3, colours 5 and leaves 4 alone.
        for (int row : playingRows_) {
            if (!std::binary_search(rows.begin(), rows.end(), row)) {
                setRowBackground(row, false);
            }
        }
        for (int row : rows) {
            if (!std::binary_search(playingRows_.begin(), playingRows_.end(), row)) {
                setRowBackground(row, true);
            }
        }
        playingRows_ = rows;
    }
    std::vector<PlayingWord> words;
    for (int row : rows) {
        // Not null, since only segments were put into rows.
        const TranscriptSegment* segment = items_[size_t(row)].segmentValue();
        if (!segment->words) {
            continue;
        }
        for (size_t w = 0; w < segment->words->size(); ++w) {
            if (SegmentText::isPlayingWord((*segment->words)[w], seconds)) {
                // The index counts words of the segment but is later used on the row's ranges, so
                // SegmentText::append() has to return one range per word in the same order.
                words.push_back({row, int(w)});
            }
        }
    }
    if (words != playingWords_) {
        playingWords_ = std::move(words);
        updateWordSelections();
    }
}

// Marks words with extra selections, which are painted on top and leave the document's content and
// layout as they are. Passing an empty list removes the old marks.
void TranscriptList::updateWordSelections() {
    QList<QTextEdit::ExtraSelection> selections;
    for (const PlayingWord& word : playingWords_) {
        const SegmentText::WordRange& range = rows_[size_t(word.row)].words[size_t(word.word)];
        QTextEdit::ExtraSelection selection;
        selection.cursor = QTextCursor(document());
        selection.cursor.setPosition(range.position);
        selection.cursor.setPosition(range.position + range.length, QTextCursor::KeepAnchor);
        selection.format.setBackground(DetailStyle::withAlpha(DetailStyle::accent(palette()), 0.35));
        selections.push_back(selection);
    }
    setExtraSelections(selections);
}

std::optional<int> TranscriptList::rowAt(const QPoint& point) const {
    const QPointF documentPoint(point.x() + horizontalScrollBar()->value(),
                                point.y() + verticalScrollBar()->value());
    // A fuzzy hit returns the nearest text position, so clicks on the time or speaker find their
    // row too. It also answers for points below the last row, which is why the height is checked
    // afterwards.
    const int position = document()->documentLayout()->hitTest(documentPoint, Qt::FuzzyHit);
    if (position < 0) {
        return std::nullopt;
    }
    const QTextBlock block = document()->findBlock(position);
    const QRectF rect = document()->documentLayout()->blockBoundingRect(block);
    // Top is included and bottom is not, so a point on the border of two rows belongs to the lower
    // one. The index check covers the single block of an empty list.
    if (!block.isValid() || documentPoint.y() < rect.top() || documentPoint.y() >= rect.bottom() ||
        size_t(block.blockNumber()) >= items_.size()) {
        return std::nullopt;
    }
    return block.blockNumber();
}

// Viewport coordinates, the reverse of the shift in rowAt(): a row at document height 500 with the
// view scrolled by 420 starts at 80.
QRect TranscriptList::rowRect(int row) const {
    const QRectF rect = document()->documentLayout()->blockBoundingRect(document()->findBlockByNumber(row));
    return rect.translated(-horizontalScrollBar()->value(), -verticalScrollBar()->value()).toRect();
}

// Spans the cursor rectangles at both ends of the word, which cursorRect() gives in viewport
// coordinates. Both indexes must be valid; they are not checked here.
QRect TranscriptList::wordRect(int row, int word) const {
    const SegmentText::WordRange& range = rows_[size_t(row)].words[size_t(word)];
    QTextCursor cursor(document());
    cursor.setPosition(range.position);
    const QRect start = cursorRect(cursor);
    cursor.setPosition(range.position + range.length);
    const QRect end = cursorRect(cursor);
    return QRect(start.topLeft(), QPoint(end.left(), start.bottom()));
}

// Builds the menu without showing it; the caller disposes of it or leaves that to the parent. The
// actions capture copies of the note or segment, because new content may replace items_ while the
// menu is open.
QMenu* TranscriptList::menuForRow(int row, QWidget* parent) {
    const TranscriptItem& item = items_[size_t(row)];
    if (const RecordingNote* found = item.noteValue()) {
        auto* menu = new QMenu(parent);
        const RecordingNote note = *found;
        connect(menu->addAction(tr("Notiz löschen")), &QAction::triggered, this, [this, note] {
            if (onDeleteNote) {
                onDeleteNote(note);
            }
        });
        return menu;
    }
    if (!transcript_) {
        return nullptr;
    }
    const TranscriptSegment segment = *item.segmentValue();
    auto* menu = new QMenu(parent);
    QMenu* assign = menu->addMenu(tr("Sprecher zuweisen"));
    auto reassign = [this, segment](const std::optional<QString>& speaker) {
        if (onReassign) {
            onReassign(segment, speaker);
        }
    };
    for (const QString& speaker : transcript_->speakers()) {
        if (speaker == segment.speaker) {
            continue;
        }
        connect(assign->addAction(menuTitle(transcript_->displayName(speaker))), &QAction::triggered, this,
                [reassign, speaker] { reassign(speaker); });
    }
    assign->addSeparator();
    // An empty optional tells the callback that a new speaker is wanted instead of one of those
    // listed.
    connect(assign->addAction(tr("Neuer Sprecher")), &QAction::triggered, this,
            [reassign] { reassign(std::nullopt); });
    return menu;
}

// Returns whether the link was a seek link, even if no onSeek callback is set to act on it.
bool TranscriptList::openSeekLink(const QUrl& url) {
    const auto time = SegmentText::seekTime(url);
    if (!time) {
        return false;
    }
    if (onSeek) {
        onSeek(*time);
    }
    return true;
}

void TranscriptList::mousePressEvent(QMouseEvent* event) {
    pressPoint_ = event->position().toPoint();
    QTextBrowser::mousePressEvent(event);
}

// Seeks to the start of the clicked row unless the gesture was a drag, a selection or a click on a
// link. Links already seek through anchorClicked, so a second seek here would override the exact
// time with the row's start.
void TranscriptList::mouseReleaseEvent(QMouseEvent* event) {
    const QPoint point = event->position().toPoint();
    // Looked up before the base handler, which may follow the link and thereby let a callback
    // change the content under the point.
    const bool onLink = !anchorAt(point).isEmpty();
    // Horizontal and vertical distance are added: from (10, 10) to (13, 12) is 5, a click if the
    // drag distance is 10.
    const bool click = (point - pressPoint_).manhattanLength() < QApplication::startDragDistance();
    QTextBrowser::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton || !click || onLink || textCursor().hasSelection()) {
        return;
    }
    if (const auto row = rowAt(point); row && onSeek) {
        onSeek(items_[size_t(*row)].time());
    }
}

void TranscriptList::contextMenuEvent(QContextMenuEvent* event) {
    const auto row = rowAt(event->pos());
    if (!row) {
        return;
    }
    if (QMenu* menu = menuForRow(*row, this)) {
        // exec() blocks until the menu closes, so a chosen action has run before the menu is
        // deleted.
        menu->exec(event->globalPos());
        delete menu;
    }
}

void TranscriptList::changeEvent(QEvent* event) {
    QTextBrowser::changeEvent(event);
    // Fonts and colours are written into the text formats, labels, row colours and note icon, so a
    // change of either needs a full rebuild; the reading place is carried across it.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange) {
        const TextPlace place = TextPlace::of(*this);
        rebuild();
        place.restore(*this);
    }
}

} // namespace Sesvira
