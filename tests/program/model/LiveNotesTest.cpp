// The notes panel and the finished recording show the same second for the same note, on a real
// recording of the test sound server.
#include "ManualRecordingFixture.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/recording/RecordingSession.h"
#include "Sesvira/views/panels/NotesPanelView.h"
#include "SesviraKit/core/Format.h"

#include <QLabel>
#include <QRegularExpression>

#include <cmath>

using Sesvira::AppModel;

namespace {

class LiveNotesTest : public ManualRecordingTest {};

// The times the panel's rows show, oldest first.
QStringList shownTimes(const Sesvira::NotesPanelView& panel) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    static const QRegularExpression time(QStringLiteral("^\\d+:\\d\\d$"));
    QStringList times;
    for (const QLabel* label : panel.findChildren<QLabel*>()) {
        if (label != panel.clockLabel() && time.match(label->text()).hasMatch()) {
            times << label->text();
        }
    }
    return times;
}

} // namespace

TEST_F(LiveNotesTest, PanelAndRecordingShowTheSameSecond) {
    AppModel& m = start();
    Sesvira::NotesPanelView panel(m);
    panel.show();
    m.startRecording();
    ASSERT_TRUE(m.recorder().state().isRecording())
        << m.windows().lastError().value_or(QString()).toStdString();
    ASSERT_TRUE(waitUntil([&] { return m.recorder().session()->audioDelay().has_value(); }, 20000))
        << "no audio arrived";
    const double delay = *m.recorder().session()->audioDelay();
    ASSERT_GT(delay, 0.0);
    // Typing began where the session's clock and the recording's fall on two sides of a second:
    // half the delay's fraction after a whole second of the session.
    const QDateTime started = m.recorder().session()->started();
    const double fraction = delay - std::floor(delay);
    QStringList expected;
    for (const int second : {5, 9}) {
        const double session = second + std::floor(delay) + fraction / 2;
        m.addLiveNote(QStringLiteral("Notiz %1").arg(second),
                      started.addMSecs(qint64(std::llround(session * 1000))));
        expected << SesviraKit::Format::time(session - delay);
        ASSERT_NE(expected.last(), SesviraKit::Format::time(session)) << "the two clocks differ here";
    }
    const QStringList duringRecording = shownTimes(panel);
    ASSERT_EQ(duringRecording, expected);

    waitUntil([] { return false; }, 1000);
    m.stopRecording();
    ASSERT_TRUE(waitUntil([&] { return m.recorder().state().isIdle(); }, 60000));
    ASSERT_EQ(m.listing().recordings().size(), 1u)
        << m.windows().lastError().value_or(QString()).toStdString();
    QStringList stored;
    for (const auto& note : m.listing().recordings().front().loadNotes()) {
        stored << SesviraKit::Format::time(note.time);
    }
    EXPECT_EQ(stored, duringRecording) << "the recording lists the notes at the seconds the panel showed";
    EXPECT_EQ(shownTimes(panel), duringRecording) << "and the panel still does after the stop";
}
