#pragma once

#include <QDateTime>
#include <QString>

#include <array>
#include <optional>

namespace Sesvira {

// A closed-open span of local time: `start` is inside, `end` (a midnight) is not.
struct PeriodRange {
    QDateTime start;
    QDateTime end;

    bool contains(const QDateTime& date) const { return date >= start && date < end; }
    friend bool operator==(const PeriodRange&, const PeriodRange&) = default;
};

// The list filter by creation date. Never persisted.
class Period {
public:
    enum Case { all, today, yesterday, week, month, custom };

    constexpr Period(Case value = all)
        : value_(value) {}

    static const std::array<Period, 6>& allCases();
    // Exactly one of the six raw values; anything else gives none.
    static std::optional<Period> fromRawValue(const QString& raw);

    constexpr operator Case() const { return value_; }
    QString rawValue() const;
    QString title() const { return rawValue(); }

    // None for `all`. Whole local calendar days: a day runs from its midnight up to, not including,
    // the next one, so every instant belongs to exactly one day, also on 23- and 25-hour days.
    // `custom` takes the days of `from` and `to` in either order.
    std::optional<PeriodRange> range(const QDateTime& from, const QDateTime& to,
                                     const QDateTime& now = QDateTime::currentDateTime()) const;

private:
    Case value_;
};

} // namespace Sesvira
