/*
 * Tests Player's loading, seeking, solo playback and stopping against a scripted playback whose
 * clock the test moves. The fixture hands Player two functions, one opening audio and one loading
 * bars, and Player calls them from background tasks. A load's result reaches the test only while
 * the test thread handles events, so tests call load and then waitUntil before they look at the
 * outcome. From there they move the fake's time and call tick, which makes Player read the new
 * position and act on it.
 */
#include "SesviraKit/audio/Player.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

using namespace SesviraKit;

namespace {

// A scripted audio player: time moves only when the test says so.
class FakePlayback : public AudioPlayback {
public:
    explicit FakePlayback(double length)
        : length_(length) {}
    void prepareToPlay() override {}
    // At or past the end nothing starts, so a file of length 0 never plays.
    void play() override { playing_ = time_ < length_; }
    void pause() override { playing_ = false; }
    bool isPlaying() const override { return playing_; }
    double currentTime() const override { return time_; }
    // Takes the value unchecked and leaves playing_ alone. Tests can thus put the position exactly
    // where they want it in the middle of playback.
    void setCurrentTime(double seconds) override { time_ = seconds; }
    double duration() const override { return length_; }

    // Has no effect while paused. A step past the end lands on the end and stops: with length 2,
    // advance(5) leaves the time at 2.
    void advance(double seconds) {
        if (!playing_) {
            return;
        }
        time_ += seconds;
        if (time_ >= length_) {
            time_ = length_;
            playing_ = false;
        }
    }

private:
    double length_;
    double time_ = 0;
    bool playing_ = false;
};

// The functions from services() capture this fixture, so it has to outlive every load. Tests
// declare it before the Player, which is therefore destroyed first; the destructor then waits for
// the pool while the members still exist.
struct Fixture {
    // Background loads hold the fixture; let them end before it goes.
    ~Fixture() { QThreadPool::globalInstance()->waitForDone(); }

    // Guards both maps, which background loads use while the test thread may call player(). Tests
    // fill lengths without it, before their first load.
    std::mutex mutex;
    std::map<QString, double> lengths;       // files that open, by length
    // Borrowed pointers: the playback belongs to whoever holds the unique_ptr returned by
    // openPlayback, and a pointer here is good only as long as that object lives.
    std::map<QString, FakePlayback*> opened; // the last player opened per file
    std::atomic<int> waveformLoads{0};
    // While true, every open waits in 5 ms naps. It has to be false again before the fixture goes,
    // or waitForDone would never return.
    std::atomic<bool> holdLoads{false};

    Player::Services services() {
        Player::Services s;
        s.openPlayback = [this](const QString& path) -> std::unique_ptr<AudioPlayback> {
            // The wait comes before the lock, so a held load does not block player() or another
            // open.
            while (holdLoads.load()) {
                QThread::msleep(5);
            }
            std::lock_guard<std::mutex> guard(mutex);
            const auto it = lengths.find(path);
            if (it == lengths.end()) {
                // Null stands for a file that cannot be played; a test gets one by leaving its
                // path out of lengths.
                return nullptr;
            }
            auto playback = std::make_unique<FakePlayback>(it->second);
            opened[path] = playback.get();
            return playback;
        };
        s.loadWaveform = [this](const QString& path) -> std::optional<Waveform::Entry> {
            ++waveformLoads;
            Waveform::Entry e;
            e.bars = 600;
            // The third bar follows from the path's length: "/r/b.m4a" has 8 characters and gives
            // 0.08.
            e.peaks = {0.5f, 1.0f, float(path.size()) / 100.0f};
            return e;
        };
        return s;
    }
    // Call it only after the file has opened: for an unknown path, operator[] adds a null entry
    // and returns it.
    FakePlayback* player(const QString& path) {
        std::lock_guard<std::mutex> guard(mutex);
        return opened[path];
    }
};

// Checks the condition before handling any events, then handles them in turns of at most 10 ms.
// Sleeping instead would keep results queued for this thread from arriving. Gives up with false
// after 5 seconds.
bool waitUntil(const std::function<bool()>& condition) {
    QDeadlineTimer deadline(5000);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace

TEST(Player, MergeRangesKeepsGapsOfAtLeastOneSecond) {
    // Only gaps under the limit close: 12 to 12.5 and 2 to 2.9 merge, 2 to 3 is exactly one second
    // and stays. Input may be unsorted, and a range inside another, such as 6–7 in 5–9, vanishes
    // into it.
    const struct {
        std::vector<Player::Range> in;
        std::vector<Player::Range> out;
    } cases[] = {
        {{{10, 12}, {12.5, 13}, {20, 25}}, {{10, 13}, {20, 25}}},
        {{{0, 2}, {3, 4}}, {{0, 2}, {3, 4}}},
        {{{0, 2}, {2.9, 4}}, {{0, 4}}},
        {{{5, 9}, {0, 1}, {6, 7}}, {{0, 1}, {5, 9}}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Player::mergeRanges(c.in, 1.0), c.out);
    }
}

TEST(Player, LoadPublishesDurationAndBarsFromTheBackgroundTask) {
    Fixture f;
    f.lengths["/r/a.m4a"] = 30;
    Player player(f.services());
    player.load("/r/a.m4a");
    EXPECT_TRUE(player.loadingPeaks());
    EXPECT_EQ(player.duration(), 0);
    ASSERT_TRUE(waitUntil([&] { return player.hasAudioPlayer(); }));
    EXPECT_EQ(player.duration(), 30);
    EXPECT_FALSE(player.loadingPeaks());
    EXPECT_EQ(player.peaks().size(), 3u);

    // The same path again changes nothing, and a later load of it after unload uses the fresh
    // in-memory bars only when the file is fresh (it is not a real file here, so it reloads).
    player.play();
    f.player("/r/a.m4a")->advance(4);
    player.tick();
    // A real reload would stop playback and go back to 0, so still playing at 4 shows that the
    // call was ignored.
    player.load("/r/a.m4a");
    EXPECT_TRUE(player.isPlaying());
    EXPECT_EQ(player.currentTime(), 4);
}

TEST(Player, UnplayableFileKeepsDurationZeroAndIgnoresControls) {
    Fixture f;
    Player player(f.services());
    player.load("/r/broken.m4a");
    // Waits for the bars flag, since hasAudioPlayer never turns true for this path.
    ASSERT_TRUE(waitUntil([&] { return !player.loadingPeaks(); }));
    EXPECT_FALSE(player.hasAudioPlayer());
    EXPECT_EQ(player.duration(), 0);
    player.toggle();
    player.seek(3);
    player.playSolo("S1", {{1, 2}});
    EXPECT_FALSE(player.isPlaying());
    EXPECT_EQ(player.currentTime(), 0);
    EXPECT_FALSE(player.soloSpeaker().has_value());
}

TEST(Player, StaleLoadNeverPublishesButFillsTheCache) {
    Fixture f;
    f.lengths["/r/a.m4a"] = 10;
    f.lengths["/r/b.m4a"] = 20;
    Player player(f.services());
    // Set before the first load, so a cannot finish before b has been asked for.
    f.holdLoads = true;
    player.load("/r/a.m4a");
    player.load("/r/b.m4a");
    // Created after both load calls and before the hold ends, so it counts only what the finished
    // loads publish.
    QSignalSpy durations(&player, &Player::durationChanged);
    f.holdLoads = false;
    ASSERT_TRUE(waitUntil([&] { return player.hasAudioPlayer(); }));
    ASSERT_TRUE(waitUntil([&] { return Player::peakCache().contains("/r/a.m4a"); }));
    // One more round of events lets a result still queued for a show up before the count.
    QCoreApplication::processEvents();
    EXPECT_EQ(player.path(), QStringLiteral("/r/b.m4a"));
    EXPECT_EQ(player.duration(), 20);
    for (const auto& args : durations) {
        Q_UNUSED(args);
    }
    EXPECT_EQ(durations.count(), 1); // only b's duration was ever published
    EXPECT_EQ(player.peaks().size(), 3u);
    EXPECT_FLOAT_EQ(player.peaks()[2], float(QStringLiteral("/r/b.m4a").size()) / 100.0f);
}

TEST(Player, SoloPlaysPassagesJumpsGapsAndPausesAtTheEnd) {
    Fixture f;
    f.lengths["/r/a.m4a"] = 60;
    Player player(f.services());
    player.load("/r/a.m4a");
    ASSERT_TRUE(waitUntil([&] { return player.hasAudioPlayer(); }));
    FakePlayback* audio = f.player("/r/a.m4a");

    player.playSolo("S1", {{10, 12}, {12.5, 13}, {20, 25}});
    EXPECT_EQ(player.soloSpeaker(), std::optional<QString>("S1"));
    EXPECT_EQ(player.currentTime(), 10);
    EXPECT_TRUE(player.isPlaying());

    // Exactly 13.0 already counts as past the passage. The next one is 7 seconds off, so both
    // Player's time and the audio's own must move.
    audio->setCurrentTime(13.0);
    player.tick(); // past the first passage: jump to 20
    EXPECT_EQ(player.currentTime(), 20);
    EXPECT_EQ(audio->currentTime(), 20);

    audio->setCurrentTime(24.9);
    player.tick();
    EXPECT_TRUE(player.isPlaying());
    // The end of the last passage stops the audio and clears the speaker, while 24.9 just before
    // still plays.
    audio->setCurrentTime(25.0);
    player.tick();
    EXPECT_FALSE(player.isPlaying());
    EXPECT_FALSE(player.soloSpeaker().has_value());
    EXPECT_FALSE(audio->isPlaying());
}

TEST(Player, PassageJustAheadIsReachedByPlayingNotByAJump) {
    Fixture f;
    f.lengths["/r/a.m4a"] = 60;
    Player player(f.services());
    player.load("/r/a.m4a");
    ASSERT_TRUE(waitUntil([&] { return player.hasAudioPlayer(); }));
    FakePlayback* audio = f.player("/r/a.m4a");
    player.playSolo("S2", {{1, 2}, {5, 6}});
    audio->setCurrentTime(4.97);
    player.tick(); // first passage is over, next starts 0.03 s ahead
    EXPECT_DOUBLE_EQ(player.currentTime(), 4.97);
    EXPECT_DOUBLE_EQ(audio->currentTime(), 4.97);
}

TEST(Player, SeekClampsAndEndsASolo) {
    Fixture f;
    f.lengths["/r/a.m4a"] = 60;
    Player player(f.services());
    player.load("/r/a.m4a");
    ASSERT_TRUE(waitUntil([&] { return player.hasAudioPlayer(); }));
    const struct {
        double to;
        double expected;
    } cases[] = {{-5, 0}, {75, 60}, {12.5, 12.5}, {std::nan(""), 0}};
    // NaN needs its own case because every ordering comparison with it is false; it has to end up
    // at 0.
    for (const auto& c : cases) {
        player.seek(c.to);
        EXPECT_EQ(player.currentTime(), c.expected) << c.to;
    }
    player.seek(52);
    // 52 + 10 is 62, which is held to the length of 60.
    player.skip(10);
    EXPECT_EQ(player.currentTime(), 60);

    player.playSolo("S1", {{10, 20}});
    // 30 lies outside the solo's passage. Seeking drops the solo but does not pause.
    player.seek(30);
    EXPECT_FALSE(player.soloSpeaker().has_value());
    EXPECT_TRUE(player.isPlaying());
    EXPECT_EQ(player.currentTime(), 30);
}

TEST(Player, EndOfFileStopsWithinOneStep) {
    Fixture f;
    f.lengths["/r/a.m4a"] = 2;
    Player player(f.services());
    player.load("/r/a.m4a");
    ASSERT_TRUE(waitUntil([&] { return player.hasAudioPlayer(); }));
    player.toggle();
    EXPECT_TRUE(player.isPlaying());
    // The fake stops itself at 2, and a single tick has to carry both the stop and the position
    // over to Player.
    f.player("/r/a.m4a")->advance(5);
    player.tick();
    EXPECT_FALSE(player.isPlaying());
    EXPECT_EQ(player.currentTime(), 2);
}

TEST(Player, LoadingAnotherFileStopsAndResetsAtOnce) {
    Fixture f;
    f.lengths["/r/a.m4a"] = 60;
    f.lengths["/r/b.m4a"] = 5;
    Player player(f.services());
    player.load("/r/a.m4a");
    ASSERT_TRUE(waitUntil([&] { return player.hasAudioPlayer(); }));
    player.play();
    f.player("/r/a.m4a")->advance(3);
    player.tick();
    player.load("/r/b.m4a");
    // No events have been handled since load, so these values must be reset inside the call
    // itself.
    EXPECT_FALSE(player.isPlaying());
    EXPECT_EQ(player.duration(), 0);
    EXPECT_EQ(player.currentTime(), 0);
    ASSERT_TRUE(waitUntil([&] { return player.duration() == 5; }));

    player.unload();
    EXPECT_EQ(player.duration(), 5); // kept on display
    EXPECT_FALSE(player.peaks().empty());
    // Pausing is still allowed after unload.
    player.pause();
    EXPECT_FALSE(player.isPlaying());
}
