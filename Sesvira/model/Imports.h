#pragma once

#include "SesviraKit/core/CancelToken.h"
#include "SesviraKit/library/RecordingLibrary.h"

#include <QObject>
#include <QThreadPool>

#include <optional>

namespace Sesvira {

// Files being added to the library: copied on a thread of their own, one request after the other,
// so that the window answers while a large file or thousands of small ones are copied. Shows how far
// the copies are; an equal value announces nothing.
class Imports final : public QObject {
    Q_OBJECT

public:
    struct Progress {
        qsizetype files = 0; // asked for, over every request still running
        qsizetype done = 0;
        qint64 bytes = 0; // of the files known so far
        qint64 copied = 0;
        friend bool operator==(const Progress&, const Progress&) = default;
    };

    explicit Imports(QObject* parent = nullptr);
    // Stops the copy under way at its next piece and waits for it; the copies made stay.
    ~Imports() override;

    // None while nothing is copied.
    const std::optional<Progress>& progress() const { return progress_; }

    // Copies `files` into the library's destination for `project` after the requests before it.
    void add(const SesviraKit::RecordingLibrary& library, const QStringList& files,
             const std::optional<SesviraKit::Project>& project);

signals:
    void progressChanged();
    // Every request is done: the copies made and the files not added, with their reasons.
    void finished(const SesviraKit::RecordingLibrary::ImportResult& result);

private:
    // Adds a report's counts (the increase since the last one).
    void advance(const Progress& step);
    void requestDone(const SesviraKit::RecordingLibrary::ImportResult& result);

    std::optional<Progress> progress_;
    SesviraKit::RecordingLibrary::ImportResult result_;
    int running_ = 0;
    SesviraKit::CancelToken token_;
    QThreadPool thread_;
};

} // namespace Sesvira
