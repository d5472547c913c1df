/*
 * Checks which instants a Period lets through, with dates in Berlin time so that the days of both
 * clock changes have a known length. The tests ask range(from, to, now) for an optional span: an
 * absent one restricts nothing, a present one has a start, an end and contains(). The fixture sets
 * the zone in SetUp, before a test body builds its first date, because Qt::LocalTime values are
 * resolved in the zone in force. The last test covers the titles that double as raw values.
 */
#include "Sesvira/views/main/Period.h"
#include "support/TimeZoneScope.h"

#include <QTimeZone>
#include <gtest/gtest.h>

#include <optional>

using Sesvira::Period;

namespace {

// Runs the body in a local time zone and restores the old one.
class PeriodTest : public ::testing::Test {
protected:
    void SetUp() override { zone_.emplace("Europe/Berlin"); }
    void TearDown() override { zone_.reset(); }

    static QDateTime local(int y, int m, int d, int h, int min, int s, int ms = 0) {
        return QDateTime(QDate(y, m, d), QTime(h, min, s, ms), Qt::LocalTime);
    }

    std::optional<SesviraTest::TimeZoneScope> zone_;
};

// A missing range counts as a match, which is how Period::all accepts a date. now also fills both
// custom bounds; today, week and month get empty bounds further down and still yield a range.
bool in(Period period, const QDateTime& date, const QDateTime& now) {
    const auto range = period.range(now, now, now);
    return !range || range->contains(date);
}

} // namespace

TEST_F(PeriodTest, DaysKeepTheirMidnightsAcrossTheSpringChange) {
    // 2026-03-29 has 23 hours in Berlin; "now" is late that day.
    const QDateTime now = local(2026, 3, 29, 22, 0, 0);
    const QDateTime midnight = local(2026, 3, 29, 0, 0, 0);
    // Midnight belongs to today and not to yesterday, while 23:59:59.500 still belongs to
    // yesterday, so the two days meet without a gap or an overlap.
    const QDateTime lastSecondYesterday = local(2026, 3, 28, 23, 59, 59);
    const QDateTime lastHalfSecondYesterday = local(2026, 3, 28, 23, 59, 59, 500);

    struct Case {
        QDateTime date;
        bool today, yesterday, week, month;
    };
    const Case cases[] = {
        {midnight, true, false, true, true},
        {lastSecondYesterday, false, true, true, true},
        {lastHalfSecondYesterday, false, true, true, true},
        {local(2026, 3, 29, 23, 59, 59, 999), true, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date.toString(Qt::ISODateWithMs).toStdString());
        EXPECT_EQ(in(Period::today, c.date, now), c.today);
        EXPECT_EQ(in(Period::yesterday, c.date, now), c.yesterday);
        EXPECT_EQ(in(Period::week, c.date, now), c.week);
        EXPECT_EQ(in(Period::month, c.date, now), c.month);
    }

    const auto today = Period(Period::today).range({}, {}, now);
    ASSERT_TRUE(today);
    // The clock jumps from 02:00 to 03:00 that day. Adding 24 hours to the start would end at
    // 01:00 on 30 March instead of at midnight.
    EXPECT_EQ(today->start.secsTo(today->end), 23 * 3600);
}

TEST_F(PeriodTest, WeekAndMonthSpanWholeCalendarDays) {
    const QDateTime now = local(2026, 3, 29, 12, 0, 0);
    const auto week = Period(Period::week).range({}, {}, now);
    const auto month = Period(Period::month).range({}, {}, now);
    ASSERT_TRUE(week && month);
    EXPECT_EQ(week->start, local(2026, 3, 23, 0, 0, 0));
    EXPECT_EQ(week->end, local(2026, 3, 30, 0, 0, 0));
    EXPECT_EQ(week->start.date().daysTo(week->end.date()), 7);
    // Today is one of the 30 days: 28 February plus 29 days of March. The end is the midnight
    // after today, 30 March.
    EXPECT_EQ(month->start.date().daysTo(month->end.date()), 30);
    EXPECT_EQ(month->start, local(2026, 2, 28, 0, 0, 0));
}

TEST_F(PeriodTest, CustomTakesWholeDaysInEitherOrder) {
    const QDateTime a = local(2026, 10, 20, 18, 30, 0);
    const QDateTime b = local(2026, 10, 25, 6, 15, 0); // 25 hours: the autumn change
    // The times of day are dropped: 18:30 on the 20th moves back to midnight, and 06:15 on the
    // 25th moves on to the midnight that starts the 26th.
    const auto forward = Period(Period::custom).range(a, b);
    const auto backward = Period(Period::custom).range(b, a);
    ASSERT_TRUE(forward && backward);
    EXPECT_EQ(*forward, *backward);
    EXPECT_EQ(forward->start, local(2026, 10, 20, 0, 0, 0));
    EXPECT_EQ(forward->end, local(2026, 10, 26, 0, 0, 0));
    EXPECT_TRUE(forward->contains(local(2026, 10, 25, 23, 59, 59, 999)));

    // Both bounds, 06:15 and 07:15, fall on 25 October, so the span is that single day.
    const auto oneDay = Period(Period::custom).range(b, b.addSecs(3600));
    ASSERT_TRUE(oneDay);
    EXPECT_EQ(oneDay->start.secsTo(oneDay->end), 25 * 3600);
}

TEST_F(PeriodTest, DistantPastPassesOnlyAll) {
    const QDateTime past = QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
    const QDateTime now = QDateTime::currentDateTime();
    for (Period period : Period::allCases()) {
        SCOPED_TRACE(period.rawValue().toStdString());
        // The custom period gets a real three-day span here, so it has to reject the year 1 as
        // well.
        const auto range = period.range(now.addDays(-3), now);
        EXPECT_EQ(!range || range->contains(past), period == Period::all);
    }
}

TEST_F(PeriodTest, RawValuesAreExactlyTheSixTitles) {
    EXPECT_EQ(Period(Period::custom).rawValue(), QStringLiteral("Zeitraum \u2026"));
    for (Period period : Period::allCases()) {
        EXPECT_EQ(Period::fromRawValue(period.rawValue()), period);
    }
    // Matching is exact: three dots are not the ellipsis character, and the lower-case title is
    // unknown. Both give an empty result.
    EXPECT_FALSE(Period::fromRawValue(QStringLiteral("Zeitraum ...")));
    EXPECT_FALSE(Period::fromRawValue(QStringLiteral("heute")));
}
