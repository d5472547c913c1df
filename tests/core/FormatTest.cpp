#include "SesviraKit/core/Format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using SesviraKit::Format::time;

TEST(FormatTime, FormatsWholeSecondsRoundedDown) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "0:00"},         {5, "0:05"},         {59.9, "0:59"},
        {60, "1:00"},        {3599.999, "59:59"}, {3600, "1:00:00"},
        {36000, "10:00:00"}, {36123, "10:02:03"}, {86400 * 3, "72:00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(time(c.seconds).toStdString(), c.text) << "seconds " << c.seconds;
    }
}

TEST(FormatTime, OddValuesNeverFail) {
    EXPECT_EQ(time(-1).toStdString(), "0:00");
    EXPECT_EQ(time(-0.2).toStdString(), "0:00");
    EXPECT_EQ(time(std::nan("")).toStdString(), "0:00");
    EXPECT_EQ(time(std::numeric_limits<double>::infinity()).toStdString(), "0:00");
    EXPECT_EQ(time(-std::numeric_limits<double>::infinity()).toStdString(), "0:00");
    // Huge finite values clamp instead of overflowing.
    EXPECT_FALSE(time(1e300).isEmpty());
    EXPECT_TRUE(time(1e300).endsWith(QStringLiteral(":00")));
}
