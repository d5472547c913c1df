#include "SesviraKit/transcription/EngineManager.h"

#include "SesviraKit/ai/RemoteAI.h"
#include "SesviraKit/core/AppSupport.h"

#include <QFileInfo>
#include <QSettings>

namespace SesviraKit {

EngineManager::EngineManager(QObject* parent)
    : EngineManager(RemoteAI::shared(), parent) {}

EngineManager::EngineManager(RemoteAI& server, QObject* parent)
    : QObject(parent)
    , server_(server) {
    // The stored value is taken as it is; it is written back only when something assigns it.
    selectedID_ =
        QSettings().value(QLatin1String(selectionKey), QString::fromLatin1(defaultEngineID)).toString();
    setInstalled(store_.load());
    validateSelection();
}

void EngineManager::setInstalled(const InstalledTable& table) {
    installed_ = table;
    emit installedChanged();
}

void EngineManager::setInstalledEntry(const QString& id, const InstalledEngine& record) {
    installed_.insert(id, record);
    emit installedChanged();
}

void EngineManager::removeInstalledEntry(const QString& id) {
    installed_.remove(id);
    emit installedChanged();
}

void EngineManager::setProgress(const ProgressTable& table) {
    if (table == progress_) {
        return;
    }
    progress_ = table;
    emit progressChanged();
}

void EngineManager::setProgressEntry(const QString& id, double fraction) {
    progress_.insert(id, fraction);
    emit progressChanged();
}

void EngineManager::removeProgressEntry(const QString& id) {
    progress_.remove(id);
    emit progressChanged();
}

void EngineManager::setLatest(const TextTable& table) {
    if (table == latest_) {
        return;
    }
    latest_ = table;
    emit latestChanged();
}

void EngineManager::setLatestEntry(const QString& id, const QString& revision) {
    latest_.insert(id, revision);
    emit latestChanged();
}

void EngineManager::setErrors(const TextTable& table) {
    if (table == errors_) {
        return;
    }
    errors_ = table;
    emit errorsChanged();
}

void EngineManager::setErrorEntry(const QString& id, const QString& text) {
    errors_.insert(id, text);
    emit errorsChanged();
}

void EngineManager::removeErrorEntry(const QString& id) {
    errors_.remove(id);
    emit errorsChanged();
}

void EngineManager::setSelectedID(const QString& id) {
    const bool changed = id != selectedID_;
    selectedID_ = id;
    QSettings().setValue(QLatin1String(selectionKey), id);
    if (changed) {
        emit selectedIDChanged();
    }
}

std::optional<EngineInfo> EngineManager::selected() const {
    return EngineInfo::find(selectedID_);
}

QString EngineManager::enginesFolder() {
    return AppSupport::folder() + QStringLiteral("/Engines");
}

QString EngineManager::whisperFolder() {
    return enginesFolder() + QStringLiteral("/whisper");
}

bool EngineManager::isOwnModelPath(const QString& path) {
    if (path.isEmpty() || !QFileInfo(path).isAbsolute()) {
        return false;
    }
    // Resolved freshly: a link placed since the install must not lead elsewhere.
    const QString root = QFileInfo(enginesFolder()).canonicalFilePath();
    const QString target = QFileInfo(path).canonicalFilePath();
    return !root.isEmpty() && !target.isEmpty() && target.startsWith(root + QLatin1Char('/'));
}

void EngineManager::validateSelection() {
    const std::optional<EngineInfo> current = selected();
    if (current && current->isRemote() && server_.enabled()) {
        return;
    }
    if (installed_.contains(selectedID_)) {
        return;
    }
    for (const EngineInfo& engine : EngineInfo::all()) {
        if (installed_.contains(engine.id)) {
            setSelectedID(engine.id);
            return;
        }
    }
}

bool EngineManager::isReady(const EngineInfo& engine) const {
    if (engine.isRemote()) {
        return server_.canTranscribe();
    }
    return installed_.contains(engine.id);
}

bool EngineManager::isBusy(const EngineInfo& engine) const {
    return progress_.contains(engine.id);
}

bool EngineManager::hasUpdate(const EngineInfo& engine) const {
    const auto record = installed_.constFind(engine.id);
    const auto newest = latest_.constFind(engine.id);
    return record != installed_.cend() && record->revision && newest != latest_.cend() &&
           *record->revision != *newest;
}

} // namespace SesviraKit
