#pragma once

#include <QObject>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>

namespace SesviraKit {

// Thrown (or handed over) when an operation stopped because its caller cancelled it. Callers never
// show it as an error.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

// True when `error` holds a CancellationError.
bool isCancellation(const std::exception_ptr& error);

namespace Internal {
class CancelState : public QObject {
    Q_OBJECT
public:
    std::atomic<bool> cancelled{false};
signals:
    void triggered();
};
} // namespace Internal

// A cheap, copyable cancellation flag shared between a caller and the work it started. Copies share
// one state; cancel() may be called from any thread.
class CancelToken {
public:
    CancelToken();

    void cancel() const;
    bool isCancelled() const;
    // Throws CancellationError once cancelled.
    void throwIfCancelled() const;

    // Runs `action` on the thread of `context` once the token is cancelled (queued, at most once);
    // at once (queued) when it already is. The registration ends with `context`.
    void onCancel(QObject* context, std::function<void()> action) const;

private:
    std::shared_ptr<Internal::CancelState> state_;
};

} // namespace SesviraKit
