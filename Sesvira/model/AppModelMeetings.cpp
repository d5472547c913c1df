/*
 * Turns the start and end of detected meetings into recordings. A start either records at once or
 * leaves a pending meeting that waits for the user's answer. The answer is remembered in the
 * recorder state until the meeting ends or automatic recording is switched off.
 */
#include "Sesvira/model/AppModel.h"

#include "Sesvira/recording/MeetingDetector.h"
#include "SesviraKit/core/Log.h"

namespace Sesvira {

void AppModel::meetingStarted(const MeetingApp& app) {
    recorder_->setLastMeeting(LastMeeting{app.name, QDateTime::currentDateTime()});
    if (!settings_->autoRecord_ || !recorder_->state_.isIdle()) {
        return;
    }
    // If the same call is reported again, an earlier yes skips the question and an earlier no ends
    // here, so the user is asked once per call.
    if (settings_->confirmAutoStart_ && !recorder_->callConfirmed_) {
        if (recorder_->callDeclined_) {
            return;
        }
        recorder_->setPendingMeeting(app);
        emit consentRequested();
        return;
    }
    recorder_->autoStarted_ = true;
    startRecording(app.name);
}

void AppModel::consentConfirmed() {
    if (!recorder_->pendingMeeting_) {
        return;
    }
    // Copied before the pending meeting is cleared, since the name is still needed for the start.
    const MeetingApp app = *recorder_->pendingMeeting_;
    recorder_->setPendingMeeting(std::nullopt);
    emit consentWithdrawn();
    recorder_->callConfirmed_ = true;
    if (recorder_->state_.isIdle()) {
        recorder_->autoStarted_ = true;
        startRecording(app.name);
    }
}

void AppModel::consentDeclined() {
    if (!recorder_->pendingMeeting_) {
        return;
    }
    recorder_->setPendingMeeting(std::nullopt);
    emit consentWithdrawn();
    recorder_->callDeclined_ = true;
    SV_LOG() << QStringLiteral("Aufnahme abgelehnt");
}

void AppModel::meetingEnded() {
    recorder_->setPendingMeeting(std::nullopt);
    emit consentWithdrawn();
    recorder_->callDeclined_ = false;
    recorder_->callConfirmed_ = false;
    recorder_->startFailureNotified_ = false;
    // Only a recording marked as started automatically is stopped with the meeting.
    if (recorder_->autoStarted_) {
        stopRecording();
    }
}

void AppModel::inputsChanged(const QStringList& inputs) {
    if (inputs != recorder_->activeInputs_) {
        recorder_->setActiveInputs(inputs);
    }
}

void AppModel::applyAutoRecord() {
    if (settings_->autoRecord_) {
        detector_->start();
        return;
    }
    detector_->stop();
    recorder_->setPendingMeeting(std::nullopt);
    emit consentWithdrawn();
    recorder_->callDeclined_ = false;
    recorder_->callConfirmed_ = false;
}

} // namespace Sesvira
