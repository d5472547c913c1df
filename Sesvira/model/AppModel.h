#pragma once

// Sesvira/model: the application model (AppModel and its AppModel*.cpp), Flatpak import, folder access
// and the self-check's findings. Views include it; it never includes a view or a widget.

#include "Sesvira/model/HelpFinding.h"
#include "Sesvira/model/Imports.h"
#include "Sesvira/model/Listing.h"
#include "Sesvira/model/ModelTypes.h"
#include "Sesvira/model/Recorder.h"
#include "Sesvira/model/SettingsTab.h"
#include "Sesvira/model/SummaryJobs.h"
#include "Sesvira/model/TranscriptFiles.h"
#include "Sesvira/model/TranscriptionJobs.h"
#include "Sesvira/model/UserSettings.h"
#include "Sesvira/model/Windows.h"
#include "Sesvira/recording/MeetingApp.h"
#include "SesviraKit/core/CancelToken.h"
#include "SesviraKit/core/Outcome.h"
#include "SesviraKit/library/RecordingLibrary.h"

#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSettings>

#include <functional>
#include <memory>
#include <optional>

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
class Notifier;
class Updater;

// The one application model: a façade over its state objects (settings, windows, listing,
// recorder, jobs) and the long-lived services. Lives on the main thread; every window, menu and
// panel reads the state objects through the accessors below, follows their change signals and calls
// the model's operations, which are spread over one source file per area (AppModel*.cpp).
//
// The side effects of a setting (the write to QSettings, folder access, a new listing, the
// detector's configuration) run on every assignment, also an equal one. The constructor puts what it
// reads straight into the fields, without announcement or side effect.
class AppModel final : public QObject {
    Q_OBJECT

public:
    // Raw values of the sheets equal the case names.
    static QString rawValue(Sheet sheet);
    static std::optional<Sheet> sheetFromRawValue(const QString& raw);

    static constexpr const char* organization = "Kestrova";
    static constexpr const char* application = "Sesvira";

    // The default notice for the meeting chat.
    static QString defaultConsentNotice();
    // "<Documents>/Sesvira".
    static QString defaultFolder();

    explicit AppModel(QObject* parent = nullptr);
    explicit AppModel(ModelServices services, QObject* parent = nullptr);
    ~AppModel() override;
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    // --- Settings (UserSettings.h); those with consequences are assigned here -------------------

    UserSettings& settings() const { return *settings_; }
    // The plain assignment of the folder with its side effects; `setFolder` (folder change) also
    // moves recordings out of the sandboxed data.
    void assignFolder(const QString& value);
    void setProjects(const ProjectList& value);
    void setAutoRecord(bool value);
    void setWatchedApps(const QSet<QString>& value);
    void setBrowserMeetOnly(bool value);

    // --- The other state objects: windows, listing, recorder, jobs by a recording's audio path -----

    Windows& windows() const { return *windows_; }
    Listing& listing() const { return *listing_; }
    Recorder& recorder() const { return *recorder_; }
    TranscriptionJobs& transcriptionJobs() const { return *transcriptions_; }
    SummaryJobs& summaryJobs() const { return *summaryJobs_; }
    TranscriptFiles& transcriptFiles() const { return *transcriptFiles_; }
    Imports& imports() const { return *imports_; }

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
    // The library of the current folder and projects.
    SesviraKit::RecordingLibrary library() const;

    // --- Listing (AppModelListing.cpp) -----------------------------------------------------------

    void reloadRecordings();
    // Body of the project-size task; runs off the main thread and publishes through `model`.
    static void computeProjectSizes(const SesviraKit::RecordingLibrary& library,
                                    const RecordingList& recordings, QPointer<AppModel> model,
                                    SesviraKit::CancelToken token, quint64 generation);
    void notify(const QString& title, const QString& body);

    // --- Recordings folder: check, access, import (AppModelFolder*.cpp, FlatpakImport.cpp) ----------

    // Whether `folder` counts as chosen by the user (see the folder rule in the source).
    bool folderIsChosen() const;
    // Whether `folder` lies in the sandboxed build's data folder, so its recordings move out when the
    // user chooses a folder.
    bool folderInContainer() const;
    // Whether `path` lies in the sandboxed build's data folder.
    bool inFlatpakData(const QString& path) const;
    int containerRecordingCount() const;
    void checkFolderOnLaunch();
    bool ensureFolder();
    void refreshFolderAccess();
    // The folder change: assigns the folder, moves recordings out of the sandboxed data and runs a
    // start that waited for a folder.
    void setFolder(const QString& value);
    // The folder sheet closed without a new folder: the waiting start is dropped.
    void dropStartAfterFolder();
    void importFromFlatpakBuild();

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
    // The user asks for the notes window of the running recording.
    void requestNotes() { emit notesRequested(); }

    // --- Quit and recovery, level meter and health checks (AppModelQuit.cpp, AppModelHealth.cpp) ---

    // True: quit now. False: `terminateReply` follows once the finish step has ended.
    bool shouldTerminate();
    void recoverInterrupted();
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
    // Starts copying the files in the background; the error line names those not added, with why.
    void importFiles(const QStringList& files, const std::optional<SesviraKit::Project>& project);
    // Export and clean-up (AppModelExport.cpp).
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

signals:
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
    // Watches every input of the self-diagnosis and announces `findingsChanged` (AppModelHelp.cpp).
    void watchFindings();
    // The imports are done: the error line, the listing and the selection (AppModelOperations.cpp).
    void importsFinished(const SesviraKit::RecordingLibrary::ImportResult& result);

    ModelServices services_;

    // Before settings_, which keeps a reference to it: destroyed after everything that may still write.
    std::unique_ptr<QSettings> defaults_;
    std::unique_ptr<UserSettings> settings_;

    std::unique_ptr<Windows> windows_;
    std::unique_ptr<Listing> listing_;

    std::unique_ptr<Recorder> recorder_;

    // Jobs.
    TranscriptionJobs* transcriptions_ = nullptr;
    SummaryJobs* summaryJobs_ = nullptr;
    std::unique_ptr<TranscriptFiles> transcriptFiles_;
    std::unique_ptr<Imports> imports_;

    // Services; the QObjects among them are children of the model.
    Updater* updater_ = nullptr;
    SesviraKit::EngineManager* engines_ = nullptr;
    SesviraKit::VoiceStore* voices_ = nullptr;
    SesviraKit::SummaryManager* summaries_ = nullptr;
    SesviraKit::Player* player_ = nullptr;
    SesviraKit::HelpLibrary* help_ = nullptr;
    std::optional<int> soundWatch_; // subscription to the sound server's device events
    std::unique_ptr<MeetingDetector> detector_;
    Notifier* notifier_ = nullptr;
};

} // namespace Sesvira
