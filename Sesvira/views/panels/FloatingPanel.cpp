/*
 * Places a frameless window on the screen under the pointer, keeps it inside that screen and
 * stores where the user drags it. present() is the usual way in: a hidden panel is placed first,
 * at its stored offset or at the top right, then shown, and showEvent writes the X11 properties. A
 * left press starts a system move and sets dragged_, which lets moveEvent store positions;
 * placing_ and the reset in placeForPointer keep the panel's own moves out of the settings. The
 * settings value is a map from screen name to offset, so each screen has its own place.
 */
#include "Sesvira/views/panels/FloatingPanel.h"

#include <QApplication>
#include <QCursor>
#include <QMainWindow>
#include <QMouseEvent>
#include <QScreen>
#include <QSettings>
#include <QToolBar>
#include <QVariantMap>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <vector>

namespace Sesvira {

namespace {

constexpr int margin = 12;

// screenAt() gives null when the pointer lies on no screen. The primary screen can be null as
// well, so the callers check the result.
QScreen* pointerScreen() {
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    return screen ? screen : QGuiApplication::primaryScreen();
}

// The 0 asks the server to create a missing atom, so XCB_ATOM_NONE here means a failed request.
// Each call waits for a reply, which the caller owns and must free; free() accepts null.
xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(qstrlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

} // namespace

FloatingPanel::FloatingPanel(bool activates, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    if (!activates) {
        // The attribute covers the moment of showing; the flag below also keeps a later click from
        // giving the panel the focus.
        setAttribute(Qt::WA_ShowWithoutActivating);
        setWindowFlag(Qt::WindowDoesNotAcceptFocus);
    }
    setAutoFillBackground(true);
}

void FloatingPanel::moveWithin(const QRect& area, QPoint topLeft) {
    // QRect::right() is left + width - 1, hence the + 1 below: in an area from 0 to 1919 a panel
    // 300 wide may start at 0 to 1620. The inner std::max matters for a panel larger than the
    // area: std::clamp needs its upper bound not below the lower, and the panel then sits at the
    // left or top edge.
    const QSize size = frameGeometry().size().isValid() ? frameGeometry().size() : sizeHint();
    topLeft.setX(
        std::clamp(topLeft.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
    topLeft.setY(
        std::clamp(topLeft.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height())));
    // move() can deliver moveEvent before it returns; the flag tells that handler the position is
    // not the user's.
    placing_ = true;
    move(topLeft);
    placing_ = false;
}

void FloatingPanel::placeAtTop() {
    QScreen* screen = pointerScreen();
    if (!screen) {
        return;
    }
    // Must come before the size is read, because the right edge of the place is worked out from
    // the width.
    adjustSize();
    const QRect area = screen->availableGeometry();
    const QSize size = frameGeometry().size().isValid() ? frameGeometry().size() : sizeHint();
    // For an area from (0, 0) that is 1920 wide and a panel 300 wide, the place starts at x = 1920
    // - 12 - 300 = 1608, y = 12.
    QRect place(QPoint(area.right() + 1 - margin - size.width(), area.top() + margin), size);
    // Below every toolbar of the program's main windows that the place would cover.
    for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* window = qobject_cast<QMainWindow*>(top);
        if (!window || !window->isVisible()) {
            continue;
        }
        for (QToolBar* bar : window->findChildren<QToolBar*>()) {
            if (!bar->isVisible()) {
                continue;
            }
            const QRect onScreen(bar->mapToGlobal(QPoint(0, 0)), bar->size());
            if (onScreen.intersects(place)) {
                // A bar whose last pixel row is 79 moves the top to 79 + 1 + 12 = 92. The next
                // bars are tested against the moved place, so several can push it down in turn.
                place.moveTop(onScreen.bottom() + 1 + margin);
            }
        }
    }
    moveWithin(area, place.topLeft());
}

void FloatingPanel::placeForPointer() {
    // A drag from an earlier showing must not make the coming placement count as the user's, so
    // this is cleared before any move.
    dragged_ = false;
    QScreen* screen = pointerScreen();
    const std::optional<QPoint> remembered = screen ? rememberedPlace(*screen) : std::nullopt;
    if (!remembered) {
        placeAtTop();
        return;
    }
    adjustSize();
    // The offset counts from the whole screen's corner, while the clamping uses the available
    // area, so a place stored under another resolution or desktop bar still ends up inside it.
    moveWithin(screen->availableGeometry(), screen->geometry().topLeft() + *remembered);
}

void FloatingPanel::present() {
    if (!isVisible()) {
        placeForPointer();
    }
    show();
    raise();
}

void FloatingPanel::rememberPlacesUnder(const QString& settingsKey) {
    placesKey_ = settingsKey;
}

std::optional<QPoint> FloatingPanel::rememberedPlace(const QScreen& screen) const {
    if (placesKey_.isEmpty()) {
        return std::nullopt;
    }
    // A screen without an entry gives an invalid variant, which fails the test below like any
    // value that is no point.
    const QVariant place = QSettings().value(placesKey_).toMap().value(screen.name());
    if (!place.canConvert<QPoint>() || place.isNull()) {
        return std::nullopt;
    }
    return place.toPoint();
}

void FloatingPanel::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // Only where the user put it: the panel's own placing, and the window system confirming it,
    // are not remembered.
    if (placing_ || !dragged_ || placesKey_.isEmpty() || !isVisible()) {
        return;
    }
    // A panel lying across two screens belongs to the one that holds its centre.
    QScreen* screen = QGuiApplication::screenAt(frameGeometry().center());
    if (!screen) {
        return;
    }
    QSettings settings;
    // The whole map is read and written back so that the places on other screens survive. On a
    // screen starting at x = 1920, a panel at (2000, 50) is stored as (80, 50).
    QVariantMap places = settings.value(placesKey_).toMap();
    places.insert(screen->name(), frameGeometry().topLeft() - screen->geometry().topLeft());
    settings.setValue(placesKey_, places);
}

void FloatingPanel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && windowHandle()) {
        // Set before the system move starts, since the move events it causes are stored only with
        // this flag. It stays set until the next placeForPointer(); nothing here waits for the
        // button's release.
        dragged_ = true;
        windowHandle()->startSystemMove();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void FloatingPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Repeated on every show, because a window manager may remove these properties when a window
    // is hidden.
    setWindowManagerHints();
}

// Before the window is mapped: on every workspace (_NET_WM_DESKTOP 0xFFFFFFFF), and neither in the
// task bar nor in the pager. The toolkit adds its own states to _NET_WM_STATE and keeps these.
void FloatingPanel::setWindowManagerHints() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        return;
    }
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) {
        return;
    }
    xcb_connection_t* connection = x11->connection();
    const xcb_window_t window = xcb_window_t(winId());
    const xcb_atom_t desktop = internAtom(connection, "_NET_WM_DESKTOP");
    if (desktop != XCB_ATOM_NONE) {
        const uint32_t all = 0xFFFFFFFF;
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, desktop, XCB_ATOM_CARDINAL, 32, 1,
                            &all);
    }
    const xcb_atom_t state = internAtom(connection, "_NET_WM_STATE");
    if (state != XCB_ATOM_NONE) {
        std::vector<xcb_atom_t> states;
        // The property is replaced as a whole further down, so the states already there have to be
        // read first. A property not yet set comes back with another type and leaves the list
        // empty.
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, window, state, XCB_ATOM_ATOM, 0, 1024), nullptr);
        if (reply && reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
            const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
            // The length is in bytes: 8 bytes are two atoms.
            states.assign(values, values + xcb_get_property_value_length(reply) / int(sizeof(xcb_atom_t)));
        }
        free(reply);
        for (const char* name : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
            const xcb_atom_t atom = internAtom(connection, name);
            if (atom != XCB_ATOM_NONE && std::find(states.begin(), states.end(), atom) == states.end()) {
                states.push_back(atom);
            }
        }
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, state, XCB_ATOM_ATOM, 32,
                            uint32_t(states.size()), states.data());
    }
    // xcb buffers requests; this sends them now.
    xcb_flush(connection);
}

} // namespace Sesvira
