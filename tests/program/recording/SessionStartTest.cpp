/*
 * Checks how a RecordingSession claims its file name and what it leaves on disk when it cannot
 * start. Creating a session picks a free name in the given folder, makes the sidecar folder that
 * reserves it, and fills a stage folder under a shared root; the audio file itself is not there
 * yet. The naming tests hand in a fixed or ticking clock and a temporary folder, so expected names
 * can be written out in full. The last test needs a sound server, because it makes the capture
 * itself fail and then looks at what was removed.
 */
#include "support/SessionFixtures.h"

#include "Sesvira/recording/RecordingSession.h"
#include "SesviraKit/core/SesviraError.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace SesviraKit;
using namespace SessionTest;
using Sesvira::RecordingSession;

namespace {

// Passed to the sessions as their clock. The 30 seconds do not show up in the names: 14:07:30
// becomes "14.07".
QDateTime march5() {
    return QDateTime(QDate(2024, 3, 5), QTime(14, 7, 30));
}

QString fileName(const QString& path) {
    return QFileInfo(path).fileName();
}

// A file that cannot be opened reads as an empty string, so a comparison with a non-empty text
// fails without a check of its own.
QString readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

TEST(SessionName, SameMinuteSameAppGetsACounterAndAManualStartNoSuffix) {
    QTemporaryDir dir;
    RecordingSession first(dir.path(), QStringLiteral("Zoom"), march5);
    // The first recording is still running (no audio file yet); its sidecar
    // folder holds the name.
    RecordingSession second(dir.path(), QStringLiteral("Zoom"), march5);
    // Without an app the base name is "2024-03-05 14.07", which neither Zoom name equals, so this
    // third start in the same minute needs no counter.
    RecordingSession manual(dir.path(), std::nullopt, march5);

    EXPECT_EQ(fileName(first.recording().audio()), QStringLiteral("2024-03-05 14.07 Zoom.m4a"));
    EXPECT_EQ(fileName(second.recording().audio()), QStringLiteral("2024-03-05 14.07 Zoom (2).m4a"));
    EXPECT_EQ(fileName(manual.recording().audio()), QStringLiteral("2024-03-05 14.07.m4a"));
    EXPECT_EQ(QFileInfo(first.recording().audio()).absolutePath(), QDir(dir.path()).absolutePath());

    for (const RecordingSession* session : {&first, &second, &manual}) {
        const Recording& recording = session->recording();
        EXPECT_TRUE(QFileInfo(recording.sidecarFolder()).isDir());
        EXPECT_FALSE(QFileInfo::exists(recording.audio()));
        // The stage records where the finished audio belongs, as the full path and with no line
        // break after it.
        EXPECT_EQ(readAll(session->stage().folder() + QStringLiteral("/target.txt")), recording.audio());
        EXPECT_EQ(QFileInfo(session->stage().folder()).absolutePath(), RecordingStage::root());
    }
    // Running recordings hold their stages: a start of another program takes none of them.
    size_t staged = 0;
    // The stage root is shared, so other stages may be listed there. Only those whose audio would
    // lie in this test's folder count; each comparison adds 0 or 1.
    for (const RecordingStage& stage : RecordingStage::pending()) {
        staged += QFileInfo(stage.recording().audio()).absolutePath() == QDir(dir.path()).absolutePath();
    }
    EXPECT_EQ(staged, 0u);
}

TEST(SessionName, NameTakenByAnyAudioFileOrSidecarAndAppNamesStayInTheFolder) {
    struct Case {
        const char* existing; // created before the session, "" for none
        std::optional<QString> app;
        QString expected;
    };
    // One existing entry is enough to push the name to "(2)", whatever its extension. The last two
    // rows create nothing: "/" and ":" each become "-", and an app name of blanks gives no suffix.
    const Case cases[] = {
        {"2024-03-05 14.07.wav", std::nullopt, QStringLiteral("2024-03-05 14.07 (2).m4a")},
        {"2024-03-05 14.07 Zoom.m4a", QStringLiteral("Zoom"),
         QStringLiteral("2024-03-05 14.07 Zoom (2).m4a")},
        {".sesvira/2024-03-05 14.07 Teams/", QStringLiteral("Teams"),
         QStringLiteral("2024-03-05 14.07 Teams (2).m4a")},
        // A file of the user's that the Markdown copy or an export would overwrite.
        {"2024-03-05 14.07.md", std::nullopt, QStringLiteral("2024-03-05 14.07 (2).m4a")},
        {"2024-03-05 14.07 – Zusammenfassung.pdf", std::nullopt, QStringLiteral("2024-03-05 14.07 (2).m4a")},
        {"", QStringLiteral("Meet/Web: Chrome"), QStringLiteral("2024-03-05 14.07 Meet-Web- Chrome.m4a")},
        {"", QStringLiteral("  "), QStringLiteral("2024-03-05 14.07.m4a")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.existing);
        QTemporaryDir dir;
        const QString existing = QString::fromUtf8(c.existing);
        // A trailing slash in the row asks for a folder, here a sidecar without its audio file;
        // mkpath also creates the ".sesvira" parent.
        if (existing.endsWith(QLatin1Char('/'))) {
            ASSERT_TRUE(QDir(dir.path()).mkpath(existing));
        } else if (!existing.isEmpty()) {
            writeBytes(dir.filePath(existing), "alt");
        }
        RecordingSession session(dir.path(), c.app, march5);
        EXPECT_EQ(fileName(session.recording().audio()), c.expected);
        EXPECT_EQ(QFileInfo(session.recording().audio()).absolutePath(), QDir(dir.path()).absolutePath());
        // Only the file name is cleaned up; the session keeps the app name as it was given,
        // slashes and blanks included.
        EXPECT_EQ(session.app(), c.app);
    }
}

TEST(SessionName, EachFurtherCandidateTakesTheTimeAfresh) {
    QTemporaryDir dir;
    writeBytes(dir.filePath(QStringLiteral("2024-03-05 14.07.m4a")), "alt");
    int calls = 0;
    // The first call gives 14:07:30 and the second 14:08:30. "14.07" is taken, so the second
    // candidate is built from the new time and keeps its counter, giving "14.08 (2)" although a
    // plain "14.08" would be free.
    const auto ticking = [&calls] { return march5().addSecs(60 * calls++); };
    EXPECT_EQ(fileName(RecordingSession::audioPath(dir.path(), std::nullopt, ticking)),
              QStringLiteral("2024-03-05 14.08 (2).m4a"));
}

TEST(SessionName, FolderThatCannotHoldASidecarFailsTheCreation) {
    QTemporaryDir dir;
    const QString notAFolder = dir.filePath(QStringLiteral("Datei"));
    writeBytes(notAFolder, "kein Ordner");
    // Compared as a count before and after, since the shared root may already hold stages. A
    // failed creation must not add one.
    const size_t before = RecordingStage::pending().size();
    EXPECT_THROW(RecordingSession(notAFolder, std::nullopt, march5), SesviraError);
    EXPECT_EQ(RecordingStage::pending().size(), before);
}

namespace {

// Makes the monitor of the default sink the default source for the test's
// duration: the microphone capture takes no monitor for a microphone.
class MonitorAsDefaultSource {
public:
    MonitorAsDefaultSource() {
        QProcess info;
        info.start(QStringLiteral("pactl"), {QStringLiteral("get-default-source")});
        info.waitForFinished(5000);
        previous_ = QString::fromUtf8(info.readAllStandardOutput()).trimmed();
        // An empty result of the command counts as success.
        ok_ = run(QStringLiteral("pactl"),
                  {QStringLiteral("set-default-source"), QStringLiteral("sesvira_speakers.monitor")})
                  .isEmpty();
    }
    ~MonitorAsDefaultSource() {
        run(QStringLiteral("pactl"), {QStringLiteral("set-default-source"), previous_});
    }
    // Without a previous source there would be nothing to put back, so that also counts as not ok.
    bool ok() const { return ok_ && !previous_.isEmpty(); }

private:
    QString previous_;
    bool ok_ = false;
};

} // namespace

TEST(SessionStart, FailedCaptureRemovesTheSidecarAndTheStage) {
    SV_REQUIRE_SERVICE(SesviraTest::pulseAudioMissing());
    QTemporaryDir dir;
    RecordingSession session(dir.path(), QStringLiteral("Zoom"), march5);
    // Declared after the session, so it is destroyed first and the default source is restored on
    // every way out of the test.
    const MonitorAsDefaultSource monitor;
    ASSERT_TRUE(monitor.ok());
    try {
        session.start();
        // Does not end the test, so the checks of the leftovers below still run.
        ADD_FAILURE() << "start succeeded without a microphone";
    } catch (const SesviraError& error) {
        EXPECT_EQ(error.errorDescription(), QStringLiteral("Kein Mikrofon gefunden oder keine Berechtigung"));
    }
    EXPECT_FALSE(QFileInfo::exists(session.recording().sidecarFolder()));
    EXPECT_FALSE(QFileInfo::exists(session.stage().folder()));
    EXPECT_FALSE(session.system().writer());
}
