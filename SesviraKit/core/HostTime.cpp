#include "SesviraKit/core/HostTime.h"

#include <cmath>
#include <ctime>

namespace SesviraKit::HostTime {

Timebase timebase() {
    // CLOCK_MONOTONIC already counts nanoseconds, so the ratio is 1/1.
    static const Timebase base{1, 1};
    return base;
}

uint64_t now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

double seconds(uint64_t ticks, Timebase base) {
    return double(base.numer) * double(ticks) / double(base.denom) / 1e9;
}

double seconds(uint64_t ticks) {
    return seconds(ticks, timebase());
}

uint64_t ticks(double seconds) {
    if (!(seconds > 0) || !std::isfinite(seconds)) {
        return 0;
    }
    const Timebase base = timebase();
    return uint64_t(std::llround(seconds * 1e9 * double(base.denom) / double(base.numer)));
}

} // namespace SesviraKit::HostTime
