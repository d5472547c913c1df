/*
 * Turns the transcript of a recording into a stored summary through an asynchronous call.
 * summarize registers a job under the audio path and passes two callbacks: one reports progress,
 * the other saves the text or notes the error and then ends the job. Both hold the model weakly
 * and do nothing once it is gone.
 */
#include "Sesvira/model/AppModel.h"

#include "Sesvira/model/JobFailure.h"

#include "SesviraKit/ai/SummaryManager.h"
#include "SesviraKit/core/CancelToken.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/library/Summary.h"

#include <QPointer>

namespace Sesvira {

using SesviraKit::CancelToken;
using SesviraKit::Outcome;
using SesviraKit::Recording;

void AppModel::summarize(const Recording& recording) {
    const QString path = recording.audio();
    const std::optional<SesviraKit::SummaryModelInfo> model = summaries_->selectedModel();
    // Returns silently when no model is ready; the last test allows one summary job per audio
    // path.
    if (!model || !summaries_->isReady(*model) || summaryJobs_->isRunning(path)) {
        return;
    }
    const std::optional<SesviraKit::Transcript> transcript = recording.loadTranscript();
    if (!transcript) {
        return;
    }

    // Begun only after all checks have passed, since the early returns above do not call end.
    summaryJobs_->begin(path);

    const QString text = recording.transcriptText(*transcript);
    const QDateTime started = now();
    // The job table, the summarizer and the completion callback get this same token, so a
    // cancellation made through the table is still noticed when the text arrives.
    const CancelToken token;
    summaryJobs_->setTask(path, token);
    QPointer<AppModel> self(this);

    summaries_->summarize(
        text, *model,
        [self, path](double value) {
            if (self) {
                self->summaryJobs_->report(path, value);
            }
        },
        [self, recording, path, token, started, name = model->name](Outcome<QString> outcome) {
            if (!self) {
                return;
            }
            std::exception_ptr error;
            if (!outcome.ok()) {
                error = outcome.error();
            } else if (token.isCancelled()) {
                // Cancelled while the text was on its way: nothing is kept.
                error = std::make_exception_ptr(SesviraKit::CancellationError());
            } else {
                try {
                    // The duration is taken in milliseconds and stored in seconds: 12500 ms
                    // becomes 12.5.
                    const QDateTime finished = self->now();
                    recording.saveSummary(SesviraKit::Summary{
                        name, finished, double(started.msecsTo(finished)) / 1000.0, outcome.value()});
                    // Raised only after the save succeeded, so observers of the version find the
                    // new summary on disk.
                    self->transcriptFiles_->setVersion(self->transcriptFiles_->version() + 1);
                } catch (...) {
                    error = std::current_exception();
                }
            }
            if (error) {
                // Without a text from logJobFailure, the job ends with no error shown.
                if (const auto text =
                        logJobFailure(error, QStringLiteral("Zusammenfassung"), recording.name())) {
                    self->summaryJobs_->fail(path, *text);
                }
            }
            // Reached after success, failure and cancellation alike; without it isRunning would
            // refuse later summaries of this recording.
            self->summaryJobs_->end(path);
        },
        token);
}

} // namespace Sesvira
