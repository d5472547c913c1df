#include "Sesvira/views/detail/SpeakerColor.h"

#include "Sesvira/views/common/DetailStyle.h"

#include <QRegularExpression>

#include <algorithm>

namespace Sesvira {

const std::array<QColor, 8>& speakerPalette() {
    static const std::array<QColor, 8> colors = {
        QColor(175, 82, 222), // purple
        QColor(48, 176, 199), // teal
        QColor(255, 45, 85),  // pink
        QColor(162, 132, 94), // brown
        QColor(88, 86, 214),  // indigo
        QColor(52, 199, 89),  // green
        QColor(255, 149, 0),  // orange
        QColor(50, 173, 230), // cyan
    };
    return colors;
}

QColor speakerColor(const QString& speaker, const QPalette& palette) {
    if (speaker == QLatin1String("Ich")) {
        return DetailStyle::accent(palette);
    }
    if (speaker == QLatin1String("Andere") || speaker == QLatin1String("Sprecher")) {
        return DetailStyle::primary(palette);
    }
    static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9]+$"));
    const QString rest = speaker.mid(1);
    bool ok = false;
    const qlonglong n = integer.match(rest).hasMatch() ? rest.toLongLong(&ok) : 0;
    if (!ok) {
        return speakerPalette()[0];
    }
    return speakerPalette()[size_t((std::max<qlonglong>(n, 1) - 1) % 8)];
}

} // namespace Sesvira
