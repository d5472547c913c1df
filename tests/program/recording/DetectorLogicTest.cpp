/*
 * Drives MeetingDetector with a fake source of inputs and window titles and a clock set by hand,
 * so end delays can be tested without waiting for them. In the fixture, scan() sets the inputs and
 * the time, triggers one poll and waits until its result has arrived; the detector's callbacks
 * record starts, ends and reported inputs. Scans run away from the test's thread, so the fake
 * guards its lists with a mutex and can hold a scan at a gate to test overlapping polls and the
 * detector's destruction.
 */
#include "Sesvira/recording/MeetingDetector.h"

#include <QSemaphore>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using Sesvira::MeetingApp;
using Sesvira::MeetingDetector;

namespace {

// Inputs and titles that a test sets; optionally each scan waits at a gate.
class FakeSources final : public Sesvira::MeetingSources {
public:
    QStringList audioInputApps() override {
        // Counted before the gate, so a test that sees the count rise knows the scan has begun and
        // is held up, or about to be.
        ++scans;
        if (gated) {
            // Waits before taking the mutex, so a scan held at the gate does not block
            // setInputs(). The list returned is the one set when the gate opens.
            gate.acquire();
        }
        std::lock_guard lock(mutex);
        return inputs;
    }
    bool titlesAvailable() override {
        ++trustChecks;
        return titles;
    }
    QStringList windowTitles(const MeetingApp& app) override {
        std::lock_guard lock(mutex);
        // An app without an entry gets an empty list. Tests fill the map directly and without the
        // mutex, so they may do that only between scans.
        return windows.value(app.keyPrefix);
    }

    void setInputs(const QStringList& list) {
        std::lock_guard lock(mutex);
        inputs = list;
    }

    std::mutex mutex;
    QStringList inputs;
    QMap<QString, QStringList> windows;
    std::atomic<bool> titles{true};
    std::atomic<bool> gated{false};
    std::atomic<int> scans{0};
    std::atomic<int> trustChecks{0};
    QSemaphore gate;
};

struct DetectorFixture : ::testing::Test {
    std::shared_ptr<FakeSources> sources = std::make_shared<FakeSources>();
    MeetingDetector detector{sources};
    double now = 1000;
    QStringList started;
    int ended = 0;
    std::vector<QStringList> polls;

    void SetUp() override {
        // Seconds, read from the fixture's own variable: time stands still until a test moves it.
        detector.clock = [this] { return now; };
        detector.onStart = [this](const MeetingApp& app) { started.append(app.name); };
        detector.onEnd = [this] { ++ended; };
        detector.onPoll = [this](const QStringList& ids) { polls.push_back(ids); };
    }

    // Polls once at the given time and returns when the scan is over. Tests check the recorded
    // callbacks straight afterwards, so these must have run by the time scanInFlight() turns
    // false.
    void scan(const QStringList& inputs, double at) {
        sources->setInputs(inputs);
        now = at;
        detector.poll();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !detector.scanInFlight(); }, 3000));
    }
};

} // namespace

TEST_F(DetectorFixture, AGapOfFourSecondsKeepsTheMeetingALongerOneEndsIt) {
    // The delay counts from the last scan that found a meeting, not from the first empty one: 1004
    // - 1000 is exactly 4 and keeps it, and 1005 starts the count anew. 1009 - 1005 is 4 again,
    // and 1009.5 - 1005 = 4.5 ends it.
    scan({"us.zoom.Zoom"}, 1000);
    EXPECT_EQ(started, QStringList{"Zoom"});
    ASSERT_TRUE(detector.current());
    scan({}, 1002);
    scan({}, 1004.0); // exactly the end delay: not above it
    EXPECT_EQ(ended, 0);
    scan({"zoom"}, 1005);
    scan({}, 1009.0);
    EXPECT_EQ(ended, 0);
    scan({}, 1009.5);
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(detector.current());
    // The next meeting is a new one.
    scan({"zoom"}, 1010);
    EXPECT_EQ(started, (QStringList{"Zoom", "Zoom"}));
    EXPECT_EQ(polls.size(), 7u);
}

TEST_F(DetectorFixture, TheCurrentMeetingIsNotReplacedByASecondApp) {
    scan({"us.zoom.Zoom"}, 1000);
    scan({"teams-for-linux"}, 1001); // Teams alone: still "a meeting", Zoom stays current
    scan({"teams-for-linux", "zoom"}, 1002);
    EXPECT_EQ(started, QStringList{"Zoom"});
    EXPECT_EQ(detector.current()->name, "Zoom");
    // Zoom was last seen at 1002, eight seconds earlier, yet nothing ends because Teams is found
    // in this scan. The count then starts at 1010, and 1014.5 lies 4.5 s later.
    scan({"teams-for-linux"}, 1010);
    EXPECT_EQ(ended, 0); // something was found all along
    scan({}, 1014.5);
    EXPECT_EQ(ended, 1);
}

TEST_F(DetectorFixture, NothingEnabledFindsNothingButEveryScanIsReported) {
    detector.enabled = {};
    scan({"zoom", "com.apple.avconferenced"}, 1000);
    scan({"zoom"}, 1001);
    EXPECT_TRUE(started.isEmpty());
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_EQ(polls[0], (QStringList{"zoom", "com.apple.avconferenced"})); // unmapped
    // Holds the inputs of the latest scan only; the two from the first scan have been replaced.
    EXPECT_EQ(detector.activeInputs(), QStringList{"zoom"});
}

TEST_F(DetectorFixture, ATickDuringARunningScanIsDropped) {
    sources->gated = true;
    sources->setInputs({"zoom"});
    detector.poll();
    // Wait until the scan stands at the gate; only then do the next two polls surely meet a
    // running scan.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sources->scans.load() == 1; }, 3000));
    detector.poll();
    detector.poll();
    QTest::qWait(50);
    EXPECT_EQ(sources->scans.load(), 1);
    EXPECT_TRUE(detector.scanInFlight());
    sources->gate.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !detector.scanInFlight(); }, 3000));
    EXPECT_EQ(sources->scans.load(), 1);
    // One report for three polls: the two extra ones were dropped, not queued for later.
    EXPECT_EQ(polls.size(), 1u);
    // Must be opened before scan(), which would otherwise wait at the gate until its 3 s limit.
    sources->gated = false;
    scan({"zoom"}, 1001);
    EXPECT_EQ(sources->scans.load(), 2);
}

TEST_F(DetectorFixture, BrowsersCountOnlyWithAMeetTitleWhileTheTitleTestIsOn) {
    detector.enabled = {"com.google.Chrome", "org.mozilla.firefox"};
    // Titles are looked up by the row's key prefix, not by the input name "firefox-esr" that led
    // to the row.
    sources->windows["org.mozilla.firefox"] = {"Mozilla Firefox"};
    scan({"firefox-esr"}, 1000);
    EXPECT_TRUE(started.isEmpty());

    sources->windows["org.mozilla.firefox"] = {"Mozilla Firefox", "Meet – xyz-abcd-efg – Mozilla Firefox"};
    scan({"firefox-esr"}, 1001);
    EXPECT_EQ(started, QStringList{"Google Meet"});
    scan({}, 1010);
    EXPECT_EQ(ended, 1);

    // Titles unreadable: the browser counts as a meeting of its own.
    sources->titles = false;
    scan({"chrome"}, 1011);
    EXPECT_EQ(started, (QStringList{"Google Meet", "Google Chrome"}));
    // Ends the Chrome meeting, nine seconds after it was last seen. Without this the next scan
    // could not start Firefox, because a current meeting is not replaced.
    scan({}, 1020);

    // With the setting off the trust check is not even made.
    detector.meetOnly = false;
    sources->titles = true;
    // Earlier scans already made trust checks, so the count is compared with this value and not
    // with zero.
    const int checks = sources->trustChecks.load();
    scan({"firefox"}, 1021);
    EXPECT_EQ(started.last(), "Firefox");
    EXPECT_EQ(sources->trustChecks.load(), checks);
}

TEST_F(DetectorFixture, AnotherPlatformsCallServiceIsNoMeetingHere) {
    // Enable every row of the table, so that a missing match cannot be blamed on a disabled app.
    for (const MeetingApp& app : MeetingApp::knownApps()) {
        detector.enabled.insert(app.keyPrefix);
    }
    // Stored by the other platform's build: the keys of rows that Linux has not.
    detector.enabled.insert(QStringLiteral("com.apple.FaceTime"));
    detector.enabled.insert(QStringLiteral("com.apple.mobilephone"));
    scan({"com.apple.avconferenced"}, 1000);
    EXPECT_TRUE(started.isEmpty());
    EXPECT_EQ(detector.activeInputs(), QStringList{"com.apple.avconferenced"});
}

TEST_F(DetectorFixture, TheTimerPollsEverySecondAndStopLeavesTheMeeting) {
    sources->setInputs({"zoom"});
    detector.start();
    EXPECT_TRUE(detector.isPolling());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !started.isEmpty(); }, 2500));
    detector.stop();
    EXPECT_FALSE(detector.isPolling());
    const int scans = sources->scans.load();
    // Longer than the one-second interval, so a timer still running would have scanned at least
    // once more.
    QTest::qWait(1300);
    EXPECT_EQ(sources->scans.load(), scans);
    EXPECT_TRUE(detector.current());
    EXPECT_EQ(ended, 0);
}

// The detector is destroyed while its scan is still held at the gate. The gate opens only after
// the scope ends, so a destructor that waited for the scan would hang here.
TEST(MeetingDetectorLifetime, AScanThatOutlivesTheDetectorDeliversNothing) {
    auto sources = std::make_shared<FakeSources>();
    sources->gated = true;
    sources->setInputs({"zoom"});
    // Declared outside the scope because the callback refers to it; a late call could then be
    // recorded even after the detector is gone.
    bool called = false;
    {
        MeetingDetector detector(sources);
        detector.onPoll = [&](const QStringList&) { called = true; };
        detector.poll();
        ASSERT_TRUE(QTest::qWaitFor([&] { return sources->scans.load() == 1; }, 3000));
    }
    sources->gate.release();
    QTest::qWait(200);
    EXPECT_FALSE(called);
}
