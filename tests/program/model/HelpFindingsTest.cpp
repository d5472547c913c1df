/*
 * Checks the findings the help shows about the app's state and the plain-text status report that
 * includes them. A test brings the model and the shared RemoteAI object into a state, asks
 * helpFindings or helpStatusReport, and compares ids, order or exact wording. The system
 * permissions are handed in as a HelpSystemState, so all but the last test are independent of the
 * machine's own microphone and accessibility settings. Settings that decide the recordings folder
 * must be in place before the model starts, which is why the fixture's begin() does both.
 */
#include "support/AppModelFixture.h"

#include "Sesvira/model/FlatpakImport.h"
#include "Sesvira/model/HelpFinding.h"
#include "SesviraKit/ai/SummaryManager.h"
#include "SesviraKit/remote/RemoteAI.h"
#include "SesviraKit/transcription/EngineManager.h"
#include "support/HttpTestServer.h"
#include "support/ServerReplies.h"
#include "support/TestEnvironment.h"

using namespace Sesvira;

namespace {

// Reduces findings to their ids in the order given, so tests can check presence and rank without
// depending on wording.
QStringList ids(const QList<HelpFinding>& findings) {
    QStringList list;
    for (const HelpFinding& f : findings) {
        list << f.id;
    }
    return list;
}

// The first value is the microphone permission, the second accessibility: {false, true} brings the
// "microphone" finding, {true, false} can bring "ax".
const HelpSystemState allowed{true, true};

class HelpFindings : public AppModelTest {
protected:
    // Without a chosen folder the recordings folder lies in the sandboxed build's data, the one
    // folder that is not the user's choice.
    AppModel& begin(bool chosenFolder = true) {
        if (chosenFolder) {
            useTempFolder();
            return start();
        }
        const QString home = path(QStringLiteral("home"));
        // Stored before start(), and below the same home that the services name, so the model
        // takes the folder for the sandboxed build's and reports it as not chosen.
        appSettings().setValue(QStringLiteral("folder"),
                               FlatpakImport::containerRoot(home) + QStringLiteral("/Aufnahmen"));
        Sesvira::ModelServices services;
        services.flatpakHome = home;
        return start(services);
    }

    // Fills in the server's fields without contacting it. An empty model name stands for an
    // ability the server lacks, so serverReady(true, false) is a server that transcribes but
    // cannot chat. The object is shared, so the values stay until something sets them again.
    void serverReady(bool transcribe, bool chat) {
        auto& remote = SesviraKit::RemoteAI::shared();
        remote.setEnabled(true);
        remote.setBaseURL(QStringLiteral("http://127.0.0.1:9"));
        remote.setTranscriptionModel(transcribe ? QStringLiteral("whisper-1") : QString());
        remote.setChatModel(chat ? QStringLiteral("llama") : QString());
    }
};

// Adds nothing to the fixture; it gives the report tests a suite name of their own.
class StatusReport : public HelpFindings {};

} // namespace

TEST_F(HelpFindings, FolderNotChosenComesFirst) {
    AppModel& m = begin(false);
    const auto findings = m.helpFindings(allowed);
    // An ASSERT, because first() on an empty list would be undefined.
    ASSERT_FALSE(findings.isEmpty());
    EXPECT_EQ(findings.first().id, QStringLiteral("folder"));
    EXPECT_EQ(findings.first().level, HelpFinding::Level::warning);
    ASSERT_TRUE(findings.first().action.has_value());
    EXPECT_EQ(findings.first().action->label, QStringLiteral("Ordner wählen …"));
}

TEST_F(HelpFindings, AppsAndAutomaticRecording) {
    AppModel& m = begin();
    struct Case {
        bool autoRecord;
        QSet<QString> watched;
        bool noApps;
        bool autoOff;
    };
    // An entry helps only if it belongs to an app known here: the unknown id and the other
    // platform's key count like an empty set. In the last row nothing is ticked either, yet
    // "no-apps" stays away because with automatic recording off only "auto-off" matters.
    const Case cases[] = {
        {true, {}, true, false},
        {true, {QStringLiteral("org.example.unknown")}, true, false},
        {true, {QStringLiteral("us.zoom.")}, false, false},
        // A key the other platform's build stored for a row Linux has not: no app at all.
        {true, {QStringLiteral("com.apple.mobilephone")}, true, false},
        {true, {QStringLiteral("starface")}, false, false},
        {true, {QStringLiteral("com.google.Chrome")}, false, false},
        {false, {}, false, true},
    };
    // All rows share one model, so each sets both values and none inherits from the row before.
    for (const Case& c : cases) {
        m.setAutoRecord(c.autoRecord);
        m.setWatchedApps(c.watched);
        const QStringList found = ids(m.helpFindings(allowed));
        EXPECT_EQ(found.contains(QStringLiteral("no-apps")), c.noApps) << found.join(',').toStdString();
        EXPECT_EQ(found.contains(QStringLiteral("auto-off")), c.autoOff) << found.join(',').toStdString();
    }
}

TEST_F(HelpFindings, ServerAndEngineAndModel) {
    AppModel& m = begin();
    auto& remote = SesviraKit::RemoteAI::shared();
    // Switched on and selected as engine, but this test has filled in neither address nor model
    // name yet.
    remote.setEnabled(true);
    m.engines().setSelectedID(QStringLiteral("remote"));
    QStringList found = ids(m.helpFindings(allowed));
    EXPECT_TRUE(found.contains(QStringLiteral("remote"))) << found.join(',').toStdString();
    // Proves presence too: indexOf gives -1 for a missing id, and no position of "remote" is below
    // that. The cause has to come before its effect, the missing engine.
    EXPECT_LT(found.indexOf(QStringLiteral("remote")), found.indexOf(QStringLiteral("engine")));
    EXPECT_TRUE(found.contains(QStringLiteral("llm")));

    serverReady(true, false);
    m.engines().setSelectedID(QStringLiteral("remote"));
    found = ids(m.helpFindings(allowed));
    EXPECT_FALSE(found.contains(QStringLiteral("remote"))) << found.join(',').toStdString();
    EXPECT_FALSE(found.contains(QStringLiteral("engine"))) << "a server that transcribes counts as an engine";

    // Transcribing still works, but the server now has a second job and its chat model is empty.
    // The same id "remote" reports a gap in either role.
    m.summaries().setSelectedID(QStringLiteral("remote"));
    found = ids(m.helpFindings(allowed));
    EXPECT_TRUE(found.contains(QStringLiteral("remote"))) << "the server as summary model cannot chat";

    // With both names filled in, the server satisfies both roles, so the finding about a missing
    // summary model goes as well.
    serverReady(true, true);
    found = ids(m.helpFindings(allowed));
    EXPECT_FALSE(found.contains(QStringLiteral("remote")));
    EXPECT_FALSE(found.contains(QStringLiteral("llm"))) << found.join(',').toStdString();
}

// Address and names are filled in, but the connection check found the server unable: the finding
// names what it found, not missing fields.
TEST_F(HelpFindings, TheServerFindingNamesWhatTheConnectionCheckFound) {
    using SesviraTest::HttpTestServer;
    struct Case {
        const char* name;
        std::function<HttpTestServer::Response(const HttpTestServer::Request&)> server;
        // Gives the server exactly one role per row; the other selection is set to an empty id, so
        // only the ability under test can cause the finding.
        const char* selected; // "engine" or "summary"
        QString message;
    };
    const Case cases[] = {
        {"llama-server cannot transcribe",
         [](const HttpTestServer::Request& request) {
             return SesviraTest::ServerReplies::llamaServer(request);
         },
         "engine",
         "Der Server kann nicht transkribieren (501): „The current model does not support audio input.“ "
         "Wähle "
         "unter Einstellungen › Engines eine Engine auf diesem Computer oder trage unter Externe KI einen "
         "Server ein, der transkribiert."},
        {"whisper-server cannot chat",
         [](const HttpTestServer::Request& request) {
             return SesviraTest::ServerReplies::whisperServer(request);
         },
         "summary",
         "Der Server fasst nicht zusammen (404): „File Not Found (/v1/chat/completions)“. Wähle unter "
         "Einstellungen › Engines ein KI-Modell auf diesem Computer oder trage unter Externe KI einen Server "
         "und ein Modell ein, die zusammenfassen."},
    };
    AppModel& m = begin();
    auto& remote = SesviraKit::RemoteAI::shared();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row, alive until the end of the loop body, so it can answer the
        // check started further down.
        HttpTestServer server([&](const HttpTestServer::Request& request) { return c.server(request); });
        remote.setEnabled(true);
        remote.setBaseURL(server.baseUrl() + "v1");
        // Both names are filled in for both rows, which rules out missing fields as the reason for
        // the finding.
        remote.setTranscriptionModel(QStringLiteral("whisper-1"));
        remote.setChatModel(QStringLiteral("gpt-4o-mini"));
        m.engines().setSelectedID(QString::fromLatin1(c.selected) == "engine" ? QStringLiteral("remote")
                                                                              : QString());
        m.summaries().setSelectedID(QString::fromLatin1(c.selected) == "summary" ? QStringLiteral("remote")
                                                                                 : QString());
        // The result arrives through a callback, so the test has to wait for it. Asking for
        // findings earlier would miss what the check learned, and the detail text below quotes the
        // server's status and message.
        bool checked = false;
        remote.checkServer([&](SesviraKit::RemoteAI::ServerCheck) { checked = true; });
        ASSERT_TRUE(waitUntil([&] { return checked; }, 30000));
        const auto findings = m.helpFindings(allowed);
        const auto found = std::find_if(findings.begin(), findings.end(), [](const HelpFinding& f) {
            return f.id == QStringLiteral("remote");
        });
        // Must stop the test here, since the next lines dereference the iterator. The ids in the
        // message show what was found instead.
        ASSERT_NE(found, findings.end()) << ids(findings).join(',').toStdString();
        EXPECT_EQ(found->title, QStringLiteral("Externer Server nicht bereit"));
        EXPECT_EQ(found->detail, c.message);
    }
    // Without address the old reason stands.
    remote.setBaseURL(QString());
    // The server is still in use at this point: the last row left it selected for summaries. With
    // the address gone, the missing field is named and no longer the 404 from the last check.
    const auto findings = m.helpFindings(allowed);
    const auto found = std::find_if(findings.begin(), findings.end(),
                                    [](const HelpFinding& f) { return f.id == QStringLiteral("remote"); });
    ASSERT_NE(found, findings.end());
    EXPECT_EQ(found->detail, QStringLiteral("Als Engine oder Modell ist „Externer Server“ gewählt, aber "
                                            "Adresse oder Modellname fehlen."));
}

TEST_F(HelpFindings, MicrophoneAndAccessibility) {
    AppModel& m = begin();
    // "ax" needs three things at once: the restriction to Meet in the browser, a ticked browser
    // and no accessibility permission. Starting from the state that has all three, the checks
    // below take away one at a time and expect the finding to go.
    m.setBrowserMeetOnly(true);
    m.setWatchedApps({QStringLiteral("com.google.Chrome")});
    EXPECT_TRUE(ids(m.helpFindings({false, true})).contains(QStringLiteral("microphone")));
    EXPECT_FALSE(ids(m.helpFindings({true, true})).contains(QStringLiteral("ax")));
    EXPECT_TRUE(ids(m.helpFindings({true, false})).contains(QStringLiteral("ax")));
    m.setBrowserMeetOnly(false);
    EXPECT_FALSE(ids(m.helpFindings({true, false})).contains(QStringLiteral("ax")));
    m.setBrowserMeetOnly(true);
    m.setWatchedApps({QStringLiteral("us.zoom.")});
    EXPECT_FALSE(ids(m.helpFindings({true, false})).contains(QStringLiteral("ax"))) << "no browser ticked";
}

TEST_F(HelpFindings, FindingsDifferingOnlyInActionAreEqual) {
    HelpFinding a{QStringLiteral("engine"), HelpFinding::Level::warning, QStringLiteral("T"),
                  QStringLiteral("D"),
                  HelpFinding::LabelledAction{QStringLiteral("A"), {HelpFinding::Action::Kind::folder}}};
    HelpFinding b = a;
    // The level changes along with the action and the two still count as equal, so only id, title
    // and detail can matter.
    b.level = HelpFinding::Level::info;
    b.action = HelpFinding::LabelledAction{QStringLiteral("B"),
                                           {HelpFinding::Action::Kind::settings, SettingsTab::engines}};
    EXPECT_EQ(a, b);
    // Equal findings must hash alike, or a QSet or QHash would treat them as different entries.
    EXPECT_EQ(qHash(a), qHash(b));
    b.detail = QStringLiteral("anders");
    EXPECT_NE(a, b);
}

TEST_F(HelpFindings, ActionsReplaceTheHelpSheet) {
    AppModel& m = begin();
    m.windows().setSheet(Sesvira::Sheet::help);
    // The help sheet is still open when the action runs; the new sheet takes its place without
    // having to be closed first.
    m.performFindingAction({HelpFinding::Action::Kind::folder});
    EXPECT_EQ(m.windows().sheet(), Sesvira::Sheet::folder);
    m.windows().setSheet(Sesvira::Sheet::help);
    // This action carries a tab as well, so both the sheet and the tab in the settings are
    // checked.
    m.performFindingAction({HelpFinding::Action::Kind::settings, SettingsTab::engines});
    EXPECT_EQ(m.windows().sheet(), Sesvira::Sheet::settings);
    EXPECT_EQ(m.windows().settingsTab(), SettingsTab::engines);
}

TEST_F(StatusReport, TheExampleStateGivesSeventeenLines) {
    AppModel& m = begin(false);
    // Automatic recording with no app ticked, no folder chosen and both permissions denied:
    // together these give the warnings spelled out in the last line.
    m.setAutoRecord(true);
    m.setWatchedApps({});
    const QString report = m.helpStatusReport({false, false}, QDateTime::currentDateTime());
    // A final line break would make split() return an empty eighteenth entry.
    EXPECT_FALSE(report.endsWith(QLatin1Char('\n')));
    const QStringList lines = report.split(QLatin1Char('\n'));
    // Stops here on a wrong count, because the fixed indexes below would read past the end or
    // compare the wrong lines.
    ASSERT_EQ(lines.size(), 17) << report.toStdString();
    for (const QString& line : lines) {
        EXPECT_TRUE(line.startsWith(QStringLiteral("- "))) << line.toStdString();
    }
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("- Sesvira "))) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral(" (Build "))) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("), Download-Version, ")));
    EXPECT_EQ(lines[4], QStringLiteral("- Angehakte Apps: keine"));
    EXPECT_EQ(lines[5], QStringLiteral("- Zuletzt erkanntes Meeting seit Start von Sesvira: keins"));
    EXPECT_EQ(lines[6], QStringLiteral("- Aufnahme: keine"));
    EXPECT_EQ(lines[7], QStringLiteral("- Aufnahmeordner: nicht gewählt"));
    EXPECT_EQ(lines[8], QStringLiteral("- Mikrofon-Freigabe: abgelehnt"));
    EXPECT_EQ(lines[11], QStringLiteral("- KI-Modell für Zusammenfassungen: keins installiert"));
    EXPECT_EQ(lines[13], QStringLiteral("- Aufnahmen: 0"));
    // The findings appear in their usual order, each as title and detail in brackets, joined by
    // semicolons on one line. Accessibility is denied too but not listed, since no browser is
    // ticked.
    EXPECT_EQ(
        lines[16],
        QStringLiteral(
            "- Auffälligkeiten: Kein Aufnahmeordner gewählt (Ohne Ordner nimmt Sesvira nicht auf.); "
            "Kein Zugriff aufs Mikrofon (Ohne diese Freigabe fehlt deine Stimme in der Aufnahme.); "
            "Keine Meeting-App ausgewählt (Die automatische Aufnahme ist an, aber keine App ist angehakt.); "
            "Keine Transkriptions-Engine installiert (Aufnehmen geht, aber ohne Engine entsteht kein "
            "Transkript.); Kein KI-Modell installiert (Für Zusammenfassungen und ausführliche Antworten "
            "der Hilfe ein Modell laden.)"));
}

TEST_F(StatusReport, RecordingRecordingsMeetingAndCloudFolder) {
    AppModel& m = begin();
    const QDateTime since = QDateTime::currentDateTime().addSecs(-60);
    // The states are set directly, so no audio is recorded and no meeting has to be detected.
    m.recorder().setState(Sesvira::RecorderState::recording(since, QStringLiteral("Zoom")));
    m.recorder().setLastMeeting(Sesvira::LastMeeting{QStringLiteral("Zoom"), since});
    const QDateTime older = QDateTime(QDate(2026, 12, 1), QTime(9, 0));
    const QDateTime newer = QDateTime(QDate(2026, 12, 17), QTime(14, 30));
    // Only the listing is filled; the report needs the dates and the number, not the files. Of the
    // two, 17 December at 14:30 is the one it must name as newest.
    m.listing().setRecordings({SesviraKit::Recording(path(QStringLiteral("Aufnahmen/b.m4a")), newer),
                               SesviraKit::Recording(path(QStringLiteral("Aufnahmen/a.m4a")), older)});
    QStringList lines = m.helpStatusReport(allowed, QDateTime::currentDateTime()).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 17);
    EXPECT_TRUE(
        lines[5].startsWith(QStringLiteral("- Zuletzt erkanntes Meeting seit Start von Sesvira: Zoom am ")));
    EXPECT_TRUE(lines[6].startsWith(QStringLiteral("- Aufnahme: läuft seit "))) << lines[6].toStdString();
    EXPECT_TRUE(lines[6].endsWith(QStringLiteral(" (Zoom)"))) << lines[6].toStdString();
    EXPECT_EQ(lines[7], QStringLiteral("- Aufnahmeordner: gewählt"));
    EXPECT_EQ(lines[8], QStringLiteral("- Mikrofon-Freigabe: erlaubt"));
    // The expected text is built with the default locale in the same short format, so the test
    // holds on machines with other date styles.
    const QLocale locale;
    EXPECT_EQ(lines[13], QStringLiteral("- Aufnahmen: 2, neueste vom ") +
                             locale.toString(newer.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
                             locale.toString(newer.time(), QLocale::ShortFormat));

    // Without an app name the brackets must disappear altogether and not stay behind empty.
    m.recorder().setState(Sesvira::RecorderState::recording(since, std::nullopt));
    lines = m.helpStatusReport(allowed, QDateTime::currentDateTime()).split(QLatin1Char('\n'));
    EXPECT_FALSE(lines[6].contains(QLatin1Char('(')));

    // An ordinary temporary folder; the "Nextcloud" in its path is all that marks it as a cloud
    // folder.
    const QString cloud = path(QStringLiteral("Nextcloud/Aufnahmen"));
    QDir().mkpath(cloud);
    m.setFolder(cloud);
    lines = m.helpStatusReport(allowed, QDateTime::currentDateTime()).split(QLatin1Char('\n'));
    EXPECT_EQ(lines[7], QStringLiteral("- Aufnahmeordner: gewählt, liegt in einem Cloud-Ordner"));
}

TEST_F(StatusReport, OnTheTestServicesTheMicrophoneIsAllowed) {
    SV_REQUIRE_SERVICE(SesviraTest::pulseAudioMissing());
    AppModel& m = begin();
    // Called without arguments, so the permissions come from the system and not from the test;
    // hence the need for the audio service above.
    const QStringList lines = m.helpStatusReport().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 17);
    EXPECT_TRUE(lines[8].endsWith(QStringLiteral("erlaubt"))) << lines[8].toStdString();
    EXPECT_FALSE(lines[8].endsWith(QStringLiteral("abgelehnt")));
}
