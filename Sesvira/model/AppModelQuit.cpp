#include "Sesvira/model/AppModel.h"

namespace Sesvira {

bool AppModel::shouldTerminate() {
    if (state_.isRecording()) {
        stopRecording();
    }
    if (state_.isFinishing()) {
        quitWhenFinished_ = true;
        return false;
    }
    return true;
}

} // namespace Sesvira

#include "SesviraKit/core/MainThread.h"
#include "SesviraKit/library/RecordingRecovery.h"

#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QThreadPool>

namespace Sesvira {

void AppModel::recoverInterrupted() {
    const SesviraKit::RecordingLibrary lib = library();
    // Before the first listing, so that no half renamed, moved or trashed recording is shown.
    lib.finishInterruptedChanges();
    auto stages = SesviraKit::RecordingStage::pending();
    QPointer<AppModel> model(this);
    SesviraKit::runLongJob([lib, stages = std::move(stages), model]() mutable {
        QThread::currentThread()->setPriority(QThread::LowPriority);
        const int restored = SesviraKit::RecordingRecovery::run(std::move(stages), lib);
        QThread::currentThread()->setPriority(QThread::NormalPriority);
        if (restored > 0) {
            QMetaObject::invokeMethod(
                model.data(),
                [model] {
                    if (model) {
                        model->reloadRecordings();
                    }
                },
                Qt::QueuedConnection);
        }
    });
}

} // namespace Sesvira
