/*
 * Changes saved transcripts through the model by renaming, merging and free editing, and reads
 * them back from disk to see what was really kept. Alongside it follows the voice store, which a
 * rename can teach, and the transcript version, which tells that an edit went through to the save.
 * The edits take effect within the call, so the tests check right after it without waiting.
 */
#include "program/JobFixture.h"

#include "SesviraKit/transcription/VoiceStore.h"

using SesviraKit::Recording;
using SesviraKit::Transcript;
using SesviraKit::TranscriptSegment;

namespace {

class TranscriptEdits : public JobTest {
protected:
    void SetUp() override {
        JobTest::SetUp();
        startJobs();
    }
    // S1 named and recognised with an embedding, S2 with a name of its own.
    Recording named() {
        const Recording r = recording();
        Transcript t =
            transcript({TranscriptSegment(0, 2, "S1", "Hallo."), TranscriptSegment(2, 4, "S2", "Hi."),
                        TranscriptSegment(4, 6, "S2", "Los geht's."), TranscriptSegment(6, 8, "S1", "Gut.")});
        t.speakerNames = QMap<QString, QString>{{"S1", "Anna"}, {"S2", "Bert"}};
        t.recognized = QStringList{"S1"};
        // Only S1 has an embedding, so only naming S1 can teach a voice; S2 is the counterpart
        // that cannot.
        t.speakerEmbeddings = QMap<QString, std::vector<float>>{{"S1", {0.6f, 0.8f, 0.0f}}};
        r.saveTranscript(t);
        return r;
    }
};

} // namespace

TEST_F(TranscriptEdits, ABlankNameRemovesTheNameAndTheMarkAndTeachesNothing) {
    // With recognition on, it is the blank name alone that keeps the voice store empty.
    model->settings().setRecognizeVoices(true);
    const Recording r = named();
    model->renameSpeaker(r, "S1", "  ");
    const Transcript saved = *r.loadTranscript();
    // The names are optional as a whole, so both a missing table and a table without S1 count as
    // removed.
    EXPECT_FALSE(saved.speakerNames && saved.speakerNames->contains("S1"));
    EXPECT_FALSE(saved.isRecognized("S1"));
    EXPECT_TRUE(model->voices().voices().isEmpty());
    EXPECT_FALSE(QFile::exists(SesviraKit::VoiceStore::filePath()));
    EXPECT_EQ(model->transcriptFiles().version(), 1);
}

TEST_F(TranscriptEdits, NamingARecognisedSpeakerTeachesItsVoiceOnlyWithRecognitionOn) {
    for (const bool recognize : {true, false}) {
        SCOPED_TRACE(recognize);
        // The voice file outlives the model. Left in place, the "Clara" of the first pass could
        // turn up in the second, where no voice is expected. The new model also starts its version
        // at 0 again, so both passes end at 2.
        QFile::remove(SesviraKit::VoiceStore::filePath());
        model.reset();
        startJobs();
        model->settings().setRecognizeVoices(recognize);
        const Recording r = named();
        // The blanks around the name are cut off before it is saved and taught. A name given by
        // hand also ends the recognised mark.
        model->renameSpeaker(r, "S1", " Clara\n");
        const Transcript saved = *r.loadTranscript();
        EXPECT_EQ(saved.speakerNames->value("S1"), "Clara");
        EXPECT_FALSE(saved.isRecognized("S1"));
        if (recognize) {
            ASSERT_EQ(model->voices().voices().size(), 1);
            EXPECT_EQ(model->voices().voices().first().name, "Clara");
            EXPECT_EQ(model->voices().voices().first().embedding, (std::vector<float>{0.6f, 0.8f, 0.0f}));
            EXPECT_TRUE(bytes(SesviraKit::VoiceStore::filePath()).contains("\"Clara\""));
        } else {
            EXPECT_TRUE(model->voices().voices().isEmpty());
        }
        // A speaker without an embedding teaches nothing.
        model->renameSpeaker(r, "S2", "Bernd");
        EXPECT_EQ(model->voices().voices().size(), recognize ? 1 : 0);
        EXPECT_EQ(model->transcriptFiles().version(), 2);
    }
}

TEST_F(TranscriptEdits, MergingRelabelsTheSegmentsAndKeepsTheKeptName) {
    const Recording r = named();
    // The first id is merged into the second: S1, S2, S2, S1 becomes S1 four times, "Bert" goes
    // and "Anna" stays. All of it is one save, hence one version step.
    model->mergeSpeakers(r, "S2", "S1");
    const Transcript saved = *r.loadTranscript();
    for (const TranscriptSegment& segment : saved.segments) {
        EXPECT_EQ(segment.speaker, "S1");
    }
    EXPECT_FALSE(saved.speakerNames->contains("S2"));
    EXPECT_EQ(saved.speakerNames->value("S1"), "Anna");
    EXPECT_EQ(model->transcriptFiles().version(), 1);
}

TEST_F(TranscriptEdits, ANewSpeakerSkipsIdsInUseAndNamed) {
    const Recording r = recording();
    Transcript t =
        transcript({TranscriptSegment(0, 2, "S1", "Eins."), TranscriptSegment(2, 4, "S3", "Drei.")});
    t.speakerNames = QMap<QString, QString>{{"S2", "Zweite"}};
    r.saveTranscript(t);
    const QUuid target = t.segments[1].id;
    // No id asks for a new speaker. S1 and S3 are used by segments and S2 only has a name, so the
    // first free one is S4. S3 counts as used although the segment being moved is the only one
    // that has it.
    model->updateTranscript(r, [&](Transcript& transcript) { transcript.setSpeaker(target, std::nullopt); });
    EXPECT_EQ(r.loadTranscript()->segments[1].speaker, "S4");
    // An id that no segment has still saves and bumps.
    model->updateTranscript(r,
                            [](Transcript& transcript) { transcript.setSpeaker(QUuid::createUuid(), "S1"); });
    EXPECT_EQ(model->transcriptFiles().version(), 2);
}

TEST_F(TranscriptEdits, WithoutATranscriptNothingHappens) {
    const Recording r = recording();
    bool called = false;
    model->updateTranscript(r, [&](Transcript&) { called = true; });
    model->renameSpeaker(r, "S1", "Anna");
    model->mergeSpeakers(r, "S2", "S1");
    EXPECT_FALSE(called);
    EXPECT_EQ(model->transcriptFiles().version(), 0);
    EXPECT_FALSE(QFile::exists(r.transcriptPath()));
    EXPECT_TRUE(model->transcriptionJobs().errors().isEmpty());
}

TEST_F(TranscriptEdits, AFailedSaveShowsItsTextAndBumpsOnce) {
    model->settings().setRecognizeVoices(true);
    const Recording r = named();
    // A folder where the Markdown file goes: "transcript.json" is written, the Markdown step fails.
    QFile::remove(r.markdownPath());
    ASSERT_TRUE(QDir().mkpath(r.markdownPath() + "/inhalt"));
    // Counts the signals as well as the number, so a bump for each part of the failed save would
    // show. One is due even so, because the JSON file has already changed.
    QSignalSpy version(&model->transcriptFiles(), &Sesvira::TranscriptFiles::versionChanged);
    LogCatcher log;
    model->renameSpeaker(r, "S1", "Clara");
    EXPECT_FALSE(model->transcriptionJobs().errors().value(r.audio()).isEmpty());
    EXPECT_EQ(version.count(), 1);
    EXPECT_EQ(model->transcriptFiles().version(), 1);
    // An edit that fails is shown at the recording but not logged, unlike a job that fails.
    EXPECT_TRUE(log.lines().isEmpty());
    EXPECT_EQ(model->voices().voices().size(), 1); // taught before the save
}
