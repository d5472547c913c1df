#include "Sesvira/views/detail/TranscriptList.h"

#include "Sesvira/views/detail/DetailStyle.h"
#include "Sesvira/views/detail/SpeakerColor.h"
#include "Sesvira/views/main/Symbols.h"
#include "SesviraKit/core/Format.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace Sesvira {

using SesviraKit::RecordingNote;
using SesviraKit::TranscriptItem;
using SesviraKit::TranscriptSegment;

namespace {

const QString noteIconName = QStringLiteral("sesvira-note-icon");

// "&" would otherwise mark a shortcut in a menu title.
QString menuTitle(const QString& text) {
    QString escaped = text;
    return escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace

TranscriptList::TranscriptList(QWidget* parent)
    : QTextBrowser(parent) {
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setUndoRedoEnabled(false);
    document()->setUndoRedoEnabled(false);
    setFrameShape(QFrame::NoFrame);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) { openSeekLink(url); });
}

void TranscriptList::setContent(const std::optional<SesviraKit::Transcript>& transcript,
                                const std::vector<RecordingNote>& notes) {
    transcript_ = transcript;
    notes_ = notes;
    rebuild();
}

QTextBlockFormat TranscriptList::rowFormat(int row, bool playing) const {
    const bool note = items_[size_t(row)].isNote();
    QTextBlockFormat format;
    const int text = timeColumn + columnSpacing + speakerColumn + columnSpacing;
    format.setLeftMargin(text);
    format.setTextIndent(-text);
    format.setTabPositions({QTextOption::Tab(timeColumn, QTextOption::RightTab),
                            QTextOption::Tab(timeColumn + columnSpacing, QTextOption::LeftTab),
                            QTextOption::Tab(text, QTextOption::LeftTab)});
    format.setTopMargin(note ? 4 : 2);
    format.setBottomMargin(note ? 4 : 2);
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
    doc->addResource(QTextDocument::ImageResource, QUrl(noteIconName),
                     Symbols::drawn(QStringLiteral("square.and.pencil"), DetailStyle::orange())
                         .pixmap(fontMetrics.ascent(), fontMetrics.ascent())
                         .toImage());

    static const std::vector<TranscriptSegment> noSegments;
    items_ = TranscriptItem::timeline(transcript_ ? transcript_->segments : noSegments, notes_);
    rows_.assign(items_.size(), Row{});
    playingRows_.clear();
    playingWords_.clear();
    setExtraSelections({});

    QTextCharFormat base;
    base.setFont(font());
    base.setForeground(DetailStyle::primary(pal));
    QTextCharFormat time = base;
    time.setFont(DetailStyle::monospacedDigits(font()));
    time.setForeground(DetailStyle::secondary(pal));
    QTextCharFormat speaker = base;
    speaker.setFontWeight(QFont::Bold);
    QFont bold = font();
    bold.setBold(true);
    const QFontMetrics boldMetrics(bold);
    QTextCharFormat noteText = base;
    noteText.setForeground(DetailStyle::orange());
    QTextCharFormat noteTime = time;
    noteTime.setForeground(DetailStyle::withAlpha(DetailStyle::orange(), 0.7));
    QTextCharFormat noteLabel = noteText;
    noteLabel.setFontWeight(QFont::Bold);
    QTextImageFormat icon;
    icon.setName(noteIconName);
    icon.setVerticalAlignment(QTextCharFormat::AlignBaseline);

    QTextCursor cursor(doc);
    cursor.beginEditBlock();
    double reach = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < items_.size(); ++i) {
        const TranscriptItem& item = items_[i];
        Row& row = rows_[i];
        if (i == 0) {
            cursor.setBlockFormat(rowFormat(int(i), false));
        } else {
            cursor.insertBlock(rowFormat(int(i), false), base);
        }
        row.start = item.time();
        if (const TranscriptSegment* segment = item.segmentValue()) {
            row.end = segment->end;
            cursor.insertText(QLatin1Char('\t') + SesviraKit::Format::time(segment->start), time);
            cursor.insertText(QStringLiteral("\t"), base);
            speaker.setForeground(speakerColor(segment->speaker, pal));
            cursor.insertText(boldMetrics.elidedText(transcript_->displayName(segment->speaker),
                                                     Qt::ElideRight, speakerColumn),
                              speaker);
            cursor.insertText(QStringLiteral("\t"), base);
            row.words = SegmentText::append(cursor, *segment, base, pal);
        } else if (const RecordingNote* note = item.noteValue()) {
            row.end = note->time;
            cursor.insertText(QLatin1Char('\t') + SesviraKit::Format::time(note->time), noteTime);
            cursor.insertText(QStringLiteral("\t"), noteText);
            cursor.insertImage(icon);
            cursor.insertText(QLatin1Char(' ') + tr("Notiz"), noteLabel);
            cursor.insertText(QStringLiteral("\t"), noteText);
            cursor.insertText(note->text, noteText);
        }
        reach = std::max(reach, row.end);
        row.reach = reach;
    }
    cursor.endEditBlock();
    if (currentTime_ >= 0) {
        const double t = currentTime_;
        currentTime_ = -1;
        setCurrentTime(t);
    }
}

void TranscriptList::setRowBackground(int row, bool playing) {
    QTextCursor cursor(document()->findBlockByNumber(row));
    cursor.setBlockFormat(rowFormat(row, playing));
}

void TranscriptList::setCurrentTime(double seconds) {
    if (seconds == currentTime_) {
        return;
    }
    currentTime_ = seconds;
    // Rows are sorted by start; `reach` bounds how far back an overlapping segment can start.
    const auto after = std::upper_bound(rows_.begin(), rows_.end(), seconds,
                                        [](double t, const Row& row) { return t < row.start; });
    std::vector<int> rows;
    for (auto i = int(after - rows_.begin()) - 1; i >= 0 && rows_[size_t(i)].reach > seconds; --i) {
        if (rows_[size_t(i)].end > seconds && items_[size_t(i)].isSegment()) {
            rows.push_back(i);
        }
    }
    std::reverse(rows.begin(), rows.end());
    if (rows != playingRows_) {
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
        const TranscriptSegment* segment = items_[size_t(row)].segmentValue();
        if (!segment->words) {
            continue;
        }
        for (size_t w = 0; w < segment->words->size(); ++w) {
            if (SegmentText::isPlayingWord((*segment->words)[w], seconds)) {
                words.push_back({row, int(w)});
            }
        }
    }
    if (words != playingWords_) {
        playingWords_ = std::move(words);
        updateWordSelections();
    }
}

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
    const int position = document()->documentLayout()->hitTest(documentPoint, Qt::FuzzyHit);
    if (position < 0) {
        return std::nullopt;
    }
    const QTextBlock block = document()->findBlock(position);
    const QRectF rect = document()->documentLayout()->blockBoundingRect(block);
    if (!block.isValid() || documentPoint.y() < rect.top() || documentPoint.y() >= rect.bottom() ||
        size_t(block.blockNumber()) >= items_.size()) {
        return std::nullopt;
    }
    return block.blockNumber();
}

QRect TranscriptList::rowRect(int row) const {
    const QRectF rect = document()->documentLayout()->blockBoundingRect(document()->findBlockByNumber(row));
    return rect.translated(-horizontalScrollBar()->value(), -verticalScrollBar()->value()).toRect();
}

QRect TranscriptList::wordRect(int row, int word) const {
    const SegmentText::WordRange& range = rows_[size_t(row)].words[size_t(word)];
    QTextCursor cursor(document());
    cursor.setPosition(range.position);
    const QRect start = cursorRect(cursor);
    cursor.setPosition(range.position + range.length);
    const QRect end = cursorRect(cursor);
    return QRect(start.topLeft(), QPoint(end.left(), start.bottom()));
}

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
    connect(assign->addAction(tr("Neuer Sprecher")), &QAction::triggered, this,
            [reassign] { reassign(std::nullopt); });
    return menu;
}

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

void TranscriptList::mouseReleaseEvent(QMouseEvent* event) {
    const QPoint point = event->position().toPoint();
    const bool onLink = !anchorAt(point).isEmpty();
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
        menu->exec(event->globalPos());
        delete menu;
    }
}

void TranscriptList::changeEvent(QEvent* event) {
    QTextBrowser::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange) {
        rebuild();
    }
}

} // namespace Sesvira
