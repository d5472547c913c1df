/*
 * Checks the Markdown document and the plain transcript text that a Recording builds from its
 * transcript, notes, summary and metadata. The fixture first fixes the time zone and locale, which
 * the printed dates depend on, and then creates an empty audio file in a temporary directory. The
 * tests save the extra parts through the recording before asking for output, because only the
 * transcript is handed over as an argument. One test reads the Markdown file left behind by the
 * save calls; the others compare returned strings.
 */
#include "SesviraKit/core/AppSupport.h"
#include "SesviraKit/library/Recording.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace SesviraKit;

namespace {

class MarkdownFile : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("TZ", "Europe/Berlin");
        // Makes the C library read the changed TZ variable; it has to follow qputenv and come
        // before local times are formatted.
        tzset();
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        ASSERT_TRUE(dir.isValid());
        recording.emplace(dir.filePath(QStringLiteral("Wochenrunde.m4a")),
                          QDateTime(QDate(2024, 5, 1), QTime(9, 30), Qt::UTC));
        QFile audio(recording->audio());
        ASSERT_TRUE(audio.open(QIODevice::WriteOnly));
    }

    // Every segment lasts two seconds. The expected texts show only start times, so the end does
    // not matter to them.
    static TranscriptSegment segment(double start, const char* speaker, const char* text) {
        return TranscriptSegment(start, start + 2, QString::fromUtf8(speaker), QString::fromUtf8(text));
    }

    static Transcript transcript(std::vector<TranscriptSegment> segments) {
        return Transcript(QStringLiteral("Whisper Large v3 Turbo"),
                          QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::UTC), 4, std::move(segments));
    }

    // The recording starts at 09:30 UTC; Berlin is at UTC+2 on 1 May, which gives 11:30. The
    // two-digit year comes from the German short date format.
    QString dateLine() const { return QStringLiteral("- Aufnahme: 01.05.24 11:30"); }

    QTemporaryDir dir;
    // Optional because its path needs the temporary directory, which SetUp checks first.
    std::optional<Recording> recording;
};

QString lines(const QStringList& list) {
    return list.join(QLatin1Char('\n'));
}

} // namespace

TEST_F(MarkdownFile, WholeFileWithSpeakersNotesSummaryAndApp) {
    RecordingMeta meta(QDateTime(QDate(2024, 5, 1), QTime(9, 30), Qt::UTC),
                       QStringLiteral("Microsoft Teams"));
    recording->saveMeta(meta);
    recording->saveSummary(Summary{QStringLiteral("Qwen 3 4B"),
                                   QDateTime(QDate(2024, 5, 1), QTime(10, 5), Qt::UTC), 12,
                                   QStringLiteral("- Budget steht\n- Termin am Freitag")});
    // The note at 4 seconds falls exactly on the start of the second segment and must come before
    // it. The one at 75 seconds is later than the last segment's start and closes the file.
    recording->saveNotes(
        {RecordingNote(4, QStringLiteral("Budget nachfragen")), RecordingNote(75, QStringLiteral("Ende"))});

    // Consecutive segments of one speaker share a heading with the first one's time: those at 9
    // and 12 seconds both stand under 0:09. The note at 0:04 breaks such a block, so "Ich" gets a
    // second heading. The start at 65.5 seconds is shown as 1:05, cut off rather than rounded.
    Transcript t = transcript({segment(0, "Ich", "Hallo zusammen."), segment(4, "Ich", "Zum Budget:"),
                               segment(9, "S1", "Das passt."), segment(12, "S1", "Und der Termin?"),
                               segment(65.5, "Ich", "Freitag.")});
    // Only S1 has a display name; "Ich" has no entry and is printed as it is.
    t.speakerNames = QMap<QString, QString>{{QStringLiteral("S1"), QStringLiteral("Anna")}};
    recording->saveTranscript(t);

    QFile file(recording->markdownPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString expected = lines({
                                 "# Wochenrunde",
                                 "",
                                 dateLine(),
                                 "- App: Microsoft Teams",
                                 "- Engine: Whisper Large v3 Turbo",
                                 "",
                                 "## Zusammenfassung (Qwen 3 4B)",
                                 "",
                                 "- Budget steht",
                                 "- Termin am Freitag",
                                 "",
                                 "## Transkript",
                                 "",
                                 "**Ich** (0:00)",
                                 "Hallo zusammen.",
                                 "",
                                 "> 📝 Notiz (0:04): Budget nachfragen",
                                 "",
                                 "**Ich** (0:04)",
                                 "Zum Budget:",
                                 "",
                                 "**Anna** (0:09)",
                                 "Das passt.",
                                 "Und der Termin?",
                                 "",
                                 "**Ich** (1:05)",
                                 "Freitag.",
                                 "",
                                 "> 📝 Notiz (1:15): Ende",
                             }) +
                             QLatin1Char('\n');
    EXPECT_EQ(QString::fromUtf8(file.readAll()), expected);
}

TEST_F(MarkdownFile, WithoutSummaryTwoBlankLinesPrecedeTheFirstHeading) {
    const Transcript t =
        transcript({segment(0, "Ich", "Eins."), segment(4, "Ich", "Zwei."), segment(9, "Andere", "Drei.")});
    // No metadata was saved, so the app line is missing, and without a summary the transcript has
    // no section heading either. The segment at 4 seconds joins the block begun at 0:00 and leaves
    // no time of its own.
    const QString expected =
        lines({"# Wochenrunde", "", dateLine(), "- Engine: Whisper Large v3 Turbo", "", "", "**Ich** (0:00)",
               "Eins.", "Zwei.", "", "**Andere** (0:09)", "Drei."}) +
        QLatin1Char('\n');
    EXPECT_EQ(recording->markdown(t), expected);
}

TEST_F(MarkdownFile, SpeakersAreComparedByIdNotByName) {
    Transcript t = transcript({segment(0, "S1", "a"), segment(1, "S2", "b"), segment(2, "S1", "c")});
    t.speakerNames = QMap<QString, QString>{{QStringLiteral("S1"), QStringLiteral("Kim")},
                                            {QStringLiteral("S2"), QStringLiteral("Kim")}};
    // Both ids show the same name. Merging blocks by displayed name would give a single heading;
    // three are expected because the id changes each time.
    EXPECT_EQ(recording->markdown(t).count(QStringLiteral("**Kim**")), 3);
}

TEST_F(MarkdownFile, TranscriptTextHasOneLinePerItemAndNoFinalBreak) {
    recording->saveNotes({RecordingNote(3, QStringLiteral("Wichtig"))});
    // S2 has no display name here, so the text falls back to "Sprecher 2". The note and the second
    // segment share second 3, and again the note goes first.
    Transcript t = transcript({segment(0, "Ich", "Hallo."), segment(3, "S2", "Guten Tag.")});
    EXPECT_EQ(recording->transcriptText(t),
              QStringLiteral(
                  "[0:00] Ich: Hallo.\n[0:03] NOTIZ DES NUTZERS: Wichtig\n[0:03] Sprecher 2: Guten Tag."));
    // Notes come from the recording, not from the transcript, so an empty transcript still yields
    // the note's line.
    EXPECT_EQ(recording->transcriptText(transcript({})), QStringLiteral("[0:03] NOTIZ DES NUTZERS: Wichtig"));

    // Lies in the same folder but has no notes saved, which shows that notes belong to one
    // recording and that nothing to print gives an empty string.
    const Recording other(dir.filePath(QStringLiteral("leer.m4a")), QDateTime::currentDateTimeUtc());
    EXPECT_EQ(other.transcriptText(transcript({})), QString());
}
