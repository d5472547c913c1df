/*
 * Feeds the level meter of a running recording and, at a slower pace, checks its two sources for
 * stalls and write errors. The checks store their flags in the recorder, then let
 * `RecordingHealth` decide from them and its kept state whether a message is due. Without a
 * session nothing happens.
 */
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
    // The log line is optional; the notification goes out for every message.
    if (message->log) {
        SV_LOG_ERROR() << *message->log;
    }
    model.notify(message->title, message->body);
}

} // namespace

void AppModel::levelTick(int& counter) {
    if (!recorder_->session_) {
        return;
    }
    const auto micWriter = recorder_->session_->mic().writer();
    const auto systemWriter = recorder_->session_->system().writer();
    // A source without a writer shows level 0.
    recorder_->setLevels(
        Levels{micWriter ? micWriter->takePeak() : 0.0f, systemWriter ? systemWriter->takePeak() : 0.0f});
    ++counter;
    // Counted up before the test: starting from 0, the checks run on ticks 20, 40, 60.
    if (counter % 20 == 0) {
        checkStalled();
    }
}

void AppModel::checkStalled() {
    if (!recorder_->session_) {
        return;
    }
    checkUnsaved();
    const auto stalls = recorder_->session_->checkStalls();
    recorder_->setStalled(SourceFlags{stalls.mic, stalls.system});
    post(*this, RecordingHealth::stalledCheck(recorder_->stalledChecks_, stalls.mic, stalls.system));
}

void AppModel::checkUnsaved() {
    if (!recorder_->session_) {
        return;
    }
    const auto micWriter = recorder_->session_->mic().writer();
    const auto systemWriter = recorder_->session_->system().writer();
    // A source without a writer counts as having no write error.
    const SourceFlags flags{micWriter && micWriter->writeError().has_value(),
                            systemWriter && systemWriter->writeError().has_value()};
    recorder_->setUnsaved(flags);
    post(*this, RecordingHealth::unsavedCheck(recorder_->unsavedChecks_, flags.mic, flags.system));
}

} // namespace Sesvira
