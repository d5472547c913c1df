/*
 * Builds the model at program start and fills it with the stored settings. The order of the
 * constructor matters: leftovers go first, then the parts are created, the sandboxed build's data
 * is imported, and only then are settings read and the engine, voice and summary managers made.
 * Callbacks are installed before interrupted recordings are recovered and automatic recording is
 * applied, so those steps find a complete model. defaults_ is the store on disk, settings_ the
 * values in memory.
 */
#include "Sesvira/model/AppModel.h"

#include "Sesvira/model/FolderAccess.h"
#include "Sesvira/recording/MeetingDetector.h"
#include "Sesvira/services/Notifier.h"
#include "Sesvira/services/SettingsValue.h"
#include "Sesvira/services/Updater.h"
#include "SesviraKit/ai/HelpLibrary.h"
#include "SesviraKit/ai/LocalModelRuntime.h"
#include "SesviraKit/ai/SummaryManager.h"
#include "SesviraKit/ai/SummaryText.h"
#include "SesviraKit/audio/Player.h"
#include "SesviraKit/core/AppSupport.h"
#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/library/RecordingWaveform.h"
#include "SesviraKit/transcription/EngineManager.h"
#include "SesviraKit/transcription/VoiceStore.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

namespace Sesvira {

using namespace SettingsValue;

namespace {

// A kill during an atomic save leaves "<file>.XXXXXX" beside the file; nothing of this run has saved
// anything yet.
void removeSaveLeftovers() {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // This temporary object serves only to learn the path of the settings file; defaults_ does not
    // exist yet when this runs.
    const QFileInfo settings(
        QSettings(QLatin1String(AppModel::organization), QLatin1String(AppModel::application)).fileName());
    // Two sweeps, because the settings file has a folder of its own. The name lists limit each
    // sweep to leftovers of the given files.
    const QStringList removed =
        SesviraKit::FileSystem::removeSaveLeftovers(SesviraKit::AppSupport::folder(),
                                                    {QStringLiteral("engines.json"),
                                                     QStringLiteral("summary-models.json"),
                                                     QStringLiteral("voices.json")},
                                                    now) +
        SesviraKit::FileSystem::removeSaveLeftovers(settings.absolutePath(), {settings.fileName()}, now);
    for (const QString& path : removed) {
        SV_LOG() << QStringLiteral("Rest einer unterbrochenen Speicherung entfernt: %1").arg(path);
    }
}

} // namespace

// Parts created with this as parent are deleted by QObject, the others by their unique_ptr.
AppModel::AppModel(ModelServices services, QObject* parent)
    : QObject(parent)
    , services_(std::move(services)) {
    removeSaveLeftovers();
    windows_ = std::make_unique<Windows>();
    listing_ = std::make_unique<Listing>();
    recorder_ = std::make_unique<Recorder>();
    transcriptFiles_ = std::make_unique<TranscriptFiles>();
    imports_ = std::make_unique<Imports>();
    connect(imports_.get(), &Imports::finished, this, &AppModel::importsFinished);
    transcriptions_ = new TranscriptionJobs(this);
    summaryJobs_ = new SummaryJobs(this);
    // 1. Initial values and the services that need no settings; the notifier first, since the
    // updater's reminders go through it.
    notifier_ =
        services_.notificationBus ? new Notifier(*services_.notificationBus, this) : new Notifier(this);
    Updater::Services updaterServices;
    updaterServices.notifier = notifier_;
    updater_ = new Updater(updaterServices, this);
    SesviraKit::Player::Services playerServices;
    playerServices.loadWaveform = [](const QString& path) { return SesviraKit::Waveform::load(path); };
    player_ = new SesviraKit::Player(playerServices, this);
    help_ = SesviraKit::HelpLibrary::forLanguage(SesviraKit::SummaryText::prefersEnglish(), this);
    // The detector gets its sources here but its watched apps only after the settings are read,
    // and its callbacks after that.
    detector_ = std::make_unique<MeetingDetector>(services_.meetingSources);
    defaults_ = std::make_unique<QSettings>(QLatin1String(organization), QLatin1String(application));
    settings_ = std::make_unique<UserSettings>(*defaults_);

    // 2. Settings and models of the sandboxed build, before anything is read.
    importFromFlatpakBuild();
    // 3. Folder access before any setting that names a folder.
    FolderAccess::restoreFolderBookmarks(*defaults_);
    // 4.
    readSettings();
    // 5.
    engines_ = new SesviraKit::EngineManager(this);
    // Has to exist before readRecognizeVoices, whose default depends on the stored voices.
    voices_ = new SesviraKit::VoiceStore(this);
    summaries_ = new SesviraKit::SummaryManager(this);
    // Downloaded summary models answer through the language-model runtime.
    summaries_->setLocalBackend(std::make_shared<SesviraKit::LocalModelRuntime>());
    // 6.
    readRecognizeVoices();
    // 7. A stored folder is made at once (a failure shows later, when a recording cannot start); the
    // default folder only when a recording, an import or a project first needs it.
    if (!readText(*defaults_, QStringLiteral("folder")).value_or(QString()).isEmpty()) {
        QDir().mkpath(settings_->folder_);
    }
    // 8.
    detector_->enabled = settings_->watchedApps_;
    detector_->meetOnly = settings_->browserMeetOnly_;
    // 9.
    installCallbacks();
    watchFindings();
    // 10.
    recoverInterrupted();
    // 11.
    applyAutoRecord();
    // 12.
    reloadRecordings();
    // 13. The notifier's capability probe stands for the permission request.
}

// Fills the fields in memory straight from the store, with a default for each missing key.
// recognizeVoices is left to readRecognizeVoices, since its default needs voices_, which is not
// created yet.
void AppModel::readSettings() {
    QSettings& settings = *defaults_;

    const auto folder = readText(settings, QStringLiteral("folder"));
    // A stored empty text counts as no folder, the same test the constructor uses before it makes
    // the folder.
    settings_->folder_ = folder && !folder->isEmpty() ? *folder : defaultFolder();

    settings_->projects_.clear();
    if (const auto bytes = readBytes(settings, QStringLiteral("projects"))) {
        const QJsonDocument document = QJsonDocument::fromJson(*bytes);
        if (document.isArray()) {
            // The list is all or nothing: it is built apart and taken over only when each entry
            // could be read. If the second of three projects throws, the result is an empty list,
            // not a list of one.
            try {
                ProjectList list;
                for (const QJsonValue& value : document.array()) {
                    list.append(SesviraKit::Project::fromJSON(value));
                }
                settings_->projects_ = list;
            } catch (const std::exception&) {
                settings_->projects_.clear();
            }
        }
    }

    settings_->recordTarget_.reset();
    if (const auto text = readText(settings, QStringLiteral("recordTarget"))) {
        const QUuid id = QUuid::fromString(*text);
        // Text that is no valid id parses to a null id and leaves the target unset. Whether a
        // project with this id exists is checked later, when a recording starts.
        if (!id.isNull()) {
            settings_->recordTarget_ = id;
        }
    }

    settings_->autoRecord_ = readBool(settings, QStringLiteral("autoRecord")).value_or(true);

    // An existing engines.json shows that the application was set up before. Without a stored
    // choice, confirmation is then off; on a fresh setup it is on.
    const bool enginesExist =
        QFileInfo::exists(QDir(SesviraKit::AppSupport::folder()).filePath(QStringLiteral("engines.json")));
    settings_->confirmAutoStart_ =
        readBool(settings, QStringLiteral("confirmAutoStart")).value_or(!enginesExist);
    // Written back at once to pin the derived default. Otherwise a first run without engines.json
    // would give true, and the next run, with the file now there, would give false.
    settings_->writeBool("confirmAutoStart", settings_->confirmAutoStart_);

    settings_->consentNotice_ =
        readText(settings, QStringLiteral("consentNotice")).value_or(defaultConsentNotice());

    // A stored list replaces the default set completely instead of adding to it; repeated names
    // collapse in the set.
    if (const auto list = readTextList(settings, QStringLiteral("watchedApps"))) {
        settings_->watchedApps_ = QSet<QString>(list->begin(), list->end());
    } else {
        settings_->watchedApps_ = MeetingDetector::defaultEnabled();
    }

    settings_->browserMeetOnly_ = readBool(settings, QStringLiteral("browserMeetOnly")).value_or(true);
    settings_->notesOnRecord_ = readBool(settings, QStringLiteral("notesOnRecord")).value_or(true);
    settings_->language_ = readText(settings, QStringLiteral("language"))
                               .value_or(SesviraKit::SummaryText::prefersEnglish() ? QStringLiteral("en")
                                                                                   : QStringLiteral("de"));
    settings_->separateSpeakers_ = readBool(settings, QStringLiteral("separateSpeakers")).value_or(true);
    settings_->vocabulary_ = readText(settings, QStringLiteral("vocabulary")).value_or(QString());
    settings_->autoTranscribe_ = readBool(settings, QStringLiteral("autoTranscribe")).value_or(true);
    settings_->autoSummarize_ = readBool(settings, QStringLiteral("autoSummarize")).value_or(false);
}

// Without a stored choice, recognition is on if there are voices already. The result is stored at
// once, so it stays put: a first start with no voices stores false, and adding a voice later does
// not turn it on.
void AppModel::readRecognizeVoices() {
    if (const auto stored = readBool(*defaults_, QStringLiteral("recognizeVoices"))) {
        settings_->recognizeVoices_ = *stored;
        return;
    }
    settings_->recognizeVoices_ = !voices_->voices().isEmpty();
    settings_->writeBool("recognizeVoices", settings_->recognizeVoices_);
}

// Needs detector_, engines_, transcriptions_ and updater_ to exist. The callbacks hold the model
// through a QPointer, so they do nothing once it is gone.
void AppModel::installCallbacks() {
    QPointer<AppModel> weak(this);
    detector_->onStart = [weak](const MeetingApp& app) {
        if (weak) {
            weak->meetingStarted(app);
        }
    };
    detector_->onEnd = [weak] {
        if (weak) {
            weak->meetingEnded();
        }
    };
    detector_->onPoll = [weak](const QStringList& inputs) {
        if (weak) {
            weak->inputsChanged(inputs);
        }
    };
    // A new engine selection clears the errors of failed jobs, which came from an earlier attempt.
    connect(engines_, &SesviraKit::EngineManager::selectedIDChanged, transcriptions_,
            &TranscriptionJobs::dropFailedErrors);
    // Which engine was installed does not matter here, because transcribeWaiting checks the
    // selected one itself.
    engines_->onInstalled = [weak](const SesviraKit::EngineInfo&) {
        if (weak) {
            weak->transcribeWaiting();
        }
    };
    // Anything but idle counts as busy, so the finishing phase holds the updater back as well as
    // the recording. Without a model the answer is false.
    updater_->isBusy = [weak] { return weak && !weak->recorder_->state_.isIdle(); };
}

} // namespace Sesvira
