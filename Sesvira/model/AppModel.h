#pragma once

// Sesvira/model: the application model (AppModel and its AppModel*.cpp), store import, folder access
// and the self-check's findings. Views include it; it never includes a view or a widget.

#include "Sesvira/model/HelpFinding.h"
#include "Sesvira/model/SettingsTab.h"
#include "Sesvira/model/TranscribeRecording.h"
#include "Sesvira/recording/MeetingApp.h"
#include "SesviraKit/core/CancelToken.h"
#include "SesviraKit/core/Outcome.h"
#include "SesviraKit/library/Project.h"
#include "SesviraKit/library/Recording.h"
#include "SesviraKit/library/RecordingLibrary.h"
#include "SesviraKit/library/RecordingNote.h"

#include <QDBusConnection>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

namespace SesviraKit {
class EngineManager;
class HelpLibrary;
class Player;
class SummaryManager;
class VoiceStore;
class ExportFormat;
} // namespace SesviraKit

namespace Sesvira {

class MeetingDetector;
class MeetingSources;
class Notifier;
class RecordingSession;
class Updater;

// The one application model: its state (settings, windows, listing, recorder, jobs) and the
// long-lived services. Lives on the main thread; every window, menu and panel reads it through
// accessors, follows its change signals and calls its operations.
//
// Assignment rule: every setter stores the value; an equal value announces nothing, except for
// `levels`, `stalled`, `unsaved`, `finishing`, `lastMeeting` and `exportNotice`, which announce every
// assignment. The side effects of a setting (the write to QSettings, folder access, a new listing,
// the detector's configuration) run on every assignment, also an equal one. The constructor puts
// what it reads straight into the fields, without announcement or side effect.
//
// The operations are spread over one source file per area (AppModel*.cpp).
class AppModel final : public QObject {
    Q_OBJECT

public:
    // --- Value types ------------------------------------------------------------------------------

    class RecorderState {
    public:
        enum class Kind { idle, recording, finishing };

        RecorderState() = default;
        static RecorderState idle() { return {}; }
        static RecorderState recording(const QDateTime& since, const std::optional<QString>& app) {
            RecorderState state;
            state.kind_ = Kind::recording;
            state.since_ = since;
            state.app_ = app;
            return state;
        }
        static RecorderState finishing() {
            RecorderState state;
            state.kind_ = Kind::finishing;
            return state;
        }

        Kind kind() const { return kind_; }
        bool isIdle() const { return kind_ == Kind::idle; }
        bool isRecording() const { return kind_ == Kind::recording; }
        bool isFinishing() const { return kind_ == Kind::finishing; }
        // Only meaningful while recording.
        const QDateTime& since() const { return since_; }
        const std::optional<QString>& app() const { return app_; }

        friend bool operator==(const RecorderState&, const RecorderState&) = default;

    private:
        Kind kind_ = Kind::idle;
        QDateTime since_;
        std::optional<QString> app_;
    };

    // The sheets of the main window; raw values equal the case names.
    enum class Sheet { settings, about, licenses, feedback, folder, help };
    static QString rawValue(Sheet sheet);
    static std::optional<Sheet> sheetFromRawValue(const QString& raw);

    struct Levels {
        float mic = 0;
        float system = 0;
        friend bool operator==(const Levels&, const Levels&) = default;
    };

    // One flag per source: stalled sources, sources whose track cannot be written.
    struct SourceFlags {
        bool mic = false;
        bool system = false;
        friend bool operator==(const SourceFlags&, const SourceFlags&) = default;
    };

    // The recording being finished: its folder, its name without extension, progress 0 to 1.
    struct Finishing {
        QString folder;
        QString name;
        double progress = 0;
        friend bool operator==(const Finishing&, const Finishing&) = default;
    };

    struct LastMeeting {
        QString app;
        QDateTime at;
        friend bool operator==(const LastMeeting&, const LastMeeting&) = default;
    };

    // A recording start that waits until the user has chosen a recordings folder.
    struct StartAfterFolder {
        std::optional<QString> app;
        bool automatic = false;
        friend bool operator==(const StartAfterFolder&, const StartAfterFolder&) = default;
    };

    // Short notice after an export or a clean-up, shown in that recording's detail view.
    struct ExportNotice {
        QString recording; // audio path
        QString text;
        friend bool operator==(const ExportNotice&, const ExportNotice&) = default;
    };

    // Tables keyed by a recording's audio path.
    using PathSet = QSet<QString>;
    using RecordingTable = QMap<QString, SesviraKit::Recording>;
    using TextTable = QMap<QString, QString>;
    using ProgressTable = QMap<QString, double>;
    using DateTable = QMap<QString, QDateTime>;
    using TaskTable = QMap<QString, SesviraKit::CancelToken>;
    // Bytes per project; the entry without an id holds the recordings directly in the folder.
    using ProjectSizes = std::map<std::optional<QUuid>, int64_t>;
    using ProjectList = QList<SesviraKit::Project>;
    using RecordingList = std::vector<SesviraKit::Recording>;
    using NoteList = std::vector<SesviraKit::RecordingNote>;

    // What the model talks to outside itself; tests replace parts. Empty members mean the real ones.
    struct Services {
        // Sources of the meeting detector (the sound server, /proc, the X display).
        std::shared_ptr<MeetingSources> meetingSources;
        // Home folder below which the store build's data is looked for; empty: the user database's.
        QString storeHome;
        // Bus of the notification service; none: the session bus.
        std::optional<QDBusConnection> notificationBus;
        // Wait after a failed automatic start before the detector may report the meeting again.
        int autoStartRetryMs = 30000;
        // The transcription pipeline over one recording; empty: the framework's.
        TranscribeRecording transcriber;
        // The clock of the remaining-time estimate and of a summary's duration; empty: the system's.
        std::function<QDateTime()> clock;
    };

    static constexpr const char* organization = "Kestrova";
    static constexpr const char* application = "Sesvira";

    // The default notice for the meeting chat.
    static QString defaultConsentNotice();
    // "<Documents>/Sesvira".
    static QString defaultFolder();

    explicit AppModel(QObject* parent = nullptr);
    explicit AppModel(Services services, QObject* parent = nullptr);
    ~AppModel() override;
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    // --- Settings: one key of the settings store each, written on every assignment ---------------

    // The recordings folder (absolute path). `assignFolder` is the plain assignment with its side
    // effects; `setFolder` (folder change) also moves recordings out of the sandboxed data.
    const QString& folder() const { return folder_; }
    void assignFolder(const QString& value);
    // Kept sorted by name by the project operations.
    const ProjectList& projects() const { return projects_; }
    void setProjects(const ProjectList& value);
    // The project that new recordings go to; none = the recordings folder.
    const std::optional<QUuid>& recordTarget() const { return recordTarget_; }
    void setRecordTarget(const std::optional<QUuid>& value);
    // Detected meetings are recorded; with `confirmAutoStart`, after the consent panel.
    bool autoRecord() const { return autoRecord_; }
    void setAutoRecord(bool value);
    bool confirmAutoStart() const { return confirmAutoStart_; }
    void setConfirmAutoStart(bool value);
    // The notice the consent panel offers for the meeting chat.
    const QString& consentNotice() const { return consentNotice_; }
    void setConsentNotice(const QString& value);
    // Bundle-identifier prefixes of the meeting apps whose calls are recorded.
    const QSet<QString>& watchedApps() const { return watchedApps_; }
    void setWatchedApps(const QSet<QString>& value);
    // A browser counts only while it shows a web meeting.
    bool browserMeetOnly() const { return browserMeetOnly_; }
    void setBrowserMeetOnly(bool value);
    // The notes panel opens with every recording.
    bool notesOnRecord() const { return notesOnRecord_; }
    void setNotesOnRecord(bool value);
    // Transcription language: "de", "en" or "auto" (taken as stored).
    const QString& language() const { return language_; }
    void setLanguage(const QString& value);
    bool separateSpeakers() const { return separateSpeakers_; }
    void setSeparateSpeakers(bool value);
    const QString& vocabulary() const { return vocabulary_; }
    void setVocabulary(const QString& value);
    bool autoTranscribe() const { return autoTranscribe_; }
    void setAutoTranscribe(bool value);
    bool recognizeVoices() const { return recognizeVoices_; }
    void setRecognizeVoices(bool value);
    bool autoSummarize() const { return autoSummarize_; }
    void setAutoSummarize(bool value);

    // --- Windows: the main window's sheet and what one window hands to another -------------------

    // The one sheet of the main window.
    const std::optional<Sheet>& sheet() const { return sheet_; }
    void setSheet(const std::optional<Sheet>& value);
    SettingsTab settingsTab() const { return settingsTab_; }
    void setSettingsTab(SettingsTab value);
    // Text handed from the help window to the feedback sheet.
    const std::optional<QString>& feedbackDraft() const { return feedbackDraft_; }
    void setFeedbackDraft(const std::optional<QString>& value);
    // Question handed from the main window to the help window.
    const QString& askQuestion() const { return askQuestion_; }
    void setAskQuestion(const QString& value);
    // The one user-facing error text, shown in the recorder bar.
    const std::optional<QString>& lastError() const { return lastError_; }
    void setLastError(const std::optional<QString>& value);

    // --- Listing ---------------------------------------------------------------------------------

    // The library listing, newest first.
    const RecordingList& recordings() const { return recordings_; }
    void setRecordings(const RecordingList& value);
    // Audio path of the selected recording.
    const std::optional<QString>& selection() const { return selection_; }
    void setSelection(const std::optional<QString>& value);
    const ProjectSizes& projectSizes() const { return projectSizes_; }
    void setProjectSizes(const ProjectSizes& value);

    // --- Recorder --------------------------------------------------------------------------------

    const RecorderState& state() const { return state_; }
    void setState(const RecorderState& value);
    // The project chosen for the running recording; not persisted.
    const std::optional<QUuid>& recordingProject() const { return recordingProject_; }
    void setRecordingProject(const std::optional<QUuid>& value);
    // Meter levels, renewed every 0.1 s while recording.
    const Levels& levels() const { return levels_; }
    void setLevels(const Levels& value);
    const SourceFlags& stalled() const { return stalled_; }
    void setStalled(const SourceFlags& value);
    const SourceFlags& unsaved() const { return unsaved_; }
    void setUnsaved(const SourceFlags& value);
    const std::optional<Finishing>& finishing() const { return finishing_; }
    void setFinishing(const std::optional<Finishing>& value);
    // Notes of the running recording.
    const NoteList& liveNotes() const { return liveNotes_; }
    void setLiveNotes(const NoteList& value);
    // Detected meeting waiting for consent.
    const std::optional<MeetingApp>& pendingMeeting() const { return pendingMeeting_; }
    void setPendingMeeting(const std::optional<MeetingApp>& value);
    // Apps that used an audio input at the detector's last poll.
    const QStringList& activeInputs() const { return activeInputs_; }
    void setActiveInputs(const QStringList& value);
    // Last meeting the detector reported.
    const std::optional<LastMeeting>& lastMeeting() const { return lastMeeting_; }
    void setLastMeeting(const std::optional<LastMeeting>& value);

    // Bookkeeping of the recorder; changes announce nothing.
    // The running recording's session; none while idle and while finishing.
    const std::shared_ptr<RecordingSession>& session() const { return session_; }
    // Whether the running recording, or the start waiting for a folder, began for a detected meeting;
    // such a recording stops when the meeting ends.
    bool autoStarted() const { return autoStarted_; }
    // The user's answer to the consent panel for the current meeting.
    bool callConfirmed() const { return callConfirmed_; }
    bool callDeclined() const { return callDeclined_; }
    // A start that waits until the user has chosen a recordings folder.
    const std::optional<StartAfterFolder>& startAfterFolder() const { return startAfterFolder_; }
    // The folder sheet closed without a new folder: the waiting start is dropped.
    void dropStartAfterFolder();
    // A quit waits for the recording being finished; it follows once that one is saved.
    bool quitWhenFinished() const { return quitWhenFinished_; }
    // Health checks of the unwritten tracks run so far on the running recording.
    int unsavedChecks() const { return unsavedChecks_; }

    // --- Jobs: transcriptions, summaries and clean-ups, by a recording's audio path ---------------

    bool isTranscribing(const QString& audio) const { return transcribing_.contains(audio); }
    bool anyTranscribing() const { return !transcribing_.isEmpty(); }
    bool isWaitingForEngine(const QString& audio) const { return waitingForEngine_.contains(audio); }
    // The last progress report, 0 to 1; none before the first.
    std::optional<double> transcriptionProgress(const QString& audio) const;
    std::optional<QString> transcriptionError(const QString& audio) const;
    // When the transcription of that recording sent its first progress report.
    std::optional<QDateTime> transcriptionBegan(const QString& audio) const;
    bool isSummarizing(const QString& audio) const { return summarizing_.contains(audio); }
    bool anySummarizing() const { return !summarizing_.isEmpty(); }
    std::optional<double> summaryProgress(const QString& audio) const;
    std::optional<QString> summaryError(const QString& audio) const;
    bool isCleaning(const QString& audio) const { return cleaning_.contains(audio); }
    // The recordings whose transcription or summary task runs, sorted.
    QStringList transcriptionTaskPaths() const { return transcribeTasks_.keys(); }
    QStringList summaryTaskPaths() const { return summaryTasks_.keys(); }

    // The whole tables.
    const PathSet& transcribing() const { return transcribing_; }
    void setTranscribing(const PathSet& value);
    // Finished recordings whose transcription starts once the selected engine is installed.
    const RecordingTable& waitingForEngine() const { return waitingForEngine_; }
    void setWaitingForEngine(const RecordingTable& value);
    const TextTable& transcriptErrors() const { return transcriptErrors_; }
    void setTranscriptErrors(const TextTable& value);
    // Notes beside a transcript that was made (a speaker separation that failed), per recording;
    // kept until its next transcription starts.
    const TextTable& transcriptNotes() const { return transcriptNotes_; }
    void setTranscriptNotes(const TextTable& value);
    const ProgressTable& transcribeProgress() const { return transcribeProgress_; }
    void setTranscribeProgress(const ProgressTable& value);
    const ProgressTable& summarizing() const { return summarizing_; }
    void setSummarizing(const ProgressTable& value);
    const TextTable& summaryErrors() const { return summaryErrors_; }
    void setSummaryErrors(const TextTable& value);
    // Transcripts being cleaned up.
    const PathSet& cleaning() const { return cleaning_; }
    void setCleaning(const PathSet& value);
    // Short notice after an export or a clean-up.
    const std::optional<ExportNotice>& exportNotice() const { return exportNotice_; }
    void setExportNotice(const std::optional<ExportNotice>& value);
    // Bumped after every transcription, summary, clean-up and transcript edit.
    int transcriptVersion() const { return transcriptVersion_; }
    void setTranscriptVersion(int value);

    // --- Services (constant) ---------------------------------------------------------------------

    Updater& updater() const { return *updater_; }
    Notifier& notifier() const { return *notifier_; }
    SesviraKit::EngineManager& engines() const { return *engines_; }
    SesviraKit::VoiceStore& voices() const { return *voices_; }
    SesviraKit::SummaryManager& summaries() const { return *summaries_; }
    SesviraKit::Player& player() const { return *player_; }
    SesviraKit::HelpLibrary& help() const { return *help_; }
    MeetingDetector& detector() const { return *detector_; }
    QSettings& defaults() const { return *defaults_; }

    // --- Small operations (AppModel.cpp) ---------------------------------------------------------

    // Switches to `tab` when given, then shows the settings sheet.
    void openSettings(std::optional<SettingsTab> tab = std::nullopt);
    // The listed recording whose audio is `selection`.
    std::optional<SesviraKit::Recording> selectedRecording() const;
    // The library of the current folder and projects.
    SesviraKit::RecordingLibrary library() const;

    // --- Listing (AppModelListing.cpp) -----------------------------------------------------------

    void reloadRecordings();
    // Body of the project-size task; runs off the main thread and publishes through `model`.
    static void computeProjectSizes(const SesviraKit::RecordingLibrary& library,
                                    const RecordingList& recordings, QPointer<AppModel> model,
                                    SesviraKit::CancelToken token, quint64 generation);
    void notify(const QString& title, const QString& body);

    // --- Recordings-folder check (AppModelFolderCheck.cpp) ---------------------------------------

    // Whether `folder` counts as chosen by the user (see the folder rule in the source).
    bool folderIsChosen() const;
    // Whether `folder` lies in the sandboxed build's data folder, so its recordings move out when the
    // user chooses a folder.
    bool folderInContainer() const;
    // Whether `path` lies in the sandboxed build's data folder.
    bool inStoreData(const QString& path) const;
    int containerRecordingCount() const;
    void checkFolderOnLaunch();
    bool ensureFolder();

    // --- Folder access (AppModelFolder.cpp, FolderAccess.cpp) ------------------------------------

    void refreshFolderAccess();
    // The folder change: assigns the folder, moves recordings out of the sandboxed data and runs a
    // start that waited for a folder.
    void setFolder(const QString& value);

    // --- One-time import (StoreImport.cpp) --------------------------------------------------------

    void importFromStoreVersion();

    // --- Recording control (AppModelRecording.cpp) -----------------------------------------------

    void startRecording(const std::optional<QString>& app = std::nullopt);
    void stopRecording();
    void finishRecording(const SesviraKit::Outcome<SesviraKit::Recording>& result,
                         const QStringList& lostTracks);
    std::optional<SesviraKit::Recording> moveToChosenProject(const SesviraKit::Recording& recording);
    QString recordingFolder() const;
    // Whether the recording being finished lies in the project's folder (none: the recordings folder).
    bool isFinishing(const std::optional<SesviraKit::Project>& project) const;

    // --- Meeting reactions and live notes (AppModelMeetings.cpp, AppModelNotes.cpp) ---------------

    void meetingStarted(const MeetingApp& app);
    void meetingEnded();
    void inputsChanged(const QStringList& inputs);
    void consentConfirmed();
    void consentDeclined();
    void applyAutoRecord();
    void addLiveNote(const QString& text, const QDateTime& at);
    // A moment of the running recording, in seconds from the session's start, as the finished
    // recording will show it: less the wait for the first captured audio, never below 0. The notes
    // panel shows its clock and its notes this way, so a note keeps the second the user saw. Without
    // a session the seconds stay as they are (the live notes then already hold the recording's times).
    double recordingSeconds(double sessionSeconds) const;
    void deleteNote(const QUuid& id, const SesviraKit::Recording& recording);

    // --- Panels (the shell shows and hides them on the signals below) ------------------------------

    // The user asks for the notes window of the running recording.
    void requestNotes() { emit notesRequested(); }

    // --- Quit and recovery (AppModelQuit.cpp) -----------------------------------------------------

    // True: quit now. False: `terminateReply` follows once the finish step has ended.
    bool shouldTerminate();
    void recoverInterrupted();

    // --- Level meter and health checks (AppModelHealth.cpp) ---------------------------------------

    // `counter` belongs to the level timer of the running recording.
    void levelTick(int& counter);
    void checkStalled();
    void checkUnsaved();

    // --- Projects (AppModelProjects.cpp) ---------------------------------------------------------

    std::optional<SesviraKit::Project> createProject(const QString& name, const QString& folder);
    static void sortProjects(ProjectList& projects);
    void renameProject(const QUuid& id, const QString& name);
    void removeProject(const QUuid& id);

    // --- Operations on recordings (AppModelOperations.cpp) ----------------------------------------

    bool checkNotBusy(const QString& audio);
    void moveRecording(
        const SesviraKit::Recording& recording,
        const std::function<std::optional<SesviraKit::Recording>(const SesviraKit::RecordingLibrary&)>&
            operation);
    void moveToProject(const SesviraKit::Recording& recording,
                       const std::optional<SesviraKit::Project>& project);
    void deleteRecording(const SesviraKit::Recording& recording);
    void importFiles(const QStringList& files, const std::optional<SesviraKit::Project>& project);

    // --- Export and clean-up (AppModelExport.cpp) -------------------------------------------------

    void exportTranscripts(const SesviraKit::Recording& recording,
                           const QList<SesviraKit::ExportFormat>& formats);
    void exportSummaryPDF(const SesviraKit::Recording& recording);
    void cleanTranscript(const SesviraKit::Recording& recording);

    // --- Self-diagnosis --------------------------------------------------------------------------

    // The current findings, in check order; empty when all is well. Without a state, the system is
    // read afresh.
    QList<HelpFinding> helpFindings() const;
    QList<HelpFinding> helpFindings(const HelpSystemState& system) const;
    // Leads to the place where a finding is fixed.
    void performFindingAction(const HelpFinding::Action& action);
    // The plain-text state report for the help assistant: "- " lines, no line feed at the end.
    QString helpStatusReport() const;
    QString helpStatusReport(const HelpSystemState& system, const QDateTime& now) const;

    // --- Transcription and summary jobs (AppModelTranscription.cpp, AppModelSummaries.cpp) --------

    void transcribeWaiting();
    void transcribe(const SesviraKit::Recording& recording,
                    const std::optional<QString>& language = std::nullopt);
    std::optional<double> transcriptionETA(const QString& audio) const;
    // Stops the running transcription or summary of that recording, if any, at its next check.
    void cancelTranscription(const QString& audio);
    void cancelSummary(const QString& audio);
    // (code, display name) of the languages a transcription can be asked for, in picker order.
    static const QList<QPair<QString, QString>>& transcriptionLanguages();
    void summarize(const SesviraKit::Recording& recording);
    // The injected clock, or the system's.
    QDateTime now() const;

    // --- Transcript edits (AppModelEdits.cpp) -----------------------------------------------------

    void renameSpeaker(const SesviraKit::Recording& recording, const QString& speaker, const QString& name);
    void mergeSpeakers(const SesviraKit::Recording& recording, const QString& remove, const QString& keep);
    void updateTranscript(const SesviraKit::Recording& recording,
                          const std::function<void(SesviraKit::Transcript&)>& change);
    // Renames in `transcript` and, with voice recognition on, teaches the voice of that speaker.
    void applySpeakerName(SesviraKit::Transcript& transcript, const QString& speaker, const QString& name);

    // --- Test seams: state a test sets up without running a recording or a job --------------------

    void setSessionForTesting(std::shared_ptr<RecordingSession> session) { session_ = std::move(session); }
    void setAutoStartedForTesting(bool value) { autoStarted_ = value; }
    void setCallAnswersForTesting(bool confirmed, bool declined) {
        callConfirmed_ = confirmed;
        callDeclined_ = declined;
    }
    void setStartAfterFolderForTesting(const std::optional<StartAfterFolder>& value) {
        startAfterFolder_ = value;
    }
    void setQuitWhenFinishedForTesting(bool value) { quitWhenFinished_ = value; }
    void setRecordingStartProjectForTesting(const std::optional<QUuid>& value) {
        recordingStartProject_ = value;
    }
    void setTranscriptionBeganForTesting(const QString& audio, const std::optional<QDateTime>& at);
    void setTranscriptionTaskForTesting(const QString& audio,
                                        const std::optional<SesviraKit::CancelToken>& token);
    void setSummaryTaskForTesting(const QString& audio, const std::optional<SesviraKit::CancelToken>& token);

signals:
    // Settings.
    void folderChanged();
    void projectsChanged();
    void recordTargetChanged();
    void autoRecordChanged();
    void confirmAutoStartChanged();
    void consentNoticeChanged();
    void watchedAppsChanged();
    void browserMeetOnlyChanged();
    void notesOnRecordChanged();
    void languageChanged();
    void separateSpeakersChanged();
    void vocabularyChanged();
    void autoTranscribeChanged();
    void recognizeVoicesChanged();
    void autoSummarizeChanged();
    // Windows.
    void sheetChanged();
    void settingsTabChanged();
    void feedbackDraftChanged();
    void askQuestionChanged();
    void lastErrorChanged();
    // Listing.
    void recordingsChanged();
    void selectionChanged();
    void projectSizesChanged();
    // Recorder.
    void stateChanged();
    void recordingProjectChanged();
    void levelsChanged();
    void stalledChanged();
    void unsavedChanged();
    void finishingChanged();
    void liveNotesChanged();
    void pendingMeetingChanged();
    void activeInputsChanged();
    void lastMeetingChanged();
    // Jobs.
    void transcribingChanged();
    void waitingForEngineChanged();
    void transcriptErrorsChanged();
    void transcriptNotesChanged();
    void transcribeProgressChanged();
    void summarizingChanged();
    void summaryErrorsChanged();
    void cleaningChanged();
    void exportNoticeChanged();
    void transcriptVersionChanged();

    // Something the self-diagnosis reads may have changed (the folder, even when assigned the same
    // path; automatic recording and its apps; engines, summary models and the server; the sound
    // server's inputs).
    void findingsChanged();

    // The deferred answer to a quit request that `shouldTerminate` answered with false.
    void terminateReply(bool quit);
    // `ensureFolder` asks for a folder: the main window, when open, comes to the front.
    void mainWindowWanted();

    // The meeting in `pendingMeeting` waits for the user's consent: the consent prompt is wanted.
    void consentRequested();
    // The consent prompt is no longer wanted (answered, meeting over, recording started, automatic
    // recording off).
    void consentWithdrawn();
    // The notes window is wanted (a recording started with `notesOnRecord`, or `requestNotes`).
    void notesRequested();
    // The recording stopped: its notes window goes.
    void notesWithdrawn();

private:
    // Steps of the constructor (AppModelStartup.cpp).
    void readSettings();
    void readRecognizeVoices();
    void installCallbacks();
    // The engine selection changed: errors of failed transcriptions no longer apply.
    void dropStaleTranscriptionErrors();
    // Watches every input of the self-diagnosis and announces `findingsChanged` (AppModelHelp.cpp).
    void watchFindings();

    // Settings writes (AppModel.cpp).
    void writeBool(const char* key, bool value);
    void writeText(const char* key, const QString& value);
    void writeProjects();

    Services services_;

    // Settings.
    QString folder_;
    ProjectList projects_;
    std::optional<QUuid> recordTarget_;
    bool autoRecord_ = true;
    bool confirmAutoStart_ = true;
    QString consentNotice_;
    QSet<QString> watchedApps_;
    bool browserMeetOnly_ = true;
    bool notesOnRecord_ = true;
    QString language_;
    bool separateSpeakers_ = true;
    QString vocabulary_;
    bool autoTranscribe_ = true;
    bool recognizeVoices_ = false;
    bool autoSummarize_ = false;

    // Windows.
    std::optional<Sheet> sheet_;
    SettingsTab settingsTab_ = SettingsTab::general;
    std::optional<QString> feedbackDraft_;
    QString askQuestion_;
    std::optional<QString> lastError_;

    // Listing.
    RecordingList recordings_;
    std::optional<QString> selection_;
    ProjectSizes projectSizes_;
    std::optional<SesviraKit::CancelToken> sizeTask_;
    quint64 sizeGeneration_ = 0; // the newest project-size task; older ones never publish

    // Recorder.
    RecorderState state_;
    std::optional<QUuid> recordingProject_;
    Levels levels_;
    SourceFlags stalled_;
    SourceFlags unsaved_;
    std::optional<Finishing> finishing_;
    NoteList liveNotes_;
    std::optional<MeetingApp> pendingMeeting_;
    QStringList activeInputs_;
    std::optional<LastMeeting> lastMeeting_;
    std::optional<QUuid> recordingStartProject_; // the project the running recording started in
    std::shared_ptr<RecordingSession> session_;
    std::unique_ptr<QTimer> levelTimer_;
    int stalledChecks_ = 0;
    int unsavedChecks_ = 0;
    bool autoStarted_ = false;
    bool callDeclined_ = false;
    bool callConfirmed_ = false;
    bool startFailureNotified_ = false; // "Aufnahme konnte nicht starten" once per meeting
    std::optional<StartAfterFolder> startAfterFolder_;
    bool quitWhenFinished_ = false;

    // Jobs.
    PathSet transcribing_;
    RecordingTable waitingForEngine_;
    TextTable transcriptErrors_;
    TextTable transcriptNotes_;
    // Recordings whose error in `transcriptErrors_` is a failed transcription: stale once the
    // engine changes.
    PathSet failedTranscriptions_;
    ProgressTable transcribeProgress_;
    DateTable transcribeBegan_; // first progress report of each transcription
    TaskTable transcribeTasks_;
    ProgressTable summarizing_;
    TextTable summaryErrors_;
    TaskTable summaryTasks_;
    PathSet cleaning_;
    std::optional<ExportNotice> exportNotice_;
    int transcriptVersion_ = 0;

    // Services; the QObjects among them are children of the model.
    Updater* updater_ = nullptr;
    SesviraKit::EngineManager* engines_ = nullptr;
    SesviraKit::VoiceStore* voices_ = nullptr;
    SesviraKit::SummaryManager* summaries_ = nullptr;
    SesviraKit::Player* player_ = nullptr;
    SesviraKit::HelpLibrary* help_ = nullptr;
    std::optional<int> soundWatch_; // subscription to the sound server's device events
    std::unique_ptr<MeetingDetector> detector_;
    std::unique_ptr<QSettings> defaults_;
    Notifier* notifier_ = nullptr;
};

} // namespace Sesvira
