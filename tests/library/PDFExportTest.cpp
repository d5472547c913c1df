/*
 * Checks the export of a recording as styled text and as a PDF file. Each test fills a
 * RecordingFixture with a transcript and, where needed, notes, a summary or metadata, and saves
 * them before the export gathers them. Two tests compare paragraphs and text styles before any
 * page is laid out. Another writes a long PDF and reads its text back by page, and the last one
 * checks the error when the file cannot be created.
 */
#include "ExportFixture.h"
#include "PDFSupport.h"

#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/library/ExportFormat.h"
#include "SesviraKit/library/PDFWriter.h"

#include <QLocale>
#include <gtest/gtest.h>

using namespace SesviraKit;
using ExportTest::RecordingFixture;

namespace {

class PDFExport : public ::testing::Test {
protected:
    // The expected dates, such as 18.12.25, need the German format. The default locale belongs to
    // the whole process, so TearDown sets it back to C for the tests that follow.
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany)); }
    void TearDown() override { QLocale::setDefault(QLocale::c()); }
};

// Text ending in a line break leaves an empty last item after the split, which is dropped. Only
// one is removed, so surplus blank paragraphs still show up in a comparison.
QStringList paragraphs(const StyledText& text) {
    QStringList list = text.string().split(QLatin1Char('\n'));
    if (!list.isEmpty() && list.back().isEmpty()) {
        list.removeLast();
    }
    return list;
}

// The style of the paragraph that starts with `prefix`.
const TextStyle* styleOf(const StyledText& text, const QString& prefix) {
    // Searching with the break in front finds the prefix only at the start of a paragraph, not in
    // the middle of one. The very first paragraph has no break before it and cannot be found this
    // way. Adding 1 steps over the break to the first character of the paragraph.
    const qsizetype at = text.string().indexOf(QLatin1Char('\n') + prefix);
    return at < 0 ? nullptr : text.styleAt(at + 1);
}

// Makes 160 segments, one every 23.5 seconds, enough to fill several pages; the last starts at 159
// * 23.5 = 3736.5 seconds, beyond one hour. The speakers repeat every four segments, so segment 1
// belongs to S1, the only one with a display name.
Transcript longTranscript() {
    std::vector<TranscriptSegment> segments;
    const char* speakers[] = {"Ich", "S1", "S2", "Andere"};
    for (int i = 0; i < 160; ++i) {
        segments.emplace_back(
            i * 23.5, i * 23.5 + 20, QString::fromUtf8(speakers[i % 4]),
            QStringLiteral("Beitrag %1: Wir prüfen die Übergabe, die Größe des Budgets und die "
                           "nächsten Schritte für das Team in Köln.")
                .arg(i));
    }
    Transcript transcript = RecordingFixture::transcript(std::move(segments));
    transcript.speakerNames = QMap<QString, QString>{{QStringLiteral("S1"), QStringLiteral("Jörg Weiß")}};
    return transcript;
}

} // namespace

TEST_F(PDFExport, ParagraphsWithoutSummary) {
    RecordingFixture fixture;
    // The later segment is stored first on purpose of the check: the expected paragraphs run by
    // time, 0:03 before 0:12. The note at 12 seconds again precedes the segment that starts with
    // it.
    fixture.recording.saveTranscript(RecordingFixture::transcript(
        {TranscriptSegment(12, 14, QStringLiteral("S2"), QStringLiteral("Zweiter Punkt")),
         TranscriptSegment(3, 5, QStringLiteral("Ich"), QStringLiteral("Hallo"))}));
    fixture.recording.saveNotes({RecordingNote(12, QStringLiteral("Nachfassen"))});
    fixture.recording.saveMeta(RecordingMeta(fixture.recording.created(), QStringLiteral("Zoom")));
    const StyledText text = fixture.recording.exportAttributedText(*fixture.recording.loadTranscript());
    EXPECT_EQ(
        paragraphs(text),
        QStringList({QStringLiteral("Team"),
                     QStringLiteral("Aufnahme: 18.12.25 14:03 · App: Zoom · Engine: Whisper Large v3 Turbo"),
                     QStringLiteral("0:03   Ich: Hallo"), QStringLiteral("0:12   Notiz: Nachfassen"),
                     QStringLiteral("0:12   Sprecher 2: Zweiter Punkt")}));
    // The note row is orange, from its label on.
    const qsizetype label = text.string().indexOf(QStringLiteral("Notiz:"));
    EXPECT_EQ(text.styleAt(label)->color, QColor::fromRgbF(0.8f, 0.4f, 0.0f));
    // The row after the note must be black again, so the note's colour may not run on past its
    // paragraph.
    EXPECT_EQ(text.styleAt(text.string().indexOf(QStringLiteral("Sprecher 2")))->color, QColor(0, 0, 0));
}

TEST_F(PDFExport, ParagraphsWithSummary) {
    RecordingFixture fixture;
    fixture.recording.saveTranscript(RecordingFixture::transcript(
        {TranscriptSegment(3, 5, QStringLiteral("Ich"), QStringLiteral("Hallo"))}));
    // Covers the Markdown a summary may hold. Blank lines, even those with only spaces, give no
    // paragraph; "- [ ]" becomes a box sign; heading marks and bold asterisks disappear from the
    // text.
    fixture.saveSummary(
        QStringLiteral("## Nächste Schritte\n\n   \n- [ ] Angebot senden\nDas **Budget** steht.\n"));
    const StyledText text = fixture.recording.exportAttributedText(*fixture.recording.loadTranscript());
    EXPECT_EQ(paragraphs(text),
              QStringList({QStringLiteral("Team"),
                           QStringLiteral("Aufnahme: 18.12.25 14:03 · Engine: Whisper Large v3 Turbo"),
                           QStringLiteral("Zusammenfassung"),
                           QStringLiteral("Qwen3 4B · Bitte prüfen: KI kann sich irren."),
                           QStringLiteral("Nächste Schritte"), QStringLiteral("☐ Angebot senden"),
                           QStringLiteral("Das Budget steht."), QStringLiteral("Transkript"),
                           QStringLiteral("0:03   Ich: Hallo")}));
    // styleOf returns null for a missing paragraph, so each pointer is asserted before use. The
    // task follows a bold subheading and must be back to regular weight and 10.5 points.
    const TextStyle* subheading = styleOf(text, QStringLiteral("Nächste Schritte"));
    ASSERT_NE(subheading, nullptr);
    EXPECT_DOUBLE_EQ(subheading->font.pointSizeF(), 11);
    EXPECT_TRUE(subheading->font.bold());
    const TextStyle* task = styleOf(text, QStringLiteral("☐"));
    ASSERT_NE(task, nullptr);
    EXPECT_DOUBLE_EQ(task->font.pointSizeF(), 10.5);
    EXPECT_FALSE(task->font.bold());
    const TextStyle* heading = styleOf(text, QStringLiteral("Transkript"));
    ASSERT_NE(heading, nullptr);
    EXPECT_DOUBLE_EQ(heading->font.pointSizeF(), 14);
    EXPECT_DOUBLE_EQ(heading->spaceBefore, 16);
}

TEST_F(PDFExport, LongTranscriptFileWithFootersAndArtifact) {
    RecordingFixture fixture(QStringLiteral("Übergabe Köln"));
    fixture.recording.saveTranscript(longTranscript());
    // 47 seconds is 2 * 23.5, the start of segment 2, so the note belongs near the top of the
    // transcript and is expected on the first page.
    fixture.recording.saveNotes({RecordingNote(47, QStringLiteral("Rückfrage an Jörg"))});
    fixture.saveSummary(QStringLiteral("## Kurzfassung\n- Übergabe **geklärt**\n- [ ] Budget prüfen\n"));
    const QString path = fixture.recording.exportTranscript(ExportFormat::pdf);
    EXPECT_EQ(path, fixture.dir.filePath(QStringLiteral("Übergabe Köln.pdf")));

    const int pages = ExportTest::pageCount(path);
    // Fatal, because the checks below read pages 1 and 2, which must exist.
    ASSERT_GE(pages, 3);
    const QString first = ExportTest::pdfText(path, 1, 1);
    EXPECT_TRUE(first.contains(QStringLiteral("Übergabe Köln")));
    EXPECT_TRUE(first.contains(QStringLiteral("Zusammenfassung")));
    EXPECT_TRUE(first.contains(QStringLiteral("☐ Budget prüfen")));
    EXPECT_TRUE(first.contains(QStringLiteral("Notiz: Rückfrage an Jörg")));
    EXPECT_TRUE(first.contains(QStringLiteral("Jörg Weiß: Beitrag 1:")));
    EXPECT_TRUE(first.contains(QStringLiteral("Seite 1 · Sesvira")));
    EXPECT_TRUE(ExportTest::pdfText(path, 2, 2).contains(QStringLiteral("Seite 2 · Sesvira")));
    // Segment 159 is the last one; finding it shows that the transcript was not cut off at a page
    // end.
    EXPECT_TRUE(ExportTest::pdfText(path).contains(QStringLiteral("Beitrag 159: Wir prüfen")));
    EXPECT_EQ(ExportTest::renderArtifact(path, QStringLiteral("transcript-long")).size(), pages);
}

TEST_F(PDFExport, UncreatableFileFailsWithTheMessage) {
    RecordingFixture fixture;
    // An empty transcript is enough, as the failure comes from the target path. The export is
    // named after the recording, "Team" by default here, so it meets the folder made below.
    fixture.recording.saveTranscript(RecordingFixture::transcript({}));
    // A folder in the way of the export file.
    ASSERT_TRUE(QDir().mkpath(fixture.dir.filePath(QStringLiteral("Team.pdf"))));
    try {
        fixture.recording.exportTranscript(ExportFormat::pdf);
        // Without this line the test would pass when nothing is thrown. Exceptions of other types
        // are not caught here and count as failures too.
        FAIL() << "no error";
    } catch (const SesviraError& error) {
        EXPECT_EQ(error.errorDescription(), QStringLiteral("PDF konnte nicht angelegt werden."));
    }
}
