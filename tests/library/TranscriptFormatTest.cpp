/*
 * Pins down the JSON form of transcripts, notes and summaries, together with the equality and hash
 * rules of their value types. Text passes through AppSupport::decode into a fromJSON function, and
 * back through toJSON and AppSupport::encode; the tests enter this chain at either end or change
 * the JSON objects in between. Optional values that are absent get no key, unknown keys are
 * dropped, and a single malformed value rejects the whole transcript, note list or summary. Many
 * tests start from one minimal transcript, so a change to that text affects them together.
 */
#include "SesviraKit/core/AppSupport.h"
#include "SesviraKit/core/JsonCoding.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/library/RecordingNote.h"
#include "SesviraKit/library/Summary.h"
#include "SesviraKit/library/Transcript.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

using namespace SesviraKit;

namespace {

// toObject() gives an empty object for JSON of another kind, so this helper suits only literals
// known to hold an object.
QJsonObject parse(const char* text) {
    return AppSupport::decode(QByteArray(text)).toObject();
}

QStringList keysOf(const QJsonObject& object) {
    return object.keys();
}

// Runs both steps, text to JSON and JSON to transcript, and turns a failure in either into
// nullopt. Tests that must tell the kinds of error apart call fromJSON directly.
std::optional<Transcript> readTranscript(const QByteArray& text) {
    try {
        return Transcript::fromJSON(AppSupport::decode(text));
    } catch (const std::exception&) { // DecodeError, or SesviraError for text that is not JSON
        return std::nullopt;
    }
}

// Holds only the required keys, so removing any of them must make reading fail. The tests also
// depend on the exact spelling of some parts, such as "end": 2.5.
const char* minimalTranscript = R"({
  "engine": "Whisper Large v3 Turbo",
  "created": "2024-05-01T09:30:00Z",
  "seconds": 12,
  "segments": [
    {"id": "6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b", "start": 0, "end": 2.5, "speaker": "Ich", "text": "Hallo"}
  ]
})";

} // namespace

TEST(TranscriptFormat, MinimalFileReadsAndWritesBackExactlyItsKeys) {
    const auto transcript = readTranscript(minimalTranscript);
    ASSERT_TRUE(transcript.has_value());
    EXPECT_EQ(transcript->engine, QStringLiteral("Whisper Large v3 Turbo"));
    // 1714521600 is midnight UTC on that day, and 09:30 adds 34200 s.
    EXPECT_EQ(transcript->created.toSecsSinceEpoch(), 1714555800);
    EXPECT_EQ(transcript->seconds, 12.0);
    EXPECT_FALSE(transcript->language.has_value());
    EXPECT_FALSE(transcript->speakerNames.has_value());
    EXPECT_FALSE(transcript->recognized.has_value());
    EXPECT_FALSE(transcript->speakerEmbeddings.has_value());
    ASSERT_EQ(transcript->segments.size(), 1u);
    const TranscriptSegment& segment = transcript->segments[0];
    EXPECT_FALSE(segment.words.has_value());

    const QJsonObject written = transcript->toJSON();
    // QJsonObject returns its keys sorted, so the expected list is alphabetical. The extra
    // parentheses keep the macro from splitting the list at its commas. An optional written as
    // null would show up here as an additional key.
    EXPECT_EQ(keysOf(written), (QStringList{"created", "engine", "seconds", "segments"}));
    EXPECT_EQ(written.value("created").toString(), QStringLiteral("2024-05-01T09:30:00Z"));
    const QJsonObject segmentObject = written.value("segments").toArray().at(0).toObject();
    EXPECT_EQ(keysOf(segmentObject), (QStringList{"end", "id", "speaker", "start", "text"}));
    // Read in lower case, written in upper case.
    EXPECT_EQ(segmentObject.value("id").toString(), QStringLiteral("6F1C2A3B-4D5E-4F60-8A9B-0C1D2E3F4A5B"));

    // The sorted pretty text puts keys in alphabetical order.
    const QByteArray text = AppSupport::encode(written);
    EXPECT_LT(text.indexOf("\"created\""), text.indexOf("\"engine\""));
    EXPECT_LT(text.indexOf("\"seconds\""), text.indexOf("\"segments\""));
}

TEST(TranscriptFormat, FullTranscriptRoundTripsThroughTheFileForm) {
    // One word has a confidence and the other has none, so both forms pass through the same file.
    TranscriptWord sure{QStringLiteral("Hallo"), 0.1, 0.4, 0.93f};
    TranscriptWord plain{QStringLiteral("Welt"), 0.5, 0.9, std::nullopt};
    // The time has no milliseconds because the file form stores whole seconds; with a fraction the
    // comparison of created below could not hold.
    Transcript transcript(QStringLiteral("Parakeet"), QDateTime(QDate(2025, 1, 2), QTime(3, 4, 5), Qt::UTC),
                          3.25,
                          {TranscriptSegment(0.1, 0.9, QStringLiteral("S1"), QStringLiteral("Hallo Welt"),
                                             std::vector<TranscriptWord>{sure, plain}),
                           TranscriptSegment(1.0, 2.0, QStringLiteral("Ich"), QStringLiteral("Ja"),
                                             std::vector<TranscriptWord>{})});
    transcript.language = QStringLiteral("de");
    transcript.speakerNames = QMap<QString, QString>{{QStringLiteral("S1"), QStringLiteral("Anna")}};
    transcript.recognized = QStringList{QStringLiteral("S1")};
    // -0.1f and 3e-5f have no exact binary form, so they return unchanged only if the short text
    // is still precise enough to give the same float.
    transcript.speakerEmbeddings =
        QMap<QString, std::vector<float>>{{QStringLiteral("S1"), {0.25f, -0.1f, 3e-5f}}};

    const QByteArray text = AppSupport::encode(transcript.toJSON());
    // 32-bit floats are written in their short form, not widened to 17 digits.
    EXPECT_TRUE(text.contains("0.93")) << text.constData();
    // Widened to double, 0.93f is about 0.93000000715, which would put "0.9300000" into the text.
    EXPECT_FALSE(text.contains("0.9300000")) << text.constData();
    // The second word has no confidence, and this must show as a missing key, not as null.
    EXPECT_FALSE(text.contains("null"));

    const auto back = readTranscript(text);
    ASSERT_TRUE(back.has_value());
    // Segment equality includes the id, so this also proves that the generated ids survive the
    // file.
    EXPECT_EQ(back->segments, transcript.segments);
    EXPECT_EQ(back->language, transcript.language);
    EXPECT_EQ(back->speakerNames, transcript.speakerNames);
    EXPECT_EQ(back->recognized, transcript.recognized);
    EXPECT_EQ(back->speakerEmbeddings, transcript.speakerEmbeddings);
    EXPECT_EQ(back->created, transcript.created);
    EXPECT_EQ(back->seconds, 3.25);
    // An empty word list stays present and empty.
    ASSERT_TRUE(back->segments[1].words.has_value());
    EXPECT_TRUE(back->segments[1].words->empty());
}

TEST(TranscriptFormat, NullAndMissingOptionalsAreAbsentButEmptyListsStay) {
    QJsonObject object = parse(minimalTranscript);
    QJsonArray segments = object.value("segments").toArray();
    // Qt's JSON values are copied on reading. Changes to a segment therefore take effect only once
    // it is inserted into the object again, as happens below.
    QJsonObject withNull = segments.at(0).toObject();
    withNull.insert("words", QJsonValue::Null);
    QJsonObject withEmpty = segments.at(0).toObject();
    // The copy needs an id of its own, or the two segments would share one.
    withEmpty.insert("id", "0E5A1D7C-2222-4B3C-9D4E-5F6A7B8C9D0E");
    withEmpty.insert("words", QJsonArray());
    object.insert("segments", QJsonArray{withNull, withEmpty});
    object.insert("language", QJsonValue::Null);
    object.insert("speakerNames", QJsonValue::Null);
    object.insert("recognized", QJsonValue::Null);
    object.insert("speakerEmbeddings", QJsonValue::Null);

    const Transcript transcript = Transcript::fromJSON(object);
    EXPECT_FALSE(transcript.segments[0].words.has_value());
    ASSERT_TRUE(transcript.segments[1].words.has_value());
    EXPECT_TRUE(transcript.segments[1].words->empty());
    EXPECT_FALSE(transcript.language || transcript.speakerNames || transcript.recognized ||
                 transcript.speakerEmbeddings);

    // Writing must keep the difference: null was read as absent and leaves no key, while the empty
    // list is written as an empty list.
    const QJsonArray written = transcript.toJSON().value("segments").toArray();
    EXPECT_FALSE(written.at(0).toObject().contains("words"));
    ASSERT_TRUE(written.at(1).toObject().value("words").isArray());
    EXPECT_TRUE(written.at(1).toObject().value("words").toArray().isEmpty());
}

TEST(TranscriptFormat, UnknownKeysAreIgnoredAndNotWrittenBack) {
    QJsonObject object = parse(minimalTranscript);
    // One unknown key is placed at each level: in the transcript, in a segment and in a word. None
    // of them may make reading fail.
    object.insert("future", QJsonObject{{"x", 1}});
    QJsonArray segments = object.value("segments").toArray();
    QJsonObject segment = segments.at(0).toObject();
    segment.insert("colour", "blau");
    segment.insert("words",
                   QJsonArray{QJsonObject{{"text", "Hallo"}, {"start", 0}, {"end", 1}, {"extra", true}}});
    object.insert("segments", QJsonArray{segment});

    const Transcript transcript = Transcript::fromJSON(object);
    const QJsonObject written = transcript.toJSON();
    EXPECT_FALSE(written.contains("future"));
    const QJsonObject writtenSegment = written.value("segments").toArray().at(0).toObject();
    EXPECT_FALSE(writtenSegment.contains("colour"));
    EXPECT_EQ(keysOf(writtenSegment.value("words").toArray().at(0).toObject()),
              (QStringList{"end", "start", "text"}));
}

// Each broken variant of an otherwise valid file must fail the whole file.
TEST(TranscriptFormat, AnyMalformedValueFailsTheWholeFile) {
    // Parses the minimal text anew on each call, so that a case differs from a valid file in one
    // place only. An undefined value stands for removing the key.
    const auto withTop = [](const char* key, const QJsonValue& value) {
        QJsonObject object = parse(minimalTranscript);
        if (value.isUndefined()) {
            object.remove(key);
        } else {
            object.insert(key, value);
        }
        return object;
    };
    // Does the same one level deeper. The changed segment is a copy, so the array is rebuilt
    // around it.
    const auto withSegment = [](const char* key, const QJsonValue& value) {
        QJsonObject object = parse(minimalTranscript);
        QJsonObject segment = object.value("segments").toArray().at(0).toObject();
        if (value.isUndefined()) {
            segment.remove(key);
        } else {
            segment.insert(key, value);
        }
        object.insert("segments", QJsonArray{segment});
        return object;
    };
    const QJsonValue missing(QJsonValue::Undefined);
    // The subtle rows are values that a lenient parser would accept: a date with fractions, a UUID
    // in braces, and 1e39, which fits a double but exceeds the float limit of about 3.4e38. The
    // names appear in the failure message.
    const struct {
        const char* name;
        QJsonObject object;
    } cases[] = {
        {"missing engine", withTop("engine", missing)},
        {"missing segments", withTop("segments", missing)},
        {"null required key", withTop("seconds", QJsonValue::Null)},
        {"created with fractional seconds", withTop("created", "2024-05-01T09:30:00.500Z")},
        {"created not a date", withTop("created", "gestern")},
        {"seconds as text", withTop("seconds", "12")},
        {"language as number", withTop("language", 5)},
        {"name that is not text", withTop("speakerNames", QJsonObject{{"S1", 3}})},
        {"recognized not a list", withTop("recognized", "S1")},
        {"recognized entry not text", withTop("recognized", QJsonArray{1})},
        {"embedding entry not a number", withTop("speakerEmbeddings", QJsonObject{{"S1", QJsonArray{"a"}}})},
        {"embedding beyond 32 bits", withTop("speakerEmbeddings", QJsonObject{{"S1", QJsonArray{1e39}}})},
        {"segment without id", withSegment("id", missing)},
        {"segment id not a UUID", withSegment("id", "not-a-uuid")},
        {"segment id in braces", withSegment("id", "{6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b}")},
        {"segment without speaker", withSegment("speaker", missing)},
        {"infinite segment end", withSegment("end", std::numeric_limits<double>::infinity())},
        {"words not a list", withSegment("words", QJsonObject())},
        {"word without end", withSegment("words", QJsonArray{QJsonObject{{"text", "a"}, {"start", 0}}})},
        {"confidence as text",
         withSegment("words", QJsonArray{QJsonObject{
                                  {"text", "a"}, {"start", 0}, {"end", 1}, {"confidence", "hoch"}}})},
    };
    // Only DecodeError counts. These inputs are valid JSON objects in memory, so the failure has
    // to come from fromJSON and not from parsing text.
    for (const auto& c : cases) {
        EXPECT_THROW(Transcript::fromJSON(c.object), Json::DecodeError) << c.name;
    }
    EXPECT_THROW(Transcript::fromJSON(QJsonArray()), Json::DecodeError);
}

TEST(TranscriptFormat, NonFiniteTimesNeverParseAndNeverSave) {
    // JSON text has no NaN; a number too large for a double must not come through as infinity.
    QByteArray text(minimalTranscript);
    // 1e400 lies beyond the double limit of about 1.8e308. If the searched text no longer matched,
    // nothing would be replaced, the file would stay valid and the next check would fail.
    text.replace("\"end\": 2.5", "\"end\": 1e400");
    EXPECT_FALSE(readTranscript(text).has_value());

    Transcript transcript(QStringLiteral("E"), QDateTime::currentDateTimeUtc(), 1,
                          {TranscriptSegment(0, std::nan(""), QStringLiteral("Ich"), QStringLiteral("x"))});
    // Building the object and encoding it are tested as one step, so it does not matter here which
    // of the two refuses the NaN.
    EXPECT_THROW(AppSupport::encode(transcript.toJSON()), SesviraError);
    // Repairs the time first, so that the infinite embedding value is the only possible cause of
    // the second error.
    transcript.segments[0].end = 1;
    transcript.speakerEmbeddings =
        QMap<QString, std::vector<float>>{{QStringLiteral("S1"), {std::numeric_limits<float>::infinity()}}};
    EXPECT_THROW(AppSupport::encode(transcript.toJSON()), SesviraError);
}

TEST(TranscriptWordModel, UncertainOnlyBelowHalf) {
    // The limit itself is not uncertain: 0.49 is, 0.5 is not. A word without a confidence counts
    // as certain, unlike one with confidence 0.
    const struct {
        std::optional<float> confidence;
        bool uncertain;
    } cases[] = {{0.49f, true}, {0.0f, true}, {0.5f, false}, {0.9f, false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        const TranscriptWord word{QStringLiteral("a"), 0, 1, c.confidence};
        // -1 only marks an absent confidence in the failure message.
        EXPECT_EQ(word.isUncertain(), c.uncertain) << (c.confidence ? *c.confidence : -1.0f);
    }
}

TEST(TranscriptWordModel, EqualityAndHashFollowAllFields) {
    const TranscriptWord a{QStringLiteral("a"), 0.0, 1, std::nullopt};
    // -0.0 equals 0.0 but has a different bit pattern. A hash taken from the raw bits would break
    // the rule that equal values have equal hashes, and the set below would keep both words.
    const TranscriptWord negativeZero{QStringLiteral("a"), -0.0, 1, std::nullopt};
    const TranscriptWord withConfidence{QStringLiteral("a"), 0.0, 1, 0.0f};
    EXPECT_EQ(a, negativeZero);
    EXPECT_EQ(qHash(a), qHash(negativeZero));
    EXPECT_NE(a, withConfidence); // absent differs from present, even from 0
    const TranscriptWord nanWord{QStringLiteral("a"), std::nan(""), 1, std::nullopt};
    // Follows the floating-point rule that NaN is unequal to itself, so a word with such a time
    // does not even equal its own copy.
    EXPECT_NE(nanWord, nanWord);

    // a and negativeZero collapse into one entry and withConfidence stays separate, which gives 2.
    const std::unordered_set<TranscriptWord> set{a, negativeZero, withConfidence};
    EXPECT_EQ(set.size(), 2u);
}

TEST(TranscriptSegmentModel, FreshIdsMakeEqualValuesDifferentButSavedOnesEqual) {
    // The constructor draws a new id each time, so equal times and texts do not make two segments
    // equal.
    const TranscriptSegment first(1, 2, QStringLiteral("Ich"), QStringLiteral("Hallo"));
    const TranscriptSegment second(1, 2, QStringLiteral("Ich"), QStringLiteral("Hallo"));
    EXPECT_NE(first.id, second.id);
    EXPECT_NE(first, second);
    EXPECT_FALSE(first.id.isNull());

    const TranscriptSegment back =
        TranscriptSegment::fromJSON(AppSupport::decode(AppSupport::encode(first.toJSON())));
    EXPECT_EQ(back, first);
    EXPECT_EQ(qHash(back), qHash(first));

    // The copy keeps the id, which leaves the word list as the only difference.
    TranscriptSegment withWords = first;
    withWords.words = std::vector<TranscriptWord>{};
    EXPECT_NE(withWords, first); // an empty list is not an absent one
}

TEST(NotesFormat, ListRoundTripsAndOneBadEntryFailsAll) {
    EXPECT_TRUE(RecordingNote::listFromJSON(AppSupport::decode("[]")).empty());

    // The later time stands first on purpose: the round trip must keep the order of the list and
    // not sort by time.
    const std::vector<RecordingNote> notes{RecordingNote(1.5, QStringLiteral("Budget klären")),
                                           RecordingNote(0, QStringLiteral("Start"))};
    const QJsonArray written = RecordingNote::listToJSON(notes);
    EXPECT_EQ(keysOf(written.at(0).toObject()), (QStringList{"id", "text", "time"}));
    EXPECT_EQ(RecordingNote::listFromJSON(AppSupport::decode(AppSupport::encode(written))), notes);

    QJsonArray broken = written;
    // The id and text are valid and only the time is missing. One such entry rejects the complete
    // list; it is not skipped.
    broken.append(QJsonObject{{"id", "5C3A2B1D-0000-4000-8000-000000000001"}, {"text", "ohne Zeit"}});
    EXPECT_THROW(RecordingNote::listFromJSON(broken), Json::DecodeError);
    EXPECT_THROW(RecordingNote::listFromJSON(QJsonObject()), Json::DecodeError);
}

TEST(SummaryFormat, RoundTripsAndNeedsEveryKey) {
    // The text contains a line break, which JSON must escape and restore, and the time is a whole
    // second so that it compares equal after reading.
    Summary summary{QStringLiteral("Qwen 3"), QDateTime(QDate(2025, 6, 1), QTime(8, 0, 0), Qt::UTC), 41.5,
                    QStringLiteral("## Ergebnisse\n- eins")};
    const QJsonObject written = summary.toJSON();
    EXPECT_EQ(keysOf(written), (QStringList{"created", "model", "seconds", "text"}));
    const Summary back = Summary::fromJSON(AppSupport::decode(AppSupport::encode(written)));
    EXPECT_EQ(back.model, summary.model);
    EXPECT_EQ(back.created, summary.created);
    EXPECT_EQ(back.seconds, 41.5);
    EXPECT_EQ(back.text, summary.text);

    for (const char* key : {"created", "model", "seconds", "text"}) {
        // Each round starts from the complete object again, so exactly one key is missing at a
        // time.
        QJsonObject partial = written;
        partial.remove(key);
        EXPECT_THROW(Summary::fromJSON(partial), Json::DecodeError) << key;
    }
}
