/*
 * Drives the end of a recording through AppModel: the move into the project chosen meanwhile, the
 * texts for silent or lost tracks and failures, and the reply to a pending quit.
 * FinishRecordingTest starts a model with two projects, puts the recorder into the wanted state
 * through its setters and then calls finishRecording() with a prepared file, so no sound is
 * captured. Results are read from the recorder, the selection, the last error and the log. The
 * remaining tests cover the checks made while recording, first through levelTick() and then
 * through the counting functions of RecordingHealth.
 */
#include "support/AppModelFixture.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/recording/RecordingHealth.h"
#include "Sesvira/recording/RecordingSession.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/library/RecordingMeta.h"
#include "support/LogCatcher.h"

#include <QFile>

using Sesvira::AppModel;
using Sesvira::RecordingHealth;
using SesviraKit::Outcome;
using SesviraKit::Recording;

namespace {

// Writes a small stand-alone file under the name a real recording would have. The folder is
// created if needed, and an existing file of the same name is overwritten.
Recording makeRecording(const QString& folder, const QString& name) {
    QDir().mkpath(folder);
    QFile file(folder + QLatin1Char('/') + name + QStringLiteral(".m4a"));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("audio");
    file.close();
    return Recording(file.fileName(), QDateTime::currentDateTimeUtc());
}

class FinishRecordingTest : public AppModelTest {
protected:
    void SetUp() override {
        AppModelTest::SetUp();
        useTempFolder();
        // Has to be set before start(), so that the model comes up with it and a finished test
        // recording isn't sent on to transcription.
        appSettings().setValue(QStringLiteral("autoTranscribe"), false);
        start();
        a = SesviraKit::Project(QStringLiteral("A"), path(QStringLiteral("A")));
        b = SesviraKit::Project(QStringLiteral("B"), path(QStringLiteral("B")));
        // Both folders must exist on disk, as files are moved into them and one test resolves a
        // link to the first.
        QDir().mkpath(a.folder);
        QDir().mkpath(b.folder);
        model->setProjects({a, b});
    }
    // Finishes a recording made in `from`, with the project chosen while it ran.
    QString finish(const SesviraKit::Project* from, std::optional<QUuid> chosen,
                   const QString& name = QStringLiteral("T")) {
        // Without a project the file starts in the general recordings folder, matching the empty
        // start project set below.
        const Recording recording = makeRecording(from ? from->folder : model->settings().folder(), name);
        model->recorder().setRecordingStartProjectForTesting(from ? std::optional(from->id) : std::nullopt);
        model->recorder().setRecordingProject(chosen);
        // The recorder is brought into the state it has between stopping and the finished file,
        // and the start and chosen projects are set before the call because finishRecording()
        // works from them.
        model->recorder().setState(Sesvira::RecorderState::finishing());
        model->finishRecording(Outcome<Recording>(recording), {});
        // The selection holds the path of the recording after a possible move, which lets the
        // tests compare it with the expected place. An empty string means nothing was selected.
        return model->listing().selection().value_or(QString());
    }
    SesviraKit::Project a;
    SesviraKit::Project b;
};

} // namespace

TEST_F(FinishRecordingTest, MovesIntoTheProjectChosenWhileRecording) {
    EXPECT_EQ(finish(&a, a.id, QStringLiteral("zurück")), a.folder + QStringLiteral("/zurück.m4a"))
        << "nothing moves";
    // No project is a choice of its own and not "unchanged": a recording begun in A goes out to
    // the general folder.
    EXPECT_EQ(finish(&a, std::nullopt, QStringLiteral("ohne")),
              model->settings().folder() + QStringLiteral("/ohne.m4a"));
    EXPECT_EQ(finish(nullptr, b.id, QStringLiteral("nach B")), b.folder + QStringLiteral("/nach B.m4a"));
    EXPECT_EQ(finish(&a, QUuid::createUuid(), QStringLiteral("entfernt")),
              a.folder + QStringLiteral("/entfernt.m4a"))
        << "a removed project leaves it where it started";
    EXPECT_TRUE(model->recorder().state().isIdle());
    EXPECT_EQ(model->recorder().finishing(), std::nullopt);
    EXPECT_EQ(model->windows().lastError(), std::nullopt);
}

TEST_F(FinishRecordingTest, FailingMoveKeepsTheRecording) {
    // A file of the same name in B blocks the move, so the recording has to stay in A.
    makeRecording(b.folder, QStringLiteral("Doppelt"));
    LogCatcher log;
    EXPECT_EQ(finish(&a, b.id, QStringLiteral("Doppelt")), a.folder + QStringLiteral("/Doppelt.m4a"));
    ASSERT_TRUE(model->windows().lastError());
    // The searched text ends at the colon, which leaves the reason after it open.
    EXPECT_EQ(log.count(QStringLiteral("Verschieben ins Projekt fehlgeschlagen: ")), 1);
}

TEST_F(FinishRecordingTest, SilentAndLostTrackTexts) {
    const Recording recording = makeRecording(model->settings().folder(), QStringLiteral("Still"));
    SesviraKit::RecordingMeta meta;
    meta.started = QDateTime::currentDateTimeUtc();
    meta.systemSilent = true;
    // The silence flag reaches the model through the saved metadata, so it must be on disk before
    // finishRecording() runs.
    recording.saveMeta(meta);
    model->finishRecording(Outcome<Recording>(recording), {});
    EXPECT_EQ(model->windows().lastError(),
              QStringLiteral("Der Systemton war stumm. Wird gerade etwas über einen anderen Ausgang "
                             "abgespielt? Bitte in den Toneinstellungen das Ausgabegerät prüfen."));
    // The metadata still says the system track was silent, yet only the lost track is told: a lost
    // track takes precedence over a silent one.
    model->finishRecording(Outcome<Recording>(recording), {QStringLiteral("Systemton (Andere)")});
    EXPECT_EQ(model->windows().lastError(),
              QStringLiteral("Gespeichert ohne Systemton (Andere): die Spur war nicht lesbar."));

    LogCatcher log;
    // A failed stop hands over an exception instead of a recording. Its message becomes the last
    // error unchanged, while the log puts its own prefix in front.
    model->finishRecording(Outcome<Recording>::failure(std::make_exception_ptr(
                               SesviraKit::SesviraError::message(QStringLiteral("Die Aufnahme ist leer.")))),
                           {});
    EXPECT_EQ(model->windows().lastError(), QStringLiteral("Die Aufnahme ist leer."));
    EXPECT_EQ(log.count(QStringLiteral("Aufnahme-Stopp fehlgeschlagen: Die Aufnahme ist leer.")), 1);
    EXPECT_TRUE(model->recorder().state().isIdle());
}

TEST_F(FinishRecordingTest, QuitReplyComesAfterTheMoveAndNothingElse) {
    QSignalSpy reply(model.get(), &AppModel::terminateReply);
    QSignalSpy selection(&model.get()->listing(), &Sesvira::Listing::selectionChanged);
    // Stands for a quit request that came while the recording was still being finished;
    // shouldTerminate() sets the same flag.
    model->recorder().setQuitWhenFinishedForTesting(true);
    const Recording recording = makeRecording(model->settings().folder(), QStringLiteral("Quit"));
    model->recorder().setRecordingStartProjectForTesting(std::nullopt);
    // The recording starts without a project and A is chosen, so a move is really due and the test
    // can show that quitting doesn't skip it.
    model->recorder().setRecordingProject(a.id);
    model->recorder().setState(Sesvira::RecorderState::finishing());
    // Called directly instead of through finish(), whose return value is the selection, and that
    // isn't touched when the program is about to quit.
    model->finishRecording(Outcome<Recording>(recording), {});
    EXPECT_EQ(reply.count(), 1);
    EXPECT_TRUE(QFileInfo::exists(a.folder + QStringLiteral("/Quit.m4a")));
    EXPECT_EQ(selection.count(), 0) << "no listing, selection or notification";
}

TEST_F(FinishRecordingTest, IsFinishingComparesCanonicalPaths) {
    ASSERT_TRUE(QFile::link(a.folder, path(QStringLiteral("Link"))));
    // What is being finished is known by its folder and not by a project id, so matching a project
    // has to go by path.
    model->recorder().setFinishing(Sesvira::Finishing{a.folder, QStringLiteral("x"), 0});
    // The link and the trailing slash are two other spellings of A's folder. A plain string
    // comparison would miss both.
    const SesviraKit::Project viaLink(a.id, a.name, path(QStringLiteral("Link")));
    const SesviraKit::Project withSlash(a.id, a.name, a.folder + QLatin1Char('/'));
    EXPECT_TRUE(model->isFinishing(viaLink));
    EXPECT_TRUE(model->isFinishing(withSlash));
    EXPECT_FALSE(model->isFinishing(b));
    // No project at all is no match either, even while something is being finished.
    EXPECT_FALSE(model->isFinishing(std::nullopt));
    model->recorder().setFinishing(std::nullopt);
    EXPECT_FALSE(model->isFinishing(a));
}

// When idle the program may quit at once and no flag is set. While a recording is being finished
// the answer is no, but the wish is remembered, and finishRecording() later answers it with
// terminateReply.
TEST_F(FinishRecordingTest, ShouldTerminate) {
    EXPECT_TRUE(model->shouldTerminate());
    EXPECT_FALSE(model->recorder().quitWhenFinished());
    model->recorder().setState(Sesvira::RecorderState::finishing());
    EXPECT_FALSE(model->shouldTerminate());
    EXPECT_TRUE(model->recorder().quitWhenFinished());
}

TEST_F(FinishRecordingTest, WithoutTrackWritersLevelsAreZeroAndNothingIsUnsaved) {
    // A session that was never started has no track writers.
    model->recorder().setSessionForTesting(
        std::make_shared<Sesvira::RecordingSession>(model->settings().folder(), std::nullopt));
    model->recorder().setState(Sesvira::RecorderState::recording(QDateTime::currentDateTime(), std::nullopt));
    // Starting from levels other than zero shows that the ticks really reset them.
    model->recorder().setLevels(Sesvira::Levels{0.5f, 0.5f});
    LogCatcher log;
    int counter = 0;
    // The counter lives outside the loop so that it carries on from tick to tick, with 60 ticks
    // and three checks making one check every 20 ticks. Three are enough to expose a false warning
    // about unsaved sound, which comes at the second bad check in a row.
    for (int tick = 0; tick < 60; ++tick) { // three health checks
        model->levelTick(counter);
    }
    EXPECT_EQ(model->recorder().levels(), Sesvira::Levels{});
    EXPECT_EQ(model->recorder().unsaved(), Sesvira::SourceFlags{});
    EXPECT_EQ(model->recorder().stalled(), Sesvira::SourceFlags{});
    EXPECT_EQ(model->recorder().unsavedChecks(), 0);
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join(QLatin1Char('\n')).toStdString();
    // Takes the session away and returns to idle, so the fixture isn't torn down with a recording
    // apparently running.
    model->recorder().setSessionForTesting(nullptr);
    model->recorder().setState(Sesvira::RecorderState::idle());
}

TEST(RecordingHealth, Counting) {
    using Checks = std::vector<std::pair<bool, bool>>;
    struct Case {
        const char* name;
        Checks stalled;
        QStringList expected; // titles
    };
    // Gives n checks in which only the microphone is stalled. The round brackets matter: they
    // select the constructor that repeats one pair n times.
    const auto flagged = [](int n) { return Checks(size_t(n), {true, false}); };
    const auto join = [](Checks a, const Checks& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Only an unbroken run counts. Four, a good one and four more are eight bad checks but never
    // five in a row, so nothing is told. Seven in a row warn at the fifth and stay quiet at the
    // sixth and seventh; the first good check then reports the recovery and the second says
    // nothing.
    for (const Case& c : std::vector<Case>{
             {"4, good, 4", join(join(flagged(4), {{false, false}}), flagged(4)), {}},
             {"5", flagged(5), {QStringLiteral("Sesvira empfängt keinen Ton")}},
             {"7 then good",
              join(flagged(7), {{false, false}, {false, false}}),
              {QStringLiteral("Sesvira empfängt keinen Ton"), QStringLiteral("Aufnahme läuft wieder")}},
         }) {
        // The count belongs to the caller and is carried from check to check, so every case needs
        // a fresh one.
        int count = 0;
        QStringList titles;
        for (const auto& [mic, system] : c.stalled) {
            if (const auto message = RecordingHealth::stalledCheck(count, mic, system)) {
                titles.append(message->title);
            }
        }
        EXPECT_EQ(titles, c.expected) << c.name;
    }

    // Starting at four makes the next bad check the fifth, the one that warns. With both sources
    // stalled, the body joins their names with "und" and the log with a comma.
    int count = 4;
    const auto both = RecordingHealth::stalledCheck(count, true, true);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->body,
              QStringLiteral("Mikrofon (Ich) und Systemton (Andere) seit etwa 10 Sekunden ohne Ton. Sesvira "
                             "versucht es weiter. Prüfe Headset oder Audiogerät."));
    EXPECT_EQ(both->log, QStringLiteral("Aufnahme ohne Ton: Mikrofon (Ich), Systemton (Andere)"));

    // Here the second bad check in a row warns. The first good check resets the count, so the next
    // bad one is again the first and stays quiet, and the one after it warns. A recovery is
    // reported only if a warning went before it.
    int unsaved = 0;
    EXPECT_FALSE(RecordingHealth::unsavedCheck(unsaved, false, true));
    EXPECT_FALSE(RecordingHealth::unsavedCheck(unsaved, false, false)) << "once, then good: nothing";
    EXPECT_FALSE(RecordingHealth::unsavedCheck(unsaved, false, true));
    const auto warning = RecordingHealth::unsavedCheck(unsaved, false, true);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->title, QStringLiteral("Sesvira kann die Aufnahme nicht speichern"));
    EXPECT_TRUE(warning->body.startsWith(QStringLiteral("Systemton (Andere) lässt sich nicht")));
    EXPECT_FALSE(RecordingHealth::unsavedCheck(unsaved, false, true)) << "more: nothing";
    const auto clear = RecordingHealth::unsavedCheck(unsaved, false, false);
    ASSERT_TRUE(clear);
    EXPECT_EQ(clear->title, QStringLiteral("Aufnahme wird wieder gespeichert"));
}
