/*
 * Checks that recordings whose mix was never made are found and completed from their tracks. A
 * sidecar folder with a non-empty track but no audio file of the same name counts as unfinished.
 * recover() then mixes the readable tracks at their stored offsets, writes a minimal meta if none
 * loads, and so takes the recording off the list. The tests write tones or deliberately damaged
 * bytes, run the scan and the recovery, and then judge the decoded mix, the files left on disk and
 * the log. One test runs the whole launch task, which hands stages over before it recovers.
 */
#include "support/DamagedTrack.h"
#include "support/LogCatcher.h"
#include "support/SessionFixtures.h"

#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/library/RecordingLibrary.h"
#include "SesviraKit/library/RecordingRecovery.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace SesviraKit;
using namespace SessionTest;

namespace {

// A file that cannot be opened gives the same result as an empty one.
QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A recordings folder whose ".sesvira" holds sidecar folders the tests fill.
class RecoveryTest : public ::testing::Test {
protected:
    QString folder() const { return dir.path(); }

    // The sidecar folder ".sesvira/<name>" in `in` (the recordings folder by default).
    QString sidecar(const QString& name, const QString& in = {}) const {
        // Creates the folder as well as naming it, so callers can write tracks into it at once.
        const QString path = (in.isEmpty() ? folder() : in) + QStringLiteral("/.sesvira/") + name;
        QDir().mkpath(path);
        return path;
    }

    Recording recordingOf(const QString& name, const QString& in = {}) const {
        // The date is the current time, so a recording found by a scan will hardly equal this one;
        // the tests compare names and paths instead.
        return Recording((in.isEmpty() ? folder() : in) + QLatin1Char('/') + name + QStringLiteral(".m4a"),
                         QDateTime::currentDateTimeUtc());
    }

    // Keeps the order of the scan, so a comparison also checks the order of the folders.
    static QStringList names(const std::vector<Recording>& recordings) {
        QStringList result;
        for (const Recording& recording : recordings) {
            result << recording.name();
        }
        return result;
    }

    QTemporaryDir dir;
};

} // namespace

TEST_F(RecoveryTest, TracksListNonEmptyFilesWithTheStoredOffsets) {
    const QString side = sidecar(QStringLiteral("A"));
    const Recording recording = recordingOf(QStringLiteral("A"));
    EXPECT_TRUE(recording.tracks().empty());

    writeBytes(side + QStringLiteral("/ich.m4a"), "");
    writeBytes(side + QStringLiteral("/andere.m4a"), "x");
    // The empty microphone file is left out, while the single byte "x" counts: tracks() looks at
    // the size and does not decode.
    EXPECT_EQ(recording.tracks(), (TrackList{{recording.systemTrackPath(), 0}}));

    writeBytes(side + QStringLiteral("/ich.m4a"), "x");
    RecordingMeta meta(QDateTime::currentDateTimeUtc(), std::nullopt);
    meta.micOffset = 0.25;
    meta.systemOffset = 1.5;
    recording.saveMeta(meta);
    // The microphone comes first, each track with its own offset.
    EXPECT_EQ(recording.tracks(),
              (TrackList{{recording.micTrackPath(), 0.25}, {recording.systemTrackPath(), 1.5}}));

    // A "meta.json" that does not decode gives no offsets.
    writeBytes(recording.metaPath(), R"({"started": "2024-05-06T10:00:00Z", "micOffset": 0.25})");
    // The damaged file does hold a micOffset of 0.25, but a meta that lacks other keys is dropped
    // as a whole, so both offsets are 0.
    EXPECT_EQ(recording.tracks(),
              (TrackList{{recording.micTrackPath(), 0}, {recording.systemTrackPath(), 0}}));
}

TEST_F(RecoveryTest, MicrophoneTrackAloneIsMixedWithAMinimalMeta) {
    const QString side = sidecar(QStringLiteral("2024-05-06 10.00"));
    writeTone(side + QStringLiteral("/ich.m4a"), 1.5);
    // Read after the track is written: adding a file changes the folder's modification time, which
    // stands in for the birth time where the file system has none.
    const QFileInfo info(side);
    const QDateTime born = info.birthTime().isValid() ? info.birthTime() : info.lastModified();

    const RecordingLibrary library(folder(), {});
    const std::vector<Recording> unfinished = library.unfinishedRecordings();
    ASSERT_EQ(unfinished.size(), 1u);
    const Recording& recording = unfinished[0];
    EXPECT_EQ(recording.audio(), folder() + QStringLiteral("/2024-05-06 10.00.m4a"));
    EXPECT_EQ(recording.created(), born);

    library.recover(recording);
    // The decoded mix has 48000 samples a second, so 1.5 seconds are about 72000 samples, with
    // 2400 either way allowed.
    EXPECT_NEAR(double(decodeMono(recording.audio()).size()) / 48000.0, 1.5, 0.05);
    const auto meta = recording.loadMeta();
    ASSERT_TRUE(meta);
    // Compared in whole seconds, so a fraction lost in the stored text does not matter.
    EXPECT_EQ(meta->started.toSecsSinceEpoch(), born.toSecsSinceEpoch());
    EXPECT_FALSE(meta->app);
    EXPECT_EQ(meta->micOffset, 0);
    EXPECT_EQ(meta->systemOffset, 0);
    EXPECT_FALSE(meta->systemSilent);
    // The intermediate mix file must be gone once the audio file is in place.
    EXPECT_FALSE(QFileInfo::exists(recording.mixPath()));
    EXPECT_TRUE(library.unfinishedRecordings().empty());
}

TEST_F(RecoveryTest, StoredMetaGivesTheDateAndTheOffsetsAndIsKept) {
    const QString side = sidecar(QStringLiteral("Team"));
    writeTone(side + QStringLiteral("/ich.m4a"), 1.0, 440);
    writeTone(side + QStringLiteral("/andere.m4a"), 1.0, 880);
    const QDateTime started(QDate(2024, 5, 6), QTime(10, 0, 0), Qt::UTC);
    RecordingMeta meta(started, QStringLiteral("Zoom"));
    // The system track starts half a second late and lasts one second, so it ends at 1.5 while the
    // microphone ends at 1.0.
    meta.systemOffset = 0.5;
    recordingOf(QStringLiteral("Team")).saveMeta(meta);
    // Taken before the recovery, to show afterwards that a meta which loads is not even rewritten.
    const QByteArray stored = contents(side + QStringLiteral("/meta.json"));

    const RecordingLibrary library(folder(), {});
    const auto unfinished = library.unfinishedRecordings();
    ASSERT_EQ(unfinished.size(), 1u);
    EXPECT_EQ(unfinished[0].created(), started);
    library.recover(unfinished[0]);

    const std::vector<float> mix = decodeMono(unfinished[0].audio());
    EXPECT_NEAR(double(mix.size()) / 48000.0, 1.5, 0.05);
    EXPECT_GT(rms(mix, 1.1, 1.4), 0.1); // only the system track sounds there
    EXPECT_EQ(contents(side + QStringLiteral("/meta.json")), stored);
}

TEST_F(RecoveryTest, EntriesThatAreNotUnfinished) {
    // A finished recording under any audio extension, in any letter case.
    writeTone(sidecar(QStringLiteral("Import")) + QStringLiteral("/ich.m4a"), 0.5);
    // Four bytes are no playable file, yet they suffice: the scan goes by name and extension and
    // does not open the audio.
    writeBytes(folder() + QStringLiteral("/Import.wav"), "RIFF");
    writeTone(sidecar(QStringLiteral("Laut")) + QStringLiteral("/ich.m4a"), 0.5);
    writeBytes(folder() + QStringLiteral("/Laut.FLAC"), "fLaC");
    // Tracks of zero bytes.
    const QString empty = sidecar(QStringLiteral("Leer"));
    writeBytes(empty + QStringLiteral("/ich.m4a"), "");
    writeBytes(empty + QStringLiteral("/andere.m4a"), "");
    // No tracks at all, and entries with a leading dot.
    writeBytes(sidecar(QStringLiteral("Notizen")) + QStringLiteral("/notes.json"), "[]");
    writeTone(sidecar(QStringLiteral(".versteckt")) + QStringLiteral("/ich.m4a"), 0.5);
    writeBytes(folder() + QStringLiteral("/.sesvira/.DS_Store"), "x");
    writeBytes(folder() + QStringLiteral("/.sesvira/Datei"), "x");
    // The one that is.
    writeTone(sidecar(QStringLiteral("Offen")) + QStringLiteral("/andere.m4a"), 0.5);

    // "Offen" has a system track only, so either track alone makes a recording unfinished.
    EXPECT_EQ(names(RecordingLibrary(folder(), {}).unfinishedRecordings()),
              QStringList{QStringLiteral("Offen")});
}

TEST_F(RecoveryTest, CorruptSystemTrackIsSkippedAndTheMicrophoneMixed) {
    const QString side = sidecar(QStringLiteral("Teilweise"));
    writeTone(side + QStringLiteral("/ich.m4a"), 1.0);
    // Not empty, so tracks() lists it; that it is no audio shows only when it is opened for
    // mixing.
    writeBytes(side + QStringLiteral("/andere.m4a"), QByteArray(4096, 'x'));
    LogCatcher log;
    const RecordingLibrary library(folder(), {});
    const auto unfinished = library.unfinishedRecordings();
    ASSERT_EQ(unfinished.size(), 1u);
    library.recover(unfinished[0]);
    EXPECT_GT(log.count(QStringLiteral("Spur nicht lesbar, wird ausgelassen: andere.m4a")), 0);
    // The length comes from the microphone alone; the skipped track neither adds silence nor stops
    // the recovery.
    EXPECT_NEAR(double(decodeMono(unfinished[0].audio()).size()) / 48000.0, 1.0, 0.05);
}

TEST_F(RecoveryTest, NoReadableTrackFailsAndLeavesEverythingForTheNextStart) {
    const QString side = sidecar(QStringLiteral("2024-05-06 10.00"));
    writeBytes(side + QStringLiteral("/ich.m4a"), QByteArray(2048, 'x'));
    writeBytes(side + QStringLiteral("/andere.m4a"), QByteArray(2048, 'y'));
    const RecordingLibrary library(folder(), {});
    const auto unfinished = library.unfinishedRecordings();
    ASSERT_EQ(unfinished.size(), 1u);
    try {
        library.recover(unfinished[0]);
        ADD_FAILURE() << "recovered without a readable track";
    } catch (const SesviraError& error) {
        // One unreadable track is skipped, but with none left there is nothing to mix, and the
        // error names the recording.
        EXPECT_EQ(error.errorDescription(), QStringLiteral("Keine Spur von „2024-05-06 10.00“ ist lesbar."));
    }
    // An audio file left here, even an empty one, would make the recording look finished, and the
    // next start would pass it over.
    EXPECT_FALSE(QFileInfo::exists(unfinished[0].audio()));
    EXPECT_FALSE(QFileInfo::exists(unfinished[0].mixPath()));
    EXPECT_FALSE(QFileInfo::exists(unfinished[0].metaPath()));
    EXPECT_EQ(library.unfinishedRecordings().size(), 1u);
}

TEST_F(RecoveryTest, EachFolderIsSearchedOnceInLibraryThenProjectOrder) {
    QTemporaryDir projectDir;
    const QString projectFolder = projectDir.path();
    writeTone(sidecar(QStringLiteral("Bibliothek")) + QStringLiteral("/ich.m4a"), 0.5);
    writeTone(sidecar(QStringLiteral("Projekt"), projectFolder) + QStringLiteral("/ich.m4a"), 0.5);
    const QString link = projectDir.filePath(QStringLiteral("Verweis"));
    // The library folder can now be reached in three ways: as itself, as the project "Doppelt" and
    // through this link. It must be searched once.
    ASSERT_TRUE(QFile::link(folder(), link));

    const RecordingLibrary library(folder(), {Project(QStringLiteral("Doppelt"), folder()),
                                              Project(QStringLiteral("Kunde"), projectFolder),
                                              Project(QStringLiteral("Verweis"), link)});
    const auto unfinished = library.unfinishedRecordings();
    EXPECT_EQ(names(unfinished), (QStringList{QStringLiteral("Bibliothek"), QStringLiteral("Projekt")}));
    // Stops the test before the index 1 below could reach past the end.
    ASSERT_EQ(unfinished.size(), 2u);
    EXPECT_EQ(unfinished[1].folder(), QFileInfo(projectFolder).absoluteFilePath());
}

TEST_F(RecoveryTest, LaunchTaskHandsStagesOverThenRecoversAndGoesOnAfterFailures) {
    // Separate from the recordings folder, so a stage is not taken for a sidecar folder.
    QTemporaryDir stageRoot;
    // Stages whose recorders crashed: no lock is held.
    RecordingStage interrupted(recordingOf(QStringLiteral("A")), stageRoot.path());
    interrupted.releaseLock();
    writeTone(interrupted.micTrackPath(), 1.0);
    // A target whose sidecar folder cannot be made: its stage stays for the next start.
    writeBytes(folder() + QStringLiteral("/Datei"), "x");
    // "Datei" is a plain file, so no folder can be created beneath it and finalize() has to fail
    // for C.
    RecordingStage blocked(
        Recording(folder() + QStringLiteral("/Datei/C.m4a"), QDateTime::currentDateTimeUtc()),
        stageRoot.path());
    blocked.releaseLock();
    writeTone(blocked.micTrackPath(), 0.5);
    // Handed over long ago, but nothing in it is readable.
    writeBytes(sidecar(QStringLiteral("B")) + QStringLiteral("/ich.m4a"), QByteArray(2048, 'x'));

    // Created after the setup, so the counts below cover the launch task alone.
    LogCatcher log;
    const RecordingLibrary library(folder(), {});
    // A is handed over and recovered in the same run, so the hand-over has to come before the
    // search for unfinished recordings. C fails at the first step and B at the second; neither
    // stops the run, and the one entry returned fits the one success.
    EXPECT_EQ(RecordingRecovery::run(RecordingStage::pending(stageRoot.path()), library).size(), 1u);

    EXPECT_EQ(log.count(QStringLiteral("Spuren übergeben: A")), 1);
    EXPECT_EQ(log.count(QStringLiteral("Spuren nicht übergeben: C ")), 1);
    EXPECT_EQ(log.count(QStringLiteral("Aufnahme wiederhergestellt: A")), 1);
    // The log line carries the text of the error, so the cause can be read there although run()
    // does not throw.
    EXPECT_EQ(log.count(QStringLiteral("Aufnahme nicht wiederherstellbar: B Keine Spur von „B“ ist lesbar.")),
              1);
    EXPECT_TRUE(QFileInfo::exists(recordingOf(QStringLiteral("A")).audio()));
    EXPECT_FALSE(QFileInfo::exists(interrupted.folder()));
    EXPECT_TRUE(QFileInfo::exists(blocked.micTrackPath()));
    // C keeps its stage and its track, so a later run can try again.
    EXPECT_EQ(RecordingStage::pending(stageRoot.path()).size(), 1u);
}

// Offsets from a damaged "meta.json" never make the mix longer than the tracks themselves.
TEST_F(RecoveryTest, OffsetsBeyondTheTracksOrNegativeCountAsZero) {
    // Two offsets in seconds, the length expected of the mix and how many of the offsets are
    // rejected.
    struct Case {
        const char* name;
        double micOffset, systemOffset;
        double mixSeconds;
        int logged;
    };
    // Both tracks last 1 second. An offset of 1e7 or -3 is taken as 0, so the mix stays at 1.0;
    // "Beide" has two such offsets and logs twice. The 0.5 of "Passend" lies within the tracks and
    // is kept: 0.5 + 1.0 = 1.5.
    const Case cases[] = {{"Riesig", 1e7, 0, 1.0, 1},
                          {"Negativ", -3, 0, 1.0, 1},
                          {"Beide", 1e7, 2e9, 1.0, 2},
                          {"Passend", 0.5, 0, 1.5, 0}};
    for (const Case& c : cases) {
        const QString side = sidecar(QString::fromUtf8(c.name));
        writeTone(side + QStringLiteral("/ich.m4a"), 1.0, 440);
        writeTone(side + QStringLiteral("/andere.m4a"), 1.0, 880);
        RecordingMeta meta(QDateTime(QDate(2024, 5, 6), QTime(10, 0, 0), Qt::UTC), std::nullopt);
        meta.micOffset = c.micOffset;
        meta.systemOffset = c.systemOffset;
        const Recording recording = recordingOf(QString::fromUtf8(c.name));
        recording.saveMeta(meta);

        // A new catcher in each round, so the counts do not add up over the cases.
        LogCatcher log;
        // Called for its log alone, and counted before recover() can add lines of its own.
        recording.tracks();
        EXPECT_EQ(log.count(QStringLiteral("Ungültiger Versatz")), c.logged) << c.name;
        RecordingLibrary(folder(), {}).recover(recording);
        EXPECT_NEAR(double(decodeMono(recording.audio()).size()) / 48000.0, c.mixSeconds, 0.05) << c.name;
    }
}

// A "meta.json" that does not decode is kept aside before the minimal one replaces it.
TEST_F(RecoveryTest, UndecodableMetaIsKeptAsMetaDamaged) {
    const QString side = sidecar(QStringLiteral("Kaputt"));
    writeTone(side + QStringLiteral("/ich.m4a"), 1.0);
    // The JSON breaks off: the last parenthesis ends the raw string, and the closing brace is
    // missing.
    const QByteArray damaged = R"({"started": "2024-05-06T10:00:00Z", "app": "Zoom", "micOffset": 0.2)";
    writeBytes(side + QStringLiteral("/meta.json"), damaged);
    // Takes the first name for a kept copy, so the new one has to move on to
    // "meta-damaged-2.json".
    writeBytes(side + QStringLiteral("/meta-damaged.json"), "älter");

    const RecordingLibrary library(folder(), {});
    const auto unfinished = library.unfinishedRecordings();
    ASSERT_EQ(unfinished.size(), 1u);
    library.recover(unfinished[0]);
    EXPECT_TRUE(unfinished[0].loadMeta().has_value());
    // The older copy is not overwritten, and the new one has the damaged bytes unchanged.
    EXPECT_EQ(contents(side + QStringLiteral("/meta-damaged.json")), QByteArray("älter"));
    EXPECT_EQ(contents(side + QStringLiteral("/meta-damaged-2.json")), damaged);
}

// Recovery of a recording whose microphone track has a damaged stretch gives the full length at
// once, instead of failing again at every start.
TEST_F(RecoveryTest, DamagedStretchIsSkippedAndTheRecordingRecoveredWhole) {
    const QString side = sidecar(QStringLiteral("Beschädigt"));
    const QString mic = side + QStringLiteral("/ich.m4a");
    // The tone pauses from second 15 to 16. The pause marks a known place behind the damage, by
    // which a shift in time can be noticed.
    DamagedTrack::writeTone(mic, 20.0, 440, 15.0, 16.0);
    DamagedTrack::writeTone(side + QStringLiteral("/andere.m4a"), 20.0, 880);
    // 30 percent into the file is roughly second 6 of 20, well before the pause.
    ASSERT_TRUE(DamagedTrack::damage(mic, qint64(double(QFileInfo(mic).size()) * 0.3), 512,
                                     DamagedTrack::Damage::garbage));
    LogCatcher log;
    const RecordingLibrary library(folder(), {});
    const auto unfinished = library.unfinishedRecordings();
    ASSERT_EQ(unfinished.size(), 1u);
    library.recover(unfinished[0]);
    // The place is logged as minutes and seconds. Only "0:0" is compared, so any second below 10
    // fits and the exact start of the stretch stays open.
    EXPECT_EQ(log.count(QStringLiteral("ich.m4a: beschädigte Stelle bei 0:0")), 1);
    const std::vector<float> mix = decodeMono(unfinished[0].audio());
    // The undamaged system track alone would give this length, so the microphone needs the checks
    // that follow.
    EXPECT_NEAR(double(mix.size()) / 48000.0, 20.0, 0.05);
    // The microphone is heard again after the damaged stretch; reading does not end there.
    EXPECT_GT(DamagedTrack::tonePower(mix, 440, 8.0, 14.0), 0.05);
    // The pause is still where it was recorded. Had the damaged stretch been cut out without
    // filling its time, later sound would have moved forward into this window.
    EXPECT_LT(DamagedTrack::tonePower(mix, 440, 15.1, 15.9), 0.002);
    // The system track sounds throughout, including the time in which the microphone is damaged.
    EXPECT_GT(DamagedTrack::tonePower(mix, 880, 1.0, 19.0), 0.07);
    EXPECT_TRUE(library.unfinishedRecordings().empty());
}
