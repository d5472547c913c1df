#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>

#include <functional>

namespace SesviraKit {

// Runs `action` later on the main thread unless `guard` is gone by then. Actions posted from one
// thread run in the order they were posted.
template <typename T> void runOnMain(QPointer<T> guard, std::function<void()> action) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, action = std::move(action)] {
            if (guard) {
                action();
            }
        },
        Qt::QueuedConnection);
}

template <typename T> void runOnMain(T* guard, std::function<void()> action) {
    runOnMain(QPointer<T>(guard), std::move(action));
}

// Runs blocking work on a pool thread.
inline void runOnWorker(std::function<void()> work) {
    QThreadPool::globalInstance()->start(std::move(work));
}

} // namespace SesviraKit
