#pragma once

#include "Sesvira/model/ModelTypes.h"
#include "SesviraKit/core/CancelToken.h"

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace Sesvira {

// A transcription of one recording, from the wait for its engine to the error it left behind.
struct TranscriptionJob {
    bool running = false;
    // Finished, waiting until the selected engine is installed.
    std::optional<SesviraKit::Recording> waiting;
    std::optional<double> progress; // the last report, 0 to 1
    std::optional<QDateTime> began; // first progress report
    // The seconds left as estimated at the last report, and when: it counts down in between.
    struct TimeLeft {
        QDateTime at;
        double seconds = 0;
        bool falling = false; // made from half way on: later reports may only lower it
        bool operator==(const TimeLeft&) const = default;
    };
    std::optional<TimeLeft> estimate;
    std::optional<SesviraKit::CancelToken> task;
    std::optional<QString> error;
    // The error is a failed transcription: stale once the engine changes.
    bool failed = false;
    // Beside a transcript that was made (a speaker separation that failed); kept until the next run.
    std::optional<QString> note;

    bool isEmpty() const {
        return !running && !waiting && !progress && !began && !estimate && !task && !error && !failed &&
               !note;
    }
};

// A summary of one recording: its progress while it runs (0 from the start), its task and error.
struct SummaryJob {
    std::optional<double> progress;
    std::optional<SesviraKit::CancelToken> task;
    std::optional<QString> error;

    bool isEmpty() const { return !progress && !task && !error; }
};

// The jobs of one kind by a recording's audio path; a record goes once all its fields are empty.
// The views see one field at a time as a whole table (`column`, `flagged`).
template <typename Job> class JobTable {
public:
    template <typename T> std::optional<T> get(const QString& audio, std::optional<T> Job::*field) const {
        const auto found = jobs_.constFind(audio);
        return found == jobs_.constEnd() ? std::nullopt : (*found).*field;
    }

    bool has(const QString& audio, bool Job::*flag) const {
        const auto found = jobs_.constFind(audio);
        return found != jobs_.constEnd() && (*found).*flag;
    }

    template <typename T> QMap<QString, T> column(std::optional<T> Job::*field) const {
        QMap<QString, T> table;
        for (auto job = jobs_.constBegin(); job != jobs_.constEnd(); ++job) {
            if (const auto& value = (*job).*field) {
                table.insert(job.key(), *value);
            }
        }
        return table;
    }

    PathSet flagged(bool Job::*flag) const {
        PathSet paths;
        for (auto job = jobs_.constBegin(); job != jobs_.constEnd(); ++job) {
            if ((*job).*flag) {
                paths.insert(job.key());
            }
        }
        return paths;
    }

    // Sorted, as the keys of a map are.
    template <typename T> QStringList keys(std::optional<T> Job::*field) const {
        return column(field).keys();
    }

    // Sets one field of one record; true when that changed the field.
    template <typename T> bool set(const QString& audio, T Job::*field, const T& value) {
        auto found = jobs_.find(audio);
        if (found == jobs_.end()) {
            if (value == T{}) {
                return false;
            }
            found = jobs_.insert(audio, Job{});
        }
        const bool changed = !((*found).*field == value);
        (*found).*field = value;
        if (found->isEmpty()) {
            jobs_.erase(found);
        }
        return changed;
    }

    // Sets one field of every record from a table; true when that changed the table.
    template <typename T> bool setColumn(std::optional<T> Job::*field, const QMap<QString, T>& values) {
        const bool changed = column(field) != values;
        assignEach(
            field,
            [&](const QString& audio) {
                const auto value = values.constFind(audio);
                return value == values.constEnd() ? std::optional<T>() : std::optional<T>(*value);
            },
            values.keys());
        return changed;
    }

    bool setFlagged(bool Job::*flag, const PathSet& paths) {
        const bool changed = flagged(flag) != paths;
        assignEach(
            flag, [&](const QString& audio) { return paths.contains(audio); }, paths.values());
        return changed;
    }

    // Visits every record with its audio path; records left empty go.
    template <typename Visit> void forEach(Visit visit) {
        for (auto job = jobs_.begin(); job != jobs_.end();) {
            visit(job.key(), *job);
            job = job->isEmpty() ? jobs_.erase(job) : std::next(job);
        }
    }

    // Tokens do not compare, so tasks are set apart from `set`; nothing announces them.
    void setTask(const QString& audio, const std::optional<SesviraKit::CancelToken>& token) {
        if (token) {
            jobs_[audio].task = token;
            return;
        }
        const auto found = jobs_.find(audio);
        if (found != jobs_.end()) {
            found->task.reset();
            if (found->isEmpty()) {
                jobs_.erase(found);
            }
        }
    }

    // Stops that job, or every job, at its next check.
    void cancel(const QString& audio) const {
        if (const auto token = get(audio, &Job::task)) {
            token->cancel();
        }
    }
    void cancelAll() const {
        for (const Job& job : jobs_) {
            if (job.task) {
                job.task->cancel();
            }
        }
    }

private:
    template <typename Field, typename Value>
    void assignEach(Field Job::*field, const Value& valueOf, const QStringList& added) {
        for (const QString& audio : added) {
            if (!jobs_.contains(audio)) {
                jobs_.insert(audio, Job{});
            }
        }
        forEach([&](const QString& audio, Job& job) { job.*field = valueOf(audio); });
    }

    QMap<QString, Job> jobs_;
};

} // namespace Sesvira
