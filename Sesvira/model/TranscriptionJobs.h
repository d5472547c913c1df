#pragma once

#include "Sesvira/model/JobTable.h"

#include <QObject>

namespace Sesvira {

// The transcriptions by a recording's audio path, one record each. The model runs the jobs; views
// read the fields as tables and follow one change signal per field. An assignment that changes
// nothing announces nothing.
class TranscriptionJobs final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    bool isRunning(const QString& audio) const { return jobs_.has(audio, &TranscriptionJob::running); }
    bool anyRunning() const { return !running().isEmpty(); }
    bool isWaiting(const QString& audio) const {
        return jobs_.get(audio, &TranscriptionJob::waiting).has_value();
    }
    // The last progress report, 0 to 1; none before the first.
    std::optional<double> progress(const QString& audio) const {
        return jobs_.get(audio, &TranscriptionJob::progress);
    }
    std::optional<QString> error(const QString& audio) const {
        return jobs_.get(audio, &TranscriptionJob::error);
    }
    std::optional<QString> note(const QString& audio) const {
        return jobs_.get(audio, &TranscriptionJob::note);
    }
    // When the transcription of that recording sent its first progress report.
    std::optional<QDateTime> began(const QString& audio) const {
        return jobs_.get(audio, &TranscriptionJob::began);
    }
    // Seconds left at the pace so far; none until 3 % are done. From half way on it only falls: a
    // report may lower it, never raise it, and between reports it counts down; once it is used up
    // there is none (a stalled step would otherwise make it grow towards the end).
    std::optional<double> eta(const QString& audio, const QDateTime& now) const;
    // The recordings whose transcription task runs, sorted.
    QStringList taskPaths() const { return jobs_.keys(&TranscriptionJob::task); }

    // The whole tables.
    PathSet running() const { return jobs_.flagged(&TranscriptionJob::running); }
    void setRunning(const PathSet& value);
    // Finished recordings whose transcription starts once the selected engine is installed.
    RecordingTable waiting() const { return jobs_.column(&TranscriptionJob::waiting); }
    void setWaiting(const RecordingTable& value);
    TextTable errors() const { return jobs_.column(&TranscriptionJob::error); }
    void setErrors(const TextTable& value);
    // Notes beside a transcript that was made, kept until its next transcription starts.
    TextTable notes() const { return jobs_.column(&TranscriptionJob::note); }
    ProgressTable progressTable() const { return jobs_.column(&TranscriptionJob::progress); }
    void setProgressTable(const ProgressTable& value);

    // Steps of a job. `begin` clears what the last run left and keeps the task's token.
    void begin(const QString& audio, const SesviraKit::CancelToken& token);
    void report(const QString& audio, double value, const QDateTime& now);
    void setNote(const QString& audio, const std::optional<QString>& text);
    // An error beside the transcript (a failed edit); `fail` marks a failed transcription.
    void setError(const QString& audio, const QString& text);
    void fail(const QString& audio, const QString& text);
    void end(const QString& audio);
    // The engine selection changed: errors of failed transcriptions no longer apply.
    void dropFailedErrors();
    void addWaiting(const SesviraKit::Recording& recording);
    RecordingTable takeWaiting();
    // Stops that job, or every job, at its next check.
    void cancel(const QString& audio) const { jobs_.cancel(audio); }
    void cancelAll() const { jobs_.cancelAll(); }

    // Test seams: a job's state without running one.
    void setBeganForTesting(const QString& audio, const std::optional<QDateTime>& at);
    void setTaskForTesting(const QString& audio, const std::optional<SesviraKit::CancelToken>& token) {
        jobs_.setTask(audio, token);
    }

signals:
    void runningChanged();
    void waitingChanged();
    void errorsChanged();
    void notesChanged();
    void progressChanged();

private:
    JobTable<TranscriptionJob> jobs_;
};

} // namespace Sesvira
