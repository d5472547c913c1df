#include "Sesvira/model/AppModel.h"

#include "Sesvira/recording/MeetingDetector.h"
#include "Sesvira/recording/RecordingSession.h"
#include "Sesvira/services/Notifier.h"
#include "Sesvira/services/Updater.h"
#include "SesviraKit/ai/HelpLibrary.h"
#include "SesviraKit/audio/Player.h"
#include "SesviraKit/core/JsonCoding.h"
#include "SesviraKit/platform/pulse/PulseContext.h"
#include "SesviraKit/transcription/EngineManager.h"
#include "SesviraKit/transcription/VoiceStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>

namespace Sesvira {

namespace {

// Stores and announces a change; an equal value is stored silently.
template <typename T, typename Signal>
void assignField(AppModel* model, T& field, const T& value, Signal signal) {
    if (field == value) {
        field = value;
        return;
    }
    field = value;
    emit(model->*signal)();
}

template <typename Table>
auto entry(const Table& table, const QString& key) -> std::optional<typename Table::mapped_type> {
    const auto found = table.constFind(key);
    return found == table.constEnd() ? std::nullopt : std::optional<typename Table::mapped_type>(*found);
}

// Sets or, with none, removes the entry of `key`.
template <typename Table, typename Value>
void put(Table& table, const QString& key, const std::optional<Value>& value) {
    if (value) {
        table.insert(key, *value);
    } else {
        table.remove(key);
    }
}

void cancelTask(const AppModel::TaskTable& tasks, const QString& audio) {
    const auto task = tasks.constFind(audio);
    if (task != tasks.constEnd()) {
        task->cancel();
    }
}

} // namespace

QString AppModel::rawValue(Sheet sheet) {
    switch (sheet) {
    case Sheet::settings:
        return QStringLiteral("settings");
    case Sheet::about:
        return QStringLiteral("about");
    case Sheet::licenses:
        return QStringLiteral("licenses");
    case Sheet::feedback:
        return QStringLiteral("feedback");
    case Sheet::folder:
        return QStringLiteral("folder");
    case Sheet::help:
        return QStringLiteral("help");
    }
    return {};
}

std::optional<AppModel::Sheet> AppModel::sheetFromRawValue(const QString& raw) {
    for (Sheet sheet :
         {Sheet::settings, Sheet::about, Sheet::licenses, Sheet::feedback, Sheet::folder, Sheet::help}) {
        if (rawValue(sheet) == raw) {
            return sheet;
        }
    }
    return std::nullopt;
}

QString AppModel::defaultConsentNotice() {
    return QStringLiteral(
        "Hinweis: Ich zeichne dieses Gespräch zur Protokollierung auf. Die Aufnahme bleibt bei "
        "mir und wird nicht in eine Cloud hochgeladen. Bitte sag Bescheid, wenn du nicht "
        "einverstanden bist.");
}

QString AppModel::defaultFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QStringLiteral("/Sesvira");
}

AppModel::AppModel(QObject* parent)
    : AppModel(Services{}, parent) {}

AppModel::~AppModel() {
    if (sizeTask_) {
        sizeTask_->cancel();
    }
    // Long jobs end at their next check instead of holding up the end of the program.
    for (auto* tasks : {&transcribeTasks_, &summaryTasks_}) {
        for (auto& token : *tasks) {
            token.cancel();
        }
    }
    if (soundWatch_) {
        SesviraKit::Pulse::Context::shared().unsubscribe(*soundWatch_);
    }
}

// --- Settings writes ---------------------------------------------------------------------------------

void AppModel::writeBool(const char* key, bool value) {
    defaults_->setValue(QLatin1String(key), value);
}

void AppModel::writeText(const char* key, const QString& value) {
    defaults_->setValue(QLatin1String(key), value);
}

void AppModel::writeProjects() {
    QJsonArray array;
    for (const auto& project : projects_) {
        array.append(project.toJSON());
    }
    defaults_->setValue(QStringLiteral("projects"), QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// --- Setters -----------------------------------------------------------------------------------------

void AppModel::assignFolder(const QString& value) {
    assignField(this, folder_, value, &AppModel::folderChanged);
    writeText("folder", folder_);
    refreshFolderAccess();
    reloadRecordings();
    // Also for the same path: choosing the preset is still a choice.
    emit findingsChanged();
}

void AppModel::setProjects(const ProjectList& value) {
    assignField(this, projects_, value, &AppModel::projectsChanged);
    writeProjects();
    refreshFolderAccess();
    reloadRecordings();
}

void AppModel::setRecordTarget(const std::optional<QUuid>& value) {
    assignField(this, recordTarget_, value, &AppModel::recordTargetChanged);
    if (recordTarget_) {
        writeText("recordTarget", SesviraKit::Json::uuidText(*recordTarget_));
    } else {
        defaults_->remove(QStringLiteral("recordTarget"));
    }
}

void AppModel::setRecordingProject(const std::optional<QUuid>& value) {
    assignField(this, recordingProject_, value, &AppModel::recordingProjectChanged);
}

void AppModel::setAutoRecord(bool value) {
    assignField(this, autoRecord_, value, &AppModel::autoRecordChanged);
    writeBool("autoRecord", autoRecord_);
    applyAutoRecord();
}

void AppModel::setConfirmAutoStart(bool value) {
    assignField(this, confirmAutoStart_, value, &AppModel::confirmAutoStartChanged);
    writeBool("confirmAutoStart", confirmAutoStart_);
}

void AppModel::setConsentNotice(const QString& value) {
    assignField(this, consentNotice_, value, &AppModel::consentNoticeChanged);
    writeText("consentNotice", consentNotice_);
}

void AppModel::setWatchedApps(const QSet<QString>& value) {
    assignField(this, watchedApps_, value, &AppModel::watchedAppsChanged);
    QStringList sorted(watchedApps_.begin(), watchedApps_.end());
    sorted.sort();
    defaults_->setValue(QStringLiteral("watchedApps"), sorted);
    detector_->enabled = watchedApps_;
}

void AppModel::setBrowserMeetOnly(bool value) {
    assignField(this, browserMeetOnly_, value, &AppModel::browserMeetOnlyChanged);
    writeBool("browserMeetOnly", browserMeetOnly_);
    detector_->meetOnly = browserMeetOnly_;
}

void AppModel::setNotesOnRecord(bool value) {
    assignField(this, notesOnRecord_, value, &AppModel::notesOnRecordChanged);
    writeBool("notesOnRecord", notesOnRecord_);
}

void AppModel::setLanguage(const QString& value) {
    assignField(this, language_, value, &AppModel::languageChanged);
    writeText("language", language_);
}

void AppModel::setSeparateSpeakers(bool value) {
    assignField(this, separateSpeakers_, value, &AppModel::separateSpeakersChanged);
    writeBool("separateSpeakers", separateSpeakers_);
}

void AppModel::setVocabulary(const QString& value) {
    assignField(this, vocabulary_, value, &AppModel::vocabularyChanged);
    writeText("vocabulary", vocabulary_);
}

void AppModel::setAutoTranscribe(bool value) {
    assignField(this, autoTranscribe_, value, &AppModel::autoTranscribeChanged);
    writeBool("autoTranscribe", autoTranscribe_);
}

void AppModel::setRecognizeVoices(bool value) {
    assignField(this, recognizeVoices_, value, &AppModel::recognizeVoicesChanged);
    writeBool("recognizeVoices", recognizeVoices_);
}

void AppModel::setAutoSummarize(bool value) {
    assignField(this, autoSummarize_, value, &AppModel::autoSummarizeChanged);
    writeBool("autoSummarize", autoSummarize_);
}

void AppModel::setFeedbackDraft(const std::optional<QString>& value) {
    assignField(this, feedbackDraft_, value, &AppModel::feedbackDraftChanged);
}

void AppModel::setAskQuestion(const QString& value) {
    assignField(this, askQuestion_, value, &AppModel::askQuestionChanged);
}

void AppModel::setSettingsTab(SettingsTab value) {
    assignField(this, settingsTab_, value, &AppModel::settingsTabChanged);
}

void AppModel::setSheet(const std::optional<Sheet>& value) {
    assignField(this, sheet_, value, &AppModel::sheetChanged);
}

void AppModel::setRecordings(const RecordingList& value) {
    assignField(this, recordings_, value, &AppModel::recordingsChanged);
}

void AppModel::setSelection(const std::optional<QString>& value) {
    assignField(this, selection_, value, &AppModel::selectionChanged);
}

void AppModel::setState(const RecorderState& value) {
    assignField(this, state_, value, &AppModel::stateChanged);
}

void AppModel::setLevels(const Levels& value) {
    levels_ = value;
    emit levelsChanged();
}

void AppModel::setStalled(const SourceFlags& value) {
    stalled_ = value;
    emit stalledChanged();
}

void AppModel::setUnsaved(const SourceFlags& value) {
    unsaved_ = value;
    emit unsavedChanged();
}

void AppModel::setLastError(const std::optional<QString>& value) {
    assignField(this, lastError_, value, &AppModel::lastErrorChanged);
}

void AppModel::setFinishing(const std::optional<Finishing>& value) {
    finishing_ = value;
    emit finishingChanged();
}

void AppModel::setLiveNotes(const NoteList& value) {
    assignField(this, liveNotes_, value, &AppModel::liveNotesChanged);
}

void AppModel::setPendingMeeting(const std::optional<MeetingApp>& value) {
    assignField(this, pendingMeeting_, value, &AppModel::pendingMeetingChanged);
}

void AppModel::setActiveInputs(const QStringList& value) {
    assignField(this, activeInputs_, value, &AppModel::activeInputsChanged);
}

void AppModel::setTranscribing(const PathSet& value) {
    assignField(this, transcribing_, value, &AppModel::transcribingChanged);
}

void AppModel::setWaitingForEngine(const RecordingTable& value) {
    assignField(this, waitingForEngine_, value, &AppModel::waitingForEngineChanged);
}

void AppModel::setTranscriptErrors(const TextTable& value) {
    assignField(this, transcriptErrors_, value, &AppModel::transcriptErrorsChanged);
}

void AppModel::setTranscriptNotes(const TextTable& value) {
    assignField(this, transcriptNotes_, value, &AppModel::transcriptNotesChanged);
}

void AppModel::setTranscribeProgress(const ProgressTable& value) {
    assignField(this, transcribeProgress_, value, &AppModel::transcribeProgressChanged);
}

void AppModel::setSummarizing(const ProgressTable& value) {
    assignField(this, summarizing_, value, &AppModel::summarizingChanged);
}

void AppModel::setSummaryErrors(const TextTable& value) {
    assignField(this, summaryErrors_, value, &AppModel::summaryErrorsChanged);
}

void AppModel::setTranscriptVersion(int value) {
    assignField(this, transcriptVersion_, value, &AppModel::transcriptVersionChanged);
}

void AppModel::setProjectSizes(const ProjectSizes& value) {
    assignField(this, projectSizes_, value, &AppModel::projectSizesChanged);
}

void AppModel::setLastMeeting(const std::optional<LastMeeting>& value) {
    lastMeeting_ = value;
    emit lastMeetingChanged();
}

void AppModel::setExportNotice(const std::optional<ExportNotice>& value) {
    exportNotice_ = value;
    emit exportNoticeChanged();
}

void AppModel::setCleaning(const PathSet& value) {
    assignField(this, cleaning_, value, &AppModel::cleaningChanged);
}

// --- Small operations --------------------------------------------------------------------------------

void AppModel::openSettings(std::optional<SettingsTab> tab) {
    if (tab && *tab != settingsTab_) {
        setSettingsTab(*tab);
    }
    setSheet(Sheet::settings);
}

std::optional<SesviraKit::Recording> AppModel::selectedRecording() const {
    if (!selection_) {
        return std::nullopt;
    }
    const auto found =
        std::find_if(recordings_.begin(), recordings_.end(), [&](const SesviraKit::Recording& recording) {
            return recording.audio() == *selection_;
        });
    if (found == recordings_.end()) {
        return std::nullopt;
    }
    return *found;
}

std::optional<double> AppModel::transcriptionProgress(const QString& audio) const {
    return entry(transcribeProgress_, audio);
}

std::optional<QString> AppModel::transcriptionError(const QString& audio) const {
    return entry(transcriptErrors_, audio);
}

std::optional<double> AppModel::summaryProgress(const QString& audio) const {
    return entry(summarizing_, audio);
}

std::optional<QString> AppModel::summaryError(const QString& audio) const {
    return entry(summaryErrors_, audio);
}

std::optional<QDateTime> AppModel::transcriptionBegan(const QString& audio) const {
    return entry(transcribeBegan_, audio);
}

void AppModel::cancelTranscription(const QString& audio) {
    cancelTask(transcribeTasks_, audio);
}

void AppModel::cancelSummary(const QString& audio) {
    cancelTask(summaryTasks_, audio);
}

void AppModel::setTranscriptionBeganForTesting(const QString& audio, const std::optional<QDateTime>& at) {
    put(transcribeBegan_, audio, at);
}

void AppModel::setTranscriptionTaskForTesting(const QString& audio,
                                              const std::optional<SesviraKit::CancelToken>& token) {
    put(transcribeTasks_, audio, token);
}

void AppModel::setSummaryTaskForTesting(const QString& audio,
                                        const std::optional<SesviraKit::CancelToken>& token) {
    put(summaryTasks_, audio, token);
}

SesviraKit::RecordingLibrary AppModel::library() const {
    return SesviraKit::RecordingLibrary(folder_, projects_);
}

} // namespace Sesvira
