/*
 * Drives the consent panel, the notes panel and the tray menu on a real X11 display and reads back
 * where they sit, who has the keyboard and what they say. Most tests do not start a recording:
 * they put a session, a state or a pending meeting straight into the recorder, show a panel and
 * look at the result. The fixture's helpers reach through the shared model and panels for that, so
 * the recorder has to be prepared before a panel is shown. Two tests build a whole AppDelegate
 * instead, to get its quit handling and tray menu. What Qt cannot report is asked of the X server
 * through xcb.
 */
#include "support/AppModelFixture.h"

#include "Sesvira/recording/MeetingDetector.h"
#include "Sesvira/recording/RecordingSession.h"
#include "Sesvira/shell/AppDelegate.h"
#include "Sesvira/shell/Panels.h"
#include "Sesvira/shell/QuitHandler.h"
#include "Sesvira/shell/TrayMenu.h"
#include "Sesvira/views/panels/ConsentPanel.h"
#include "Sesvira/views/panels/ConsentPanelView.h"
#include "Sesvira/views/panels/FloatingPanel.h"
#include "Sesvira/views/panels/NotesPanel.h"
#include "Sesvira/views/panels/NotesPanelView.h"
#include "support/PrivateSessionBus.h"
#include "support/TestEnvironment.h"
#include "support/TestNotificationServer.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <xcb/xcb.h>

using Sesvira::AppModel;
using Sesvira::ConsentPanelView;
using Sesvira::MeetingApp;
using Sesvira::NotesPanelView;

namespace {

// The trailing slash matters: shoot() appends the bare file name to this.
const QString shots = QStringLiteral(SESVIRA_SOURCE_DIR "/build/RelWithDebInfo/screenshots/");

// Writes a picture for a person to look at; nothing is compared with it. The wait runs the event
// loop, so layout and paint events still queued are handled before the grab. A picture of the same
// name is replaced.
void shoot(QWidget* widget, const QString& name) {
    QDir().mkpath(shots);
    QTest::qWait(100);
    widget->grab().save(shots + name + QStringLiteral(".png"));
}

// The atoms of a window's _NET_WM_STATE, by name.
QStringList netWmState(QWidget* window) {
    // Qt's own connection, borrowed and not closed here. The interface exists on the xcb platform
    // alone, which SetUp asserts before a test gets here.
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11->connection();
    // Sends the request and waits for the answer at once, one round trip per name. The 0 asks the
    // server to create an atom it does not know yet. The reply is allocated by xcb and has to be
    // freed by the caller.
    const auto intern = [&](const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, uint16_t(qstrlen(name)), name), nullptr);
        const xcb_atom_t atom = reply->atom;
        free(reply);
        return atom;
    };
    QStringList names;
    // The length counts 32-bit units, so up to 64 atoms are read. A window without the property
    // yields a reply of format 0, which leaves the list empty.
    auto* reply = xcb_get_property_reply(connection,
                                         xcb_get_property(connection, 0, xcb_window_t(window->winId()),
                                                          intern("_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 64),
                                         nullptr);
    if (reply && reply->format == 32) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
        // The value length is in bytes and an atom takes four: 8 bytes are two states.
        for (int i = 0; i < xcb_get_property_value_length(reply) / 4; ++i) {
            auto* name =
                xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atoms[i]), nullptr);
            // The name in the reply has no terminating zero, so its length has to be passed along.
            names << QString::fromLatin1(xcb_get_atom_name_name(name), xcb_get_atom_name_name_length(name));
            free(name);
        }
    }
    free(reply);
    return names;
}

// Looks the name up among the known apps and returns the whole row, with whatever else it carries.
// An unlisted name gives a default app with nothing but the name set.
MeetingApp app(const QString& name) {
    for (const auto& row : MeetingApp::knownApps()) {
        if (row.name == name) {
            return row;
        }
    }
    MeetingApp made;
    made.name = name;
    return made;
}

class PanelsTest : public AppModelTest {
protected:
    // The folder and the setting come before start(), so that the model comes up with them. With
    // autoRecord off, the tests decide for themselves when the recorder counts as recording.
    void SetUp() override {
        AppModelTest::SetUp();
        SV_REQUIRE_SERVICE(SesviraTest::displayMissing());
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        useTempFolder();
        appSettings().setValue(QStringLiteral("autoRecord"), false);
        start();
    }
    // A session that is never started: enough for notes, which need its recording and start.
    void fakeRecording(const QDateTime& since = QDateTime::currentDateTime()) {
        // The session goes in before the state, so that whatever reacts to the recording state
        // already finds one. Tests that use this take the session out again at their end with
        // setSessionForTesting(nullptr).
        model->recorder().setSessionForTesting(
            std::make_shared<Sesvira::RecordingSession>(model->settings().folder(), std::nullopt));
        model->recorder().setState(Sesvira::RecorderState::recording(since, std::nullopt));
    }
    // These helpers look the panel and its view up at each call instead of keeping a pointer. The
    // tests call them after the panel was shown.
    Sesvira::FloatingPanel* consent() { return panels->consent().panel; }
    ConsentPanelView* consentView() { return consent()->findChild<ConsentPanelView*>(); }
    NotesPanelView* notesView() { return panels->notes().panel->findChild<NotesPanelView*>(); }
};

} // namespace

TEST(ConsentHeadline, Wordings) {
    // Without an app the sentence names none. A call speaks of one counterpart, a meeting of all
    // participants.
    EXPECT_EQ(ConsentPanelView::headline(std::nullopt),
              QStringLiteral("Meeting erkannt. Sind alle Teilnehmer informiert?"));
    EXPECT_EQ(ConsentPanelView::headline(app(QStringLiteral("easybell"))),
              QStringLiteral("easybell-Anruf erkannt. Weiß dein Gegenüber Bescheid?"));
    // Filled in by hand, not looked up, so the name is the sole thing the wording can go by. It
    // then follows the word "Meeting" instead of being joined to it with a hyphen.
    MeetingApp meet;
    meet.name = QStringLiteral("Google Meet");
    EXPECT_EQ(ConsentPanelView::headline(meet),
              QStringLiteral("Meeting Google Meet erkannt. Sind alle Teilnehmer informiert?"));
    EXPECT_EQ(ConsentPanelView::headline(app(QStringLiteral("Teams"))),
              QStringLiteral("Teams-Meeting erkannt. Sind alle Teilnehmer informiert?"));
}

TEST_F(PanelsTest, ConsentPanelPlacementFocusAndCopy) {
    QWidget focused;
    focused.setWindowTitle(QStringLiteral("Meeting-App"));
    auto* field = new QLineEdit(&focused);
    // Centred horizontally and below the middle, away from the corner where the panel opens. On a
    // 1920x1080 area at the origin the centre is (959, 539), so the window starts at (809, 639).
    focused.setGeometry(QRect(
        QGuiApplication::primaryScreen()->availableGeometry().center() + QPoint(-150, 100), QSize(300, 100)));
    focused.show();
    focused.activateWindow();
    field->setFocus();
    // The window must really be active first, or the later check that it keeps the focus would
    // prove nothing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&focused));

    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen->availableGeometry();
    // The pointer stays over the focused window: without a window manager the X server may hand
    // the keyboard focus to whatever lies under the pointer.
    QCursor::setPos(focused.geometry().center());
    MeetingApp teams = app(QStringLiteral("Teams"));
    model->recorder().setPendingMeeting(teams);
    panels->consent().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(consent()));
    // Time for a late change of focus to arrive, which the checks below would then see.
    QTest::qWait(200);
    EXPECT_EQ(consentView()->headlineLabel()->text(),
              QStringLiteral("Teams-Meeting erkannt. Sind alle Teilnehmer informiert?"));
    EXPECT_EQ(consent()->width(), 460);
    // QRect::right() is the last column inside the rectangle on both sides, so the gap is exactly
    // 12 pixels. With an area 1920 wide from 0, its right is 1919 and the panel's is 1907.
    EXPECT_EQ(consent()->frameGeometry().right(), area.right() - 12) << "top right, out of the way";
    EXPECT_EQ(consent()->frameGeometry().top(), area.top() + 12);
    EXPECT_EQ(QApplication::activeWindow(), &focused) << "the meeting app keeps the focus";
    EXPECT_TRUE(field->hasFocus());

    // Showing a visible panel again must not pull it back to the corner. Hiding it ends that: the
    // next show places it anew, since this panel does not keep a place across a hide.
    consent()->move(40, 300);
    panels->consent().show();
    EXPECT_EQ(consent()->pos(), QPoint(40, 300)) << "a visible panel keeps its place";
    panels->consent().hide();
    panels->consent().show();
    QTest::qWait(100);
    EXPECT_EQ(consent()->frameGeometry().top(), area.top() + 12) << "placed again after a hide";

    // Copy: the notice unchanged; after two clicks 1 s apart the label returns 2 s after the first.
    model->settings().setConsentNotice(QStringLiteral("Hinweis <b>&</b>"));
    QPushButton* copy = consentView()->copyButton();
    copy->click();
    // The notice holds markup and an ampersand, so stripping or escaping it on the way to the
    // clipboard would show here.
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Hinweis <b>&</b>"));
    EXPECT_EQ(copy->text(), QStringLiteral("Kopiert"));
    QTest::qWait(1000);
    copy->click();
    // The clicks fall at 0 s and 1 s and the check at about 2.3 s. If the second click restarted
    // the two seconds, the label would still read "Kopiert" until 3 s.
    QTest::qWait(1300);
    EXPECT_EQ(copy->text(), QStringLiteral("Hinweistext kopieren"));

    // A long name wraps; the panel grows.
    MeetingApp longName;
    longName.name = QStringLiteral("Sehr lange Videokonferenz der Abteilung Forschung und Entwicklung Süd");
    // The panel is still visible: the headline has to follow the pending meeting without another
    // show().
    model->recorder().setPendingMeeting(longName);
    QTest::qWait(100);
    shoot(consent(), QStringLiteral("consent-panel-long-headline"));
    // One and a half lines separate one line from two. With a spacing of 20 pixels the limit is
    // 30, a single line needs about 20 and two need about 40.
    EXPECT_GT(consentView()->headlineLabel()->height(),
              consentView()->headlineLabel()->fontMetrics().lineSpacing() * 3 / 2);

    // "Aufnehmen" while recording: closes, keeps the answer, starts nothing.
    fakeRecording();
    // Kept for comparison: the same pointer after the click shows that no new session replaced
    // this one.
    const auto running = model->recorder().session();
    consentView()->recordButton()->click();
    EXPECT_FALSE(panels->consent().isVisible());
    EXPECT_TRUE(model->recorder().callConfirmed());
    EXPECT_EQ(model->recorder().session(), running);
    model->recorder().setSessionForTesting(nullptr);
}

TEST_F(PanelsTest, PanelsStayOutOfTheWayAndTheConsentIsAnnounced) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.isRunning()) << bus.failure().toStdString();
    // The server is on the bus before the model is built, so a notification the model sent would
    // be recorded.
    TestNotificationServer server(bus.connect(QStringLiteral("server")), {QStringLiteral("body")});
    // The fixture's first model goes, and start() builds another one that talks to the private
    // bus.
    model.reset();
    Sesvira::ModelServices services;
    services.notificationBus = bus.connect(QStringLiteral("model"));
    start(services);
    // A place remembered earlier would win over the corner, which is where the notes panel is
    // expected first.
    QSettings().remove(QStringLiteral("notesPanelPlaces"));

    // The main window spans the top of the screen, its toolbar across the whole width.
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen->availableGeometry();
    QMainWindow main;
    QToolBar* toolbar = main.addToolBar(QStringLiteral("Symbolleiste"));
    toolbar->addAction(QStringLiteral("Aufnahme starten"));
    main.setGeometry(QRect(area.topLeft(), QSize(area.width(), 300)));
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    QTest::qWait(100);
    // Taken after the window is exposed and has settled, because the toolbar's place on the screen
    // is not final before that.
    const QRect bar(toolbar->mapToGlobal(QPoint(0, 0)), toolbar->size());
    QCursor::setPos(area.center());

    model->recorder().setPendingMeeting(app(QStringLiteral("Zoom")));
    panels->consent().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(consent()));
    QTest::qWait(100);
    const QRect shown = consent()->frameGeometry();
    EXPECT_FALSE(shown.intersects(bar)) << "never over the toolbar";
    EXPECT_EQ(shown.right(), area.right() - 12);
    // bottom() is the last row of the bar, so 1 leads to the first row below it and 12 is the
    // margin. A bar 30 high from row 0 ends at 29 and the panel starts at 42. Without a toolbar in
    // the way the margin counts from the top of the area.
    EXPECT_EQ(shown.top(), bar.bottom() + 1 + 12);
    // The flag is what Qt was asked for; the property read next is what the X server holds for the
    // window.
    EXPECT_TRUE(consent()->windowFlags().testFlag(Qt::Tool));
    EXPECT_TRUE(netWmState(consent()).contains(QStringLiteral("_NET_WM_STATE_SKIP_TASKBAR")))
        << netWmState(consent()).join(',').toStdString();
    shoot(consent(), QStringLiteral("consent-panel-top-right"));
    // No desktop notification: servers show theirs in this corner, over the panel's buttons.
    panels->consent().show();
    // Absence can only be seen by waiting: half a second leaves a call time to cross the bus.
    QTest::qWait(500);
    EXPECT_EQ(server.calls().size(), 0);
    panels->consent().hide();

    // The notes panel opens at the same corner, then remembers where it was dragged.
    fakeRecording();
    panels->notes().show();
    Sesvira::FloatingPanel* notes = panels->notes().panel;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(notes));
    QTest::qWait(100);
    EXPECT_EQ(notes->frameGeometry().right(), area.right() - 12);
    EXPECT_FALSE(notes->frameGeometry().intersects(bar));
    EXPECT_TRUE(netWmState(notes).contains(QStringLiteral("_NET_WM_STATE_SKIP_TASKBAR")));
    // Placing the panel moves it too. If that counted as a drag, the corner would be stored by now
    // and would be used in place of a fresh placing.
    QTest::qWait(200);
    EXPECT_FALSE(notes->rememberedPlace(*screen)) << "its own placing is no drag";
    // A drag: the press hands the move to the window system, which moves the window.
    const QPoint dragged = area.topLeft() + QPoint(60, 420);
    // The press is what makes the following move a drag; the panel's own placing above moved it
    // without one and was not remembered.
    QTest::mousePress(notes, Qt::LeftButton, {}, QPoint(4, 4));
    notes->move(dragged);
    ASSERT_TRUE(waitUntil([&] { return notes->rememberedPlace(*screen).has_value(); }));
    // Stored relative to the whole screen, not to its available area. For a screen at x 1920 with
    // 30 rows reserved at the top, the panel is dragged to (1980, 450) and (60, 450) is stored.
    EXPECT_EQ(*notes->rememberedPlace(*screen), dragged - screen->geometry().topLeft());
    panels->notes().hide();
    panels->notes().show();
    QTest::qWait(100);
    EXPECT_EQ(notes->frameGeometry().topLeft(), dragged) << "back where it was dragged";
    panels->notes().hide();
    model->recorder().setSessionForTesting(nullptr);
}

// The notes window takes the keyboard from the meeting app; "Beenden" (Ctrl+Q) of the main window's
// menu works there too, also while the main window is closed into the tray.
TEST_F(PanelsTest, CtrlQQuitsWhileTheNotesWindowHasTheKeyboard) {
    Sesvira::ModelServices services;
    services.meetingSources = sources;
    Sesvira::AppDelegate delegate(services);
    QList<int> exitCodes;
    // Replaced so that a quit request leaves its code in the list and the test goes on.
    delegate.quitHandler().quit = [&](int code) { exitCodes.append(code); };
    QWidget meetingApp;
    meetingApp.show();
    // Another window has the keyboard first, so the notes window has to take it for the checks
    // below to hold.
    meetingApp.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&meetingApp));

    // Asked through the model, not the panels, so the delegate's own wiring has to open the
    // window.
    delegate.model().requestNotes();
    Sesvira::FloatingPanel* notes = delegate.panels().notes().panel;
    ASSERT_TRUE(notes);
    ASSERT_TRUE(QTest::qWaitForWindowActive(notes));
    NotesPanelView* view = notes->findChild<NotesPanelView*>();
    ASSERT_TRUE(view->noteField()->hasFocus());
    // Text goes in before the shortcut, to show afterwards that Ctrl+Q neither added a letter nor
    // changed what was there.
    QTest::keyClicks(view->noteField(), QStringLiteral("Angebot bis Freitag"));
    shoot(notes, QStringLiteral("notes-panel-focused-ctrl-q"));
    QTest::keyClick(view->noteField(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(exitCodes, QList<int>{0}) << "Ctrl+Q in the note field asks to quit";
    EXPECT_EQ(view->noteField()->toPlainText(), QStringLiteral("Angebot bis Freitag")) << "no letter typed";
    delegate.panels().notes().hide();
}

TEST_F(PanelsTest, NotesPanelTypingNotesAndClock) {
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    // One second short of an hour, so the clock passes into its form with hours while the test
    // waits for a tick.
    const QDateTime since = QDateTime::currentDateTime().addSecs(-3599);
    fakeRecording(since);
    panels->notes().show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(panels->notes().panel));
    NotesPanelView* view = notesView();
    EXPECT_TRUE(view->noteField()->hasFocus());
    EXPECT_FALSE(view->projectRow()->isVisible()) << "no projects, no row";
    // The clock shows the time since the start; showing the panel may take a while on a busy
    // machine, so it is compared with the clock's own seconds rather than a fixed text.
    auto clockSeconds = [&] {
        // Reads both forms of the clock from left to right: "59:59" gives 59 * 60 + 59 = 3599, and
        // "1:00:01" gives 1, then 60, then 3601.
        int seconds = 0;
        for (const QString& part : view->clockLabel()->text().split(QLatin1Char(':'))) {
            seconds = seconds * 60 + part.toInt();
        }
        return seconds;
    };
    const int shown = clockSeconds();
    // Read after the clock, so the elapsed time cannot be behind it. The clock may lag by up to
    // two seconds: at 3601 elapsed, 3599 to 3601 pass.
    const qint64 elapsed = since.secsTo(QDateTime::currentDateTime());
    EXPECT_GE(shown, elapsed - 2);
    EXPECT_LE(shown, elapsed);
    EXPECT_TRUE(QTest::qWaitFor([&] { return clockSeconds() > shown; }, 3000)) << "the clock ticks";
    // A clock that lagged may still be below the hour after its tick, and then there is nothing to
    // check. The prefix holds for the first minute past the hour.
    if (clockSeconds() >= 3600) {
        EXPECT_TRUE(view->clockLabel()->text().startsWith(QStringLiteral("1:00:")))
            << "hours from the first hour on";
    }

    // Typing, deleting, typing again stamps the second start.
    QTest::keyClicks(view->noteField(), QStringLiteral("a"));
    // The stamp is set by the first character and cleared once the field is empty again, so it
    // tells when the text now in the field was begun.
    const QDateTime first = *view->typingBegan();
    QTest::keyClick(view->noteField(), Qt::Key_Backspace);
    EXPECT_FALSE(view->typingBegan());
    // Keeps the two stamps apart, since the comparison below is strict.
    QTest::qWait(50);
    QTest::keyClicks(view->noteField(), QStringLiteral("<b>x</b>"));
    ASSERT_TRUE(view->typingBegan());
    EXPECT_GT(*view->typingBegan(), first);
    QTest::keyClick(view->noteField(), Qt::Key_Return);
    ASSERT_EQ(model->recorder().liveNotes().size(), 1u);
    EXPECT_EQ(model->recorder().liveNotes()[0].text, QStringLiteral("<b>x</b>"));
    EXPECT_EQ(view->shownNotes(), QStringList{QStringLiteral("<b>x</b>")}) << "shown as typed";
    EXPECT_TRUE(view->noteField()->toPlainText().isEmpty());

    // Blanks alone make no note, yet Return still empties the field.
    QTest::keyClicks(view->noteField(), QStringLiteral("   "));
    QTest::keyClick(view->noteField(), Qt::Key_Return);
    EXPECT_EQ(model->recorder().liveNotes().size(), 1u);
    EXPECT_TRUE(view->noteField()->toPlainText().isEmpty());

    // Together with the first this makes six notes. The panel lists the latest five, oldest on
    // top, so the first one drops out.
    for (int i = 2; i <= 6; ++i) {
        QTest::keyClicks(view->noteField(), QStringLiteral("Notiz %1").arg(i));
        QTest::keyClick(view->noteField(), Qt::Key_Return);
    }
    EXPECT_EQ(view->shownNotes(), (QStringList{"Notiz 2", "Notiz 3", "Notiz 4", "Notiz 5", "Notiz 6"}));

    // With projects: the row, bound both ways.
    const SesviraKit::Project kunde(QStringLiteral("Kunde Nord"), path(QStringLiteral("Kunde")));
    QDir().mkpath(kunde.folder);
    model->setProjects({kunde});
    // From the recorder to the picker here, and from the picker back to the recorder below, where
    // the first entry stands for no project.
    model->recorder().setRecordingProject(kunde.id);
    QTest::qWait(100);
    EXPECT_TRUE(view->projectRow()->isVisible());
    EXPECT_EQ(view->projectPicker()->currentText(), QStringLiteral("Kunde Nord"));
    shoot(panels->notes().panel, QStringLiteral("notes-panel-project-five-notes"));
    view->projectPicker()->setCurrentIndex(0);
    EXPECT_EQ(view->projectPicker()->itemText(0), QStringLiteral("Ohne Projekt"));
    EXPECT_EQ(model->recorder().recordingProject(), std::nullopt);

    // Closing hides; the recording goes on.
    view->closeButton()->click();
    EXPECT_FALSE(panels->notes().isVisible());
    EXPECT_TRUE(model->recorder().state().isRecording());
    model->recorder().setSessionForTesting(nullptr);
}

TEST_F(PanelsTest, TrayMenuScreenshots) {
    // The default locale holds for the whole process, so it is set before the delegate is built
    // and put back at the end, or later tests would run with German formats.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // The fixture's model goes first; the menu below belongs to the delegate and shows the
    // delegate's own model.
    model.reset();
    Sesvira::ModelServices services;
    services.meetingSources = sources;
    Sesvira::AppDelegate delegate(services);
    AppModel& m = delegate.model();
    QMenu* menu = delegate.tray().menu();
    // popup() returns at once, unlike exec(), so the test can wait and take the picture. A failed
    // ASSERT leaves this lambda alone, and the test goes on with the next state. Hiding the menu
    // lets the next call open it afresh.
    const auto show = [&](const QString& name) {
        menu->popup(QPoint(200, 100));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
        shoot(menu, name);
        menu->hide();
    };
    show(QStringLiteral("tray-idle"));
    // The states are set without a session behind them. Beyond the menu opening in each of them,
    // nothing is checked.
    m.recorder().setState(Sesvira::RecorderState::recording(QDateTime(QDate(2026, 3, 2), QTime(14, 3)),
                                                            QStringLiteral("Zoom")));
    show(QStringLiteral("tray-recording"));
    m.recorder().setState(Sesvira::RecorderState::finishing());
    m.recorder().setFinishing(Sesvira::Finishing{m.settings().folder(), QStringLiteral("x"), 0.42});
    show(QStringLiteral("tray-finishing"));
    QLocale::setDefault(QLocale::system());
}
