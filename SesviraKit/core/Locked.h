#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace SesviraKit {

// A small lock that is safe to take on a real-time audio thread for a few instructions: it spins
// briefly, then yields. No priority inheritance, no allocation after construction.
class UnfairLock {
public:
    void lock() noexcept {
        for (int spins = 0; flag_.test_and_set(std::memory_order_acquire); ++spins) {
            if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            } else {
                std::this_thread::yield();
            }
        }
    }
    bool try_lock() noexcept {
        return !flag_.test_and_set(std::memory_order_acquire);
    }
    void unlock() noexcept {
        flag_.clear(std::memory_order_release);
    }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

// One value shared between threads that have no other common lock. Reading copies the value out,
// writing replaces it; a read followed by a write is two locked steps. `withLock` is the one
// atomic read-modify-write.
template <typename T> class Locked final {
public:
    explicit Locked(T initial = T{})
        : lock_(std::make_unique<UnfairLock>())
        , value_(std::move(initial)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    T value() const {
        lock_->lock();
        T copy = value_;
        lock_->unlock();
        return copy;
    }

    void setValue(T newValue) {
        lock_->lock();
        [[maybe_unused]] T old = std::move(value_);
        value_ = std::move(newValue);
        lock_->unlock();
        // `old` is released here, outside the lock
    }

    template <typename F> auto withLock(F&& body) -> decltype(body(std::declval<T&>())) {
        struct Guard {
            UnfairLock& l;
            ~Guard() { l.unlock(); }
        };
        lock_->lock();
        Guard guard{*lock_};
        return body(value_);
    }

private:
    std::unique_ptr<UnfairLock> lock_;
    T value_;
};

} // namespace SesviraKit
