#include "Sesvira/model/AppModel.h"

#include "Sesvira/recording/MeetingDetector.h"
#include "SesviraKit/core/Log.h"

namespace Sesvira {

void AppModel::meetingStarted(const MeetingApp& app) {
    setLastMeeting(LastMeeting{app.name, QDateTime::currentDateTime()});
    if (!autoRecord_ || !state_.isIdle()) {
        return;
    }
    if (confirmAutoStart_ && !callConfirmed_) {
        if (callDeclined_) {
            return;
        }
        setPendingMeeting(app);
        emit consentRequested();
        return;
    }
    autoStarted_ = true;
    startRecording(app.name);
}

void AppModel::consentConfirmed() {
    if (!pendingMeeting_) {
        return;
    }
    const MeetingApp app = *pendingMeeting_;
    setPendingMeeting(std::nullopt);
    emit consentWithdrawn();
    callConfirmed_ = true;
    if (state_.isIdle()) {
        autoStarted_ = true;
        startRecording(app.name);
    }
}

void AppModel::consentDeclined() {
    if (!pendingMeeting_) {
        return;
    }
    setPendingMeeting(std::nullopt);
    emit consentWithdrawn();
    callDeclined_ = true;
    SV_LOG() << QStringLiteral("Aufnahme abgelehnt");
}

void AppModel::meetingEnded() {
    setPendingMeeting(std::nullopt);
    emit consentWithdrawn();
    callDeclined_ = false;
    callConfirmed_ = false;
    startFailureNotified_ = false;
    if (autoStarted_) {
        stopRecording();
    }
}

void AppModel::inputsChanged(const QStringList& inputs) {
    if (inputs != activeInputs_) {
        setActiveInputs(inputs);
    }
}

void AppModel::applyAutoRecord() {
    if (autoRecord_) {
        detector_->start();
        return;
    }
    detector_->stop();
    setPendingMeeting(std::nullopt);
    emit consentWithdrawn();
    callDeclined_ = false;
    callConfirmed_ = false;
}

} // namespace Sesvira
