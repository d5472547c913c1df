#pragma once

#include <QString>

namespace SesviraTest {

// Each test process runs with its own temporary XDG data, config, state and cache folders, so
// AppSupport, QSettings and the log never touch the user's own.
void setUpProcessEnvironment();

// The temporary root of this process (holds the XDG folders); removed at exit.
QString processTempRoot();

// Services started by tools/test. Each returns an empty string when the service is reachable,
// else a clear reason; tests that need one fail with that reason.
QString pulseAudioMissing();
QString sessionBusMissing();
QString displayMissing();

} // namespace SesviraTest

#define SV_REQUIRE_SERVICE(check)                                                                            \
    do {                                                                                                     \
        const QString reason = (check);                                                                      \
        ASSERT_TRUE(reason.isEmpty()) << reason.toStdString();                                               \
    } while (0)
