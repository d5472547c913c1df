/*
 * Checks the single notice that the model keeps after a transcript export, a summary PDF export or
 * a transcript clean-up, along with what each leaves on disk, in the log and in the last error.
 * ExportNotices supplies a chosen folder and recordings with a short transcript; CleanUp builds on
 * it with tracks that sound at known times. A test puts its files in place, starts the model,
 * calls it and compares the notice, which pairs the audio path with a German text. Exports have
 * their result ready when the call returns, while a clean-up goes on afterwards and has to be
 * waited for with finished().
 */
#include "program/LibraryFixture.h"

#include "support/LogCatcher.h"
#include "transcription/RecordingFixture.h"

#include "SesviraKit/core/AppSupport.h"
#include "SesviraKit/library/ExportFormat.h"
#include "SesviraKit/library/SummaryPDF.h"

using Sesvira::AppModel;
using SesviraKit::ExportFormat;
using SesviraKit::Recording;
using SesviraKit::TranscriptSegment;

namespace {

class ExportNotices : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        folder = useChosenFolder();
    }

    // Puts a recording with a one-segment transcript into the chosen folder. The audio file holds
    // just the word "audio", so a test that uses it can't depend on decodable sound. The segment's
    // text "Guten Morgen." is what the export tests look for in the written text file.
    Recording withTranscript(const QString& name) {
        const Recording recording(folder + QLatin1Char('/') + name + QStringLiteral(".m4a"), {});
        writeTestFile(recording.audio(), "audio");
        recording.saveTranscript(SesviraKit::Transcript(
            QStringLiteral("Whisper large-v3 turbo"),
            *SesviraKit::AppSupport::decodeDate("2025-03-04T11:00:00Z"), 12,
            {TranscriptSegment(0, 2, QStringLiteral("Ich"), QStringLiteral("Guten Morgen."))}));
        return recording;
    }

    // Builds the expected value. The notice is tied to the audio path, not to the display name, so
    // comparing against it also proves which recording the text belongs to. The model's notice is
    // optional, and an empty one is unequal to whatever is built here.
    static Sesvira::ExportNotice notice(const Recording& recording, const QString& text) {
        return Sesvira::ExportNotice{recording.audio(), text};
    }

    QString folder;
};

// The clean-up over real tracks: the microphone sounds from 2 to 12 s of the recording, the
// system track from 15 to 25 s.
class CleanUp : public ExportNotices {
protected:
    void SetUp() override {
        // The base set-up has to run here too, because withTranscript() needs the chosen folder
        // and one clean-up test uses it next to the fixture's own recording.
        ExportNotices::SetUp();
        using namespace TranscriptionTest;
        // Each track holds its tone in its own time, and the metadata shifts it: the microphone's
        // 0 to 10 s plus 2 gives 2 to 12 s, the system track's 10 to 20 s plus 5 gives 15 to 25 s.
        // The mixed file has to show the same two ranges, so change the tones, the offsets and the
        // mix together.
        fixture.writeMic(toneIn(20, {{0, 10}}));
        fixture.writeSystem(toneIn(20, {{10, 20}}));
        fixture.writeMeta(2, 5);
        fixture.writeMixed(toneIn(25, {{2, 12}, {15, 25}}));
    }

    // Replaces the fixture's transcript with the given segments. Their times count in the
    // recording's time, after the track offsets, so they compare directly with the 2 to 12 s and
    // 15 to 25 s ranges.
    void store(std::vector<TranscriptSegment> segments) {
        fixture.recording.saveTranscript(SesviraKit::Transcript(QStringLiteral("Whisper large-v3 turbo"),
                                                                QDateTime::fromSecsSinceEpoch(1750000100),
                                                                12.5, std::move(segments)));
    }

    // Waits until no clean-up is under way and returns whether that happened. Call it only after
    // cleanTranscript(), since the set is also empty before the first clean-up and the wait would
    // then end at once.
    bool finished() {
        return waitUntil([this] { return model->transcriptFiles().cleaning().isEmpty(); });
    }

    TranscriptionTest::RecordingFixture fixture;
    // Refers into the fixture instead of copying, and stands after it because members are
    // initialised in the order of their declaration.
    const Recording& recording = fixture.recording;
};

} // namespace

TEST_F(ExportNotices, BothFormatsWithoutATranscriptWriteNothing) {
    const Recording recording(folder + QStringLiteral("/Ohne.m4a"), {});
    writeTestFile(recording.audio(), "audio");
    AppModel& m = start();
    m.windows().setLastError(QStringLiteral("bleibt"));
    // Two formats are requested, but the missing transcript is told once and not per format.
    m.exportTranscripts(recording, {ExportFormat::txt, ExportFormat::pdf});
    EXPECT_EQ(m.transcriptFiles().exportNotice(),
              notice(recording, QStringLiteral("Noch kein Transkript zum Exportieren.")));
    // Comparing the whole folder, names and contents, also catches an empty or half-written export
    // that the notice would not reveal.
    EXPECT_EQ(tree(folder), (std::map<QString, QByteArray>{{"Ohne.m4a", "audio"}}));
    EXPECT_EQ(m.windows().lastError(), QStringLiteral("bleibt"))
        << "a failed export leaves the error text alone";
}

// The PDF's place is taken by a folder: the text file written before it stays, and only the PDF's
// failure is told.
TEST_F(ExportNotices, AFailingSecondFormatKeepsTheFirstAndTellsOnlyItsError) {
    const Recording recording = withTranscript(QStringLiteral("Runde"));
    // A folder under the PDF's name makes writing that file impossible without touching
    // permissions, so the failure also occurs when the tests run with full rights.
    QDir().mkpath(folder + QStringLiteral("/Runde.pdf"));
    AppModel& m = start();
    m.exportTranscripts(recording, {ExportFormat::txt, ExportFormat::pdf});
    ASSERT_TRUE(m.transcriptFiles().exportNotice());
    EXPECT_EQ(m.transcriptFiles().exportNotice()->recording, recording.audio());
    // The wording of the error is left open; what matters is that it is no success text and
    // doesn't mention the text file, although that one was written.
    EXPECT_FALSE(m.transcriptFiles().exportNotice()->text.startsWith(QStringLiteral("Gespeichert")));
    EXPECT_FALSE(m.transcriptFiles().exportNotice()->text.contains(QStringLiteral("Runde.txt")));
    EXPECT_TRUE(readFile(folder + QStringLiteral("/Runde.txt")).contains("Guten Morgen."));
    EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/Runde.pdf")).isDir());
}

TEST_F(ExportNotices, BothFormatsNameTheirFilesInOrder) {
    const Recording recording = withTranscript(QStringLiteral("Runde"));
    AppModel& m = start();
    // An old error is planted to show that a successful transcript export clears it, whereas the
    // failed export above leaves it standing.
    m.windows().setLastError(QStringLiteral("alter Fehler"));
    LogCatcher log;
    m.exportTranscripts(recording, {ExportFormat::txt, ExportFormat::pdf});
    EXPECT_EQ(m.transcriptFiles().exportNotice(),
              notice(recording, QStringLiteral("Gespeichert: Runde.txt, Runde.pdf")));
    EXPECT_FALSE(m.windows().lastError().has_value());
    EXPECT_EQ(log.count(QStringLiteral("Exportiert: Runde.txt, Runde.pdf")), 1);
    // PDF files begin with the marker "%PDF", so this tells a real document from an empty or plain
    // text file.
    EXPECT_TRUE(readFile(folder + QStringLiteral("/Runde.pdf")).startsWith("%PDF"));

    // The second export writes over the existing Runde.pdf, and its notice names only the format
    // asked for this time, not the files of the earlier call.
    m.exportTranscripts(recording, {ExportFormat::pdf});
    EXPECT_EQ(m.transcriptFiles().exportNotice(),
              notice(recording, QStringLiteral("Gespeichert: Runde.pdf")));
}

// The summary report opens with the desktop's handler for files; without a summary nothing opens.
TEST_F(ExportNotices, TheSummaryPDFIsWrittenAndOpened) {
    const Recording recording = withTranscript(QStringLiteral("Runde"));
    AppModel& m = start();
    // Collects the file URLs that would otherwise go to the desktop, so it must exist before the
    // first export.
    UrlCatcher opened(QStringLiteral("file"));
    m.windows().setLastError(QStringLiteral("bleibt"));
    m.exportSummaryPDF(recording);
    EXPECT_EQ(m.transcriptFiles().exportNotice(),
              notice(recording, QStringLiteral("Noch keine Zusammenfassung zum Exportieren.")));
    EXPECT_TRUE(opened.urls.isEmpty());

    // The summary is saved while the model is running, and the next export finds it without a
    // restart.
    recording.saveSummary(SesviraKit::Summary{QStringLiteral("Qwen3 4B"), QDateTime::currentDateTimeUtc(), 5,
                                              QStringLiteral("## Ergebnis\n\n- Alles klar")});
    m.exportSummaryPDF(recording);
    const QString pdf = SesviraKit::SummaryPDF::path(recording.audio());
    EXPECT_EQ(m.transcriptFiles().exportNotice(),
              notice(recording, QStringLiteral("Gespeichert: Runde – Zusammenfassung.pdf")));
    // The list must hold exactly one URL, which also confirms that the first, refused export added
    // none.
    EXPECT_EQ(opened.urls, QList<QUrl>{QUrl::fromLocalFile(pdf)});
    EXPECT_TRUE(readFile(pdf).startsWith("%PDF"));
    // Unlike a successful transcript export, a successful summary export does not clear an earlier
    // error.
    EXPECT_EQ(m.windows().lastError(), QStringLiteral("bleibt"));
}

TEST_F(CleanUp, NothingFoundLeavesTheTranscriptAndStillReloads) {
    // The segment from 3 to 5 s belongs to "Ich" and lies inside the microphone's 2 to 12 s of
    // sound, so the clean-up has no reason to drop it.
    store({TranscriptSegment(3, 5, QStringLiteral("Ich"), QStringLiteral("Ich spreche"))});
    const QByteArray before = readFile(recording.transcriptPath());
    AppModel& m = start();
    const int version = m.transcriptFiles().version();
    m.cleanTranscript(recording);
    // The path is in the set as soon as the call returns, and the progress notice is up as well;
    // the result comes only later.
    EXPECT_EQ(m.transcriptFiles().cleaning(), Sesvira::PathSet{recording.audio()});
    EXPECT_EQ(m.transcriptFiles().exportNotice(),
              notice(recording, QStringLiteral("Transkript wird bereinigt …")));
    ASSERT_TRUE(finished());
    EXPECT_EQ(m.transcriptFiles().exportNotice(),
              notice(recording, QStringLiteral("Nichts gefunden, das Transkript ist unverändert.")));
    // The version rises by one even though the transcript's bytes stay the same and no backup is
    // made.
    EXPECT_EQ(m.transcriptFiles().version(), version + 1);
    EXPECT_EQ(readFile(recording.transcriptPath()), before);
    EXPECT_FALSE(QFileInfo::exists(recording.transcriptBackupPath()));
}

// A second call while the first runs is ignored, as is one during a transcription.
TEST_F(CleanUp, InventedSectionsGoOnceAndTheBackupIsNamed) {
    // The first segment has microphone sound under it and stays. The one from 13 to 14.5 s falls
    // into the gap between 12 and 15 s where both tracks are silent. The one from 7 to 9 s is
    // given to "S1" while only the microphone sounds, since the system track starts at 15 s. That
    // makes two removed and one left.
    store({TranscriptSegment(3, 5, QStringLiteral("Ich"), QStringLiteral("Ich spreche")),
           TranscriptSegment(13, 14.5, QStringLiteral("S2"), QStringLiteral("Untertitel")),
           TranscriptSegment(7, 9, QStringLiteral("S1"), QStringLiteral("Vielen Dank."))});
    const QByteArray before = readFile(recording.transcriptPath());
    AppModel& m = start();
    const int version = m.transcriptFiles().version();
    QSignalSpy notices(&m.transcriptFiles(), &Sesvira::TranscriptFiles::exportNoticeChanged);
    LogCatcher log;
    m.cleanTranscript(recording);
    m.cleanTranscript(recording);
    // One change for the progress text; the second call must not set it again. The result then
    // brings the count to two.
    EXPECT_EQ(notices.count(), 1);
    ASSERT_TRUE(finished());
    EXPECT_EQ(notices.count(), 2);
    EXPECT_EQ(m.transcriptFiles().exportNotice(),
              notice(recording, QStringLiteral("2 erfundene Abschnitte entfernt. Vorheriger Stand: "
                                               ".sesvira/Besprechung/transcript-backup.json")));
    EXPECT_EQ(log.count(QStringLiteral("Transkript bereinigt: 2 Abschnitte entfernt")), 1);
    EXPECT_EQ(m.transcriptFiles().version(), version + 1);
    // The backup is the earlier file byte for byte, so the state before the clean-up can be
    // restored from it.
    EXPECT_EQ(readFile(recording.transcriptBackupPath()), before);
    ASSERT_EQ(recording.loadTranscript()->segments.size(), 1u);

    // Marks the recording as being transcribed. The refused clean-up then neither enters the set
    // nor touches the notice, so the count stays at two.
    m.transcriptionJobs().setRunning({recording.audio()});
    m.cleanTranscript(recording);
    EXPECT_TRUE(m.transcriptFiles().cleaning().isEmpty());
    EXPECT_EQ(notices.count(), 2);
}

TEST_F(CleanUp, AFailureIsToldAndChangesNothingElse) {
    // The result of the removal is ignored on purpose: the test needs the file to be absent,
    // whether or not there was one.
    QFile::remove(recording.transcriptPath());
    AppModel& m = start();
    const int version = m.transcriptFiles().version();
    m.windows().setLastError(QStringLiteral("bleibt"));
    m.cleanTranscript(recording);
    ASSERT_TRUE(finished());
    EXPECT_EQ(m.transcriptFiles().exportNotice(),
              notice(recording, QStringLiteral("Kein Transkript vorhanden")));
    // The version stays put on failure, in contrast to a clean-up that merely finds nothing.
    EXPECT_EQ(m.transcriptFiles().version(), version);
    EXPECT_EQ(m.windows().lastError(), QStringLiteral("bleibt"));
}

// One notice at a time: B's replaces A's, whatever produced either.
TEST_F(CleanUp, TheNextNoticeReplacesAnotherRecordingsNotice) {
    store({TranscriptSegment(3, 5, QStringLiteral("Ich"), QStringLiteral("Ich spreche"))});
    const Recording other = withTranscript(QStringLiteral("Andere"));
    AppModel& m = start();
    // Three different actions follow on two recordings, so the notice passes from the other
    // recording to this one and back.
    m.exportTranscripts(other, {ExportFormat::txt});
    EXPECT_EQ(m.transcriptFiles().exportNotice(), notice(other, QStringLiteral("Gespeichert: Andere.txt")));
    m.cleanTranscript(recording);
    ASSERT_TRUE(finished());
    EXPECT_EQ(m.transcriptFiles().exportNotice(),
              notice(recording, QStringLiteral("Nichts gefunden, das Transkript ist unverändert.")));
    m.exportSummaryPDF(other);
    EXPECT_EQ(m.transcriptFiles().exportNotice(),
              notice(other, QStringLiteral("Noch keine Zusammenfassung zum Exportieren.")));
}
