/*
 * Checks that moments stored in UTC come out as Berlin clock time wherever the program writes
 * them. The fixture sets time zone and language, and moments() supplies a UTC time with the texts
 * expected for it. The test passes each moment through every formatter in turn, and the path built
 * for the new recording becomes the recording that the export checks use.
 */
#include "support/AppModelFixture.h"

#include "Sesvira/recording/RecordingSession.h"
#include "Sesvira/shell/TrayMenu.h"
#include "Sesvira/views/main/RowDelegate.h"
#include "SesviraKit/core/Format.h"
#include "SesviraKit/library/Recording.h"
#include "SesviraKit/library/SummaryPDF.h"
#include "SesviraKit/library/Transcript.h"
#include "support/TimeZoneScope.h"

#include <QLocale>
#include <QTimeZone>

using Sesvira::AppModel;

namespace {

// One moment in winter and one in summer, made in UTC as the program makes them, and the local
// clock time Berlin shows then.
struct Moment {
    // Carries UTC explicitly, so code that skips the conversion would show 13:03 where 14:03 is
    // expected.
    QDateTime utc;
    QString clock; // "HH:mm" in Berlin
    QString name;  // the file name a recording started then gets
};

const std::vector<Moment>& moments() {
    // Berlin is one hour ahead in winter and two in summer. The second moment also crosses
    // midnight: 22:30 on 1 July becomes 00:30 on 2 July, so a date left in UTC fails too.
    static const std::vector<Moment> list{
        {QDateTime(QDate(2026, 12, 19), QTime(13, 3), QTimeZone::utc()), QStringLiteral("14:03"),
         QStringLiteral("2026-12-19 14.03")},
        {QDateTime(QDate(2026, 7, 1), QTime(22, 30), QTimeZone::utc()), QStringLiteral("00:30"),
         QStringLiteral("2026-07-02 00.30")},
    };
    return list;
}

class LocalTimesTest : public AppModelTest {
protected:
    // The default locale applies to the whole process and has to be set before any text is
    // formatted.
    void SetUp() override {
        AppModelTest::SetUp();
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        useTempFolder();
    }
    // As a member it is in force before SetUp() runs and until after TearDown().
    SesviraTest::TimeZoneScope berlin{"Europe/Berlin"};
};

} // namespace

// Every place that shows a moment shows Berlin's clock: the tray's recording line, a new recording's
// name (the detail title), the list row, the export headers, the summary's facts and date, and the
// status report.
TEST_F(LocalTimesTest, EveryShownTimeIsTheLocalClock) {
    AppModel& m = start();
    for (const Moment& moment : moments()) {
        SCOPED_TRACE(moment.clock.toStdString());
        const QString day = moment.name.left(10);
        // Rearranges the local day from the file name: "2026-12-19" becomes "19.12.2026".
        const QString germanDay = day.mid(8, 2) + '.' + day.mid(5, 2) + '.' + day.left(4);

        const auto state = Sesvira::RecorderState::recording(moment.utc, QStringLiteral("Zoom"));
        EXPECT_EQ(Sesvira::TrayMenu::recordingLine(state),
                  QStringLiteral("Aufnahme läuft (Zoom) seit ") + moment.clock);

        // The clock is passed in as a function, so the name follows the fixed moment and not the
        // time of the run.
        const QString audio = Sesvira::RecordingSession::audioPath(m.settings().folder(), std::nullopt,
                                                                   [&] { return moment.utc; });
        // Cuts only after the last dot; baseName() would stop at the dot inside "14.03".
        EXPECT_EQ(QFileInfo(audio).completeBaseName(), moment.name);

        EXPECT_TRUE(Sesvira::RowDelegate::dateText(moment.utc).endsWith(QStringLiteral(", ") + moment.clock))
            << Sesvira::RowDelegate::dateText(moment.utc).toStdString();

        const SesviraKit::Recording recording(audio, moment.utc);
        // value(0) gives an empty string for an empty list, so missing headers fail the check
        // instead of crashing. Day and month, "19.12.", are compared without the year.
        const QString header = recording.exportHeaderLines().value(0);
        EXPECT_TRUE(header.contains(moment.clock) && header.contains(germanDay.left(6)))
            << header.toStdString();
        const QString markdown = recording.markdown(SesviraKit::Transcript{});
        EXPECT_TRUE(markdown.contains(QStringLiteral("- Aufnahme: ")) && markdown.contains(moment.clock))
            << markdown.toStdString();
        // Without this flag the loop would pass silently if the fact were missing.
        bool timeFact = false;
        for (const auto& fact : SesviraKit::SummaryPDF::factsOf(recording)) {
            if (fact.label == QStringLiteral("Uhrzeit")) {
                timeFact = true;
                EXPECT_EQ(fact.value, moment.clock + QStringLiteral(" Uhr"));
            }
        }
        EXPECT_TRUE(timeFact);
        EXPECT_EQ(SesviraKit::Format::dateTime(moment.utc), germanDay + QStringLiteral(", ") + moment.clock);

        // The report reads the recorder, so the state has to be set first. The same moment serves
        // as now and as the start, so both lines show one clock time.
        m.recorder().setState(state);
        const QStringList report = m.helpStatusReport(Sesvira::HelpSystemState{}, moment.utc).split('\n');
        ASSERT_GE(report.size(), 7);
        EXPECT_TRUE(report[1].startsWith(QStringLiteral("- Jetzt: ")) && report[1].endsWith(moment.clock))
            << report[1].toStdString();
        EXPECT_TRUE(report[6].contains(QStringLiteral("läuft seit ")) &&
                    report[6].contains(moment.clock + QStringLiteral(" (Zoom)")))
            << report[6].toStdString();
    }
    m.recorder().setState(Sesvira::RecorderState::idle());
}
