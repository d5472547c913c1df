// Installing, updating and removing engines, and the update check.
#include "SesviraKit/transcription/EngineManager.h"

#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/models/LatestRevision.h"
#include "SesviraKit/transcription/ParakeetBackend.h"
#include "SesviraKit/transcription/WhisperDownload.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimeZone>

namespace SesviraKit {

void EngineManager::install(const EngineInfo& engine, bool update, std::function<void()> finished) {
    if (!finished) {
        finished = [] {};
    }
    if (engine.isRemote() || isBusy(engine)) {
        finished();
        return;
    }
    setProgressEntry(engine.id, 0.0);
    removeErrorEntry(engine.id);
    if (engine.parakeet() && !parakeet_) {
        // Nothing to ask the hub about while no runtime can use the files.
        const auto error = std::make_exception_ptr(SesviraError::message(QCoreApplication::translate(
            "SesviraKit", "Parakeet ist auf diesem Computer noch nicht verfügbar.")));
        finishInstall(engine, std::nullopt, std::nullopt, error, finished);
        return;
    }
    QPointer<EngineManager> self(this);
    latestRevision(engine.repo, this,
                   [self, engine, update, finished](Outcome<std::optional<QString>> lookup) {
                       std::optional<QString> revision;
                       if (lookup.ok() && lookup.value() && !lookup.value()->isEmpty()) {
                           revision = lookup.value();
                       }
                       self->downloadEngine(engine, update, revision, finished);
                   });
}

void EngineManager::downloadEngine(const EngineInfo& engine, bool update,
                                   const std::optional<QString>& revision, std::function<void()> finished) {
    const QString whisperBase = whisperFolder();
    const std::shared_ptr<ParakeetBackend> parakeet = parakeet_;
    DownloadWork work = [engine, update, whisperBase, parakeet](const std::function<void(double)>& progress,
                                                                const CancelToken& stop) {
        if (const EngineInfo::Whisper* whisper = engine.whisper()) {
            QDir().mkpath(whisperBase);
            return downloadWhisperModel(whisper->variant, whisperBase, engine.repo, progress, stop);
        }
        return parakeet->download(engine.parakeet()->version, update, progress, stop);
    };
    QPointer<EngineManager> self(this);
    runDownload(engine.id, std::move(work), [self, engine, revision, finished](Outcome<QString> outcome) {
        std::optional<QString> path;
        if (outcome.ok() && engine.whisper()) {
            path = outcome.value(); // Parakeet's files live in its cache; the record names no folder
        }
        self->finishInstall(engine, revision, path, outcome.ok() ? nullptr : outcome.error(), finished);
    });
}

void EngineManager::finishInstall(const EngineInfo& engine, const std::optional<QString>& revision,
                                  const std::optional<QString>& path, std::exception_ptr error,
                                  const std::function<void()>& finished) {
    if (error) {
        setErrorEntry(engine.id, Outcome<bool>::failure(error).errorDescription());
        removeProgressEntry(engine.id);
        finished();
        return;
    }
    // The next transcription loads the new files.
    if (engine.whisper()) {
        dropWhisperModel(engine.id);
    } else if (parakeet_) {
        parakeet_->dropRecognizer(engine.id);
    }
    // Whole seconds, as the record file keeps them.
    const InstalledEngine record{
        revision, QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), QTimeZone::utc()), path};
    setInstalledEntry(engine.id, record);
    if (revision) {
        setLatestEntry(engine.id, *revision);
    }
    store().save(installed());
    validateSelection();
    if (onInstalled) {
        onInstalled(engine);
    }
    removeProgressEntry(engine.id);
    finished();
}

void EngineManager::remove(const EngineInfo& engine) {
    dropWhisperModel(engine.id);
    if (parakeet_) {
        parakeet_->dropRecognizer(engine.id);
    }
    if (engine.isRemote()) {
        return;
    }
    if (const EngineInfo::Parakeet* parakeet = engine.parakeet()) {
        if (parakeet_) {
            deleteModelFolder(parakeet_->cacheFolder(parakeet->version));
        }
    } else if (const EngineInfo::Whisper* whisper = engine.whisper()) {
        const auto record = installed().constFind(engine.id);
        if (record != installed().cend() && record->path) {
            // A download lands in "<whisper>/<variant>/…"; its whole folder goes, hub bookkeeping included.
            const QString variantFolder = QDir(whisperFolder()).filePath(whisper->variant);
            const QString own = QFileInfo(variantFolder).canonicalFilePath();
            const QString target = QFileInfo(*record->path).canonicalFilePath();
            const bool inVariant = !own.isEmpty() && !target.isEmpty() &&
                                   (target == own || target.startsWith(own + QLatin1Char('/'))) &&
                                   !QFileInfo(variantFolder).isSymLink();
            deleteModelFolder(inVariant ? variantFolder : *record->path);
        }
    }
    removeInstalledEntry(engine.id);
    store().save(installed());
    validateSelection();
}

void EngineManager::checkForUpdates(std::function<void()> finished) {
    auto engines = std::make_shared<std::vector<EngineInfo>>(EngineInfo::local());
    checkNext(
        engines, 0, finished ? std::move(finished) : [] {});
}

void EngineManager::checkNext(std::shared_ptr<std::vector<EngineInfo>> engines, size_t index,
                              std::function<void()> finished) {
    // One lookup at a time, in catalogue order.
    while (index < engines->size() && !isReady((*engines)[index])) {
        ++index;
    }
    if (index >= engines->size()) {
        finished();
        return;
    }
    const EngineInfo engine = (*engines)[index];
    QPointer<EngineManager> self(this);
    latestRevision(engine.repo, this,
                   [self, engines, index, engine, finished](Outcome<std::optional<QString>> lookup) {
                       if (lookup.ok() && lookup.value() && !lookup.value()->isEmpty()) {
                           self->setLatestEntry(engine.id, *lookup.value());
                       }
                       self->checkNext(engines, index + 1, finished);
                   });
}

} // namespace SesviraKit
