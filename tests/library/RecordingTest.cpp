/*
 * Checks what a recording derives from its audio path and what it stores beside the audio file.
 * Paths, name and identity are tested on values alone; the other tests save and load through real
 * files in a temporary folder. The JSON files in the sidecar folder hold the data, and the
 * Markdown file is written from them once a transcript exists. Loaders answer damaged files with
 * an absent value, whereas saves throw when both the audio file and the sidecar folder are gone.
 * The last tests cover disk usage and names that nearly fill a folder entry.
 */
#include "AudioFixture.h"
#include "FileFixture.h"

#include "SesviraKit/core/AppSupport.h"
#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/library/ExportFormat.h"
#include "SesviraKit/library/Recording.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QLocale>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace SesviraKit;
using LibraryTest::readFile;
using LibraryTest::writeFile;

namespace {

// Fixed to UTC, so the expected dates do not depend on the time zone of the machine.
QDateTime utc(int y, int m, int d, int h, int min, int s = 0) {
    return QDateTime(QDate(y, m, d), QTime(h, min, s), Qt::UTC);
}

// Takes the segments by value and moves them on; an empty list is enough for tests that need just
// any transcript.
Transcript sampleTranscript(std::vector<TranscriptSegment> segments) {
    return Transcript(QStringLiteral("Whisper Large v3 Turbo"), utc(2024, 5, 1, 10, 0), 8.5,
                      std::move(segments));
}

// A recording whose audio file exists in a fresh folder.
class RecordingFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        audio = dir.filePath(QStringLiteral("2024-05-01 09.30 Teams.m4a"));
        // The content is no real audio. The file only has to exist, because saves check for it.
        writeFile(audio, "audio");
    }

    // Each call builds an equal value from the same path and date. What one call saves the next
    // can load, since the state lives on disk and not in the object.
    Recording recording() const { return Recording(audio, utc(2024, 5, 1, 9, 30)); }

    QTemporaryDir dir;
    QString audio;
};

} // namespace

TEST(RecordingModel, NamesPathsAndIdentity) {
    // No such file exists, so these results come from the path alone. Only the last extension is
    // cut: "a.b.m4a" gives "a.b", not "a".
    const Recording recording(QStringLiteral("/daten/Aufnahmen/a.b.m4a"), utc(2024, 1, 1, 0, 0));
    EXPECT_EQ(recording.name(), QStringLiteral("a.b"));
    EXPECT_EQ(recording.folder(), QStringLiteral("/daten/Aufnahmen"));
    EXPECT_EQ(recording.sidecarFolder(), QStringLiteral("/daten/Aufnahmen/.sesvira/a.b"));
    EXPECT_EQ(recording.micTrackPath(), QStringLiteral("/daten/Aufnahmen/.sesvira/a.b/ich.m4a"));
    EXPECT_EQ(recording.systemTrackPath(), QStringLiteral("/daten/Aufnahmen/.sesvira/a.b/andere.m4a"));
    EXPECT_EQ(recording.notesPath(), QStringLiteral("/daten/Aufnahmen/.sesvira/a.b/notes.json"));
    EXPECT_EQ(recording.markdownPath(), QStringLiteral("/daten/Aufnahmen/a.b.md"));

    // Same name, other extension: one sidecar folder and one Markdown file.
    const Recording wav(QStringLiteral("/daten/Aufnahmen/a.b.wav"), recording.created());
    EXPECT_EQ(wav.sidecarFolder(), recording.sidecarFolder());
    EXPECT_EQ(wav.markdownPath(), recording.markdownPath());

    // They share a sidecar folder and a Markdown file but are still two recordings, because the
    // audio path differs.
    EXPECT_NE(wav, recording);
    Recording later = recording;
    later.setCreated(utc(2024, 1, 2, 0, 0));
    EXPECT_NE(later, recording); // one file, two creation dates: two recordings
    const Recording same(recording.audio(), recording.created());
    EXPECT_EQ(same, recording);
    // Equal values must hash alike, or lookups in a QSet or QHash would miss them.
    EXPECT_EQ(qHash(same), qHash(recording));

    EXPECT_TRUE(Recording::audioExtensions().contains(QStringLiteral("aif")));
    EXPECT_EQ(Recording::audioExtensions().size(), 8);
    // The list holds lower case and contains() compares exactly, so a caller has to lower an
    // extension before asking.
    EXPECT_FALSE(Recording::audioExtensions().contains(QStringLiteral("M4A")));
}

TEST_F(RecordingFiles, MetaWithoutAppRoundTripsWithoutTheKey) {
    RecordingMeta meta(utc(2024, 5, 1, 9, 30), std::nullopt);
    meta.micOffset = 0.25;
    recording().saveMeta(meta);
    const QJsonObject stored = AppSupport::readJSON(recording().metaPath())->toObject();
    // QJsonObject returns its keys sorted, hence the alphabetical order. An absent app leaves its
    // key out entirely instead of storing null.
    EXPECT_EQ(stored.keys(), (QStringList{"micOffset", "started", "systemOffset", "systemSilent"}));

    const auto loaded = recording().loadMeta();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_FALSE(loaded->app.has_value());
    EXPECT_EQ(loaded->micOffset, 0.25);
    // The date has no fraction of a second, so equality does not hinge on the precision of the
    // stored text.
    EXPECT_EQ(loaded->started, meta.started);

    // A meta without "systemSilent" is no meta at all.
    QJsonObject partial = stored;
    // The other three keys stay valid, so a single missing one is enough to reject the whole file.
    partial.remove(QStringLiteral("systemSilent"));
    AppSupport::writeJSON(recording().metaPath(), partial);
    EXPECT_FALSE(recording().loadMeta().has_value());
}

TEST_F(RecordingFiles, LoadersTreatMissingAndDamagedFilesAsAbsent) {
    EXPECT_FALSE(recording().loadTranscript());
    EXPECT_FALSE(recording().loadSummary());
    EXPECT_TRUE(recording().loadNotes().empty());
    EXPECT_FALSE(recording().hasTranscript());

    // Three kinds of damage: JSON that breaks off, a valid object without the needed keys, and a
    // list whose entry does not decode.
    writeFile(recording().transcriptPath(), "{\"engine\": ");
    writeFile(recording().summaryPath(), "{}");
    writeFile(recording().notesPath(), "[{\"id\": 1}]");
    EXPECT_TRUE(recording().hasTranscript()); // it exists, even though it does not load
    EXPECT_FALSE(recording().loadTranscript());
    EXPECT_FALSE(recording().loadSummary());
    EXPECT_TRUE(recording().loadNotes().empty());
}

TEST_F(RecordingFiles, NotesAreStoredSortedAndStable) {
    const RecordingNote late(30, QStringLiteral("spät"));
    const RecordingNote b(10, QStringLiteral("B"));
    const RecordingNote a(10, QStringLiteral("A"));
    // Sorted by time, and notes of the same time keep the order they were passed in: B stays
    // before A at 10, which sorting by text would reverse.
    recording().saveNotes({late, b, a});
    EXPECT_EQ(recording().loadNotes(), (std::vector<RecordingNote>{b, a, late}));
}

TEST_F(RecordingFiles, SummaryAndNotesRewriteTheMarkdownOnlyWithATranscript) {
    // Stands for a file the user wrote. Without a transcript the saves below must leave it as it
    // is.
    writeFile(recording().markdownPath(), "von Hand");
    recording().saveSummary(
        Summary{QStringLiteral("Modell"), utc(2024, 5, 1, 11, 0), 3, QStringLiteral("Kurz.")});
    recording().saveNotes({RecordingNote(1, QStringLiteral("Notiz"))});
    EXPECT_EQ(readFile(recording().markdownPath()), QByteArray("von Hand"));
    // Only the Markdown is held back; the summary itself is stored.
    EXPECT_TRUE(recording().loadSummary().has_value());

    // Without any Markdown file none appears.
    QFile::remove(recording().markdownPath());
    recording().saveNotes({RecordingNote(2, QStringLiteral("Noch eine"))});
    EXPECT_FALSE(QFile::exists(recording().markdownPath()));

    // Written directly and not through saveTranscript(), which would create the Markdown itself.
    // So the file checked next can only come from saveNotes().
    AppSupport::writeJSON(
        recording().transcriptPath(),
        sampleTranscript({TranscriptSegment(0, 1, QStringLiteral("Ich"), QStringLiteral("Hallo"))}).toJSON());
    recording().saveNotes({RecordingNote(2, QStringLiteral("Mit Transkript"))});
    EXPECT_TRUE(readFile(recording().markdownPath()).contains("Mit Transkript"));
    recording().saveSummary(
        Summary{QStringLiteral("Zweites Modell"), utc(2024, 5, 1, 11, 0), 3, QStringLiteral("Lang.")});
    EXPECT_TRUE(readFile(recording().markdownPath()).contains("## Zusammenfassung (Zweites Modell)"));
}

TEST_F(RecordingFiles, NotesSaveDuringARecordingAndFailOnceItIsGone) {
    // While recording the audio file does not exist yet, but the sidecar folder does.
    const Recording running(dir.filePath(QStringLiteral("laufend.m4a")), QDateTime::currentDateTimeUtc());
    // The existing sidecar folder is what permits the save here; a recording needs either that or
    // its audio file.
    ASSERT_TRUE(QDir().mkpath(running.sidecarFolder()));
    running.saveNotes({RecordingNote(5, QStringLiteral("während"))});
    EXPECT_EQ(running.loadNotes().size(), 1u);

    const Recording gone(dir.filePath(QStringLiteral("umbenannt.m4a")), QDateTime::currentDateTimeUtc());
    // Runs one save and expects it to throw with the text shown to the user, which names the
    // recording without its extension. An error of another type is not caught here and fails the
    // test.
    const auto expectGone = [&](const std::function<void()>& save) {
        try {
            save();
            ADD_FAILURE() << "save succeeded";
        } catch (const SesviraError& error) {
            EXPECT_EQ(error.errorDescription(),
                      QStringLiteral("„umbenannt“ gibt es nicht mehr (umbenannt oder gelöscht)."));
        }
    };
    expectGone([&] { gone.saveNotes({RecordingNote(1, QStringLiteral("x"))}); });
    expectGone([&] {
        gone.saveSummary(Summary{QStringLiteral("M"), utc(2024, 1, 1, 0, 0), 1, QStringLiteral("t")});
    });
    expectGone([&] { gone.saveTranscript(sampleTranscript({})); });
    expectGone([&] { gone.saveMeta(RecordingMeta(utc(2024, 1, 1, 0, 0), std::nullopt)); });
    // A refused save must not leave a sidecar folder: its mere existence would let the next save
    // through and bring back a recording that is gone.
    EXPECT_FALSE(QFileInfo::exists(gone.sidecarFolder()));
    EXPECT_FALSE(QFileInfo::exists(gone.markdownPath()));

    // With the audio file present the first save creates the sidecar folder.
    recording().saveMeta(RecordingMeta(utc(2024, 1, 1, 0, 0), QStringLiteral("Teams")));
    EXPECT_EQ(recording().loadMeta()->app, QStringLiteral("Teams"));
}

TEST_F(RecordingFiles, DamagedNotesAreKeptBeforeTheNextSave) {
    writeFile(recording().notesPath(), "[{\"id\": \"kaputt\"");
    EXPECT_TRUE(recording().loadNotes().empty());
    recording().saveNotes({RecordingNote(1, QStringLiteral("neu"))});
    // The damaged bytes are kept exactly as they were, not as a repaired or re-encoded version.
    EXPECT_EQ(readFile(recording().sidecarFile(QStringLiteral("notes-damaged.json"))),
              QByteArray("[{\"id\": \"kaputt\""));
    EXPECT_EQ(recording().loadNotes().size(), 1u);

    // A second damaged file does not replace the first kept one.
    writeFile(recording().notesPath(), "nochmal kaputt");
    // Saving an empty list protects the old content as well. The name "notes-damaged.json" is
    // taken, so the copy gets the number 2.
    recording().saveNotes({});
    EXPECT_EQ(readFile(recording().sidecarFile(QStringLiteral("notes-damaged.json"))),
              QByteArray("[{\"id\": \"kaputt\""));
    EXPECT_EQ(readFile(recording().sidecarFile(QStringLiteral("notes-damaged-2.json"))),
              QByteArray("nochmal kaputt"));

    // A good file is simply replaced.
    recording().saveNotes({RecordingNote(2, QStringLiteral("zwei"))});
    // The save before this one left a "notes.json" that loads, so nothing had to be put aside.
    EXPECT_FALSE(QFile::exists(recording().sidecarFile(QStringLiteral("notes-damaged-3.json"))));
}

TEST_F(RecordingFiles, HasTracksNeedsTwoReadableTracksWithFrames) {
    const Recording r = recording();
    EXPECT_FALSE(r.hasTracks());
    ASSERT_TRUE(QDir().mkpath(r.sidecarFolder()));
    ASSERT_TRUE(LibraryTest::writeM4A(r.micTrackPath(), 4800));
    // The sidecar folder and one good track are not enough.
    EXPECT_FALSE(r.hasTracks()); // no system track

    ASSERT_TRUE(LibraryTest::writeM4A(r.systemTrackPath(), 0));
    EXPECT_FALSE(r.hasTracks()); // zero frames

    writeFile(r.systemTrackPath(), "kein Audio");
    // This file exists and is not empty, yet it cannot be read as audio. tracks() is less strict:
    // it lists a file by its size alone.
    EXPECT_FALSE(r.hasTracks());

    ASSERT_TRUE(LibraryTest::writeM4A(r.systemTrackPath(), 4800));
    EXPECT_TRUE(r.hasTracks());
}

TEST_F(RecordingFiles, TotalSizeCountsAudioMarkdownAndTheWholeSidecar) {
    const Recording r = recording();
    // st_blocks counts units of 512 bytes whatever the block size of the file system. lstat()
    // measures a link itself and not its target, and a path that is missing counts as 0.
    const auto allocated = [](const QString& path) {
        struct stat info {};
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int64_t(info.st_blocks) * 512 : 0;
    };
    writeFile(r.markdownPath(), QByteArray(5000, 'm'));
    writeFile(r.sidecarFile(QStringLiteral(".versteckt")), QByteArray(9000, 'h'));
    writeFile(r.sidecarFile(QStringLiteral("tief/innen.bin")), QByteArray(20000, 'x'));
    writeFile(dir.filePath(QStringLiteral("2024-05-01 09.30 Teams.txt")),
              QByteArray(70000, 't')); // export: not counted

    // Folders take up space too, so the sidecar folder and "tief" are added as entries of their
    // own, besides the hidden and the nested file.
    const int64_t expected = allocated(audio) + allocated(r.markdownPath()) + allocated(r.sidecarFolder()) +
                             allocated(r.sidecarFile(QStringLiteral(".versteckt"))) +
                             allocated(r.sidecarFile(QStringLiteral("tief"))) +
                             allocated(r.sidecarFile(QStringLiteral("tief/innen.bin")));
    EXPECT_EQ(r.totalSize(), expected);
    // The three files written above hold 5000 + 9000 + 20000 = 34000 bytes, so the total cannot be
    // just the audio file.
    EXPECT_GE(r.totalSize(), 34000);
    // Had the export been counted, its 70000 bytes would lift the total past this bound.
    EXPECT_LT(r.totalSize(), 70000 + 34000);

    const Recording missing(dir.filePath(QStringLiteral("fehlt.m4a")), r.created());
    // A recording without any file has the size 0 and raises no error.
    EXPECT_EQ(missing.totalSize(), 0);
}

// A recording's name may fill a folder entry (255 bytes with ".m4a"); its saves beside the audio file
// ("<name>.md", "<name>.txt") still find room for their temporary names, and what a kill leaves of
// such a save is known as a leftover.
TEST(RecordingLongName, SavesBesideTheAudioFileUnderShortTemporaryNames) {
    // One name length to try. The lengths are bytes because the file system limits bytes, while
    // QString counts characters.
    struct Case {
        QString unit; // of the name, one or two bytes in UTF-8
        qsizetype bytes;
        qsizetype kept; // characters of "<name>.md" before a temporary name's ".XXXXXX"
    };
    // The suffix ".XXXXXX" takes 7 of 255 bytes, which leaves 248. With 251 times "a", "<name>.md"
    // has 254 bytes and is cut to 248 characters. With 125 times "ä" it has 253 bytes, and 248
    // bytes hold 124 characters. The 251-byte name fills the entry completely: 251 + 4 = 255.
    for (const Case& c : {Case{QStringLiteral("a"), 246, 248}, Case{QStringLiteral("a"), 251, 248},
                          Case{QStringLiteral("ä"), 248, 124}, Case{QStringLiteral("ä"), 250, 124}}) {
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        // "ä" has two bytes, so 250 bytes need 125 repetitions.
        const QString name = c.unit.repeated(c.bytes / c.unit.toUtf8().size());
        SCOPED_TRACE(name.toUtf8().size());
        const QString audio = dir.filePath(name + QStringLiteral(".m4a"));
        writeFile(audio, "audio");
        const Recording recording(audio, utc(2024, 5, 1, 9, 30));
        ASSERT_NO_THROW(recording.saveTranscript(sampleTranscript({})));
        // saveTranscript() writes the Markdown as well, and its heading has the full name, not the
        // shortened one.
        EXPECT_TRUE(readFile(recording.markdownPath()).startsWith("# " + name.toUtf8() + '\n'));
        ASSERT_NO_THROW(recording.exportTranscript(ExportFormat::txt));
        EXPECT_TRUE(QFile::exists(ExportFormat(ExportFormat::txt).path(audio)));
        // Hidden files are counted too, so a temporary file left behind would make it 4. The
        // sidecar folder is not a file and does not count.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 3); // audio, md, txt

        const QString markdown = QFileInfo(recording.markdownPath()).fileName();
        // Imitates what a killed save leaves: the shortened name and a suffix of six characters.
        // left() counts characters, which is why the table gives 124 for "ä" and not 248.
        const QString leftover = dir.filePath(markdown.left(c.kept) + QStringLiteral(".Ab12Cd"));
        writeFile(leftover, "");
        // The time lies a minute ahead, so the file just written is older than it. The result
        // names the leftover alone, so the finished Markdown and the audio file were not taken for
        // one.
        EXPECT_EQ(FileSystem::removeSaveLeftovers(dir.path(), {markdown},
                                                  QDateTime::currentDateTimeUtc().addSecs(60)),
                  QStringList{leftover});
    }
}
