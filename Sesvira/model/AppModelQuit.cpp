/*
 * Covers both ends of a recording's risk of being cut off. Quitting is held back until a running
 * recording has been processed, and at startup leftovers of an interrupted run are completed. The
 * mixing of recovered recordings happens in a background job, which reports back to the model when
 * something was restored.
 */
#include "Sesvira/model/AppModel.h"

namespace Sesvira {

bool AppModel::shouldTerminate() {
    if (recorder_->state_.isRecording()) {
        stopRecording();
    }
    // Read again after the stop, because stopRecording may have moved the state on to finishing.
    // The flag notes that the quit is still wanted.
    if (recorder_->state_.isFinishing()) {
        recorder_->quitWhenFinished_ = true;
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
    // Before the first listing, so that no half renamed, moved or trashed recording is shown; many
    // spent records are cleared by the recovery task.
    QStringList spentRecords;
    lib.finishInterruptedChanges(&spentRecords);
    // Collected before the job starts, so a recording begun afterwards is not in this list.
    auto stages = SesviraKit::RecordingStage::pending();
    QPointer<AppModel> model(this);
    SesviraKit::runLongJob([lib, stages = std::move(stages), spentRecords, model]() mutable {
        QThread::currentThread()->setPriority(QThread::LowPriority);
        SesviraKit::RecordingLibrary::clearRecords(spentRecords);
        const std::vector<SesviraKit::Recording> restored =
            SesviraKit::RecordingRecovery::run(std::move(stages), lib);
        QThread::currentThread()->setPriority(QThread::NormalPriority);
        // Without restored recordings there is neither a reload nor a message.
        if (!restored.empty()) {
            QStringList names;
            for (const SesviraKit::Recording& recording : restored) {
                names << QStringLiteral("„%1“").arg(recording.name());
            }
            QMetaObject::invokeMethod(
                model.data(),
                [model, names] {
                    // The model may be gone by the time the queued call runs.
                    if (!model) {
                        return;
                    }
                    model->reloadRecordings();
                    // The user did not see these recordings end: say that they are back.
                    model->notify(
                        names.size() == 1
                            ? QStringLiteral("Aufnahme wiederhergestellt")
                            : QStringLiteral("%1 Aufnahmen wiederhergestellt").arg(names.size()),
                        QStringLiteral("%1 war beim letzten Mal nicht fertig gesichert und ist jetzt aus "
                                       "den aufgenommenen Spuren gemischt in der Liste.")
                            .arg(names.join(QStringLiteral(", "))));
                },
                Qt::QueuedConnection);
        }
    });
}

} // namespace Sesvira
