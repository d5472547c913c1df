#include "Sesvira/model/AppModel.h"

#include "Sesvira/recording/RecordingHealth.h"
#include "Sesvira/recording/RecordingSession.h"
#include "SesviraKit/audio/TrackWriter.h"
#include "SesviraKit/core/Log.h"

namespace Sesvira {

namespace {

void post(AppModel& model, const std::optional<RecordingHealth::Message>& message) {
    if (!message) {
        return;
    }
    if (message->log) {
        SV_LOG_ERROR() << *message->log;
    }
    model.notify(message->title, message->body);
}

} // namespace

void AppModel::levelTick(int& counter) {
    if (!session_) {
        return;
    }
    const auto micWriter = session_->mic().writer();
    const auto systemWriter = session_->system().writer();
    setLevels(
        Levels{micWriter ? micWriter->takePeak() : 0.0f, systemWriter ? systemWriter->takePeak() : 0.0f});
    ++counter;
    if (counter % 20 == 0) {
        checkStalled();
    }
}

void AppModel::checkStalled() {
    if (!session_) {
        return;
    }
    checkUnsaved();
    const auto stalls = session_->checkStalls();
    setStalled(SourceFlags{stalls.mic, stalls.system});
    post(*this, RecordingHealth::stalledCheck(stalledChecks_, stalls.mic, stalls.system));
}

void AppModel::checkUnsaved() {
    if (!session_) {
        return;
    }
    const auto micWriter = session_->mic().writer();
    const auto systemWriter = session_->system().writer();
    const SourceFlags flags{micWriter && micWriter->writeError().has_value(),
                            systemWriter && systemWriter->writeError().has_value()};
    setUnsaved(flags);
    post(*this, RecordingHealth::unsavedCheck(unsavedChecks_, flags.mic, flags.system));
}

} // namespace Sesvira
