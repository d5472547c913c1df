#pragma once

#include <QWidget>

class QLabel;

namespace Sesvira {

// The capsule bar of one track: a grey track and a green (red above 0.9) fill of √level.
class LevelBar : public QWidget {
    Q_OBJECT
public:
    explicit LevelBar(QWidget* parent = nullptr);

    void setLevel(float level);
    float level() const { return level_; }

    // min(√level, 1); the root lifts quiet input (0.25 fills half).
    static float fraction(float level);
    // Red compares the raw level: above 0.9, not at it.
    static bool isLoud(float level) { return level > 0.9f; }

    static QColor greenColor();
    static QColor redColor();

    QSize sizeHint() const override { return {80, 6}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    float level_ = 0;
};

// One line per track: its caption, then the bar or the track's warning.
class LevelMeter : public QWidget {
    Q_OBJECT
public:
    explicit LevelMeter(const QString& label, QWidget* parent = nullptr);

    void setState(float level, bool stalled, bool unsaved);

    LevelBar* bar() const { return bar_; }
    QLabel* warning() const { return warningText_; }

private:
    LevelBar* bar_;
    QWidget* warningRow_;
    QLabel* warningText_;
};

} // namespace Sesvira
