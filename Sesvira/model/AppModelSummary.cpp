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
    const QString url = recording.audio();
    const std::optional<SesviraKit::SummaryModelInfo> model = summaries_->selectedModel();
    if (!model || !summaries_->isReady(*model) || summarizing_.contains(url)) {
        return;
    }
    const std::optional<SesviraKit::Transcript> transcript = recording.loadTranscript();
    if (!transcript) {
        return;
    }

    ProgressTable running = summarizing_;
    running.insert(url, 0);
    setSummarizing(running);
    TextTable errors = summaryErrors_;
    errors.remove(url);
    setSummaryErrors(errors);

    const QString text = recording.transcriptText(*transcript);
    const QDateTime started = now();
    const CancelToken token;
    summaryTasks_.insert(url, token);
    QPointer<AppModel> self(this);

    summaries_->summarize(
        text, *model,
        [self, url](double value) {
            // A report for a job whose entry is gone must not bring the entry back.
            if (!self || !self->summarizing_.contains(url)) {
                return;
            }
            ProgressTable table = self->summarizing_;
            table.insert(url, value);
            self->setSummarizing(table);
        },
        [self, recording, url, token, started, name = model->name](Outcome<QString> outcome) {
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
                    const QDateTime finished = self->now();
                    recording.saveSummary(SesviraKit::Summary{
                        name, finished, double(started.msecsTo(finished)) / 1000.0, outcome.value()});
                    self->setTranscriptVersion(self->transcriptVersion_ + 1);
                } catch (...) {
                    error = std::current_exception();
                }
            }
            if (error) {
                if (const auto text =
                        logJobFailure(error, QStringLiteral("Zusammenfassung"), recording.name())) {
                    TextTable table = self->summaryErrors_;
                    table.insert(url, *text);
                    self->setSummaryErrors(table);
                }
            }
            ProgressTable table = self->summarizing_;
            table.remove(url);
            self->setSummarizing(table);
            self->summaryTasks_.remove(url);
        },
        token);
}

} // namespace Sesvira
