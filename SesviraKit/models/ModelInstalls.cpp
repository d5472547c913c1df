#include "SesviraKit/models/ModelInstalls.h"

#include "SesviraKit/core/AppSupport.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/MainThread.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSettings>
#include <QThreadPool>

#include <optional>

namespace SesviraKit {

ModelInstalls::ModelInstalls(const char* selectionKey, const QString& defaultID, const QString& storeFile,
                             bool installedAlwaysNotifies, QObject* parent)
    : QObject(parent)
    , selectionKey_(QString::fromLatin1(selectionKey))
    , installedAlwaysNotifies_(installedAlwaysNotifies)
    , store_{storeFile} {
    // The stored value is taken as it is; it is written back only when something assigns it.
    selectedID_ = QSettings().value(selectionKey_, defaultID).toString();
    installed_ = store_.load();
}

ModelInstalls::~ModelInstalls() {
    lifetime_.cancel();
}

void ModelInstalls::setInstalled(const InstalledTable& table) {
    if (!installedAlwaysNotifies_ && table == installed_) {
        return;
    }
    installed_ = table;
    emit installedChanged();
}

void ModelInstalls::setInstalledEntry(const QString& id, const InstalledEngine& record) {
    installed_.insert(id, record);
    emit installedChanged();
}

void ModelInstalls::removeInstalledEntry(const QString& id) {
    installed_.remove(id);
    emit installedChanged();
}

void ModelInstalls::setProgress(const ProgressTable& table) {
    if (table == progress_) {
        return;
    }
    progress_ = table;
    emit progressChanged();
}

void ModelInstalls::setProgressEntry(const QString& id, double fraction) {
    progress_.insert(id, fraction);
    emit progressChanged();
}

void ModelInstalls::removeProgressEntry(const QString& id) {
    progress_.remove(id);
    emit progressChanged();
}

void ModelInstalls::setLatest(const TextTable& table) {
    if (table == latest_) {
        return;
    }
    latest_ = table;
    emit latestChanged();
}

void ModelInstalls::setLatestEntry(const QString& id, const QString& revision) {
    latest_.insert(id, revision);
    emit latestChanged();
}

void ModelInstalls::setErrors(const TextTable& table) {
    if (table == errors_) {
        return;
    }
    errors_ = table;
    emit errorsChanged();
}

void ModelInstalls::setErrorEntry(const QString& id, const QString& text) {
    errors_.insert(id, text);
    emit errorsChanged();
}

void ModelInstalls::removeErrorEntry(const QString& id) {
    errors_.remove(id);
    emit errorsChanged();
}

void ModelInstalls::setSelectedID(const QString& id) {
    const bool changed = id != selectedID_;
    selectedID_ = id;
    QSettings().setValue(selectionKey_, id);
    if (changed) {
        emit selectedIDChanged();
    }
}

QString ModelInstalls::enginesFolder() {
    return AppSupport::folder() + QStringLiteral("/Engines");
}

bool ModelInstalls::isOwnModelPath(const QString& path) {
    if (path.isEmpty() || !QFileInfo(path).isAbsolute()) {
        return false;
    }
    // Resolved freshly: a link placed since the install must not lead elsewhere.
    const QString root = QFileInfo(enginesFolder()).canonicalFilePath();
    const QString target = QFileInfo(path).canonicalFilePath();
    return !root.isEmpty() && !target.isEmpty() && target.startsWith(root + QLatin1Char('/'));
}

bool ModelInstalls::hasUpdate(const QString& id) const {
    const auto record = installed_.constFind(id);
    const auto newest = latest_.constFind(id);
    return record != installed_.cend() && record->revision && newest != latest_.cend() &&
           *record->revision != *newest;
}

void ModelInstalls::runDownload(const QString& id, DownloadWork work,
                                std::function<void(Outcome<QString>)> finish) {
    QPointer<ModelInstalls> guard(this);
    const CancelToken stop = lifetime_;
    // Reports and the result are posted to the application object from this one worker, so they
    // arrive in the order made; the guard drops them once the manager is gone.
    runLongJob([guard, id, stop, work = std::move(work), finish = std::move(finish)] {
        const auto report = [guard, id](double fraction) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [guard, id, fraction] {
                    if (guard) {
                        guard->setProgressEntry(id, fraction);
                    }
                },
                Qt::QueuedConnection);
        };
        std::optional<Outcome<QString>> outcome;
        try {
            outcome.emplace(work(report, stop));
        } catch (...) {
            outcome.emplace(Outcome<QString>::failure(std::current_exception()));
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, finish, result = *outcome] {
                if (guard) {
                    finish(result);
                }
            },
            Qt::QueuedConnection);
    });
}

void ModelInstalls::deleteModelFolder(const QString& path) {
    if (!isOwnModelPath(path)) {
        SV_LOG()
            << QStringLiteral("Modellordner nicht gelöscht, er liegt nicht unter „Engines“: %1").arg(path);
        return;
    }
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink()) {
        QDir(path).removeRecursively();
    } else {
        QFile::remove(path);
    }
}

} // namespace SesviraKit
