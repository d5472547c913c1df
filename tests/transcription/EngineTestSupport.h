/*
 * Shared helpers that let engine tests run asynchronous transcription on the test's own thread. A
 * scripted Whisper model is handed to an EngineManager through a loader that counts its loads,
 * while a Completion keeps the outcome the manager delivers. Waiting means spinning the Qt event
 * loop, so callbacks posted to this thread can run while the test appears to block. A test fills
 * in the script and attaches the loader before it starts a call, then waits, and reads the outcome
 * last.
 */
#pragma once

#include "SesviraKit/core/AppSupport.h"
#include "SesviraKit/remote/RemoteAI.h"
#include "SesviraKit/transcription/EngineManager.h"
#include "SesviraKit/transcription/WhisperInstance.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace EngineTest {

inline SesviraKit::EngineInfo engine(const char* id) {
    // The id must name a known engine, because the lookup result is dereferenced directly.
    return *SesviraKit::EngineInfo::find(QString::fromLatin1(id));
}

// A server client of its own (own keyring entry), switched off unless a test configures it.
inline std::unique_ptr<SesviraKit::RemoteAI> server() {
    // The fresh UUID gives every client its own entry name, so tests running side by side do not
    // share stored state.
    auto remote = std::make_unique<SesviraKit::RemoteAI>(
        nullptr,
        QStringLiteral("com.kestrova.sesvira.test-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    remote->setEnabled(false);
    return remote;
}

// Spins the event loop until `done` holds or the time is up.
template <typename Condition> bool spinUntil(Condition done, int timeoutMs = 20000) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of 0.
    while (!done()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        // Handles pending events for at most about 10 ms, so the condition and the time limit are
        // looked at again soon even when events keep coming.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

inline void spinFor(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

inline SesviraKit::InstalledEngine record(const std::optional<QString>& path,
                                          const std::optional<QString>& revision = std::nullopt) {
    // The date lies three days back, so a time taken during the test compares as later than this
    // entry's.
    return SesviraKit::InstalledEngine{revision, QDateTime::currentDateTimeUtc().addDays(-3), path};
}

// A Whisper model whose answers the test scripts: detections answer in turn from `votes`,
// transcriptions return `results`; the fraction reads follow `fractions` (the last one repeats).
// With `holdUntilRead`, a transcription returns only once every scripted fraction has been read.
class ScriptedWhisper : public SesviraKit::WhisperInstance {
public:
    QStringList votes;
    std::vector<SesviraKit::WhisperTranscriptionResult> results;
    std::vector<double> fractions;
    bool holdUntilRead = false;
    std::exception_ptr failure;

    std::vector<std::vector<float>> detections() const {
        std::lock_guard lock(mutex_);
        return detections_;
    }
    std::vector<SesviraKit::WhisperDecodingOptions> transcriptions() const {
        std::lock_guard lock(mutex_);
        return transcriptions_;
    }

    double fraction(const SesviraKit::WhisperCall&) const override {
        std::lock_guard lock(mutex_);
        // The counter keeps running past the script and the index is clamped below: with fractions
        // 0.2 and 0.5, the reads give 0.2, 0.5, 0.5 and so on.
        const size_t index = reads_++;
        read_.notify_all();
        return fractions.empty() ? 0.0 : fractions[std::min(index, fractions.size() - 1)];
    }

    std::vector<SesviraKit::WhisperTranscriptionResult>
    transcribe(const QString&, const SesviraKit::WhisperDecodingOptions& options,
               const SesviraKit::CancelToken& cancel, SesviraKit::WhisperCall&) override {
        std::unique_lock lock(mutex_);
        transcriptions_.push_back(options);
        if (holdUntilRead) {
            // Waiting releases the mutex, which fraction() needs in order to count its reads. An
            // empty script passes at once, and after 20 s the call goes on regardless, so a
            // missing reader cannot hang the test.
            read_.wait_for(lock, std::chrono::seconds(20), [&] { return reads_ >= fractions.size(); });
        }
        // The options are recorded by now, so cancelled and failing calls show up in
        // transcriptions() too. Cancellation wins over a scripted failure.
        cancel.throwIfCancelled();
        if (failure) {
            std::rethrow_exception(failure);
        }
        return results;
    }

    SesviraKit::WhisperLanguageDetection detectLanguage(const std::vector<float>& samples,
                                                        const SesviraKit::CancelToken&) override {
        std::lock_guard lock(mutex_);
        detections_.push_back(samples);
        const qsizetype index = qsizetype(detections_.size()) - 1;
        // The index wraps around: with votes "de" and "en", the third detection has index 2 and
        // answers "de" again.
        return {votes.isEmpty() ? QStringLiteral("en") : votes[index % votes.size()], {}};
    }

private:
    // Guards the counter and both records, as calls may come from other threads. The public script
    // fields are set without it, so they must be in place before a call starts.
    mutable std::mutex mutex_;
    mutable std::condition_variable read_;
    mutable size_t reads_ = 0;
    std::vector<std::vector<float>> detections_;
    std::vector<SesviraKit::WhisperDecodingOptions> transcriptions_;
};

// Installs `model` as the result of every load and counts the loads.
struct ScriptedLoader {
    std::shared_ptr<ScriptedWhisper> model = std::make_shared<ScriptedWhisper>();
    std::shared_ptr<std::atomic<int>> loads = std::make_shared<std::atomic<int>>(0);
    int delayMs = 0;

    void attach(SesviraKit::EngineManager& manager) const {
        // The lambda copies the two shared pointers and the delay, so it can outlive this struct.
        // Changing `model` or `delayMs` after attach() has no effect on the installed loader.
        manager.setWhisperLoader(
            [model = model, loads = loads, delay = delayMs](const QString&, const QString&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                ++*loads;
                return std::shared_ptr<SesviraKit::WhisperInstance>(model);
            });
    }
};

// Collects the outcome of one asynchronous call.
template <typename T> struct Completion {
    // Shared with the callback, so an outcome arriving after this object is gone still has a valid
    // place to go.
    std::shared_ptr<std::optional<SesviraKit::Outcome<T>>> slot =
        std::make_shared<std::optional<SesviraKit::Outcome<T>>>();
    std::shared_ptr<int> calls = std::make_shared<int>(0);

    std::function<void(SesviraKit::Outcome<T>)> callback() const {
        return [slot = slot, calls = calls](SesviraKit::Outcome<T> outcome) {
            ++*calls;
            // A second outcome replaces the first; `calls` is what reveals that the callback ran
            // twice.
            slot->emplace(std::move(outcome));
        };
    }
    bool wait(int timeoutMs = 30000) const {
        return spinUntil([&] { return slot->has_value(); }, timeoutMs);
    }
    // Valid only once wait() has returned true, since the empty slot is dereferenced otherwise.
    const SesviraKit::Outcome<T>& outcome() const { return **slot; }
};

} // namespace EngineTest
