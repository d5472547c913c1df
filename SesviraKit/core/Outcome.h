#pragma once

#include "SesviraKit/core/CancelToken.h"
#include "SesviraKit/core/SesviraError.h"

#include <QString>

#include <exception>
#include <optional>
#include <utility>

namespace SesviraKit {

// The result of an asynchronous operation handed to its completion: a value or the error it
// failed with (a CancellationError when the caller cancelled).
template <typename T> class Outcome {
public:
    Outcome(T value)
        : value_(std::move(value)) {}
    static Outcome failure(std::exception_ptr error) {
        Outcome outcome;
        outcome.error_ = std::move(error);
        return outcome;
    }

    bool ok() const { return !error_; }
    bool isCancelled() const { return isCancellation(error_); }
    std::exception_ptr error() const { return error_; }

    // The value; rethrows the error when there is none.
    const T& value() const {
        if (error_) {
            std::rethrow_exception(error_);
        }
        return *value_;
    }

    // The user-facing text of the error ("" when there is none).
    QString errorDescription() const { return describe(error_); }

private:
    Outcome() = default;
    std::optional<T> value_;
    std::exception_ptr error_;
};

} // namespace SesviraKit
