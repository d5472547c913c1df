#include "SesviraKit/core/SesviraError.h"

#include <gtest/gtest.h>

using SesviraKit::SesviraError;

TEST(SesviraError, DescribesBothCases) {
    EXPECT_EQ(
        SesviraError::coreAudio(QStringLiteral("Systemton starten"), -50).errorDescription().toStdString(),
        "Systemton starten fehlgeschlagen (OSStatus -50)");
    EXPECT_EQ(SesviraError::coreAudio(QStringLiteral("Eigenschaft 7 lesen"), 2003332927)
                  .errorDescription()
                  .toStdString(),
              "Eigenschaft 7 lesen fehlgeschlagen (OSStatus 2003332927)");
    EXPECT_EQ(SesviraError::message(QStringLiteral("„a.m4a“ gibt es schon.")).errorDescription(),
              QStringLiteral("„a.m4a“ gibt es schon."));
}

TEST(SesviraError, ThrownAndCaughtAsStdException) {
    try {
        throw SesviraError::message(QStringLiteral("Fehler ä"));
    } catch (const std::exception& error) {
        EXPECT_EQ(SesviraKit::describe(error), QStringLiteral("Fehler ä"));
        EXPECT_STREQ(error.what(), "Fehler ä");
    }
}
