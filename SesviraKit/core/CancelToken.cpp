#include "SesviraKit/core/CancelToken.h"

#include <QMetaObject>

namespace SesviraKit {

bool isCancellation(const std::exception_ptr& error) {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

CancelToken::CancelToken()
    : state_(std::make_shared<Internal::CancelState>()) {}

void CancelToken::cancel() const {
    if (!state_->cancelled.exchange(true)) {
        emit state_->triggered();
    }
}

bool CancelToken::isCancelled() const {
    return state_->cancelled.load();
}

void CancelToken::throwIfCancelled() const {
    if (isCancelled()) {
        throw CancellationError();
    }
}

void CancelToken::onCancel(QObject* context, std::function<void()> action) const {
    // The flag guards against the race between connecting and a cancel on another thread.
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto run = [once, action = std::move(action)] {
        if (!once->exchange(true)) {
            action();
        }
    };
    QObject::connect(state_.get(), &Internal::CancelState::triggered, context, run, Qt::QueuedConnection);
    if (isCancelled()) {
        QMetaObject::invokeMethod(context, run, Qt::QueuedConnection);
    }
}

} // namespace SesviraKit
