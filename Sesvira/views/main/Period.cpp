/*
 * Turns a chosen period into a span of whole local days and converts periods to and from their
 * texts. The spans go through one helper that takes a first and a last day.
 */
#include "Sesvira/views/main/Period.h"

namespace Sesvira {

namespace {

// Local midnight at the start of `day`. A day whose midnight is skipped by a clock change starts at
// the first instant that exists.
QDateTime startOfDay(const QDate& day) {
    return day.startOfDay(Qt::LocalTime);
}

// Both days are included: 3 March to 3 March gives 3 March 00:00 up to 4 March 00:00.
PeriodRange days(const QDate& first, const QDate& last) {
    return {startOfDay(first), startOfDay(last.addDays(1))};
}

} // namespace

// The order must match the enum, because the period bar uses a case's number as an index into this
// list.
const std::array<Period, 6>& Period::allCases() {
    static const std::array<Period, 6> cases{all, today, yesterday, week, month, custom};
    return cases;
}

std::optional<Period> Period::fromRawValue(const QString& raw) {
    for (Period period : allCases()) {
        if (period.rawValue() == raw) {
            return period;
        }
    }
    return std::nullopt;
}

QString Period::rawValue() const {
    switch (value_) {
    case all:
        return QStringLiteral("Alle");
    case today:
        return QStringLiteral("Heute");
    case yesterday:
        return QStringLiteral("Gestern");
    case week:
        return QStringLiteral("Letzte 7 Tage");
    case month:
        return QStringLiteral("Letzte 30 Tage");
    case custom:
        return QStringLiteral("Zeitraum …");
    }
    return {};
}

std::optional<PeriodRange> Period::range(const QDateTime& from, const QDateTime& to,
                                         const QDateTime& now) const {
    const QDate day = now.toLocalTime().date();
    switch (value_) {
    case all:
        return std::nullopt;
    case today:
        return days(day, day);
    case yesterday:
        return days(day.addDays(-1), day.addDays(-1));
    case week:
        // Today counts as one of the seven days: on 10 March the span starts on 4 March. The 30
        // days below work the same way with 29.
        return days(day.addDays(-6), day);
    case month:
        return days(day.addDays(-29), day);
    case custom: {
        const QDate a = from.toLocalTime().date();
        const QDate b = to.toLocalTime().date();
        return days(std::min(a, b), std::max(a, b));
    }
    }
    return std::nullopt;
}

} // namespace Sesvira
