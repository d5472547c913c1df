#include "SesviraKit/core/Format.h"

#include <QLocale>

#include <cmath>
#include <cstdint>

namespace SesviraKit::Format {

QString time(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) {
        return QStringLiteral("0:00");
    }
    // Clamp far below INT64_MAX so the conversion is always defined.
    constexpr double limit = 9.0e15;
    const int64_t s = int64_t(std::floor(std::min(seconds, limit)));
    if (s < 3600) {
        return QString::asprintf("%d:%02d", int(s / 60), int(s % 60));
    }
    return QString::asprintf("%lld:%02d:%02d", (long long)(s / 3600), int((s / 60) % 60), int(s % 60));
}

QString dateTime(const QDateTime& value) {
    const QLocale locale;
    QString dateFormat = locale.dateFormat(QLocale::ShortFormat);
    if (!dateFormat.contains(QLatin1String("yyyy"))) {
        dateFormat.replace(QLatin1String("yy"), QLatin1String("yyyy"));
    }
    const QDateTime local = value.toLocalTime();
    return locale.toString(local.date(), dateFormat) + QStringLiteral(", ") +
           locale.toString(local.time(), locale.timeFormat(QLocale::ShortFormat));
}

QString count(qint64 n, const QString& one, const QString& many) {
    return QLocale(QLocale::German).toString(n) + QLatin1Char(' ') + (n == 1 ? one : many);
}

} // namespace SesviraKit::Format
