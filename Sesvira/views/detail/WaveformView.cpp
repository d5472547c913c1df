#include "Sesvira/views/detail/WaveformView.h"

#include "Sesvira/views/common/DetailStyle.h"
#include "Sesvira/views/detail/BusyIndicator.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace Sesvira {

WaveformView::WaveformView(QWidget* parent)
    : QWidget(parent)
    , spinner_(new BusyIndicator(this))
    , unreadable_(DetailStyle::plainLabel(tr("Audiodatei nicht lesbar"), this)) {
    unreadable_->setFont(DetailStyle::captionFont(font()));
    DetailStyle::setTextColor(unreadable_, DetailStyle::secondary(palette()));
    unreadable_->adjustSize();
    setFixedHeight(70);
    setMinimumWidth(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    updatePlaceholder();
}

void WaveformView::setPeaks(std::vector<float> peaks) {
    peaks_ = std::move(peaks);
    updatePlaceholder();
    update();
}

void WaveformView::setLoading(bool loading) {
    loading_ = loading;
    updatePlaceholder();
}

void WaveformView::setProgress(double progress) {
    if (progress == progress_) {
        return;
    }
    progress_ = progress;
    update();
}

void WaveformView::setMarkers(std::vector<double> markers) {
    markers_ = std::move(markers);
    update();
}

void WaveformView::updatePlaceholder() {
    spinner_->setVisible(peaks_.empty() && loading_);
    unreadable_->setVisible(peaks_.empty() && !loading_);
    spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
    unreadable_->move((width() - unreadable_->width()) / 2, (height() - unreadable_->height()) / 2);
}

void WaveformView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    updatePlaceholder();
}

void WaveformView::drawBars(QPainter& painter, const QSizeF& size) const {
    const size_t n = peaks_.size();
    if (n == 0) {
        return;
    }
    const double w = size.width();
    const double h = size.height();
    const double step = w / double(n);
    const double barWidth = std::max(step * 0.7, 1.0);
    const QColor played = DetailStyle::accent(palette());
    // The secondary colour, itself a faded primary, at 0.35 of its opacity.
    QColor unplayed = DetailStyle::secondary(palette());
    unplayed.setAlphaF(unplayed.alphaF() * 0.35f);
    painter.setPen(Qt::NoPen);
    for (size_t i = 0; i < n; ++i) {
        const double barHeight = std::max(double(peaks_[i]) * h, 2.0);
        const QRectF bar(step * double(i), (h - barHeight) * 0.5, barWidth, barHeight);
        painter.setBrush(progress_ > double(i) / double(n) ? played : unplayed);
        painter.drawRoundedRect(bar, 1.0, 1.0);
    }
    painter.setBrush(DetailStyle::withAlpha(DetailStyle::orange(), 0.8));
    for (double marker : markers_) {
        painter.drawRect(QRectF(marker * w - 1, 0, 2, h));
    }
}

void WaveformView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    drawBars(painter, size());
    painter.setPen(Qt::NoPen);
    painter.setBrush(DetailStyle::accent(palette()));
    painter.drawRect(QRectF(width() * progress_ - 1, 0, 2, height()));
}

double WaveformView::seekFraction(double x, double width) {
    if (!(width > 0)) {
        return 0;
    }
    return std::clamp(x / width, 0.0, 1.0);
}

void WaveformView::seekTo(double x) {
    if (onSeek) {
        onSeek(seekFraction(x, width()));
    }
}

void WaveformView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        seekTo(event->position().x());
    }
}

void WaveformView::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton) {
        seekTo(event->position().x());
    }
}

} // namespace Sesvira
