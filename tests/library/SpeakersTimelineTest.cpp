/*
 * Checks how a Transcript works out its speakers, how edits to them reach its optional fields, and
 * how segments and notes merge into one timeline. The speaker list comes from the segments, while
 * names, recognition marks and embeddings sit beside them and refer to speakers by id. The edit
 * tests therefore look at two things: what a call changes and what it must leave alone. The
 * speaker tests build their transcript with one helper and set the optional fields by hand, so an
 * unset field is a case of its own. The tests share no state and can run in any order.
 */
#include "SesviraKit/library/Transcript.h"
#include "SesviraKit/library/TranscriptItem.h"

#include <gtest/gtest.h>

using namespace SesviraKit;

namespace {

// Gives each list entry its own one-second segment, back to back: {"S1", "S1", "Andere"} yields 0
// to 1, 1 to 2 and 2 to 3. Repeated ids are kept, so several segments can share a speaker.
// speakerNames and recognized stay unset until a test fills them.
Transcript withSpeakers(const QStringList& speakers) {
    std::vector<TranscriptSegment> segments;
    double start = 0;
    for (const QString& speaker : speakers) {
        segments.emplace_back(start, start + 1, speaker, QStringLiteral("Text von ") + speaker);
        start += 1;
    }
    return Transcript(QStringLiteral("Whisper"), QDateTime::currentDateTimeUtc(), 1, std::move(segments));
}

} // namespace

// A non-empty stored name wins. Otherwise an id made of a capital S and a number that parses to
// its very end is shown as "Sprecher" plus the parsed value, which is why "S01" loses its zero. A
// single sign is accepted, but blanks and trailing letters are not, and such ids come back
// unchanged.
TEST(SpeakerNames, DisplayNameTable) {
    Transcript transcript = withSpeakers({});
    transcript.speakerNames = QMap<QString, QString>{{QStringLiteral("S7"), QStringLiteral("  Anna ")},
                                                     {QStringLiteral("S8"), QString()},
                                                     {QStringLiteral("Ich"), QStringLiteral("Bernd")}};
    const struct {
        const char* id;
        const char* shown;
    } cases[] = {
        {"S2", "Sprecher 2"},
        {"S01", "Sprecher 1"},
        {"S+3", "Sprecher 3"},
        {"S-4", "Sprecher -4"},
        {"S", "S"},
        {"SX", "SX"},
        {"S1X", "S1X"},
        {"S 1", "S 1"},
        {"S1 ", "S1 "},
        {"S+", "S+"},
        {"S+-1", "S+-1"},
        {"s1", "s1"},
        {"S99999999999999999999999", "S99999999999999999999999"}, // overflows: not a number
        {"Sprecher", "Sprecher"},
        {"Andere", "Andere"},
        {"S7", "  Anna "},    // stored name, exactly as stored
        {"S8", "Sprecher 8"}, // an empty stored name does not count
        {"Ich", "Bernd"},     // a stored name beats the localised text
        {"Gast", "Gast"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transcript.displayName(QString::fromUtf8(c.id)), QString::fromUtf8(c.shown)) << c.id;
    }
    // The table above has a name map throughout; here there is none, and the lookup must still
    // fall back to the id.
    EXPECT_EQ(withSpeakers({}).displayName(QStringLiteral("Ich")), QStringLiteral("Ich"));
}

TEST(SpeakerList, FirstAppearanceOrderAndRecognition) {
    Transcript transcript = withSpeakers({"S2", "Ich", "S2", "S1", "Ich"});
    // S9 has a name but no segment, so it must not turn up in speakers().
    transcript.speakerNames = QMap<QString, QString>{{QStringLiteral("S9"), QStringLiteral("Nur Name")}};
    EXPECT_EQ(transcript.speakers(), (QStringList{"S2", "Ich", "S1"}));
    EXPECT_TRUE(withSpeakers({}).speakers().isEmpty());

    // The recognition list is still unset here, which has to read as "not recognised".
    EXPECT_FALSE(transcript.isRecognized(QStringLiteral("S2")));
    transcript.recognized = QStringList{QStringLiteral("S2")};
    EXPECT_TRUE(transcript.isRecognized(QStringLiteral("S2")));
    EXPECT_FALSE(transcript.isRecognized(QStringLiteral("S1")));
}

TEST(SpeakerList, NewSpeakerIdSkipsUsedAndNamedIds) {
    EXPECT_EQ(withSpeakers({}).newSpeakerID(), QStringLiteral("S1"));
    // Ids without a number take no place in the numbering.
    EXPECT_EQ(withSpeakers({"Ich", "Andere"}).newSpeakerID(), QStringLiteral("S1"));

    Transcript named = withSpeakers({"S1", "S2"});
    // S1 and S2 are used by segments and S3 only by a name. Handing out S3 would give the new
    // speaker the name Carla, so the search goes on to S4.
    named.speakerNames = QMap<QString, QString>{{QStringLiteral("S3"), QStringLiteral("Carla")}};
    // Ids that live only in the recognition list or the embeddings are free.
    named.recognized = QStringList{QStringLiteral("S4")};
    named.speakerEmbeddings = QMap<QString, std::vector<float>>{{QStringLiteral("S4"), {1.0f}}};
    EXPECT_EQ(named.newSpeakerID(), QStringLiteral("S4"));

    // "S01" is not the candidate "S1".
    EXPECT_EQ(withSpeakers({"S01"}).newSpeakerID(), QStringLiteral("S1"));
}

TEST(SpeakerEdits, RenameTrimsStoresAndDropsTheRecognitionMark) {
    Transcript transcript = withSpeakers({"S1", "S2"});
    // S2 is listed twice: the rename must remove both entries and keep S1.
    transcript.recognized = QStringList{QStringLiteral("S2"), QStringLiteral("S1"), QStringLiteral("S2")};
    transcript.speakerEmbeddings = QMap<QString, std::vector<float>>{{QStringLiteral("S2"), {0.5f}}};
    const auto segmentsBefore = transcript.segments;

    transcript.renameSpeaker(QStringLiteral("S2"), QStringLiteral("  Dora\n"));
    ASSERT_TRUE(transcript.speakerNames.has_value());
    EXPECT_EQ(transcript.speakerNames->value(QStringLiteral("S2")), QStringLiteral("Dora"));
    EXPECT_EQ(*transcript.recognized, QStringList{QStringLiteral("S1")});
    // Segments refer to the speaker by id, so a rename leaves them as they were. The embedding
    // belongs to the id as well and stays.
    EXPECT_EQ(transcript.segments, segmentsBefore);
    EXPECT_EQ(transcript.speakerEmbeddings->size(), 1);

    // Renaming a recognised speaker to the same name still drops its mark.
    transcript.renameSpeaker(QStringLiteral("S1"), QStringLiteral("Emil"));
    // The mark has to be set again by hand, because the rename just above already removed it.
    transcript.recognized = QStringList{QStringLiteral("S1")};
    transcript.renameSpeaker(QStringLiteral("S1"), QStringLiteral("Emil"));
    EXPECT_FALSE(transcript.isRecognized(QStringLiteral("S1")));
    ASSERT_TRUE(transcript.recognized.has_value()); // stays present, now empty
    EXPECT_TRUE(transcript.recognized->isEmpty());

    // A blank name removes the entry; the map stays present and is written as an empty object.
    transcript.renameSpeaker(QStringLiteral("S1"), QStringLiteral(" \t "));
    // A null name counts as blank too. S1 and S2 held the only two entries, so the map is empty
    // after this call.
    transcript.renameSpeaker(QStringLiteral("S2"), QString());
    ASSERT_TRUE(transcript.speakerNames.has_value());
    EXPECT_TRUE(transcript.speakerNames->isEmpty());
    const QJsonObject written = transcript.toJSON();
    ASSERT_TRUE(written.value("speakerNames").isObject());
    EXPECT_TRUE(written.value("speakerNames").toObject().isEmpty());
    EXPECT_EQ(transcript.displayName(QStringLiteral("S2")), QStringLiteral("Sprecher 2"));

    // A rename of an id without segments still stores the name.
    Transcript empty = withSpeakers({});
    empty.renameSpeaker(QStringLiteral("S5"), QStringLiteral("Fritz"));
    EXPECT_EQ(empty.displayName(QStringLiteral("S5")), QStringLiteral("Fritz"));
    EXPECT_FALSE(empty.recognized.has_value());
}

TEST(SpeakerEdits, SetSpeakerChangesOneSegmentOrNothing) {
    Transcript transcript = withSpeakers({"S1", "S1", "Andere"});
    transcript.speakerNames = QMap<QString, QString>{{QStringLiteral("S1"), QStringLiteral("Gabi")}};
    // The copy keeps the segment ids, so it serves both to address segments and as the state to
    // compare with.
    const auto before = transcript.segments;

    // nullopt asks for a new speaker, but a fresh UUID matches no segment, so nothing may change.
    transcript.setSpeaker(QUuid::createUuid(), std::nullopt);
    EXPECT_EQ(transcript.segments, before);

    transcript.setSpeaker(before[2].id, QStringLiteral("S1"));
    EXPECT_EQ(transcript.segments[2].speaker, QStringLiteral("S1"));

    // "Neuer Sprecher" twice gives two new ids in turn; the old speaker keeps its name.
    transcript.setSpeaker(before[0].id, std::nullopt);
    // All three segments belong to S1 at this point, so S2 is the first free id. Once segment 0
    // uses it, the next call has to move on to S3. Segment 2 still holds S1 at the end.
    EXPECT_EQ(transcript.segments[0].speaker, QStringLiteral("S2"));
    transcript.setSpeaker(before[1].id, std::nullopt);
    EXPECT_EQ(transcript.segments[1].speaker, QStringLiteral("S3"));
    EXPECT_EQ(transcript.speakerNames->value(QStringLiteral("S1")), QStringLiteral("Gabi"));
    EXPECT_EQ(transcript.segments[0].text, before[0].text);
}

TEST(SpeakerEdits, MergeMovesSegmentsAndDropsOnlyTheNameAndMarkOfTheOneThatGoes) {
    Transcript transcript = withSpeakers({"S2", "S3", "S2", "Ich"});
    transcript.speakerNames = QMap<QString, QString>{{QStringLiteral("S2"), QStringLiteral("Hans")}};
    transcript.recognized = QStringList{QStringLiteral("S2")};
    transcript.speakerEmbeddings = QMap<QString, std::vector<float>>{{QStringLiteral("S2"), {0.1f, 0.2f}}};

    // Merging a speaker into itself must do nothing. Moving the segments and then clearing up
    // after the source would wipe the name and mark of a speaker who is still there.
    Transcript same = transcript;
    same.mergeSpeaker(QStringLiteral("S2"), QStringLiteral("S2"));
    EXPECT_EQ(same.segments, transcript.segments);
    EXPECT_EQ(same.speakerNames, transcript.speakerNames);
    EXPECT_EQ(same.recognized, transcript.recognized);

    transcript.mergeSpeaker(QStringLiteral("S2"), QStringLiteral("S3"));
    EXPECT_EQ(transcript.speakers(), (QStringList{"S3", "Ich"}));
    // The name Hans is not handed on: S3 had no name of its own and still shows its number.
    EXPECT_EQ(transcript.displayName(QStringLiteral("S3")), QStringLiteral("Sprecher 3"));
    EXPECT_TRUE(transcript.speakerNames->isEmpty());
    EXPECT_TRUE(transcript.recognized->isEmpty());
    EXPECT_EQ(transcript.speakerEmbeddings->value(QStringLiteral("S2")), (std::vector<float>{0.1f, 0.2f}));

    // Without the optional maps nothing gets created.
    Transcript plain = withSpeakers({"S1", "S2"});
    // The target has no segment before the merge. It takes over the place of S1, so it comes first
    // in the list.
    plain.mergeSpeaker(QStringLiteral("S1"), QStringLiteral("Ich"));
    EXPECT_EQ(plain.speakers(), (QStringList{"Ich", "S2"}));
    EXPECT_FALSE(plain.speakerNames.has_value());
    EXPECT_FALSE(plain.recognized.has_value());
}

TEST(Timeline, SortsByTimeWithNotesFirstAndStableWithinEachKind) {
    const std::vector<TranscriptSegment> segments{
        TranscriptSegment(12.0, 14.0, QStringLiteral("Ich"), QStringLiteral("zwölf")),
        TranscriptSegment(3.0, 4.0, QStringLiteral("S1"), QStringLiteral("drei")),
        TranscriptSegment(12.0, 13.0, QStringLiteral("S1"), QStringLiteral("auch zwölf")),
    };
    const std::vector<RecordingNote> notes{
        RecordingNote(12.0, QStringLiteral("Notiz A")),
        RecordingNote(20.0, QStringLiteral("Notiz spät")),
        RecordingNote(12.0, QStringLiteral("Notiz B")),
    };
    const auto items = TranscriptItem::timeline(segments, notes);
    // Time decides first: 3, then the four entries at 12, then 20. At 12 both notes precede both
    // segments, and within each kind the input order holds. The segment ending at 14 stays ahead
    // of the one ending at 13, so the end time plays no part.
    const std::vector<QUuid> expected{segments[1].id, notes[0].id,    notes[2].id,
                                      segments[0].id, segments[2].id, notes[1].id};
    ASSERT_EQ(items.size(), expected.size());
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].id(), expected[i]) << i;
    }
    EXPECT_TRUE(items[1].isNote());
    EXPECT_EQ(items[3].segmentValue()->text, QStringLiteral("zwölf"));
    EXPECT_EQ(items[5].time(), 20.0);

    const auto onlySegments = TranscriptItem::timeline(segments, {});
    ASSERT_EQ(onlySegments.size(), 3u);
    EXPECT_EQ(onlySegments[0].id(), segments[1].id);
    EXPECT_EQ(onlySegments[1].id(), segments[0].id);
    EXPECT_TRUE(TranscriptItem::timeline({}, {}).empty());
}
