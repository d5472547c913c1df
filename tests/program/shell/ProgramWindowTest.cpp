/*
 * Runs the real program as a child process and watches it from outside, over a separate connection
 * to the X server. It finds the program's windows by process id and compares title, class and icon
 * with what the desktop entry promises. Then it starts the program a second time in the same
 * environment, which has to end by itself and send the message that closes the launcher's startup
 * notice. Listening for such messages must begin before that second start. At the end the first
 * process is asked to quit.
 */
#include "support/AppModelFixture.h"

#include "support/DesktopEntry.h"
#include "support/PrivateSessionBus.h"
#include "support/TestEnvironment.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// What a panel reads off a top-level window of the program's process.
struct WindowFacts {
    QString title;
    QStringList wmClass; // instance, class
    bool hasIcon = false;
};

// Owns its own X connection, apart from the one Qt may have. xcb_connect does not return null on
// failure but a connection in an error state, which isOpen() reports and which still has to be
// disconnected.
class Display {
public:
    Display()
        : connection_(xcb_connect(nullptr, nullptr)) {}
    ~Display() { xcb_disconnect(connection_); }
    bool isOpen() const { return xcb_connection_has_error(connection_) == 0; }

    // The top-level windows that name `pid` as their process.
    std::vector<WindowFacts> windowsOf(qint64 pid) {
        std::vector<WindowFacts> found;
        // The root of the first screen; windows on further screens are not looked at.
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root), nullptr), &std::free);
        if (!tree) {
            return found;
        }
        // Points into the reply, so it is valid as long as tree lives.
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            const QByteArray windowPid = property(children[i], "_NET_WM_PID", XCB_ATOM_CARDINAL);
            // The process id is a single 32-bit value. A window without the property gives an
            // empty array, and the size check rejects it before the four bytes are read.
            if (windowPid.size() != 4 ||
                *reinterpret_cast<const quint32*>(windowPid.constData()) != quint32(pid)) {
                continue;
            }
            WindowFacts facts;
            facts.title = QString::fromUtf8(property(children[i], "_NET_WM_NAME", atom("UTF8_STRING")));
            // The property holds two strings, each ended by a zero: "a\0B\0" splits into "a", "B"
            // and an empty rest, which is dropped. That leaves the instance at 0 and the class at
            // 1.
            for (const QByteArray& part : property(children[i], "WM_CLASS", XCB_ATOM_STRING).split('\0')) {
                if (!part.isEmpty()) {
                    facts.wmClass.append(QString::fromLatin1(part));
                }
            }
            facts.hasIcon = !property(children[i], "_NET_WM_ICON", XCB_ATOM_CARDINAL).isEmpty();
            found.push_back(facts);
        }
        return found;
    }

    // Startup-notification messages sent to the root window from now on.
    void watchStartupMessages() {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        // Startup messages are sent to the root window under the property-change mask, so a client
        // that has not selected it there receives none of them.
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(connection_, root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection_);
        // atom() waits for its answer and the server handles requests in order, so the mask is in
        // force once this function returns.
        begin_ = atom("_NET_STARTUP_INFO_BEGIN");
        more_ = atom("_NET_STARTUP_INFO");
    }

    // The complete messages that arrived so far.
    QStringList startupMessages() {
        // Takes what is queued without waiting for more. A message that has arrived in part stays
        // in pending_ for the next call, so this can be polled.
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            // The high bit marks events sent by another client, as these are; it has to be masked
            // off to compare the type.
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
                // A new beginning drops an unfinished message.
                if (message->type == begin_) {
                    pending_.clear();
                }
                if (message->type == begin_ || message->type == more_) {
                    const char* bytes = reinterpret_cast<const char*>(message->data.data8);
                    // Each event carries 20 bytes and the text ends with a zero. A full piece has
                    // none, so the count stops at 20 and more follows; a shorter count means the
                    // end was reached. A text of 33 bytes comes as 20 and 13, one of exactly 40 as
                    // 20, 20 and 0.
                    const size_t length = strnlen(bytes, 20);
                    pending_.append(bytes, qsizetype(length));
                    if (length < 20) {
                        messages_.append(QString::fromUtf8(pending_));
                        pending_.clear();
                    }
                }
            }
            std::free(event);
        }
        // The list keeps growing and is not emptied by reading, so repeated calls see earlier
        // messages too.
        return messages_;
    }

private:
    xcb_atom_t atom(const char* name) {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, uint16_t(strlen(name)), name),
                                  nullptr),
            &std::free);
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    // Returns a copy of the raw bytes, since the reply is freed on return. A property that is
    // missing or of another type than asked for gives an empty array. The length is in 32-bit
    // units, so up to 4 MiB are read, room enough for icons.
    QByteArray property(xcb_window_t window, const char* name, xcb_atom_t type) {
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(
                connection_, xcb_get_property(connection_, 0, window, atom(name), type, 0, 1 << 20), nullptr),
            &std::free);
        if (!reply) {
            return {};
        }
        return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())),
                          xcb_get_property_value_length(reply.get()));
    }

    xcb_connection_t* connection_;
    xcb_atom_t begin_ = XCB_ATOM_NONE;
    xcb_atom_t more_ = XCB_ATOM_NONE;
    QByteArray pending_;
    QStringList messages_;
};

} // namespace

TEST(ProgramWindow, ItsClassAndIconMatchTheDesktopEntryAndASecondStartEnds) {
    SV_REQUIRE_SERVICE(SesviraTest::displayMissing());
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning()) << bus.failure().toStdString();
    QTemporaryDir runtime;
    // The runtime folder has to belong to its user alone, as the XDG rules demand.
    QFile::setPermissions(runtime.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    Display display;
    ASSERT_TRUE(display.isOpen());

    // The real program on this display, with a session of its own (folders inherited from the test).
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // With its own bus and runtime folder, the program does not meet a copy running in the user's
    // session.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    // The windows are read through X, so the program must not pick another platform.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QProcess program;
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(SESVIRA_PROGRAM), QStringList());
    ASSERT_TRUE(program.waitForStarted(30000));

    // mainWindow() returns a pointer into this list, valid until the next poll replaces it.
    std::vector<WindowFacts> windows;
    const auto mainWindow = [&]() -> const WindowFacts* {
        for (const WindowFacts& window : windows) {
            if (window.title == QStringLiteral("Sesvira")) {
                return &window;
            }
        }
        return nullptr;
    };
    // EXPECT and not ASSERT: without a window the rest of the test still runs, up to ending the
    // program.
    EXPECT_TRUE(waitUntil(
        [&] {
            windows = display.windowsOf(program.processId());
            // The icon may follow the window's title by a moment.
            return mainWindow() != nullptr && mainWindow()->hasIcon;
        },
        60000))
        << "the main window shows with its icon";
    if (const WindowFacts* window = mainWindow()) {
        ASSERT_EQ(window->wmClass.size(), 2);
        EXPECT_EQ(window->wmClass[1],
                  desktopEntryValue(programDesktopEntry, QStringLiteral("StartupWMClass")))
            << "panels match the window to the desktop entry by its class";
        EXPECT_TRUE(window->hasIcon) << "task lists draw the window's own icon";
    }

    // A second start of the real program hands over to the first and ends, and ends the launcher's
    // startup notice, since it shows no window of its own.
    display.watchStartupMessages();
    // The same bus and runtime folder as the first start, so the second can find it.
    QProcessEnvironment launched = environment;
    // The quotes test the escaping: in the message each one inside the ID carries a backslash.
    launched.insert(QStringLiteral("DESKTOP_STARTUP_ID"), QStringLiteral("launcher-\"7\"_TIME0"));
    QProcess second;
    second.setProcessEnvironment(launched);
    second.start(QStringLiteral(SESVIRA_PROGRAM), QStringList());
    EXPECT_TRUE(second.waitForFinished(60000));
    // The exit code means something only after a normal exit, so this is checked first.
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(program.state(), QProcess::Running) << "the first goes on";
    EXPECT_TRUE(waitUntil([&] {
        return display.startupMessages().contains(QStringLiteral("remove: ID=\"launcher-\\\"7\\\"_TIME0\""));
    })) << display.startupMessages().join(QLatin1Char('|')).toStdString();

    // SIGTERM is a quit request; the idle program ends at once.
    program.terminate();
    // A program that does not end in time is killed, and the second wait collects it, so it does
    // not outlive the test.
    if (!program.waitForFinished(30000)) {
        program.kill();
        program.waitForFinished(10000);
    }
}
