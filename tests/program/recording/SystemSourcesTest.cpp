/*
 * Tests how running recordings and window titles become meetings, against a real but private sound
 * server and, where needed, a real X display. Helper processes record from the server's
 * "microphone" source, the meeting sources turn those streams into app identities, and the
 * detector polls them and reports through its callbacks. Browsers need one step more: a window
 * claiming the browser's process id supplies the title that decides whether the recording is a
 * meeting. Most waits run the Qt event loop, so timers and callbacks can fire while a test waits.
 * The stream rules are also checked on hand-built stream records, without any server.
 */
#include "support/PrivatePulseServer.h"
#include "support/TestEnvironment.h"

#include "Sesvira/recording/MeetingDetector.h"
#include "Sesvira/recording/MeetingSources.h"
#include "Sesvira/recording/ProcessIdentity.h"
#include "Sesvira/recording/WindowTitles.h"
#include "SesviraKit/platform/pulse/PulseContext.h"
#include "SesviraKit/platform/pulse/PulseRecordStream.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

using namespace Sesvira;
using namespace SesviraKit;

// A macro and not a function, because ASSERT_TRUE returns from the function it stands in; it has
// to end the test itself. The server's own failure text goes into the message.
#define REQUIRE_SERVER(server) ASSERT_TRUE((server).isRunning()) << (server).failure().toStdString()

namespace {
// The server's environment leads the recorder to the private server instead of the user's. The raw
// audio goes to the null device, as nobody reads it here. The caller owns the process, and
// destroying a QProcess ends it if it still runs.
std::unique_ptr<QProcess> startRecorder(const PrivatePulseServer& server, const QString& program,
                                        const QStringList& arguments) {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(server.environment());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->start(program, arguments);
    process->waitForStarted(5000);
    return process;
}

// A mapped top-level window with a title and the process id it claims, as a browser's window has.
class TitledWindow {
public:
    // On a failed connection this stops early and leaves the object for ok() to report.
    // xcb_connect returns a connection object even then, which still has to be released, so the
    // destructor needs no check.
    TitledWindow(const QByteArray& title, pid_t pid) {
        int screenNumber = 0;
        connection_ = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(connection_)) {
            return;
        }
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        const xcb_window_t window = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 200, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        // The format is 8 bits, so the length counts the bytes of the UTF-8 title and not its
        // characters.
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_NAME"),
                            atom("UTF8_STRING"), 8, uint32_t(title.size()), title.constData());
        // A property of format 32 is read as 32-bit units, so the id is put into a variable of
        // exactly that width first.
        const uint32_t id = uint32_t(pid);
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"),
                            XCB_ATOM_CARDINAL, 32, 1, &id);
        xcb_map_window(connection_, window);
        // xcb collects requests in a buffer. Without the flush the map request could stay there
        // and the window never appear to other clients.
        xcb_flush(connection_);
    }
    // Closing the connection also makes the X server destroy the window, so it needs no call of
    // its own.
    ~TitledWindow() { xcb_disconnect(connection_); }
    bool ok() const { return !xcb_connection_has_error(connection_); }

private:
    // Waits for the server's reply, so it needs a working connection. The 0 asks the server to
    // create a name it does not know yet. The reply is allocated by xcb and freed here; a missing
    // reply gives XCB_ATOM_NONE.
    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return value;
    }
    xcb_connection_t* connection_ = nullptr;
};

// A stand-in browser: a shell under the browser's binary name whose child records, as a browser's
// helper process does. `stop` ends the child by its id, then the shell.
std::unique_ptr<QProcess> startBrowser(const PrivatePulseServer& server, const QTemporaryDir& dir,
                                       const QString& binary) {
    const QString browser = dir.filePath(binary);
    // Copying the shell gives a process whose executable really has the browser's name, which a
    // changed argument list alone would not.
    QFile::copy(QStringLiteral("/bin/sh"), browser);
    QFile::setPermissions(browser, QFile::permissions(browser) | QFileDevice::ExeOwner);
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(server.environment());
    process->setStandardOutputFile(QProcess::nullDevice());
    // The trailing "true" leaves the shell something to do after parec. With a single command a
    // shell may replace itself by it, and then there would be no child process to trace back to
    // the browser.
    process->start(browser, {QStringLiteral("-c"), QStringLiteral("parec --device=microphone --raw; true")});
    process->waitForStarted(5000);
    return process;
}

// The order matters: once the shell is gone its child gets another parent and can no longer be
// found here, and parec would go on recording into the next case.
void stop(QProcess& process) {
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(process.processId()));
    if (children.open(QIODevice::ReadOnly)) {
        for (const QByteArray& child : children.readAll().split(' ')) {
            // The list ends in a blank, so splitting "123 " gives "123" and an empty part, which
            // converts to 0. Passing 0 to kill would signal the test's own process group.
            if (child.trimmed().toInt() > 0) {
                ::kill(pid_t(child.trimmed().toInt()), SIGKILL);
            }
        }
    }
    process.kill();
    process.waitForFinished(3000);
}

// Source outputs are the server's recording streams; one with exactly this property value is
// enough.
bool hasInput(Pulse::Context& context, const QString& property, const QString& value) {
    for (const auto& stream : context.sourceOutputs()) {
        if (stream.properties.value(property) == value) {
            return true;
        }
    }
    return false;
}
} // namespace

TEST(DetectorSystem, AZoomFlatpakRecordingStartsAndEndsAMeetingAndOwnStreamsNeverShow) {
    PrivatePulseServer server;
    REQUIRE_SERVER(server);
    Pulse::Context context(server.address());
    // Our own recording, as a running capture would have it.
    Pulse::RecordStream own(
        context,
        Pulse::RecordStream::Options{QStringLiteral("microphone"), QStringLiteral("Eigene"), {48000, 1}},
        [](const float*, uint32_t, uint64_t) {});
    own.start();
    // Makes sure that the server lists our own stream under this process id. Otherwise its absence
    // from the polls below would prove nothing.
    ASSERT_TRUE(hasInput(context, QStringLiteral("application.process.id"), QString::number(getpid())));

    MeetingDetector detector(std::shared_ptr<MeetingSources>(makeSystemMeetingSources(context)));
    QStringList started;
    int ended = 0;
    std::vector<QStringList> polls;
    detector.onStart = [&](const MeetingApp& app) { started.append(app.name); };
    detector.onEnd = [&] { ++ended; };
    detector.onPoll = [&](const QStringList& ids) { polls.push_back(ids); };
    detector.start();

    // Started before the recorder, so the launch of parec counts towards the limit below.
    QElapsedTimer clock;
    clock.start();
    auto zoom = startRecorder(server, QStringLiteral("parec"),
                              {QStringLiteral("--device=microphone"), QStringLiteral("--raw"),
                               QStringLiteral("--property=application.id=us.zoom.Zoom")});
    // Runs the event loop while waiting, so the detector can poll and call back on this thread.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !started.isEmpty(); }, 4000));
    EXPECT_LT(clock.elapsed(), 2600);
    EXPECT_EQ(started, QStringList{"Zoom"});
    EXPECT_TRUE(detector.activeInputs().contains(QStringLiteral("us.zoom.Zoom")));

    zoom->kill();
    zoom->waitForFinished(3000);
    // Restarted only after the process has ended, so the span covers just the detector's own
    // delay.
    clock.restart();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended == 1; }, 9000));
    // The lower bound matters as much as the upper one: the end of a recording must not end the
    // meeting at once.
    EXPECT_GE(clock.elapsed(), 3900);
    EXPECT_LT(clock.elapsed(), 6600);
    EXPECT_FALSE(detector.current());

    const QString self = ProcessIdentity::of(getpid());
    // An empty list would let the loop below pass without checking anything. Our own stream was
    // running during each of these polls.
    ASSERT_FALSE(polls.empty());
    for (const QStringList& ids : polls) {
        EXPECT_FALSE(ids.contains(QStringLiteral("com.kestrova.sesvira"))) << ids.join(',').toStdString();
        EXPECT_FALSE(ids.contains(self));
    }
    // The callbacks refer to locals declared after the detector, which are destroyed before it, so
    // polling has to stop while they still exist.
    detector.stop();
}

TEST(DetectorSources, OnlyAppsThatReallyRecordCount) {
    const pid_t own = 4242;
    // The defaults describe a stream that counts: not paused, no resampler named and owned by
    // client 7. Each row then states only what differs.
    const auto stream = [](QMap<QString, QString> properties, bool corked = false, QString resample = {},
                           uint32_t client = 7) {
        Pulse::StreamInfo info;
        info.client = client;
        info.corked = corked;
        info.resampleMethod = resample;
        info.properties = properties;
        return info;
    };
    struct Case {
        Pulse::StreamInfo stream;
        std::optional<QString> identity;
    };
    // The first rows show the order of preference. The portal's app id wins over application.id
    // "x", and the binary name wins over process id 1. With a process id alone, one for which no
    // process exists, the number itself becomes the identity, "pid 999999999". The rows without an
    // identity each have one disqualifying trait, such as process id "4242", which equals own.
    const Case cases[] = {
        {stream({{"application.id", "us.zoom.Zoom"}, {"application.process.binary", "zoom"}}),
         "us.zoom.Zoom"},
        {stream({{"pipewire.access.portal.app_id", "com.slack.Slack"}, {"application.id", "x"}}),
         "com.slack.Slack"},
        {stream({{"application.process.binary", "firefox-esr"}, {"application.process.id", "1"}}),
         "firefox-esr"},
        {stream({{"application.process.id", "999999999"}}), "pid 999999999"},
        {stream({{"application.id", "us.zoom.Zoom"}, {"application.process.id", "4242"}}),
         std::nullopt},                                                                             // own
        {stream({{"application.id", "us.zoom.Zoom"}}, true), std::nullopt},                         // paused
        {stream({{"application.id", "org.PulseAudio.pavucontrol"}}, false, "peaks"), std::nullopt}, // meter
        {stream({{"application.id", "x"}, {"stream.monitor", "true"}}), std::nullopt},
        {stream({{"media.name", "Remapped Stream"}}, false, {}, Pulse::invalidIndex),
         std::nullopt}, // a module
    };
    for (const Case& c : cases) {
        // The property names in the message tell the rows apart, as they have no name of their
        // own.
        EXPECT_EQ(recordingIdentity(c.stream, own), c.identity)
            << c.stream.properties.keys().join(',').toStdString();
    }
}

TEST(DetectorSystem, ABrowserHelperProcessCountsAsItsBrowser) {
    PrivatePulseServer server;
    REQUIRE_SERVER(server);
    Pulse::Context context(server.address());
    // Declared before the process, so the folder with the copied binary is removed only after the
    // process is gone.
    QTemporaryDir dir;
    auto process = startBrowser(server, dir, QStringLiteral("firefox"));
    auto sources = makeSystemMeetingSources(context);
    // The stream belongs to parec, yet the list must hold "firefox" alone: the identity comes from
    // the parent process. It is polled because the recorder needs a moment to connect.
    EXPECT_TRUE(QTest::qWaitFor([&] { return sources->audioInputApps() == QStringList{"firefox"}; }, 3000))
        << sources->audioInputApps().join(',').toStdString();
    stop(*process);
}

TEST(DetectorSystem, BrowsersOfLinuxCountThroughTheTitleOfTheirWindow) {
    SV_REQUIRE_SERVICE(SesviraTest::displayMissing());
    PrivatePulseServer server;
    REQUIRE_SERVER(server);
    Pulse::Context context(server.address());
    struct Case {
        const char* binary;
        const char* title;
        const char* meeting; // nullptr: none
    };
    // The browsers separate page title and name differently, with "–" or "-", and Chrome's row
    // shows the address in place of a title. The rows without a meeting record just the same, so
    // only the title can make the difference.
    const Case cases[] = {
        {"firefox-esr", "Meet – abc-defg-hij – Mozilla Firefox", "Google Meet"},
        {"firefox", "Wochenplanung – Mozilla Firefox", nullptr},
        {"chromium", "Meet - Wochenplanung - Chromium", "Google Meet"},
        {"chromium", "Neuer Tab - Chromium", nullptr},
        {"chrome", "meet.google.com/abc-defg-hij - Google Chrome", "Google Meet"},
        {"vivaldi-bin", "Google Meet - Vivaldi", "Google Meet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.binary) + " / " + c.title);
        QTemporaryDir dir;
        auto browser = startBrowser(server, dir, QString::fromLatin1(c.binary));
        // The test opens this window but claims the shell's process id for it, which is what links
        // the title to the recording browser.
        const TitledWindow window(QByteArray(c.title), pid_t(browser->processId()));
        ASSERT_TRUE(window.ok());
        auto shared = std::shared_ptr<MeetingSources>(makeSystemMeetingSources(context));
        // The detector is polled just once below, so the recording has to be visible before that.
        ASSERT_TRUE(QTest::qWaitFor([&] { return shared->audioInputApps() == QStringList{c.binary}; }, 3000))
            << shared->audioInputApps().join(',').toStdString();

        MeetingDetector detector(shared);
        // Enables every known app, so that a missing start cannot come from an app being switched
        // off.
        for (const MeetingApp& app : MeetingApp::knownApps()) {
            detector.enabled.insert(app.keyPrefix);
        }
        detector.meetOnly = true;
        QStringList started;
        int polls = 0;
        detector.onStart = [&](const MeetingApp& app) { started.append(app.name); };
        detector.onPoll = [&](const QStringList&) { ++polls; };
        // Polled by hand and without start(), so exactly one poll is expected.
        detector.poll();
        // Waiting for the finished poll gives the rows without a meeting their meaning: before it,
        // the list of starts would be empty in any case.
        EXPECT_TRUE(QTest::qWaitFor([&] { return polls == 1; }, 5000));
        EXPECT_EQ(started, c.meeting ? QStringList{QString::fromUtf8(c.meeting)} : QStringList());
        stop(*browser);
    }
}

// A process outside Flatpak has an empty Flatpak id. An id that no process can have does not fail
// but falls back to its number, "pid -5".
TEST(DetectorSystem, ProcessIdentityComesFromProc) {
    EXPECT_EQ(ProcessIdentity::of(getpid()), QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    EXPECT_EQ(ProcessIdentity::parent(getpid()), getppid());
    EXPECT_TRUE(ProcessIdentity::flatpakId(getpid()).isEmpty());
    EXPECT_EQ(ProcessIdentity::of(-5), QStringLiteral("pid -5"));
}

TEST(DetectorSystem, ReadsTheTitleOfAWindowUnderX) {
    SV_REQUIRE_SERVICE(SesviraTest::displayMissing());
    // The dashes and the "Ü" take several bytes in UTF-8, so a reader that takes bytes for
    // characters would not find this title.
    const QByteArray title = QStringLiteral("Meet – abc-defg-hij – Übung").toUtf8();
    const pid_t pid = getpid();
    const TitledWindow window(title, pid);
    ASSERT_TRUE(window.ok());

    WindowTitles titles;
    ASSERT_TRUE(titles.isAvailable());
    bool found = false;
    // Other windows may be open on the display, so the process id and the title must match in the
    // same entry.
    for (const auto& entry : titles.windows()) {
        found = found || (entry.pid == pid && entry.title == QString::fromUtf8(title));
    }
    EXPECT_TRUE(found);

    // Through the detector's sources: the windows of the processes a row matches.
    Pulse::Context context(QStringLiteral("unix:/nonexistent/sesvira/native"));
    auto sources = makeSystemMeetingSources(context);
    EXPECT_TRUE(sources->titlesAvailable());
    const QString self = ProcessIdentity::of(getpid());
    // The row carries this process's own identity, so the window opened above belongs to it. The
    // row with "nobody" below matches no process and must get no titles.
    const MeetingApp row{QStringLiteral("Test"), self, {}, {}, true, false};
    const QStringList mine = sources->windowTitles(row);
    EXPECT_TRUE(mine.contains(QString::fromUtf8(title)));
    // value(0) gives an empty string for an empty list, so a missing title fails the check instead
    // of reading past the end.
    EXPECT_TRUE(MeetingDetector::isMeetTitle(mine.value(0)));
    EXPECT_TRUE(
        sources->windowTitles(MeetingApp{QStringLiteral("X"), QStringLiteral("nobody"), {}, {}, true, false})
            .isEmpty());
    // No server: no inputs, and no failure.
    EXPECT_TRUE(sources->audioInputApps().isEmpty());
}

TEST(DetectorSystem, WithoutADisplayTitlesAreUnavailable) {
    // The display is named explicitly, so a display that the test run itself has is not used. An
    // unreachable one gives an empty list of windows.
    WindowTitles titles(QStringLiteral(":4711"));
    EXPECT_FALSE(titles.isAvailable());
    EXPECT_TRUE(titles.windows().empty());
}
