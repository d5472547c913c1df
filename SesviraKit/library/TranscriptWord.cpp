#include "SesviraKit/library/TranscriptWord.h"

#include "SesviraKit/core/JsonCoding.h"
#include "SesviraKit/library/FloatCoding.h"

namespace SesviraKit {

QJsonObject TranscriptWord::toJSON() const {
    QJsonObject object;
    object.insert(QStringLiteral("text"), text);
    object.insert(QStringLiteral("start"), start);
    object.insert(QStringLiteral("end"), end);
    if (confidence) {
        object.insert(QStringLiteral("confidence"), FloatCoding::value(*confidence));
    }
    return object;
}

TranscriptWord TranscriptWord::fromJSON(const QJsonValue& value) {
    const QJsonObject object = Json::object(value, "word");
    TranscriptWord word;
    word.text = Json::requireString(object, "text");
    word.start = Json::requireDouble(object, "start");
    word.end = Json::requireDouble(object, "end");
    const QJsonValue confidence = object.value(QStringLiteral("confidence"));
    if (!confidence.isNull() && !confidence.isUndefined()) {
        word.confidence = FloatCoding::toFloat(confidence, "confidence");
    }
    return word;
}

size_t qHash(const TranscriptWord& word, size_t seed) noexcept {
    return qHashMulti(seed, word.text, FloatCoding::hashable(word.start), FloatCoding::hashable(word.end),
                      word.confidence.has_value(), FloatCoding::hashable(word.confidence.value_or(0)));
}

} // namespace SesviraKit
