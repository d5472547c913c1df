#pragma once

#include <QPoint>
#include <QString>
#include <QWidget>

#include <optional>

class QScreen;

namespace Sesvira {

// A frameless window that floats above the others on every workspace, is dragged by its
// background, is hidden and shown again, never deleted, and has no entry in the task bar.
class FloatingPanel : public QWidget {
    Q_OBJECT

public:
    // `activates`: false for a panel that must never take the focus from the meeting app.
    explicit FloatingPanel(bool activates, QWidget* parent = nullptr);

    // Top right of the screen under the pointer (else the primary screen, else unchanged), 12 px
    // from the top and the right of the available area and below the toolbar of a main window
    // there, so the panel never hides the recorder's own controls.
    void placeAtTop();
    // Where the panel was dragged to on the pointer's screen, when it remembers that; else placeAtTop.
    void placeForPointer();
    // Places the panel when it is hidden, then shows it.
    void present();

    // Remembers where the user drags the panel, one place per screen, under this settings key.
    void rememberPlacesUnder(const QString& settingsKey);
    // The remembered place on a screen, as an offset from the screen's top-left corner.
    std::optional<QPoint> rememberedPlace(const QScreen& screen) const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void moveWithin(const QRect& area, QPoint topLeft);
    void setWindowManagerHints();

    QString placesKey_;
    bool placing_ = false;
    bool dragged_ = false; // the user took the panel since it was placed
};

} // namespace Sesvira
