/*
 * Tests the level meter by what it paints and by which of its two parts is visible. The first test
 * sets a level, grabs the bar as an image and compares the filled share and colour with the
 * expected ones. The second sets the warning flags and checks that either the bar or the warning
 * text shows.
 */
#include "Sesvira/views/common/LevelMeter.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <gtest/gtest.h>

#include <cmath>

using Sesvira::LevelBar;
using Sesvira::LevelMeter;

namespace {

// The filled width of the bar, measured on its picture: the last column whose middle pixel is the
// fill colour.
struct Measured {
    // Share of the width from 0 to 1. The colour stays invalid when no filled pixel was found.
    double fraction = 0;
    QColor color;
};

bool near(const QColor& a, const QColor& b) {
    // Each channel may differ by up to 23 steps; 24 counts as another colour.
    return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 &&
           std::abs(a.blue() - b.blue()) < 24;
}

Measured measure(LevelBar* bar) {
    const QImage image = bar->grab().toImage();
    const int y = image.height() / 2;
    int last = -1;
    QColor color;
    for (int x = 0; x < image.width(); ++x) {
        const QColor pixel = image.pixelColor(x, y);
        if (near(pixel, LevelBar::greenColor()) || near(pixel, LevelBar::redColor())) {
            last = x;
            if (!color.isValid()) {
                color = pixel;
            }
        }
    }
    // Adding one turns a column index into a width: last column 199 of 400 gives 200 / 400 = 0.5.
    // With nothing filled, -1 gives 0.
    return {double(last + 1) / image.width(), color};
}

} // namespace

TEST(LevelMeter, FillFollowsTheRootOfTheLevel) {
    LevelMeter meter(QStringLiteral("Ich"));
    meter.resize(46 + 400, 16);
    meter.show();
    QApplication::processEvents();

    struct Case {
        float level;
        double fill;
        bool red;
    };
    // The fill is the square root of the level: 0.81 fills 0.9 of the bar. A level of 1.2 stops at
    // a full bar, and the colour turns red somewhere between 0.9 and 0.95.
    const Case cases[] = {
        {0.0f, 0.0, false},   {0.25f, 0.5, false},  {0.81f, 0.9, false},
        {0.9f, 0.949, false}, {0.95f, 0.975, true}, {1.2f, 1.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        meter.setState(c.level, false, false);
        EXPECT_NEAR(LevelBar::fraction(c.level), c.fill, 0.001);
        const Measured measured = measure(meter.bar());
        EXPECT_NEAR(measured.fraction, c.fill, 0.01);
        // An empty bar has no fill colour to compare.
        if (c.fill > 0) {
            EXPECT_TRUE(near(measured.color, c.red ? LevelBar::redColor() : LevelBar::greenColor()))
                << measured.color.name().toStdString();
        }
    }
}

TEST(LevelMeter, WarningsReplaceTheBar) {
    LevelMeter meter(QStringLiteral("Andere"));
    meter.show();
    struct Case {
        bool stalled, unsaved;
        const char* text;
    };
    // With both flags set, the text about saving wins. The last case reuses the same meter, so it
    // also shows that the bar comes back after a warning.
    const Case cases[] = {
        {true, true, "Wird nicht gespeichert"},
        {false, true, "Wird nicht gespeichert"},
        {true, false, "Kein Ton, starte neu …"},
        {false, false, nullptr},
    };
    for (const Case& c : cases) {
        meter.setState(0.5f, c.stalled, c.unsaved);
        EXPECT_EQ(meter.bar()->isVisible(), c.text == nullptr);
        EXPECT_EQ(meter.warning()->isVisible(), c.text != nullptr);
        if (c.text) {
            EXPECT_EQ(meter.warning()->text(), QString::fromUtf8(c.text));
        }
    }
}
