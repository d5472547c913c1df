#include "Sesvira/AppModel.h"

#include "Sesvira/MeetingDetector.h"

namespace Sesvira {

void AppModel::applyAutoRecord()
{
    if (autoRecord_) {
        detector_->start();
        return;
    }
    detector_->stop();
    setPendingMeeting(std::nullopt);
    callDeclined = false;
    callConfirmed = false;
}

} // namespace Sesvira
