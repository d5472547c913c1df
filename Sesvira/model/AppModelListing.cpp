/*
 * Refreshes the list of recordings and works out how much space each project takes. The list is
 * read and published at once, while the sizes are summed on a pool thread and come back through
 * the event loop of the application. A cancel token ends outdated work early, and a generation
 * number keeps late results out.
 */
#include "Sesvira/model/AppModel.h"

#include "Sesvira/services/Notifier.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QThreadPool>

namespace Sesvira {

void AppModel::reloadRecordings() {
    const SesviraKit::RecordingLibrary lib = library();
    listing_->setRecordings(lib.allRecordings());
    if (listing_->sizeTask_) {
        listing_->sizeTask_->cancel();
    }
    SesviraKit::CancelToken token;
    listing_->sizeTask_ = token;
    // Cancelling alone is not enough: task 4 may already have queued its result when a reload
    // raises the number to 5. Its map is then dropped on arrival.
    const quint64 generation = ++listing_->sizeGeneration_;
    QPointer<AppModel> model(this);
    QThreadPool::globalInstance()->start([lib, list = listing_->recordings_, model, token, generation] {
        QThread::currentThread()->setPriority(QThread::LowPriority);
        computeProjectSizes(lib, list, model, token, generation);
        // Pool threads are reused, so the priority must be restored; a cancelled computation
        // returns normally and gets here too.
        QThread::currentThread()->setPriority(QThread::NormalPriority);
    });
}

void AppModel::computeProjectSizes(const SesviraKit::RecordingLibrary& library,
                                   const RecordingList& recordings, QPointer<AppModel> model,
                                   SesviraKit::CancelToken token, quint64 generation) {
    ProjectSizes sizes;
    for (const auto& recording : recordings) {
        if (token.isCancelled()) {
            return;
        }
        // Stays empty for a recording outside any project; those sizes add up under the empty key.
        std::optional<QUuid> key;
        if (const auto project = library.project(recording.audio())) {
            key = project->id;
        }
        sizes[key] += recording.totalSize();
    }
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [model, sizes, generation] {
            // A map from an older task than the newest would overwrite newer sizes.
            if (model && generation == model->listing_->sizeGeneration_) {
                model->listing_->setProjectSizes(sizes);
            }
        },
        Qt::QueuedConnection);
}

void AppModel::notify(const QString& title, const QString& body) {
    notifier_->notify(title, body);
}

} // namespace Sesvira
