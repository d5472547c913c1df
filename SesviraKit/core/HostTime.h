#pragma once

#include <cstdint>

namespace SesviraKit::HostTime {

// The host clock is CLOCK_MONOTONIC in nanoseconds; the timebase stays a ratio so that tick
// conversions read the same as on clocks with other units.
struct Timebase {
    uint32_t numer = 1;
    uint32_t denom = 1;
};

// The process-wide timebase, read once.
Timebase timebase();

// Current host time in ticks.
uint64_t now();

// Ticks to seconds with the process timebase.
double seconds(uint64_t ticks);

// Ticks to seconds with a given timebase: numer × ticks / denom / 1e9.
double seconds(uint64_t ticks, Timebase base);

// Seconds to ticks (for tests and for host times derived from stream latencies).
uint64_t ticks(double seconds);

} // namespace SesviraKit::HostTime
