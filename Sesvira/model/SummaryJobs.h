#pragma once

#include "Sesvira/model/JobTable.h"

#include <QObject>

namespace Sesvira {

// The summaries by a recording's audio path, one record each; a job runs while it has a progress.
// An assignment that changes nothing announces nothing.
class SummaryJobs final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    bool isRunning(const QString& audio) const { return progress(audio).has_value(); }
    bool anyRunning() const { return !progressTable().isEmpty(); }
    std::optional<double> progress(const QString& audio) const {
        return jobs_.get(audio, &SummaryJob::progress);
    }
    std::optional<QString> error(const QString& audio) const { return jobs_.get(audio, &SummaryJob::error); }
    // The recordings whose summary task runs, sorted.
    QStringList taskPaths() const { return jobs_.keys(&SummaryJob::task); }

    // The whole tables.
    ProgressTable progressTable() const { return jobs_.column(&SummaryJob::progress); }
    void setProgressTable(const ProgressTable& value);
    TextTable errors() const { return jobs_.column(&SummaryJob::error); }
    void setErrors(const TextTable& value);

    // Steps of a job: it starts at 0 without the last error; reports after its end are dropped.
    void begin(const QString& audio);
    void setTask(const QString& audio, const SesviraKit::CancelToken& token) { jobs_.setTask(audio, token); }
    void report(const QString& audio, double value);
    void fail(const QString& audio, const QString& text);
    void end(const QString& audio);
    // Stops that job, or every job, at its next check.
    void cancel(const QString& audio) const { jobs_.cancel(audio); }
    void cancelAll() const { jobs_.cancelAll(); }

    void setTaskForTesting(const QString& audio, const std::optional<SesviraKit::CancelToken>& token) {
        jobs_.setTask(audio, token);
    }

signals:
    void progressChanged();
    void errorsChanged();

private:
    void setProgress(const QString& audio, const std::optional<double>& value);

    JobTable<SummaryJob> jobs_;
};

} // namespace Sesvira
