/*
 * Calls AppModel's meeting and consent methods directly and reads what follows from the recorder,
 * the consent panel, the settings and the log. In the fixture a start has no chosen folder to go
 * to, so it can be asserted as a stored value without sound. Detector polling is stopped in SetUp,
 * and a test that wants scans calls poll or switches automatic recording on again. The last two
 * tests drop the fixture's model and start another on a temporary folder, where a session put in
 * by hand takes the place of a real recording.
 */
#include "Sesvira/model/FlatpakImport.h"
#include "support/AppModelFixture.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/recording/MeetingDetector.h"
#include "Sesvira/recording/RecordingSession.h"
#include "Sesvira/views/panels/ConsentPanel.h"
#include "support/LogCatcher.h"

#include <QFile>

using Sesvira::AppModel;
using Sesvira::MeetingApp;

namespace {

// Takes the row from knownApps instead of building one, so the tests pass the same data a real
// detection would.
MeetingApp zoom() {
    for (const auto& row : MeetingApp::knownApps()) {
        if (row.name == QStringLiteral("Zoom")) {
            return row;
        }
    }
    // Reached when the table has no row of that name; the caller then gets a default-constructed
    // app.
    return {};
}

// The model with startRecording observed through `startAfterFolder`: the recordings folder is not
// chosen, so a start that would happen is stored there instead of recording sound.
class MeetingReactionsTest : public AppModelTest {
protected:
    // The settings are written before start, so the model comes up with them.
    void SetUp() override {
        AppModelTest::SetUp();
        appSettings().setValue(QStringLiteral("autoRecord"), true);
        // A recordings folder in the sandboxed build's data: a start waits for a chosen folder, so
        // the test sees it without recording.
        const QString home = path(QStringLiteral("home"));
        // The folder is derived from the same home that goes into flatpakHome below. With two
        // different homes it would count as chosen, and the tests would begin to record.
        appSettings().setValue(QStringLiteral("folder"),
                               Sesvira::FlatpakImport::containerRoot(home) + QStringLiteral("/Aufnahmen"));
        Sesvira::ModelServices services;
        services.flatpakHome = home;
        start(services);
        // With autoRecord on, the model comes up polling. Stopped, no scan can report or end a
        // meeting between the direct calls of a test.
        model->detector().stop();
    }
    // True means that a start was asked for and is waiting, not that a recording runs.
    bool started() const { return model->recorder().startAfterFolder().has_value(); }
    // Clears only the waiting start and the sheet that came with it. Answers, pending meeting and
    // panel are set back by ConsentTable itself.
    void reset() {
        model->recorder().setStartAfterFolderForTesting(std::nullopt);
        model->windows().setSheet(std::nullopt);
    }
};

} // namespace

// Each row leads to one of three outcomes: the panel asks, a start follows at once, or nothing
// happens. For example, confirm on with neither answer given shows the panel and keeps Zoom
// pending without a start, while confirm off starts although nobody answered.
TEST_F(MeetingReactionsTest, ConsentTable) {
    struct Case {
        const char* name;
        bool confirm;
        bool confirmed;
        bool declined;
        // Stands for two expectations that go together: the panel is visible, and a meeting is
        // pending.
        bool panel;
        bool starts;
    };
    for (const Case& c : {Case{"no answer yet", true, false, false, true, false},
                          Case{"consent given", true, true, false, false, true},
                          Case{"consent refused", true, false, true, false, false},
                          Case{"confirmation off", false, false, false, false, true}}) {
        SCOPED_TRACE(c.name);
        reset();
        model->settings().setConfirmAutoStart(c.confirm);
        model->recorder().setCallAnswersForTesting(c.confirmed, c.declined);
        // The first row leaves the panel open and Zoom pending. Without these two lines the rows
        // that expect no panel would still see it.
        panels->consent().hide();
        model->recorder().setPendingMeeting(std::nullopt);
        model->meetingStarted(zoom());
        EXPECT_EQ(panels->consent().isVisible(), c.panel);
        EXPECT_EQ(model->recorder().pendingMeeting().has_value(), c.panel);
        EXPECT_EQ(started(), c.starts);
        if (c.starts) {
            EXPECT_EQ(model->recorder().startAfterFolder()->app, QStringLiteral("Zoom"));
            EXPECT_TRUE(model->recorder().startAfterFolder()->automatic);
        }
        // The meeting is noted in all four rows, the refused one included.
        ASSERT_TRUE(model->recorder().lastMeeting());
        EXPECT_EQ(model->recorder().lastMeeting()->app, QStringLiteral("Zoom"));
    }
}

// An answer lasts as long as its meeting: declining silences further reports of the same call, and
// meetingEnded clears the answer so that the next call asks afresh. The test leaves
// confirmAutoStart at its default, which has to be on for the panel to appear.
TEST_F(MeetingReactionsTest, AnswersAndTheirEnd) {
    model->meetingStarted(zoom());
    ASSERT_TRUE(model->recorder().pendingMeeting());
    LogCatcher log;
    model->consentDeclined();
    EXPECT_EQ(model->recorder().pendingMeeting(), std::nullopt);
    EXPECT_FALSE(panels->consent().isVisible());
    EXPECT_TRUE(model->recorder().callDeclined());
    EXPECT_EQ(log.count(QStringLiteral("Aufnahme abgelehnt")), 1);
    model->meetingStarted(zoom());
    EXPECT_FALSE(panels->consent().isVisible()) << "a declined meeting does not ask again";
    model->meetingEnded();
    EXPECT_FALSE(model->recorder().callDeclined());
    model->meetingStarted(zoom());
    EXPECT_TRUE(panels->consent().isVisible()) << "the next meeting asks again";

    model->consentConfirmed();
    EXPECT_TRUE(model->recorder().callConfirmed());
    EXPECT_TRUE(started());
    model->consentConfirmed(); // nothing pending: nothing
}

// Two separate conditions hold back the reaction: a recording that already runs, and automatic
// recording switched off. In both the meeting is still noted in lastMeeting.
TEST_F(MeetingReactionsTest, DuringARecordingOrWithAutoRecordOff) {
    model->recorder().setState(Sesvira::RecorderState::recording(QDateTime::currentDateTime(), std::nullopt));
    model->meetingStarted(zoom());
    EXPECT_TRUE(model->recorder().lastMeeting());
    EXPECT_FALSE(model->recorder().pendingMeeting());
    EXPECT_FALSE(started());
    // Back to idle, or the running recording would keep the panel away in the second half too.
    model->recorder().setState(Sesvira::RecorderState::idle());

    model->meetingStarted(zoom());
    ASSERT_TRUE(panels->consent().isVisible());
    // Gives an answer while the panel is still open, so that the checks below show the switch
    // dropping the answer together with the question.
    model->recorder().setCallAnswersForTesting(true, false);
    model->setAutoRecord(false);
    EXPECT_FALSE(panels->consent().isVisible());
    EXPECT_FALSE(model->recorder().pendingMeeting());
    EXPECT_FALSE(model->recorder().callConfirmed());
    EXPECT_FALSE(model->detector().isPolling());
    // Emptied first, so that the value checked below can only come from the next call.
    model->recorder().setLastMeeting(std::nullopt);
    model->meetingStarted(zoom());
    EXPECT_TRUE(model->recorder().lastMeeting()) << "only lastMeeting changes";
    EXPECT_FALSE(model->recorder().pendingMeeting());
    EXPECT_FALSE(started());
    model->setAutoRecord(true);
    EXPECT_TRUE(model->detector().isPolling());
}

// Here the meeting comes from the detector and not from a direct call. Switching off ends the
// polling but keeps current(), and that is why a later scan finding Zoom does not count as a new
// meeting.
TEST_F(MeetingReactionsTest, TurnedOnAgainItKeepsTheOngoingMeetingWithoutAskingAgain) {
    model->settings().setConfirmAutoStart(true);
    sources->setInputs({QStringLiteral("us.zoom.xos")});
    model->detector().poll();
    ASSERT_TRUE(waitUntil([&] { return panels->consent().isVisible(); }));
    model->setAutoRecord(false);
    EXPECT_FALSE(panels->consent().isVisible());
    EXPECT_TRUE(model->detector().current()) << "the call is still known";

    model->setAutoRecord(true);
    ASSERT_TRUE(model->detector().isPolling());
    // Scans go on finding the same call: nothing asks or starts again.
    const QStringList inputs{QStringLiteral("us.zoom.xos"), QStringLiteral("org.mozilla.firefox")};
    // Firefox is added so that the input list changes. Its arrival in activeInputs proves that a
    // scan ran after the switch; without it the checks below could pass before any scan.
    sources->setInputs(inputs);
    ASSERT_TRUE(waitUntil([&] { return model->recorder().activeInputs() == inputs; }));
    ASSERT_TRUE(model->detector().current());
    EXPECT_EQ(model->detector().current()->name, QStringLiteral("Zoom"));
    EXPECT_FALSE(panels->consent().isVisible());
    EXPECT_FALSE(model->recorder().pendingMeeting());
    EXPECT_FALSE(started());
}

// The first list differs from the empty start and signals, the repeat does not, and the swapped
// order signals again: two signals for three calls.
TEST_F(MeetingReactionsTest, ActiveInputsOnlyOnChange) {
    QSignalSpy spy(&model.get()->recorder(), &Sesvira::Recorder::activeInputsChanged);
    model->inputsChanged({QStringLiteral("a"), QStringLiteral("b")});
    model->inputsChanged({QStringLiteral("a"), QStringLiteral("b")});
    model->inputsChanged({QStringLiteral("b"), QStringLiteral("a")});
    EXPECT_EQ(spy.count(), 2) << "order counts";
}

TEST_F(MeetingReactionsTest, AnAutomaticRecordingStopsAtTheMeetingsEnd) {
    // A session that never started stands for the running recording.
    useTempFolder();
    // The fixture's model was started with the unchosen folder, so it is replaced by one that
    // starts with the temporary folder.
    model.reset();
    start();
    model->recorder().setSessionForTesting(
        std::make_shared<Sesvira::RecordingSession>(model->settings().folder(), QStringLiteral("Zoom")));
    model->recorder().setState(
        Sesvira::RecorderState::recording(QDateTime::currentDateTime(), QStringLiteral("Zoom")));
    // Both calls of meetingEnded meet the same state with the same app name. Only this flag
    // differs, so it alone decides whether the recording stops.
    model->recorder().setAutoStartedForTesting(false);
    model->meetingEnded();
    EXPECT_TRUE(model->recorder().state().isRecording()) << "one by hand goes on";
    model->recorder().setAutoStartedForTesting(true);
    model->meetingEnded();
    EXPECT_TRUE(model->recorder().state().isFinishing());
    // Finishing goes on after meetingEnded has returned; the wait lets it end before the model is
    // torn down.
    ASSERT_TRUE(waitUntil([&] { return model->recorder().state().isIdle(); }, 30000));
}

// Notes live in two orders: the recorder keeps them as submitted, the file by time. Without a
// session a note is dropped.
TEST_F(MeetingReactionsTest, LiveNotes) {
    useTempFolder();
    model.reset();
    start();
    model->addLiveNote(QStringLiteral("ohne Aufnahme"), QDateTime::currentDateTime());
    EXPECT_TRUE(model->recorder().liveNotes().empty());

    model->recorder().setSessionForTesting(
        std::make_shared<Sesvira::RecordingSession>(model->settings().folder(), std::nullopt));
    const QDateTime began = model->recorder().session()->started();
    model->addLiveNote(QStringLiteral(" \n "), began);
    EXPECT_TRUE(model->recorder().liveNotes().empty()) << "blank";
    // The offsets are 20, 5 and -30 seconds from the session's start. The negative one is held at
    // 0.0, so the file lists the third note first, then the second, then the first.
    model->addLiveNote(QStringLiteral("  später  \n"), began.addSecs(20));
    model->addLiveNote(QStringLiteral("früher"), began.addSecs(5));
    model->addLiveNote(QStringLiteral("vor dem Start"), began.addSecs(-30));
    ASSERT_EQ(model->recorder().liveNotes().size(), 3u);
    EXPECT_EQ(model->recorder().liveNotes()[0].text, QStringLiteral("später"))
        << "trimmed, in submission order";
    EXPECT_EQ(model->recorder().liveNotes()[2].time, 0.0);
    const auto recording = model->recorder().session()->recording();
    const auto stored = recording.loadNotes();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].text, QStringLiteral("vor dem Start")) << "sorted by time in notes.json";
    EXPECT_EQ(stored[1].text, QStringLiteral("früher"));

    // A failed save is logged; the note is written with the next.
    const QString sidecar = recording.sidecarFolder();
    // Without write permission on its folder the save fails for an ordinary user, while the notes
    // already stored can still be read.
    QFile::setPermissions(sidecar, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    LogCatcher log;
    model->addLiveNote(QStringLiteral("gesperrt"), began.addSecs(30));
    const bool denied = log.count(QStringLiteral("Notiz speichern fehlgeschlagen: ")) == 1;
    // Given back before the checks, so that the next save works and the temporary folder can be
    // removed.
    QFile::setPermissions(sidecar, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (denied) { // root ignores the permission
        EXPECT_EQ(recording.loadNotes().size(), 3u);
    }
    // Three stored notes, the one whose save failed and this one make five: a save writes the
    // recorder's whole list, not just the new note.
    model->addLiveNote(QStringLiteral("danach"), began.addSecs(40));
    EXPECT_EQ(recording.loadNotes().size(), 5u);

    // Deleting: an unknown id rewrites the list; a failed save sets lastError.
    model->deleteNote(QUuid::createUuid(), recording);
    EXPECT_EQ(recording.loadNotes().size(), 5u);
    model->deleteNote(stored[0].id, recording);
    EXPECT_EQ(recording.loadNotes().size(), 4u);
    // With the sidecar folder and the audio gone the deletion cannot be stored. This failure goes
    // to lastError, where a failed addLiveNote goes to the log.
    QDir(sidecar).removeRecursively();
    QFile::remove(recording.audio());
    model->deleteNote(stored[1].id, recording);
    EXPECT_TRUE(model->windows().lastError());
    // The session was put in by hand, so it is taken out again before the teardown.
    model->recorder().setSessionForTesting(nullptr);
}
