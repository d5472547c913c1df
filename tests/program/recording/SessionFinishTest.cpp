/*
 * Checks what finishing a recording session makes of its two staged tracks, with no sound being
 * captured. The tests write tones or broken bytes straight to the stage's track paths, then call
 * finish with made-up figures for each track's first host time and frame count. From these follow
 * the offsets, the shift of the notes and the silent flag, which are read back from the returned
 * recording and its sidecar. The tests also follow the files: after a hand-over the tracks lie in
 * the sidecar and the stage folder is gone, and after a failed one the stage stays pending.
 */
#include "support/DamagedTrack.h"
#include "support/LogCatcher.h"
#include "support/SessionFixtures.h"

#include "Sesvira/recording/RecordingSession.h"
#include "SesviraKit/core/HostTime.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/library/RecordingLibrary.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>

#include <algorithm>

using namespace SesviraKit;
using namespace SessionTest;
using Sesvira::RecordingSession;

namespace {

// Handed to the sessions as a function in place of the real clock, so their start time does not
// depend on when the test runs.
QDateTime march5() {
    return QDateTime(QDate(2024, 3, 5), QTime(14, 7, 30));
}

// A session in a fresh recordings folder whose staged tracks the tests write
// themselves; the writers' figures are given to the finish step directly.
class SessionFinishTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test touches a session that was
    // never made.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        session = std::make_unique<RecordingSession>(dir.path(), QStringLiteral("Zoom"), march5);
    }

    // Figures of a track whose first buffer came `after` seconds after the
    // session was made.
    RecordingSession::TrackFacts facts(double after, double seconds) const {
        // First host time in ticks, then the length in frames at 48 kHz: facts(0.4, 1.5) is 0.4 s
        // after the session's start and 72000 frames. It reads the fixture's session, so tests
        // that make a session of their own build these figures from that one's startedHost().
        return {session->startedHost() + HostTime::ticks(after), int64_t(seconds * 48000)};
    }

    // These are the staged paths, to be written before finish. After the hand-over the tracks are
    // found under the recording's own micTrackPath() and systemTrackPath().
    QString mic() const { return session->stage().micTrackPath(); }
    QString system() const { return session->stage().systemTrackPath(); }
    const Recording& recording() const { return session->recording(); }

    // Declared before the session so that it is destroyed after it: the folder outlives the
    // session working in it.
    QTemporaryDir dir;
    std::unique_ptr<RecordingSession> session;
};

} // namespace

TEST_F(SessionFinishTest, AlignsTheLaterTrackByItsFirstHostTime) {
    struct Case {
        double micAfter, systemAfter;
        double micOffset, systemOffset;
    };
    // Offsets count from the earlier first buffer, not from the session's start: 0.5 and 0.75 give
    // 0 and 0.25, and swapping the two swaps the offsets.
    const Case cases[] = {{0.5, 0.75, 0, 0.25}, {0.75, 0.5, 0.25, 0}};
    for (const Case& c : cases) {
        QTemporaryDir folder;
        RecordingSession one(folder.path(), QStringLiteral("Zoom"), march5);
        writeTone(one.stage().micTrackPath(), 2.0, 440, 0.3f);
        writeTone(one.stage().systemTrackPath(), 2.0, 880, 0.3f);
        const uint64_t start = one.startedHost();
        // 96000 frames are the 2.0 s of tone written above.
        const Recording done = one.finish({start + HostTime::ticks(c.micAfter), 96000},
                                          {start + HostTime::ticks(c.systemAfter), 96000});

        EXPECT_EQ(done.audio(), one.recording().audio());
        EXPECT_EQ(done.created(), one.started());
        const auto meta = done.loadMeta();
        ASSERT_TRUE(meta);
        EXPECT_NEAR(meta->micOffset, c.micOffset, 1e-6);
        EXPECT_NEAR(meta->systemOffset, c.systemOffset, 1e-6);
        EXPECT_FALSE(meta->systemSilent);
        EXPECT_EQ(meta->app, QStringLiteral("Zoom"));
        EXPECT_EQ(meta->started.toSecsSinceEpoch(), one.started().toSecsSinceEpoch());
        // The later track ends 0.25 s after the earlier one.
        EXPECT_NEAR(double(decodeMono(done.audio()).size()) / 48000.0, 2.25, 0.05);
        EXPECT_TRUE(one.lostTracks().isEmpty());
        // Handed over: both tracks in the sidecar, the stage gone.
        EXPECT_TRUE(QFileInfo::exists(done.micTrackPath()));
        EXPECT_TRUE(QFileInfo::exists(done.systemTrackPath()));
        EXPECT_FALSE(QFileInfo::exists(one.stage().folder()));
        EXPECT_FALSE(QFileInfo::exists(done.mixPath()));
    }
}

TEST_F(SessionFinishTest, SystemTrackWithoutBuffersMixesTheMicrophoneAloneAndIsSilent) {
    writeTone(mic(), 1.5);
    // Empty facts stand for a track that never got a buffer. The microphone came 0.4 s late, but
    // with no other track to align with its offset stays 0.
    const Recording done = session->finish(facts(0.4, 1.5), {});

    const auto meta = done.loadMeta();
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->micOffset, 0);
    EXPECT_EQ(meta->systemOffset, 0);
    EXPECT_TRUE(meta->systemSilent);
    EXPECT_TRUE(session->lostTracks().isEmpty());
    const std::vector<float> mix = decodeMono(done.audio());
    EXPECT_NEAR(double(mix.size()) / 48000.0, 1.5, 0.05);
    EXPECT_GT(rms(mix, 0.2, 1.3), 0.1);
    EXPECT_TRUE(QFileInfo::exists(done.micTrackPath()));
    EXPECT_FALSE(QFileInfo::exists(done.systemTrackPath()));
}

TEST_F(SessionFinishTest, QuietSystemTrackIsMarkedSilentAndAudibleOneIsNot) {
    struct Case {
        float amplitude;
        bool silent;
    };
    // Silence is judged by level, not by exact zeros: 0.00002 is about -94 dB of full scale and
    // still counts as silent, 0.01 is -40 dB and does not.
    for (const Case c : {Case{0.0f, true}, Case{0.00002f, true}, Case{0.01f, false}}) {
        QTemporaryDir folder;
        RecordingSession one(folder.path(), std::nullopt, march5);
        writeTone(one.stage().micTrackPath(), 1.0);
        writeTone(one.stage().systemTrackPath(), 1.0, 880, c.amplitude);
        const uint64_t start = one.startedHost();
        // One tick after the start is the smallest time that counts as a later first buffer; using
        // it for both tracks keeps them aligned.
        const Recording done = one.finish({start + 1, 48000}, {start + 1, 48000});
        const auto meta = done.loadMeta();
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->systemSilent, c.silent) << c.amplitude;
        EXPECT_FALSE(meta->app);
    }
}

TEST_F(SessionFinishTest, NotesMoveOntoTheAudioTimeLine) {
    // Given out of order on purpose: they come back sorted by time.
    const std::vector<RecordingNote> notes{RecordingNote(10.0, QStringLiteral("Budget")),
                                           RecordingNote(0.5, QStringLiteral("Beginn"))};
    recording().saveNotes(notes);
    writeTone(mic(), 1.0);
    writeTone(system(), 1.0);
    // The earlier first buffer, at 0.8 s, becomes zero on the audio's time line. The note at 10.0
    // moves to 9.2, and the one at 0.5 would land at -0.3 and is held at 0.
    const Recording done = session->finish(facts(0.8, 1.0), facts(1.1, 1.0));

    const std::vector<RecordingNote> stored = done.loadNotes();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].text, QStringLiteral("Beginn"));
    EXPECT_EQ(stored[0].time, 0);
    EXPECT_EQ(stored[1].text, QStringLiteral("Budget"));
    EXPECT_NEAR(stored[1].time, 9.2, 1e-6);
    EXPECT_EQ(stored[1].id, notes[0].id);
}

TEST_F(SessionFinishTest, NotesStayWithoutAnyLaterFirstBuffer) {
    recording().saveNotes({RecordingNote(10.0, QStringLiteral("Budget"))});
    writeTone(mic(), 1.0);
    // Host times at or before the session's own start do not shift.
    session->finish({session->startedHost(), 48000}, {});
    const auto stored = recording().loadNotes();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].time, 10.0);
}

TEST_F(SessionFinishTest, UnreadableMicrophoneTrackIsLostAndTheSystemTrackMixed) {
    writeBytes(mic(), QByteArray(4096, 'x'));
    writeTone(system(), 1.0, 880, 0.3f);
    // Has to exist before finish runs, or the message about the skipped track is missed.
    LogCatcher log;
    const Recording done = session->finish(facts(0.1, 1.0), facts(0.35, 1.0));

    EXPECT_EQ(session->lostTracks(), QStringList{QStringLiteral("Mikrofon (Ich)")});
    EXPECT_GT(log.count(QStringLiteral("Spur nicht lesbar, wird ausgelassen: ich.m4a")), 0);
    const auto meta = done.loadMeta();
    ASSERT_TRUE(meta);
    EXPECT_FALSE(meta->systemSilent);
    // The lost microphone track still sets the zero point: 0.35 - 0.1 = 0.25. Hence the mix below
    // lasts 1.25 s, silent until the tone begins at 0.25 s.
    EXPECT_NEAR(meta->systemOffset, 0.25, 1e-6);
    // The mix keeps the system track at its place on the time line.
    const std::vector<float> mix = decodeMono(done.audio());
    EXPECT_NEAR(double(mix.size()) / 48000.0, 1.25, 0.05);
    EXPECT_LT(rms(mix, 0.0, 0.2), 0.01);
    EXPECT_GT(rms(mix, 0.4, 1.1), 0.1);
}

TEST_F(SessionFinishTest, FailuresStillHandTheTracksOver) {
    struct Case {
        const char* name;
        bool micReadable, systemReadable;
        int64_t frames;
        QString error;
    };
    const Case cases[] = {
        {"no buffer at all", true, true, 0, QStringLiteral("Aufnahme ist leer")},
        {"nothing readable", false, false, 48000, QStringLiteral("Keine Spur der Aufnahme ist lesbar.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        RecordingSession one(folder.path(), QStringLiteral("Zoom"), march5);
        const auto write = [](const QString& path, bool readable) {
            if (readable) {
                // A tone of zero seconds: a readable track with nothing in it.
                writeTone(path, 0);
            } else {
                writeBytes(path, QByteArray(2048, 'z'));
            }
        };
        write(one.stage().micTrackPath(), c.micReadable);
        write(one.stage().systemTrackPath(), c.systemReadable);
        const uint64_t start = one.startedHost();
        try {
            // Without frames the host time is 0 too, which means that no buffer ever came.
            one.finish({c.frames ? start + 1 : 0, c.frames}, {c.frames ? start + 1 : 0, c.frames});
            ADD_FAILURE() << "finish succeeded";
        } catch (const SesviraError& error) {
            EXPECT_EQ(error.errorDescription(), c.error);
        }
        const Recording& recording = one.recording();
        // Neither audio nor metadata may be left behind by a failed finish, while both tracks must
        // have reached the sidecar, even the unreadable ones.
        EXPECT_FALSE(QFileInfo::exists(recording.audio()));
        EXPECT_FALSE(QFileInfo::exists(recording.metaPath()));
        EXPECT_TRUE(QFileInfo::exists(recording.micTrackPath()));
        EXPECT_TRUE(QFileInfo::exists(recording.systemTrackPath()));
        EXPECT_FALSE(QFileInfo::exists(one.stage().folder()));
        // Stays empty even when neither track could be read: that case is reported by the error
        // alone.
        EXPECT_TRUE(one.lostTracks().isEmpty());
    }
}

TEST_F(SessionFinishTest, FailedHandOverIsLoggedAndLeavesTheStageForTheNextStart) {
    writeTone(mic(), 1.0);
    // A file where the sidecar track belongs cannot be replaced by the staged
    // track.
    ASSERT_TRUE(QDir().mkpath(recording().micTrackPath() + QStringLiteral("/blocked")));
    LogCatcher log;
    // The mix is already made when the hand-over fails, so finish returns normally and the audio
    // file is there.
    EXPECT_NO_THROW(session->finish(facts(0.1, 1.0), {}));
    EXPECT_GT(log.count(QStringLiteral("Spuren nicht übergeben, nächster Start versucht es erneut: ")), 0);
    EXPECT_TRUE(QFileInfo::exists(recording().audio()));
    EXPECT_TRUE(QFileInfo::exists(mic()));
    // Called without a root, this may also list stages of other sessions, so the test looks for
    // its own instead of counting. The session object still lives here, yet its stage already
    // counts as pending.
    const auto pending = RecordingStage::pending();
    EXPECT_TRUE(std::any_of(pending.begin(), pending.end(), [&](const RecordingStage& stage) {
        return stage.folder() == session->stage().folder() &&
               stage.recording().audio() == recording().audio();
    }));
}

// A microphone track with a damaged stretch is still mixed, at its full length beside the system
// track; a track whose every fragment is garbage (only its header is left) is lost.
TEST_F(SessionFinishTest, DamagedStretchCostsOnlyThatStretchAndAGarbageTrackIsLost) {
    // The tone pauses from 15 to 16 s as a marker. If the damaged stretch were cut out instead of
    // kept at its length, all that follows would slide forward and 440 Hz would sound between 15.1
    // and 15.9 s.
    DamagedTrack::writeTone(mic(), 20.0, 440, 15.0, 16.0);
    DamagedTrack::writeTone(system(), 20.0, 880);
    ASSERT_TRUE(DamagedTrack::damage(mic(), qint64(double(QFileInfo(mic()).size()) * 0.3), 4096,
                                     DamagedTrack::Damage::zeros));
    LogCatcher log;
    const Recording done = session->finish(facts(0.1, 20.0), facts(0.1, 20.0));
    EXPECT_TRUE(session->lostTracks().isEmpty());
    // Only the start of the time is matched, so any place within the first ten seconds fits.
    EXPECT_EQ(log.count(QStringLiteral("ich.m4a: beschädigte Stelle bei 0:0")), 1);
    const std::vector<float> mix = decodeMono(done.audio());
    EXPECT_NEAR(double(mix.size()) / 48000.0, 20.0, 0.05);
    EXPECT_GT(DamagedTrack::tonePower(mix, 440, 8.0, 14.0), 0.05);
    EXPECT_LT(DamagedTrack::tonePower(mix, 440, 15.1, 15.9), 0.002);
    EXPECT_GT(DamagedTrack::tonePower(mix, 880, 8.0, 14.0), 0.07);

    QTemporaryDir folder;
    RecordingSession garbage(folder.path(), QStringLiteral("Zoom"), march5);
    const QString garbageMic = garbage.stage().micTrackPath();
    DamagedTrack::writeTone(garbageMic, 5.0, 440);
    DamagedTrack::writeTone(garbage.stage().systemTrackPath(), 5.0, 880);
    // The damage runs from the first fragment to the end of the file, so the bytes before it stay
    // intact.
    const qint64 first = DamagedTrack::fragmentAfter(garbageMic, 0);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(DamagedTrack::damage(garbageMic, first, QFileInfo(garbageMic).size() - first,
                                     DamagedTrack::Damage::garbage));
    const auto start = garbage.startedHost() + HostTime::ticks(0.1);
    const Recording other = garbage.finish({start, 5 * 48000}, {start, 5 * 48000});
    EXPECT_EQ(garbage.lostTracks(), QStringList{QStringLiteral("Mikrofon (Ich)")});
    EXPECT_NEAR(double(decodeMono(other.audio()).size()) / 48000.0, 5.0, 0.05);
}

// A microphone track that passes the readable check but fails while it is mixed is lost like an
// unreadable one: the system track is mixed and the user told which track is missing; the next
// start's recovery does the same instead of failing again and again.
TEST_F(SessionFinishTest, ATrackFailingInTheMixIsLostAndTheOtherMixed) {
    const QString damaged = QStringLiteral(SESVIRA_FIXTURES "/audio/ich-fails-in-mix-format.m4a");
    // QFile::copy does not overwrite, so this relies on nothing lying at the staged path yet.
    ASSERT_TRUE(QFile::copy(damaged, mic()));
    writeTone(system(), 1.0, 880, 0.3f);
    // The microphone is said to be 3.0 s long, but the mix must last 1.0 s: a lost track's figures
    // do not stretch it.
    const Recording done = session->finish(facts(0.1, 3.0), facts(0.1, 1.0));
    EXPECT_EQ(session->lostTracks(), QStringList{QStringLiteral("Mikrofon (Ich)")});
    const auto meta = done.loadMeta();
    ASSERT_TRUE(meta);
    EXPECT_FALSE(meta->systemSilent);
    EXPECT_NEAR(double(decodeMono(done.audio()).size()) / 48000.0, 1.0, 0.05);

    QTemporaryDir folder;
    // A sidecar built by hand with tracks but no audio file, which is what makes the library list
    // it as unfinished.
    const QString side = folder.filePath(QStringLiteral(".sesvira/Abgebrochen"));
    ASSERT_TRUE(QDir().mkpath(side));
    ASSERT_TRUE(QFile::copy(damaged, side + QStringLiteral("/ich.m4a")));
    writeTone(side + QStringLiteral("/andere.m4a"), 1.0, 880, 0.3f);
    const RecordingLibrary library(folder.path(), {});
    const auto unfinished = library.unfinishedRecordings();
    ASSERT_EQ(unfinished.size(), 1u);
    library.recover(unfinished[0]);
    EXPECT_NEAR(double(decodeMono(unfinished[0].audio()).size()) / 48000.0, 1.0, 0.05);
    // Once recovered, the recording is no longer listed, so a later start does not take it up
    // again.
    EXPECT_TRUE(library.unfinishedRecordings().empty());
}
