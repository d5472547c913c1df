#include "Sesvira/model/SummaryJobs.h"

namespace Sesvira {

using Job = SummaryJob;

void SummaryJobs::setProgressTable(const ProgressTable& value) {
    if (jobs_.setColumn(&Job::progress, value)) {
        emit progressChanged();
    }
}

void SummaryJobs::setErrors(const TextTable& value) {
    if (jobs_.setColumn(&Job::error, value)) {
        emit errorsChanged();
    }
}

void SummaryJobs::setProgress(const QString& audio, const std::optional<double>& value) {
    if (jobs_.set(audio, &Job::progress, value)) {
        emit progressChanged();
    }
}

void SummaryJobs::begin(const QString& audio) {
    setProgress(audio, 0.0);
    if (jobs_.set(audio, &Job::error, std::optional<QString>())) {
        emit errorsChanged();
    }
}

void SummaryJobs::report(const QString& audio, double value) {
    // A report for a job whose entry is gone must not bring the entry back.
    if (isRunning(audio)) {
        setProgress(audio, value);
    }
}

void SummaryJobs::fail(const QString& audio, const QString& text) {
    if (jobs_.set(audio, &Job::error, std::optional<QString>(text))) {
        emit errorsChanged();
    }
}

void SummaryJobs::end(const QString& audio) {
    setProgress(audio, std::nullopt);
    jobs_.setTask(audio, std::nullopt);
}

} // namespace Sesvira
