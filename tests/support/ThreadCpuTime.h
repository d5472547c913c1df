#pragma once

#include <time.h>

#include <chrono>

namespace SesviraTest {

// The processor time the calling thread has used. Unlike the wall clock it does not grow while the
// thread waits for a core on a busy machine, so a bound on it catches runaway work (a hang, a
// quadratic pass) without failing on a loaded one.
class ThreadCpuTime {
public:
    ThreadCpuTime()
        : start(now()) {}
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now() - start);
    }
    long long elapsedMs() const { return elapsed().count(); }

private:
    static std::chrono::nanoseconds now() {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    }
    std::chrono::nanoseconds start;
};

} // namespace SesviraTest
