#pragma once

#include "Sesvira/views/detail/SegmentText.h"
#include "SesviraKit/library/RecordingNote.h"
#include "SesviraKit/library/Transcript.h"
#include "SesviraKit/library/TranscriptItem.h"

#include <QTextBrowser>

#include <functional>
#include <optional>
#include <vector>

class QMenu;

namespace Sesvira {

// The time line of a transcript: one read-only, selectable document with one block per segment or
// note (time, speaker or "Notiz", text). It is built from data through formats only, so a word
// "<b>" shows as typed. The playing rows and words are marked without rebuilding the document, so
// the scroll position and a selection survive playback.
class TranscriptList : public QTextBrowser {
    Q_OBJECT
public:
    static constexpr int timeColumn = 52;
    static constexpr int speakerColumn = 100;
    static constexpr int columnSpacing = 10;

    explicit TranscriptList(QWidget* parent = nullptr);

    void setContent(const std::optional<SesviraKit::Transcript>& transcript,
                    const std::vector<SesviraKit::RecordingNote>& notes);
    void setCurrentTime(double seconds);

    const std::vector<SesviraKit::TranscriptItem>& items() const { return items_; }
    // Rows (indices into items) and words being played at the current time.
    const std::vector<int>& playingRows() const { return playingRows_; }
    struct PlayingWord {
        int row = 0;
        int word = 0;
        bool operator==(const PlayingWord&) const = default;
    };
    const std::vector<PlayingWord>& playingWords() const { return playingWords_; }
    const std::vector<SegmentText::WordRange>& wordRanges(int row) const { return rows_[size_t(row)].words; }

    // The row under a point of the viewport; nothing beside the rows.
    std::optional<int> rowAt(const QPoint& point) const;
    // The row's rectangle in viewport coordinates.
    QRect rowRect(int row) const;
    // Where a word's text sits, in viewport coordinates.
    QRect wordRect(int row, int word) const;

    // The context menu of a row; nothing for a segment row without a transcript. The caller owns it.
    QMenu* menuForRow(int row, QWidget* parent = nullptr);
    // Handles "sesvira-seek:" links; any other link is left alone and opens nothing.
    bool openSeekLink(const QUrl& url);

    std::function<void(double)> onSeek;
    std::function<void(const SesviraKit::RecordingNote&)> onDeleteNote;
    // A segment goes to a speaker, or to a new one without an id.
    std::function<void(const SesviraKit::TranscriptSegment&, const std::optional<QString>&)> onReassign;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Row {
        double start = 0;
        double end = 0;   // notes end where they start and never play
        double reach = 0; // the latest end of this row and every row before it
        std::vector<SegmentText::WordRange> words;
    };

    void rebuild();
    void setRowBackground(int row, bool playing);
    QTextBlockFormat rowFormat(int row, bool playing) const;
    void updateWordSelections();

    std::optional<SesviraKit::Transcript> transcript_;
    std::vector<SesviraKit::RecordingNote> notes_;
    std::vector<SesviraKit::TranscriptItem> items_;
    std::vector<Row> rows_;
    double currentTime_ = -1;
    std::vector<int> playingRows_;
    std::vector<PlayingWord> playingWords_;
    QPoint pressPoint_;
};

} // namespace Sesvira
