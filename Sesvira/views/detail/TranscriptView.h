#pragma once

#include "SesviraKit/library/Recording.h"
#include "SesviraKit/library/RecordingNote.h"
#include "SesviraKit/library/Transcript.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;

namespace Sesvira {

class AppModel;
class SpeakerBar;
class TranscriptList;

// The transcript tab of the detail pane: the summary line, the speaker bar and the time line of
// segments and notes. It keeps no data of its own: edits go through the model, which raises the
// transcript version, and the pane hands the reloaded transcript back in.
class TranscriptView : public QWidget {
    Q_OBJECT
public:
    TranscriptView(AppModel& model, SesviraKit::Recording recording, QWidget* parent = nullptr);

    void setContent(const std::optional<SesviraKit::Transcript>& transcript,
                    const std::vector<SesviraKit::RecordingNote>& notes);
    void setCurrentTime(double seconds);

    std::function<void(double)> onSeek;
    std::function<void(const SesviraKit::RecordingNote&)> onDeleteNote;

    // Engine, sections, notes, uncertain words, language and computing time, joined by " · ".
    static QString headerLine(const SesviraKit::Transcript& transcript, size_t noteCount);
    bool openSeekLink(const QUrl& url);
    // Gives the segment to the speaker, or to a new one without an id, in the stored transcript.
    void reassign(const SesviraKit::TranscriptSegment& segment, const std::optional<QString>& speaker);

    QLabel* header() const { return header_; }
    SpeakerBar* speakerBar() const { return speakerBar_; }
    TranscriptList* list() const { return list_; }

private:
    AppModel& model_;
    SesviraKit::Recording recording_;
    QLabel* header_;
    SpeakerBar* speakerBar_;
    TranscriptList* list_;
};

} // namespace Sesvira
