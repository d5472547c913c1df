/*
 * Draws a thin level bar behind a caption and puts a red warning in its place when the sound
 * stalls or is not saved. setState hands each level to the bar, which repaints only on a change
 * and gets its filled width from fraction().
 */
#include "Sesvira/views/common/LevelMeter.h"

#include "Sesvira/views/common/Symbols.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace Sesvira {

namespace {

QFont captionFont(const QWidget* widget) {
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    return font;
}

} // namespace

LevelBar::LevelBar(QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("levelBar"));
    setFixedHeight(6);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void LevelBar::setLevel(float level) {
    if (level != level_) {
        level_ = level;
        update();
    }
}

float LevelBar::fraction(float level) {
    // Written as a negation so that NaN gives 0 too. The square root below lifts quiet levels:
    // 0.04 fills 0.2 of the bar, 0.25 fills half, and anything above 1 stays at 1.
    if (!(level > 0.0f)) {
        return 0.0f;
    }
    return std::min(std::sqrt(level), 1.0f);
}

QColor LevelBar::greenColor() {
    return QColor(52, 199, 89);
}

QColor LevelBar::redColor() {
    return QColor(255, 59, 48);
}

void LevelBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = rect();
    const qreal radius = track.height() / 2;
    QColor trackColor = palette().color(QPalette::WindowText);
    trackColor.setAlphaF(0.12);
    painter.setPen(Qt::NoPen);
    painter.setBrush(trackColor);
    painter.drawRoundedRect(track, radius, radius);

    const qreal width = track.width() * fraction(level_);
    if (width <= 0) {
        return;
    }
    painter.setBrush(isLoud(level_) ? redColor() : greenColor());
    // A fill narrower than the bar's height gets a smaller horizontal radius, so its corners fit:
    // 2 pixels wide gives 1 instead of 3.
    painter.drawRoundedRect(QRectF(track.left(), track.top(), width, track.height()),
                            std::min(radius, width / 2), radius);
}

LevelMeter::LevelMeter(const QString& label, QWidget* parent)
    : QWidget(parent)
    , bar_(new LevelBar(this))
    , warningRow_(new QWidget(this))
    , warningText_(new QLabel(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* caption = new QLabel(label, this);
    caption->setFont(captionFont(this));
    // One width for all captions, so the bars of meters stacked in a column start at the same
    // place.
    caption->setFixedWidth(46);
    caption->setTextFormat(Qt::PlainText);
    layout->addWidget(caption, 0, Qt::AlignVCenter);

    auto* warningLayout = new QHBoxLayout(warningRow_);
    warningLayout->setContentsMargins(0, 0, 0, 0);
    warningLayout->setSpacing(4);
    auto* symbol = new QLabel(warningRow_);
    symbol->setPixmap(
        Symbols::icon(QStringLiteral("exclamationmark.triangle.fill"), LevelBar::redColor()).pixmap(12, 12));
    // Moved into the row, so that hiding the row hides the text with it.
    warningText_->setParent(warningRow_);
    warningText_->setFont(captionFont(this));
    warningText_->setStyleSheet(QStringLiteral("color: %1").arg(LevelBar::redColor().name()));
    warningLayout->addWidget(symbol);
    warningLayout->addWidget(warningText_, 1);
    layout->addWidget(warningRow_, 1);
    layout->addWidget(bar_, 1, Qt::AlignVCenter);
    warningRow_->hide();
    setMinimumHeight(16);
}

// Unsaved wins over stalled when both are true. The level is set even while the bar is hidden, so
// the bar returns with the current value.
void LevelMeter::setState(float level, bool stalled, bool unsaved) {
    bar_->setLevel(level);
    if (unsaved || stalled) {
        warningText_->setText(unsaved ? QStringLiteral("Wird nicht gespeichert")
                                      : QStringLiteral("Kein Ton, starte neu …"));
        // Hidden before the other is shown, so the two never share the space behind the caption.
        bar_->hide();
        warningRow_->show();
    } else {
        warningRow_->hide();
        bar_->show();
    }
}

} // namespace Sesvira
