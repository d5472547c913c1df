/*
 * Checks the plain-text export of a recording, from the header lines through the optional summary
 * section to the transcript lines with their notes and speaker names. Most tests save a transcript
 * through RecordingFixture, export it and compare the result with the exact expected text. Others
 * cover plainTextLine on its own, exports that must fail without touching existing files, and the
 * list of export paths.
 */
#include "ExportFixture.h"

#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/library/ExportFormat.h"
#include "SesviraKit/library/PlainTextLine.h"

#include <QLocale>
#include <gtest/gtest.h>

using namespace SesviraKit;
using ExportTest::RecordingFixture;

namespace {

class TextExport : public ::testing::Test {
protected:
    // The header date is expected as 18.12.25, so the locale is fixed here instead of being taken
    // from the machine that runs the tests.
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany)); }
    void TearDown() override { QLocale::setDefault(QLocale::c()); }
};

} // namespace

TEST_F(TextExport, OneSegmentGivesExactlyTheseLines) {
    RecordingFixture fixture;
    // Only the start time reaches the text: 5 s becomes [0:05], and the end at 6.5 does not
    // appear.
    fixture.recording.saveTranscript(RecordingFixture::transcript(
        {TranscriptSegment(5, 6.5, QStringLiteral("Ich"), QStringLiteral("Hallo"))}));
    const QString path = fixture.recording.exportTranscript(ExportFormat::txt);
    EXPECT_EQ(path, fixture.dir.filePath(QStringLiteral("Team.txt")));
    EXPECT_EQ(fixture.read(path),
              QStringLiteral("Team\n====\nAufnahme: 18.12.25 14:03\nEngine: Whisper Large v3 "
                             "Turbo\n\n[0:05] Ich: Hallo\n"));

    // The meta's app name stands between the date and the engine.
    fixture.recording.saveMeta(RecordingMeta(fixture.recording.created(), QStringLiteral("Zoom")));
    // The result is read through the path of the first export, so this also shows that a repeated
    // export goes to the same file.
    fixture.recording.exportTranscript(ExportFormat::txt);
    EXPECT_EQ(fixture.read(path),
              QStringLiteral("Team\n====\nAufnahme: 18.12.25 14:03\nApp: Zoom\nEngine: Whisper "
                             "Large v3 Turbo\n\n[0:05] Ich: Hallo\n"));
}

TEST_F(TextExport, EmptyTranscriptEndsWithThreeLineBreaks) {
    RecordingFixture fixture;
    fixture.recording.saveTranscript(RecordingFixture::transcript({}));
    // exportText returns the text without writing a file. The dereference relies on the transcript
    // saved just before.
    const QString text = fixture.recording.exportText(*fixture.recording.loadTranscript());
    // The first two breaks end the engine line and add the blank line after it, as in any export.
    // The third is the closing break of the text, which stays although no segment line precedes
    // it.
    EXPECT_TRUE(text.endsWith(QStringLiteral("Engine: Whisper Large v3 Turbo\n\n\n"))) << text.toStdString();
}

TEST_F(TextExport, SummarySectionNotesAndSpeakers) {
    RecordingFixture fixture;
    Transcript transcript = RecordingFixture::transcript(
        {TranscriptSegment(0, 3, QStringLiteral("S2"), QStringLiteral("Guten Morgen")),
         TranscriptSegment(4, 6, QStringLiteral("Ich"), QStringLiteral("Gleich geht es los"))});
    // A name can also replace "Ich". S2 has none and becomes "Sprecher 2".
    transcript.speakerNames = QMap<QString, QString>{{QStringLiteral("Ich"), QStringLiteral("Jana")}};
    fixture.recording.saveTranscript(transcript);
    // The note has the same time as the second segment, 4 s. On such a tie the note must come
    // before the segment, as the expected text shows.
    fixture.recording.saveNotes({RecordingNote(4, QStringLiteral("Budget ansprechen"))});
    fixture.saveSummary(QStringLiteral("## Kurzfassung\n- **Wichtig:** bis Freitag\n- [x] erledigt\n"));
    EXPECT_EQ(
        fixture.read(fixture.recording.exportTranscript(ExportFormat::txt)),
        QStringLiteral("Team\n====\nAufnahme: 18.12.25 14:03\nEngine: Whisper Large v3 Turbo\n\n"
                       "ZUSAMMENFASSUNG (Qwen3 4B)\n\nKurzfassung\n• Wichtig: bis Freitag\n☑ erledigt\n\n\n"
                       "TRANSKRIPT\n\n"
                       "[0:00] Sprecher 2: Guten Morgen\n[0:04] NOTIZ DES NUTZERS: Budget ansprechen\n"
                       "[0:04] Jana: Gleich geht es los\n"));
}

TEST_F(TextExport, TitleIsUnderlinedByUserPerceivedCharacters) {
    // Both names look the same, but the first stores Ü as one code unit (size 5) and the second as
    // U plus a combining mark (size 6). An underline made from size() would be one sign too long
    // for the second.
    for (const QString& name : {QStringLiteral("Über1"), QStringLiteral("U\u0308ber1")}) {
        RecordingFixture fixture(name);
        fixture.recording.saveTranscript(RecordingFixture::transcript({}));
        const QStringList lines =
            fixture.recording.exportText(*fixture.recording.loadTranscript()).split('\n');
        // The title must keep its own spelling; turning one form of Ü into the other would fail
        // here.
        EXPECT_EQ(lines.value(0), name);
        EXPECT_EQ(lines.value(1), QStringLiteral("=====")) << name.size();
    }
}

TEST_F(TextExport, PlainTextLines) {
    // Outer white space goes first, then a heading or list marker counts only with a space after
    // it, so "-Punkt" stays as it is. Only a small x ticks a box: "[X]" is kept as text behind a
    // bullet. Paired ** and __ are removed, while single asterisks, code marks and links pass
    // through.
    const std::pair<const char*, const char*> cases[] = {
        {"## Nächste Schritte", "Nächste Schritte"},
        {"**Wichtig:** bis Freitag", "Wichtig: bis Freitag"},
        {"- [x] erledigt", "☑ erledigt"},
        {"- [X] erledigt", "• [X] erledigt"},
        {"- [ ] Angebot senden", "☐ Angebot senden"},
        {"* Punkt", "• Punkt"},
        {"  - Punkt  ", "• Punkt"},
        {"\t### \t Titel __unten__", "Titel unten"},
        {"1. Punkt", "1. Punkt"},
        {"*einzeln* und `code` [Link](x)", "*einzeln* und `code` [Link](x)"},
        {"-Punkt", "-Punkt"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(plainTextLine(QString::fromUtf8(input)), QString::fromUtf8(expected)) << input;
    }
}

TEST_F(TextExport, NoTranscriptFailsAndKeepsTheOldExport) {
    RecordingFixture fixture;
    const QString path = fixture.dir.filePath(QStringLiteral("Team.txt"));
    {
        // The inner scope closes the file, so "alt" is on disk before the exports are tried.
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("alt");
    }
    for (const ExportFormat format : ExportFormat::allCases()) {
        try {
            fixture.recording.exportTranscript(format);
            FAIL() << "no error";
        } catch (const SesviraError& error) {
            EXPECT_EQ(error.errorDescription(), QStringLiteral("Noch kein Transkript zum Exportieren."));
        }
    }
    // The old file must be intact, so the check for a transcript has to come before the target is
    // opened for writing.
    EXPECT_EQ(fixture.read(path), QStringLiteral("alt"));
    EXPECT_FALSE(QFile::exists(fixture.dir.filePath(QStringLiteral("Team.pdf"))));

    // A damaged transcript counts as none.
    QDir().mkpath(fixture.recording.sidecarFolder());
    // No transcript has been saved yet, so the test creates the sidecar folder itself. The content
    // breaks off before the closing brace and is not valid JSON.
    QFile damaged(fixture.recording.transcriptPath());
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write("{\"engine\": 1");
    damaged.close();
    EXPECT_THROW(fixture.recording.exportTranscript(ExportFormat::txt), SesviraError);
    EXPECT_EQ(fixture.read(path), QStringLiteral("alt"));

    // With a transcript, a second export replaces the first.
    fixture.recording.saveTranscript(RecordingFixture::transcript(
        {TranscriptSegment(1, 2, QStringLiteral("Andere"), QStringLiteral("Eins"))}));
    fixture.recording.exportTranscript(ExportFormat::txt);
    EXPECT_TRUE(fixture.read(path).contains(QStringLiteral("[0:01] Andere: Eins")));
    fixture.recording.saveTranscript(RecordingFixture::transcript(
        {TranscriptSegment(1, 2, QStringLiteral("Andere"), QStringLiteral("Zwei"))}));
    fixture.recording.exportTranscript(ExportFormat::txt);
    // The old line must be gone: the export replaces the content and does not append to it.
    EXPECT_FALSE(fixture.read(path).contains(QStringLiteral("Eins")));
    EXPECT_TRUE(fixture.read(path).contains(QStringLiteral("[0:01] Andere: Zwei")));
}

TEST_F(TextExport, ExportFilesBesideTheAudioInOrder) {
    // The paths are derived from the audio path alone, so nothing has to exist under /m. The list
    // comparison also fixes their order.
    const Recording recording(QStringLiteral("/m/Projekt/Team.m4a"), QDateTime::currentDateTime());
    EXPECT_EQ(recording.exportFiles(),
              QStringList({QStringLiteral("/m/Projekt/Team.md"),
                           QStringLiteral("/m/Projekt/Team – Zusammenfassung.pdf"),
                           QStringLiteral("/m/Projekt/Team.txt"), QStringLiteral("/m/Projekt/Team.pdf")}));
}
