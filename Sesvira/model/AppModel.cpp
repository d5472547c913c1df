#include "Sesvira/model/AppModel.h"

#include "Sesvira/model/Assign.h"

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

std::optional<Sheet> AppModel::sheetFromRawValue(const QString& raw) {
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
    : AppModel(ModelServices{}, parent) {}

AppModel::~AppModel() {
    if (listing_->sizeTask_) {
        listing_->sizeTask_->cancel();
    }
    // Long jobs end at their next check instead of holding up the end of the program.
    transcriptions_->cancelAll();
    summaryJobs_->cancelAll();
    if (soundWatch_) {
        SesviraKit::Pulse::Context::shared().unsubscribe(*soundWatch_);
    }
}

// --- Setters -----------------------------------------------------------------------------------------

void AppModel::assignFolder(const QString& value) {
    assignField(settings_.get(), settings_->folder_, value, &UserSettings::folderChanged);
    settings_->writeText("folder", settings_->folder_);
    refreshFolderAccess();
    reloadRecordings();
    // Also for the same path: choosing the preset is still a choice.
    emit findingsChanged();
}

void AppModel::setProjects(const ProjectList& value) {
    assignField(settings_.get(), settings_->projects_, value, &UserSettings::projectsChanged);
    settings_->writeProjects();
    refreshFolderAccess();
    reloadRecordings();
}

void AppModel::setAutoRecord(bool value) {
    assignField(settings_.get(), settings_->autoRecord_, value, &UserSettings::autoRecordChanged);
    settings_->writeBool("autoRecord", settings_->autoRecord_);
    applyAutoRecord();
}

void AppModel::setWatchedApps(const QSet<QString>& value) {
    assignField(settings_.get(), settings_->watchedApps_, value, &UserSettings::watchedAppsChanged);
    QStringList sorted(settings_->watchedApps_.begin(), settings_->watchedApps_.end());
    sorted.sort();
    defaults_->setValue(QStringLiteral("watchedApps"), sorted);
    detector_->enabled = settings_->watchedApps_;
}

void AppModel::setBrowserMeetOnly(bool value) {
    assignField(settings_.get(), settings_->browserMeetOnly_, value, &UserSettings::browserMeetOnlyChanged);
    settings_->writeBool("browserMeetOnly", settings_->browserMeetOnly_);
    detector_->meetOnly = settings_->browserMeetOnly_;
}

// --- Small operations --------------------------------------------------------------------------------

void AppModel::openSettings(std::optional<SettingsTab> tab) {
    if (tab && *tab != windows_->settingsTab_) {
        windows_->setSettingsTab(*tab);
    }
    windows_->setSheet(Sheet::settings);
}

SesviraKit::RecordingLibrary AppModel::library() const {
    return SesviraKit::RecordingLibrary(settings_->folder_, settings_->projects_);
}

} // namespace Sesvira
