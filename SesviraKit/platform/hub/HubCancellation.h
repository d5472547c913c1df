#pragma once

#include <atomic>
#include <exception>

namespace SesviraKit {

// Set from any thread; a running hub transfer notices it within a few milliseconds and stops.
class HubCancellation {
public:
    void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
    bool isCancelled() const { return cancelled_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> cancelled_{false};
};

// Thrown when a transfer stopped because it was cancelled. Not an error: callers show nothing.
class HubCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "hub transfer cancelled"; }
};

} // namespace SesviraKit
