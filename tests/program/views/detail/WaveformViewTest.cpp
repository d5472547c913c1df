/*
 * Checks the waveform by its pixels: the widget is painted into an image, and single points are
 * sorted into accent, grey, orange or background. Peaks set the number of bars, progress decides
 * which bars are coloured and where the playback line stands, and markers add orange lines.
 * Without peaks a spinner or a message takes their place. The last test sends mouse events and
 * collects the fractions of the width that the view asks to seek to.
 */
#include "Sesvira/views/detail/WaveformView.h"
#include "Sesvira/views/detail/BusyIndicator.h"

#include "program/views/DetailTestSupport.h"

#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

using Sesvira::WaveformView;

namespace {

class WaveformViewTest : public ::testing::Test {
protected:
    // Size and colours are fixed so that the pixel positions and colour checks below hold under
    // any desktop theme. At a width of 400 a fraction turns into a simple x, such as 0.25 into
    // 100.
    WaveformViewTest() {
        view.resize(400, 70);
        QPalette palette = view.palette();
        palette.setColor(QPalette::Window, Qt::white);
        palette.setColor(QPalette::WindowText, Qt::black);
        palette.setColor(QPalette::Highlight, QColor(0, 90, 255));
        view.setPalette(palette);
        view.setAutoFillBackground(true);
    }

    QImage image() { return view.grab().toImage(); }
    static bool isAccent(QColor c) { return c.blue() > 200 && c.red() < 60 && c.green() < 140; }
    // The limit of 230 keeps the white background, which also has three equal channels, from
    // passing as grey. An unplayed bar comes out at about 201.
    static bool isGrey(QColor c) { return c.red() == c.green() && c.green() == c.blue() && c.red() < 230; }
    static bool isOrange(QColor c) {
        return c.red() > 200 && c.green() > 100 && c.green() < 200 && c.blue() < 110;
    }
    static bool isBackground(QColor c) { return c == Qt::white; }

    WaveformView view;
};

TEST_F(WaveformViewTest, PaintsPlayedBarsTheLineAndMarkers) {
    view.setPeaks({0, 0.5, 1, 0.25});
    // 0.3 lies at x 120, inside bar 1, which starts at 100. A bar that has only been reached is
    // already coloured over its full width, which is why x 150 is expected in the accent colour.
    view.setProgress(0.3);
    view.setMarkers({0.5});
    const QImage img = image();

    // Bar 0: silent, so 2 high and centred at y 34 … 35.
    EXPECT_TRUE(isBackground(img.pixelColor(30, 33)));
    EXPECT_TRUE(isAccent(img.pixelColor(30, 34)));
    EXPECT_TRUE(isAccent(img.pixelColor(30, 35)));
    EXPECT_TRUE(isBackground(img.pixelColor(30, 36)));
    // Bars are 70 wide at a pitch of 100; 0 and 1 are played, 2 and 3 not.
    EXPECT_TRUE(isAccent(img.pixelColor(150, 35)));
    EXPECT_TRUE(isBackground(img.pixelColor(185, 35)));
    EXPECT_TRUE(isGrey(img.pixelColor(250, 35)));
    EXPECT_TRUE(isGrey(img.pixelColor(350, 35)));
    // Unplayed bars: the secondary colour (black at 0.6) at 0.35 on white, so 255 × (1 − 0.21).
    EXPECT_NEAR(img.pixelColor(350, 35).red(), 201, 3);
    // The playback line at 0.3 × 400 covers x 119 … 120, above and below the bars too.
    EXPECT_TRUE(isBackground(img.pixelColor(118, 2)));
    EXPECT_TRUE(isAccent(img.pixelColor(119, 2)));
    EXPECT_TRUE(isAccent(img.pixelColor(120, 2)));
    EXPECT_TRUE(isBackground(img.pixelColor(121, 2)));
    // The marker at 0.5 covers x 199 … 200, over the background and over bar 2.
    EXPECT_TRUE(isOrange(img.pixelColor(199, 2)));
    EXPECT_TRUE(isOrange(img.pixelColor(200, 35)));
    EXPECT_FALSE(isOrange(img.pixelColor(201, 2)));
    EXPECT_FALSE(isOrange(img.pixelColor(198, 2)));
    SesviraTest::saveScreenshot(view, QStringLiteral("detail-waveform"));
}

TEST_F(WaveformViewTest, ProgressZeroColoursNoBarAndFullProgressAll) {
    view.setPeaks(std::vector<float>(8, 0.8f));
    view.setProgress(0);
    QImage img = image();
    for (int bar = 0; bar < 8; ++bar) {
        // Eight bars at a width of 400 give a pitch of 50, and 20 pixels into each one is well
        // within the bar, away from the gap and from the playback line.
        EXPECT_TRUE(isGrey(img.pixelColor(bar * 50 + 20, 35))) << bar;
    }
    EXPECT_TRUE(isAccent(img.pixelColor(0, 2))) << "the line's right half shows at x 0";
    view.setProgress(1);
    img = image();
    for (int bar = 0; bar < 8; ++bar) {
        EXPECT_TRUE(isAccent(img.pixelColor(bar * 50 + 20, 35))) << bar;
    }
}

TEST_F(WaveformViewTest, BarsNarrowerThanAPixelAreOneWide) {
    view.resize(50, 70);
    // 600 bars on 50 pixels leave a pitch of about 0.08. Without a least width of one pixel the
    // bars would fade or disappear, so the middle row is sampled across the view and has to be
    // painted.
    view.setPeaks(std::vector<float>(600, 1.0f));
    const QImage img = image();
    for (int x = 0; x < 50; x += 7) {
        EXPECT_FALSE(isBackground(img.pixelColor(x, 35))) << x;
    }
}

TEST_F(WaveformViewTest, WithoutPeaksShowsThePlaceholderAndNoMarkers) {
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // The marker would be at x 199, as in the first test. The image check below shows that it is
    // held back while there are no peaks.
    view.setMarkers({0.5});
    view.setLoading(true);
    auto* spinner = view.findChild<Sesvira::BusyIndicator*>();
    auto* label = view.findChild<QLabel*>();
    ASSERT_TRUE(spinner && label);
    EXPECT_TRUE(spinner->isVisible());
    EXPECT_FALSE(label->isVisible());
    EXPECT_FALSE(isOrange(image().pixelColor(199, 2)));

    // No longer loading but still without peaks means that reading has failed, so the message
    // replaces the spinner. Once peaks arrive, both disappear.
    view.setLoading(false);
    EXPECT_FALSE(spinner->isVisible());
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(label->text(), QStringLiteral("Audiodatei nicht lesbar"));
    SesviraTest::saveScreenshot(view, QStringLiteral("detail-waveform-unreadable"));

    view.setPeaks({0.5});
    EXPECT_FALSE(spinner->isVisible());
    EXPECT_FALSE(label->isVisible());
}

TEST_F(WaveformViewTest, DraggingSeeksWithinTheView) {
    std::vector<double> seeks;
    view.onSeek = [&](double fraction) { seeks.push_back(fraction); };
    view.setPeaks({0.5, 0.5});
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

    QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(100, 30));
    // The moves are built by hand so that they carry the held left button and positions outside
    // the view, as in a real drag that leaves the widget.
    QMouseEvent left(QEvent::MouseMove, QPointF(-40, 30), view.mapToGlobal(QPointF(-40, 30)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &left);
    QMouseEvent right(QEvent::MouseMove, QPointF(520, 30), view.mapToGlobal(QPointF(520, 30)), Qt::NoButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &right);
    QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(520, 30));

    // Press and moves give one seek each, and the release adds none. 100 / 400 is 0.25, while −40
    // and 520 lie outside and are limited to 0 and 1.
    ASSERT_EQ(seeks.size(), 3u);
    EXPECT_DOUBLE_EQ(seeks[0], 0.25);
    EXPECT_DOUBLE_EQ(seeks[1], 0.0);
    EXPECT_DOUBLE_EQ(seeks[2], 1.0);
}

} // namespace
