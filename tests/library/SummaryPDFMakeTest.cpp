/*
 * Checks the fact list and the PDF report that SummaryPDF builds from a recording, whose
 * transcript, meta and summary are first saved through RecordingFixture. The tests begin with
 * factsOf in memory, go on to the error that make throws when there is no summary, and end with a
 * finished file whose pages, info fields and text are read back. The expected strings are German,
 * so the test class sets the default locale around every test.
 */
#include "ExportFixture.h"
#include "PDFSupport.h"

#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/library/SummaryPDF.h"

#include <QLocale>
#include <gtest/gtest.h>

using namespace SesviraKit;
using ExportTest::RecordingFixture;

namespace {

class SummaryPDFMake : public ::testing::Test {
protected:
    // The default locale belongs to the whole process. TearDown therefore sets the C locale again,
    // so that German does not leak into tests that run later.
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany)); }
    void TearDown() override { QLocale::setDefault(QLocale::c()); }
};

// Flattens each fact to "label=value", so that one list comparison covers labels, values and
// order.
QStringList texts(const std::vector<SummaryPDF::Fact>& facts) {
    QStringList list;
    for (const auto& fact : facts) {
        list << fact.label + QStringLiteral("=") + fact.value;
    }
    return list;
}

} // namespace

TEST_F(SummaryPDFMake, FactsOfARecording) {
    RecordingFixture fixture;
    // The last segment ends at 90 s, which is 1.5 minutes and is shown as "2 Min.". "Ich" speaks
    // twice but is listed once, at the place of the first appearance.
    Transcript transcript =
        RecordingFixture::transcript({TranscriptSegment(0, 10, QStringLiteral("Ich"), QStringLiteral("a")),
                                      TranscriptSegment(10, 20, QStringLiteral("S1"), QStringLiteral("b")),
                                      TranscriptSegment(20, 30, QStringLiteral("Ich"), QStringLiteral("c")),
                                      TranscriptSegment(30, 90, QStringLiteral("S2"), QStringLiteral("d"))});
    // Only S1 gets a name. S2 has no entry in the map and falls back to "Sprecher 2".
    transcript.speakerNames = QMap<QString, QString>{{QStringLiteral("S1"), QStringLiteral("Andrea")}};
    fixture.recording.saveTranscript(transcript);
    fixture.recording.saveMeta(RecordingMeta(fixture.recording.created(), QStringLiteral("Microsoft Teams")));
    EXPECT_EQ(texts(SummaryPDF::factsOf(fixture.recording)),
              QStringList({QStringLiteral("Datum=18. Dezember 2025"), QStringLiteral("Uhrzeit=14:03 Uhr"),
                           QStringLiteral("Dauer=2 Min."), QStringLiteral("Über=Microsoft Teams"),
                           QStringLiteral("Beteiligt=Ich, Andrea, Sprecher 2")}));
}

TEST_F(SummaryPDFMake, NoDurationOrParticipantsWithoutSpeech) {
    RecordingFixture fixture;
    // Date and time come from the recording itself, so these two facts remain without a
    // transcript, and equally with an empty one.
    EXPECT_EQ(SummaryPDF::factsOf(fixture.recording).size(), 2u);

    fixture.recording.saveTranscript(RecordingFixture::transcript({}));
    EXPECT_EQ(SummaryPDF::factsOf(fixture.recording).size(), 2u);

    // A last segment (in list order) that ends at 0 gives no duration, but the speaker is named.
    fixture.recording.saveTranscript(RecordingFixture::transcript(
        {TranscriptSegment(0, 50, QStringLiteral("Ich"), QStringLiteral("a")),
         TranscriptSegment(0, 0, QStringLiteral("Andere"), QStringLiteral("b"))}));
    EXPECT_EQ(texts(SummaryPDF::factsOf(fixture.recording)),
              QStringList({QStringLiteral("Datum=18. Dezember 2025"), QStringLiteral("Uhrzeit=14:03 Uhr"),
                           QStringLiteral("Beteiligt=Ich, Andere")}));
}

TEST_F(SummaryPDFMake, WithoutSummaryNothingIsWritten) {
    RecordingFixture fixture;
    // The transcript is there, so the missing summary is the only reason left for the error.
    fixture.recording.saveTranscript(RecordingFixture::transcript({}));
    try {
        SummaryPDF::make(fixture.recording);
        // FAIL() returns from the test instead of throwing, so the catch block below cannot
        // swallow it.
        FAIL() << "no error";
    } catch (const SesviraError& error) {
        EXPECT_EQ(error.errorDescription(), QStringLiteral("Noch keine Zusammenfassung zum Exportieren."));
    }
    EXPECT_FALSE(QFile::exists(SummaryPDF::path(fixture.recording.audio())));
}

TEST_F(SummaryPDFMake, WritesTheReportBesideTheAudio) {
    RecordingFixture fixture(QStringLiteral("Planung Süd"));
    // 4000 s are 3600 + 6 * 60 + 40, hence the "1:06:40 h" expected below. From this length the
    // hours form is used, not the rounded minutes of the shorter recording above.
    fixture.recording.saveTranscript(RecordingFixture::transcript(
        {TranscriptSegment(0, 4000, QStringLiteral("Ich"), QStringLiteral("lang"))}));
    fixture.saveSummary(QStringLiteral("## Kurzfassung\n- Alles **klar**\n## Aufgaben\n- [x] Protokoll\n"),
                        QStringLiteral("Externer Server"));
    const QString path = SummaryPDF::make(fixture.recording);
    EXPECT_EQ(path, fixture.dir.filePath(QStringLiteral("Planung Süd – Zusammenfassung.pdf")));
    EXPECT_EQ(ExportTest::pageCount(path), 1);
    EXPECT_EQ(ExportTest::pdfInfoField(path, QStringLiteral("Title")),
              QStringLiteral("Planung Süd – Zusammenfassung"));
    EXPECT_EQ(ExportTest::pdfInfoField(path, QStringLiteral("Creator")), QStringLiteral("Sesvira"));
    const QString text = ExportTest::pdfText(path);
    // The comparison is case-sensitive: the first heading must appear in capitals, while
    // "Aufgaben" keeps its spelling. "Alles klar" also proves that the bold markers are gone.
    for (const char* expected :
         {"MEETING-ZUSAMMENFASSUNG", "Planung Süd", "18. Dezember 2025", "14:03 Uhr", "1:06:40 h",
          "BETEILIGT", "KURZFASSUNG", "Alles klar", "Aufgaben", "Protokoll", "Seite 1 von 1"}) {
        EXPECT_TRUE(text.contains(QString::fromUtf8(expected))) << expected;
    }
    // A server summary does not claim to be made on this computer.
    EXPECT_FALSE(text.contains(QStringLiteral("lokal")));
    EXPECT_TRUE(text.contains(QStringLiteral("externen Server")));
}
