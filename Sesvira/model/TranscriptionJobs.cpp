#include "Sesvira/model/TranscriptionJobs.h"

#include <algorithm>

namespace Sesvira {

using Job = TranscriptionJob;

namespace {

// Seconds left of `estimate` at `now`.
double countedDown(const TranscriptionJob::TimeLeft& estimate, const QDateTime& now) {
    return estimate.seconds - double(estimate.at.msecsTo(now)) / 1000.0;
}

} // namespace

std::optional<double> TranscriptionJobs::eta(const QString& audio, const QDateTime& now) const {
    const auto fraction = progress(audio);
    const auto estimate = jobs_.get(audio, &TranscriptionJob::estimate);
    if (!fraction || !(*fraction > 0.03) || !began(audio) || !estimate) {
        return std::nullopt;
    }
    const double left = countedDown(*estimate, now);
    if (!(left > 0)) {
        return std::nullopt;
    }
    return left;
}

void TranscriptionJobs::setRunning(const PathSet& value) {
    if (jobs_.setFlagged(&Job::running, value)) {
        emit runningChanged();
    }
}

void TranscriptionJobs::setWaiting(const RecordingTable& value) {
    if (jobs_.setColumn(&Job::waiting, value)) {
        emit waitingChanged();
    }
}

void TranscriptionJobs::setErrors(const TextTable& value) {
    if (jobs_.setColumn(&Job::error, value)) {
        emit errorsChanged();
    }
}

void TranscriptionJobs::setProgressTable(const ProgressTable& value) {
    if (jobs_.setColumn(&Job::progress, value)) {
        emit progressChanged();
    }
}

void TranscriptionJobs::begin(const QString& audio, const SesviraKit::CancelToken& token) {
    if (jobs_.set(audio, &Job::running, true)) {
        emit runningChanged();
    }
    if (jobs_.set(audio, &Job::error, std::optional<QString>())) {
        emit errorsChanged();
    }
    setNote(audio, std::nullopt);
    jobs_.set(audio, &Job::failed, false);
    if (jobs_.set(audio, &Job::progress, std::optional<double>())) {
        emit progressChanged();
    }
    jobs_.set(audio, &Job::began, std::optional<QDateTime>());
    jobs_.set(audio, &Job::estimate, std::optional<Job::TimeLeft>());
    jobs_.setTask(audio, token);
}

void TranscriptionJobs::report(const QString& audio, double value, const QDateTime& now) {
    if (!began(audio)) {
        jobs_.set(audio, &Job::began, std::optional<QDateTime>(now));
    }
    if (value > 0.03) {
        const double elapsed = double(began(audio)->msecsTo(now)) / 1000.0;
        double left = (1.0 - value) * elapsed / value;
        const auto before = jobs_.get(audio, &Job::estimate);
        if (before && before->falling) {
            left = std::min(left, countedDown(*before, now));
        }
        jobs_.set(audio, &Job::estimate,
                  std::optional<Job::TimeLeft>(Job::TimeLeft{now, left, value >= 0.5}));
    }
    if (jobs_.set(audio, &Job::progress, std::optional<double>(value))) {
        emit progressChanged();
    }
}

void TranscriptionJobs::setNote(const QString& audio, const std::optional<QString>& text) {
    if (jobs_.set(audio, &Job::note, text)) {
        emit notesChanged();
    }
}

void TranscriptionJobs::setError(const QString& audio, const QString& text) {
    if (jobs_.set(audio, &Job::error, std::optional<QString>(text))) {
        emit errorsChanged();
    }
}

void TranscriptionJobs::fail(const QString& audio, const QString& text) {
    setError(audio, text);
    jobs_.set(audio, &Job::failed, true);
}

void TranscriptionJobs::end(const QString& audio) {
    if (jobs_.set(audio, &Job::running, false)) {
        emit runningChanged();
    }
    if (jobs_.set(audio, &Job::progress, std::optional<double>())) {
        emit progressChanged();
    }
    jobs_.set(audio, &Job::began, std::optional<QDateTime>());
    jobs_.setTask(audio, std::nullopt);
}

void TranscriptionJobs::dropFailedErrors() {
    TextTable kept = errors();
    jobs_.forEach([&](const QString& audio, Job& job) {
        if (job.failed) {
            kept.remove(audio);
            job.failed = false;
        }
    });
    setErrors(kept);
}

void TranscriptionJobs::addWaiting(const SesviraKit::Recording& recording) {
    if (jobs_.set(recording.audio(), &Job::waiting, std::optional<SesviraKit::Recording>(recording))) {
        emit waitingChanged();
    }
}

RecordingTable TranscriptionJobs::takeWaiting() {
    const RecordingTable taken = waiting();
    setWaiting({});
    return taken;
}

void TranscriptionJobs::setBeganForTesting(const QString& audio, const std::optional<QDateTime>& at) {
    jobs_.set(audio, &Job::began, at);
}

} // namespace Sesvira
