/*
 * Runs refilterTranscript and backupTranscript on a recording made of generated tones. The fixture
 * writes tracks with known start offsets and a stored transcript whose segments lie over sound or
 * over silence. The tests then compare the returned count, the stored texts, the backup and the
 * raw bytes of the files. Tone intervals, offsets and segment times belong together: shifting one
 * of them alone changes which segments count as silent.
 */
#include "transcription/RecordingFixture.h"

#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/transcription/Transcriber.h"

#include <QFileInfo>

#include <gtest/gtest.h>

using namespace SesviraKit;
using namespace TranscriptionTest;

namespace {

// Holds the modification time beside the content, so that a file rewritten with the same bytes can
// still be told from one left alone.
struct FileState {
    QByteArray bytes;
    QDateTime modified;
    bool operator==(const FileState&) const = default;
};

FileState state(const QString& path) {
    return {readBytes(path), QFileInfo(path).lastModified()};
}

TranscriptSegment segment(double start, double end, const QString& speaker, const QString& text) {
    return TranscriptSegment(start, end, speaker, text);
}

class Refilter : public ::testing::Test {
protected:
    // The microphone track sounds from 0 to 10 s of its clock (2–12 on the recording's), the system
    // track from 10 to 20 s of its own (15–25 on the recording's).
    void tracks(bool systemSilent = false) {
        fixture.writeMic(toneIn(20, {{0, 10}}));
        fixture.writeSystem(toneIn(20, {{10, 20}}));
        fixture.writeMeta(2, 5, systemSilent);
        fixture.writeMixed(toneIn(25, {{2, 12}, {15, 25}}));
    }

    // Language, duration and the name for S2 are fixed values, which lets a test see that a
    // rewrite keeps more than the segments.
    void store(std::vector<TranscriptSegment> segments) {
        Transcript transcript("Whisper large-v3 turbo", QDateTime::fromSecsSinceEpoch(1750000100), 12.5,
                              std::move(segments));
        transcript.language = "de";
        transcript.speakerNames = QMap<QString, QString>{{"S2", "Bea"}};
        fixture.recording.saveTranscript(transcript);
    }

    // Texts come in stored order, so one comparison checks both the selection and the sorting. A
    // missing transcript fails the test and gives an empty list, which keeps the loop below from
    // dereferencing an empty result.
    QStringList stored() const {
        // The loaded transcript is held: a loop over a member of the temporary would read freed memory.
        const auto transcript = fixture.recording.loadTranscript();
        if (!transcript) {
            ADD_FAILURE() << "no transcript stored";
            return {};
        }
        QStringList texts;
        for (const TranscriptSegment& s : transcript->segments) {
            texts << s.text;
        }
        return texts;
    }

    RecordingFixture fixture;
    // Refers into the fixture, so it has to be declared after it: members are initialised in the
    // order of their declaration.
    const Recording& recording = fixture.recording;
};

} // namespace

// Wrong order alone is no reason to write. With a result of 0 the transcript, the Markdown and an
// older backup stay as they are, and the later segment is still stored first.
TEST_F(Refilter, NothingToRemoveTouchesNothing) {
    tracks();
    // Out of order, all over sound.
    store({segment(16, 18, "S2", "Später"), segment(3, 5, "Ich", "Früher")});
    fixture.writeFile(recording.transcriptBackupPath(), "alte Sicherung");
    const FileState transcript = state(recording.transcriptPath());
    const FileState markdown = state(recording.markdownPath());
    const FileState backup = state(recording.transcriptBackupPath());
    EXPECT_EQ(refilterTranscript(recording), 0);
    EXPECT_EQ(state(recording.transcriptPath()), transcript);
    EXPECT_EQ(state(recording.markdownPath()), markdown);
    EXPECT_EQ(state(recording.transcriptBackupPath()), backup);
    EXPECT_EQ(stored(), (QStringList{"Später", "Früher"}));
}

TEST_F(Refilter, EachSpeakerIsJudgedAgainstItsOwnTrackAtItsOffset) {
    // The recorded systemSilent flag must not change the result; what the tracks contain decides
    // in both rounds.
    for (const bool systemSilent : {false, true}) {
        tracks(systemSilent);
        store({
            segment(16, 18, "S2", "Bea spricht"),     // system 11–13: sound
            segment(3, 5, "Ich", "Ich spreche"),      // microphone 1–3: sound
            segment(3.1, 5, "Ich", "Ich spreche"),    // a repeat
            segment(0.5, 1.5, "Ich", "Vielen Dank."), // microphone before its start
            segment(13, 14.5, "S2", "Untertitel"),    // system 8–9.5: silence (sound at 13 without offset)
            segment(7, 9, "S1",
                    "vom Mikrofon verschoben"), // system 2–4: silence, though the microphone sounds
        });
        const QByteArray before = readBytes(recording.transcriptPath());
        // Four of the six go: the repeat at 3.1 s, the segment before the microphone starts and
        // the two that lie over silence on the system track.
        EXPECT_EQ(refilterTranscript(recording), 4) << systemSilent;
        EXPECT_EQ(stored(), (QStringList{"Ich spreche", "Bea spricht"})) << systemSilent; // sorted
        EXPECT_EQ(readBytes(recording.transcriptBackupPath()), before);
        const Transcript kept = *recording.loadTranscript();
        EXPECT_EQ(kept.language, QStringLiteral("de"));
        EXPECT_EQ(kept.seconds, 12.5);
        EXPECT_EQ(kept.speakerNames->value("S2"), "Bea");
        EXPECT_FALSE(readBytes(recording.markdownPath()).contains("Untertitel"));

        // A second run finds nothing and keeps the first backup.
        EXPECT_EQ(refilterTranscript(recording), 0);
        EXPECT_EQ(readBytes(recording.transcriptBackupPath()), before);
    }
}

TEST_F(Refilter, WithoutUsableTracksTheAudioFileJudgesAll) {
    // The microphone track is good and has an offset of 2 s, but the empty system track rules out
    // judging by tracks. The mixed file is then read without an offset: 3–5 s has sound, 13–15 s
    // has none.
    fixture.writeMic(toneIn(20, {{0, 10}}));
    fixture.writeSystem({}); // empty
    fixture.writeMeta(2, 5);
    fixture.writeMixed(toneIn(25, {{0, 10}}));
    store({segment(3, 5, "Ich", "Ton"), segment(13, 15, "S1", "Stille")});
    EXPECT_EQ(refilterTranscript(recording), 1);
    EXPECT_EQ(stored(), QStringList{"Ton"});
}

TEST_F(Refilter, FailuresWriteNothing) {
    // Caught by hand because the message is compared too; the ADD_FAILURE reports a call that
    // returns without an error.
    try {
        refilterTranscript(recording);
        ADD_FAILURE() << "no error";
    } catch (const SesviraError& error) {
        EXPECT_EQ(error.errorDescription(), "Kein Transkript vorhanden");
    }
    fixture.writeFile(recording.transcriptPath(), "{ kaputt");
    EXPECT_THROW(refilterTranscript(recording), SesviraError);

    // This test writes no tracks, so the audio file is what gets read, and its content is plain
    // text.
    fixture.writeFile(recording.audio(), "keine Audiodaten");
    store({segment(3, 5, "Ich", "Ton")});
    const FileState transcript = state(recording.transcriptPath());
    try {
        refilterTranscript(recording);
        ADD_FAILURE() << "no error";
    } catch (const SesviraError& error) {
        EXPECT_EQ(error.errorDescription(), "Audiospur nicht lesbar: Besprechung.m4a");
    }
    EXPECT_EQ(state(recording.transcriptPath()), transcript);
    EXPECT_FALSE(QFileInfo::exists(recording.transcriptBackupPath()));
}

TEST_F(Refilter, ABackupNeedsATranscript) {
    // With no transcript to copy, the call must return quietly and leave the older backup in
    // place.
    fixture.writeFile(recording.transcriptBackupPath(), "alte Sicherung");
    backupTranscript(recording);
    EXPECT_EQ(readBytes(recording.transcriptBackupPath()), "alte Sicherung");

    fixture.writeFile(recording.transcriptPath(), "neu");
    backupTranscript(recording);
    EXPECT_EQ(readBytes(recording.transcriptBackupPath()), "neu");

    // A backup that cannot be replaced fails, and the transcript stays.
    QFile::remove(recording.transcriptBackupPath());
    // A directory with something in it stands at the backup path, and it cannot be removed or
    // overwritten like a file.
    QDir().mkpath(recording.transcriptBackupPath() + "/inhalt");
    EXPECT_THROW(backupTranscript(recording), SesviraError);
    EXPECT_EQ(readBytes(recording.transcriptPath()), "neu");
}
