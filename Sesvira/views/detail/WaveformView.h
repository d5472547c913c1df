#pragma once

#include <QWidget>

#include <functional>
#include <vector>

class QLabel;

namespace Sesvira {

class BusyIndicator;

// The waveform of the recording in the detail pane: one rounded bar per peak, the played bars in
// the accent colour, the note markers, the playback line, and press-and-drag seeking. It has no
// state of its own beyond what the pane hands it.
class WaveformView : public QWidget {
    Q_OBJECT
public:
    explicit WaveformView(QWidget* parent = nullptr);

    void setPeaks(std::vector<float> peaks);
    void setLoading(bool loading);
    void setProgress(double progress);
    void setMarkers(std::vector<double> markers);
    const std::vector<float>& peaks() const { return peaks_; }
    bool loading() const { return loading_; }
    double progress() const { return progress_; }
    const std::vector<double>& markers() const { return markers_; }

    // Called with a fraction 0 … 1 of the width on every press and drag.
    std::function<void(double)> onSeek;

    void drawBars(QPainter& painter, const QSizeF& size) const;
    static double seekFraction(double x, double width);

    QSize sizeHint() const override { return QSize(400, 70); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void updatePlaceholder();
    void seekTo(double x);

    std::vector<float> peaks_;
    bool loading_ = false;
    double progress_ = 0;
    std::vector<double> markers_;
    BusyIndicator* spinner_;
    QLabel* unreadable_;
};

} // namespace Sesvira
