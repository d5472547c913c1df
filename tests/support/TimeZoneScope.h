#pragma once

#include "support/EnvironmentScope.h"

#include <ctime>
#include <optional>

namespace SesviraTest {

// Runs the rest of a scope in the given local time zone ("Europe/Berlin") and restores the old one.
class TimeZoneScope {
public:
    explicit TimeZoneScope(const char* zone) {
        environment_.emplace().set("TZ", std::string(zone));
        tzset();
    }
    ~TimeZoneScope() {
        environment_.reset();
        tzset();
    }
    TimeZoneScope(const TimeZoneScope&) = delete;
    TimeZoneScope& operator=(const TimeZoneScope&) = delete;

private:
    std::optional<EnvironmentScope> environment_;
};

} // namespace SesviraTest
