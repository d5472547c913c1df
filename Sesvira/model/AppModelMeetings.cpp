#include "Sesvira/model/AppModel.h"

#include "Sesvira/recording/MeetingDetector.h"
#include "SesviraKit/core/Log.h"

namespace Sesvira {

void AppModel::meetingStarted(const MeetingApp& app)
{
    setLastMeeting(LastMeeting{app.name, QDateTime::currentDateTime()});
    if (!autoRecord_ || !state_.isIdle()) {
        return;
    }
    if (confirmAutoStart_ && !callConfirmed) {
        if (callDeclined) {
            return;
        }
        setPendingMeeting(app);
        emit consentRequested();
        return;
    }
    autoStarted = true;
    startRecording(app.name);
}

void AppModel::consentConfirmed()
{
    if (!pendingMeeting_) {
        return;
    }
    const MeetingApp app = *pendingMeeting_;
    setPendingMeeting(std::nullopt);
    emit consentWithdrawn();
    callConfirmed = true;
    if (state_.isIdle()) {
        autoStarted = true;
        startRecording(app.name);
    }
}

void AppModel::consentDeclined()
{
    if (!pendingMeeting_) {
        return;
    }
    setPendingMeeting(std::nullopt);
    emit consentWithdrawn();
    callDeclined = true;
    SV_LOG() << QStringLiteral("Aufnahme abgelehnt");
}

void AppModel::meetingEnded()
{
    setPendingMeeting(std::nullopt);
    emit consentWithdrawn();
    callDeclined = false;
    callConfirmed = false;
    startFailureNotified_ = false;
    if (autoStarted) {
        stopRecording();
    }
}

void AppModel::inputsChanged(const QStringList& inputs)
{
    if (inputs != activeInputs_) {
        setActiveInputs(inputs);
    }
}

void AppModel::applyAutoRecord()
{
    if (autoRecord_) {
        detector_->start();
        return;
    }
    detector_->stop();
    setPendingMeeting(std::nullopt);
    emit consentWithdrawn();
    callDeclined = false;
    callConfirmed = false;
}

} // namespace Sesvira
