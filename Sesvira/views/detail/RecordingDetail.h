#pragma once

#include "SesviraKit/library/Recording.h"
#include "SesviraKit/library/RecordingNote.h"
#include "SesviraKit/library/Summary.h"
#include "SesviraKit/library/Transcript.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <vector>

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTabBar;
class QToolButton;
class QVBoxLayout;

namespace Sesvira {

class AdaptiveRows;
class AppModel;
class EmptyState;
class ExportMenu;
class SummaryView;
class TranscribeProgress;
class TranscriptView;
class WaveformView;

// The detail pane of one recording: title, waveform, player, engine and language, transcription
// or its progress, exports, notices, and the transcript or the summary. One pane per recording;
// its presentation state (tab, language, confirmation) ends with it.
class RecordingDetail : public QWidget {
    Q_OBJECT
public:
    enum class Tab { transcript, summary };

    RecordingDetail(AppModel& model, SesviraKit::Recording recording, QWidget* parent = nullptr);
    ~RecordingDetail() override;

    const SesviraKit::Recording& recording() const { return recording_; }
    const std::optional<SesviraKit::Transcript>& transcript() const { return transcript_; }
    const std::vector<SesviraKit::RecordingNote>& notes() const { return notes_; }
    const std::optional<SesviraKit::Summary>& summary() const { return summary_; }
    Tab tab() const { return tab_; }
    void setTab(Tab tab);
    // The language chosen in this pane for its next transcription; none: the default.
    const std::optional<QString>& language() const { return language_; }
    bool systemSilent() const { return systemSilent_; }
    bool confirmRetranscribe() const;

    // Runs each time the pane is shown: player, then transcript, notes, summary and meta.
    void load();
    // The recording left or entered the transcriptions; only leaving reloads the transcript.
    void reloadTranscript();
    // After any transcript version change: transcript and summary, not the notes.
    void reloadAll();
    void deleteNote(const SesviraKit::RecordingNote& note);
    // "Transkribieren": at once without a transcript, else after the confirmation.
    void transcribe();

    QLabel* title() const { return title_; }
    WaveformView* waveform() const { return waveform_; }
    AdaptiveRows* controlRow() const { return controls_; }
    QToolButton* backButton() const { return back_; }
    QToolButton* playButton() const { return play_; }
    QToolButton* forwardButton() const { return forward_; }
    QLabel* timeLabel() const { return time_; }
    QComboBox* enginePicker() const { return engine_; }
    QComboBox* languagePicker() const { return languagePicker_; }
    QPushButton* transcribeButton() const { return transcribe_; }
    QPushButton* cancelButton() const { return cancel_; }
    TranscribeProgress* progress() const { return progress_; }
    ExportMenu* exportMenu() const { return export_; }
    QLabel* exportNotice() const { return exportNotice_; }
    QWidget* engineNotice() const { return engineNotice_; }
    QProgressBar* engineProgress() const { return engineProgress_; }
    QLabel* engineNoticeText() const { return engineNoticeText_; }
    QPushButton* engineNoticeButton() const { return engineNoticeButton_; }
    QLabel* errorText() const { return error_; }
    QLabel* silentHint() const { return silent_; }
    // The note beside a transcript made without a step that failed (speaker separation).
    QWidget* transcriptNote() const { return note_; }
    QLabel* transcriptNoteText() const { return noteText_; }
    QPushButton* noteEnginesButton() const { return noteEngines_; }
    QPushButton* noteSeparationButton() const { return noteSeparation_; }
    QTabBar* tabPicker() const { return tabs_; }
    TranscriptView* transcriptView() const { return transcriptView_; }
    SummaryView* summaryView() const { return summaryView_; }
    EmptyState* emptyState() const { return empty_; }
    QLabel* notesHint() const { return notesHint_; }
    QMessageBox* confirmation() const { return confirmation_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildControls(QVBoxLayout& layout);
    void buildNotices(QVBoxLayout& layout);
    void buildContent(QVBoxLayout& layout);
    void setTabOrders();
    void connectControls();
    void connectModel();
    void updatePlayer();
    void updateWaveform();
    void updateEngines();
    void updateJob();
    void updateNotices();
    void updateContent();
    // Hands a reloaded transcript to the views only when it differs from the one shown.
    bool takeTranscript(std::optional<SesviraKit::Transcript> transcript);

    AppModel& model_;
    SesviraKit::Recording recording_;
    std::optional<SesviraKit::Transcript> transcript_;
    std::vector<SesviraKit::RecordingNote> notes_;
    std::optional<SesviraKit::Summary> summary_;
    Tab tab_ = Tab::transcript;
    std::optional<QString> language_;
    bool systemSilent_ = false;
    // The user asked to transcribe again while the engine was not ready: the notice says why.
    bool askedForEngine_ = false;
    bool transcribing_ = false;
    bool loaded_ = false;

    QLabel* title_;
    WaveformView* waveform_;
    AdaptiveRows* controls_;
    QToolButton* back_;
    QToolButton* play_;
    QToolButton* forward_;
    QLabel* time_;
    QComboBox* engine_;
    QComboBox* languagePicker_;
    TranscribeProgress* progress_;
    QPushButton* cancel_;
    QPushButton* transcribe_;
    ExportMenu* export_;
    QLabel* exportNotice_;
    QWidget* engineNotice_;
    QProgressBar* engineProgress_;
    QLabel* engineNoticeText_;
    QPushButton* engineNoticeButton_;
    QLabel* error_;
    QLabel* silent_;
    QWidget* note_;
    QLabel* noteText_;
    QPushButton* noteEngines_;
    QPushButton* noteSeparation_;
    QTabBar* tabs_;
    TranscriptView* transcriptView_;
    SummaryView* summaryView_;
    EmptyState* empty_;
    QLabel* notesHint_;
    QPointer<QMessageBox> confirmation_;
};

// Lets the main window's detail column make one of these panes per selected recording.
void registerRecordingDetail();

} // namespace Sesvira
