/*
 * Lets a synchronous test drive callback-based calls on one thread. The callback fills a shared
 * slot while the waiting side pumps the Qt event loop until the slot is set or the time is up. A
 * plain timed pump and a random keyring service name complete the helpers.
 */
#pragma once

#include "SesviraKit/core/Outcome.h"
#include "SesviraKit/remote/RemoteAI.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace SesviraTest {

// Collects the outcome of one asynchronous call and spins the event loop until it arrives.
template <typename T> class Waiter {
public:
    std::function<void(SesviraKit::Outcome<T>)> callback() {
        // The lambda holds its own share of the slot, so an outcome that arrives after the Waiter
        // is gone still lands in live memory.
        auto slot = slot_;
        return [slot](SesviraKit::Outcome<T> outcome) {
            ++slot->calls;
            slot->result.emplace(std::move(outcome));
        };
    }
    SesviraKit::Outcome<T> wait(int timeoutMs = 15000) {
        QElapsedTimer timer;
        timer.start();
        while (!slot_->result && timer.elapsed() < timeoutMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        // A timeout becomes an ordinary failure, so the caller's checks report it.
        if (!slot_->result) {
            return SesviraKit::Outcome<T>::failure(std::make_exception_ptr(std::runtime_error("timed out")));
        }
        return *slot_->result;
    }
    int calls() const { return slot_->calls; }

private:
    struct Slot {
        std::optional<SesviraKit::Outcome<T>> result;
        int calls = 0;
    };
    std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

inline void spin(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// A keyring service name no other test process uses.
inline QString privateKeychainService() {
    return QStringLiteral("com.kestrova.sesvira.test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace SesviraTest
