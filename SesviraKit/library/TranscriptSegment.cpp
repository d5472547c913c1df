#include "SesviraKit/library/TranscriptSegment.h"

#include "SesviraKit/core/JsonCoding.h"
#include "SesviraKit/library/FloatCoding.h"

#include <QJsonArray>

namespace SesviraKit {

TranscriptSegment::TranscriptSegment()
    : id(QUuid::createUuid()) {}

TranscriptSegment::TranscriptSegment(double start, double end, QString speaker, QString text,
                                     std::optional<std::vector<TranscriptWord>> words)
    : TranscriptSegment(QUuid::createUuid(), start, end, std::move(speaker), std::move(text),
                        std::move(words)) {}

TranscriptSegment::TranscriptSegment(QUuid id, double start, double end, QString speaker, QString text,
                                     std::optional<std::vector<TranscriptWord>> words)
    : id(id)
    , start(start)
    , end(end)
    , speaker(std::move(speaker))
    , text(std::move(text))
    , words(std::move(words)) {}

QJsonObject TranscriptSegment::toJSON() const {
    QJsonObject object;
    object.insert(QStringLiteral("id"), Json::uuidText(id));
    object.insert(QStringLiteral("start"), start);
    object.insert(QStringLiteral("end"), end);
    object.insert(QStringLiteral("speaker"), speaker);
    object.insert(QStringLiteral("text"), text);
    if (words) {
        QJsonArray list;
        for (const TranscriptWord& word : *words) {
            list.append(word.toJSON());
        }
        object.insert(QStringLiteral("words"), list);
    }
    return object;
}

TranscriptSegment TranscriptSegment::fromJSON(const QJsonValue& value) {
    const QJsonObject object = Json::object(value, "segment");
    TranscriptSegment segment(Json::requireUUID(object, "id"), Json::requireDouble(object, "start"),
                              Json::requireDouble(object, "end"), Json::requireString(object, "speaker"),
                              Json::requireString(object, "text"));
    if (const auto list = Json::optionalArray(object, "words")) {
        std::vector<TranscriptWord> words;
        words.reserve(size_t(list->size()));
        for (const QJsonValue& item : *list) {
            words.push_back(TranscriptWord::fromJSON(item));
        }
        segment.words = std::move(words);
    }
    return segment;
}

size_t qHash(const TranscriptSegment& segment, size_t seed) noexcept {
    seed =
        qHashMulti(seed, segment.id, FloatCoding::hashable(segment.start), FloatCoding::hashable(segment.end),
                   segment.speaker, segment.text, segment.words.has_value());
    if (segment.words) {
        for (const TranscriptWord& word : *segment.words) {
            seed = qHash(word, seed);
        }
    }
    return seed;
}

} // namespace SesviraKit
