#include "Sesvira/AppModel.h"

namespace Sesvira {

bool AppModel::shouldTerminate()
{
    if (state_.isRecording()) {
        stopRecording();
    }
    if (state_.isFinishing()) {
        quitWhenFinished = true;
        return false;
    }
    return true;
}

} // namespace Sesvira
