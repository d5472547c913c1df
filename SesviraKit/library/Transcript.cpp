#include "SesviraKit/library/Transcript.h"

#include "SesviraKit/core/JsonCoding.h"
#include "SesviraKit/library/FloatCoding.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QSet>

#include <charconv>

namespace SesviraKit {

namespace {

// "S" followed by a decimal integer (optional sign, leading zeros allowed). Anything else,
// including a number beyond 64 bits, is not a speaker number.
std::optional<qint64> speakerNumber(const QString& speaker) {
    if (!speaker.startsWith(QLatin1Char('S')) || speaker.size() < 2) {
        return std::nullopt;
    }
    const QByteArray rest = speaker.mid(1).toLatin1();
    qsizetype digits = 0;
    if (rest[0] == '+' || rest[0] == '-') {
        digits = 1;
    }
    if (digits == rest.size()) {
        return std::nullopt;
    }
    for (qsizetype i = digits; i < rest.size(); ++i) {
        if (rest[i] < '0' || rest[i] > '9') {
            return std::nullopt;
        }
    }
    // from_chars takes a minus sign but not a plus sign.
    const char* first = rest.constData() + (rest[0] == '+' ? 1 : 0);
    const char* last = rest.constData() + rest.size();
    qint64 number = 0;
    const auto result = std::from_chars(first, last, number);
    if (result.ec != std::errc() || result.ptr != last) {
        return std::nullopt;
    }
    return number;
}

QStringList stringList(const QJsonValue& value, const char* key) {
    if (!value.isArray()) {
        throw Json::DecodeError(std::string("\"") + key + "\": expected an array");
    }
    QStringList result;
    for (const QJsonValue& item : value.toArray()) {
        result.append(Json::toString(item));
    }
    return result;
}

} // namespace

Transcript::Transcript(QString engine, QDateTime created, double seconds,
                       std::vector<TranscriptSegment> segments)
    : engine(std::move(engine))
    , created(std::move(created))
    , seconds(seconds)
    , segments(std::move(segments)) {}

QJsonObject Transcript::toJSON() const {
    QJsonObject object;
    object.insert(QStringLiteral("engine"), engine);
    object.insert(QStringLiteral("created"), Json::dateValue(created));
    object.insert(QStringLiteral("seconds"), seconds);
    QJsonArray list;
    for (const TranscriptSegment& segment : segments) {
        list.append(segment.toJSON());
    }
    object.insert(QStringLiteral("segments"), list);
    if (language) {
        object.insert(QStringLiteral("language"), *language);
    }
    if (speakerNames) {
        QJsonObject names;
        for (auto it = speakerNames->cbegin(); it != speakerNames->cend(); ++it) {
            names.insert(it.key(), it.value());
        }
        object.insert(QStringLiteral("speakerNames"), names);
    }
    if (recognized) {
        object.insert(QStringLiteral("recognized"), QJsonArray::fromStringList(*recognized));
    }
    if (speakerEmbeddings) {
        QJsonObject embeddings;
        for (auto it = speakerEmbeddings->cbegin(); it != speakerEmbeddings->cend(); ++it) {
            embeddings.insert(it.key(), FloatCoding::values(it.value()));
        }
        object.insert(QStringLiteral("speakerEmbeddings"), embeddings);
    }
    return object;
}

Transcript Transcript::fromJSON(const QJsonValue& value) {
    const QJsonObject object = Json::object(value, "transcript");
    Transcript transcript;
    transcript.engine = Json::requireString(object, "engine");
    transcript.created = Json::requireDate(object, "created");
    transcript.seconds = Json::requireDouble(object, "seconds");
    const QJsonArray list = Json::requireArray(object, "segments");
    transcript.segments.reserve(size_t(list.size()));
    for (const QJsonValue& item : list) {
        transcript.segments.push_back(TranscriptSegment::fromJSON(item));
    }
    transcript.language = Json::optionalString(object, "language");
    if (const auto names = Json::optionalObject(object, "speakerNames")) {
        QMap<QString, QString> map;
        for (auto it = names->begin(); it != names->end(); ++it) {
            map.insert(it.key(), Json::toString(it.value()));
        }
        transcript.speakerNames = std::move(map);
    }
    const QJsonValue recognized = object.value(QStringLiteral("recognized"));
    if (!recognized.isNull() && !recognized.isUndefined()) {
        transcript.recognized = stringList(recognized, "recognized");
    }
    if (const auto embeddings = Json::optionalObject(object, "speakerEmbeddings")) {
        QMap<QString, std::vector<float>> map;
        for (auto it = embeddings->begin(); it != embeddings->end(); ++it) {
            map.insert(it.key(), FloatCoding::toFloats(it.value(), "speakerEmbeddings"));
        }
        transcript.speakerEmbeddings = std::move(map);
    }
    return transcript;
}

QString Transcript::displayName(const QString& speaker) const {
    if (speakerNames) {
        const auto it = speakerNames->constFind(speaker);
        if (it != speakerNames->cend() && !it->isEmpty()) {
            return *it;
        }
    }
    if (const auto number = speakerNumber(speaker)) {
        return QCoreApplication::translate("SesviraKit", "Sprecher %1").arg(*number);
    }
    if (speaker == QLatin1String("Ich")) {
        return QCoreApplication::translate("SesviraKit", "Ich");
    }
    if (speaker == QLatin1String("Andere")) {
        return QCoreApplication::translate("SesviraKit", "Andere");
    }
    return speaker;
}

QStringList Transcript::speakers() const {
    QStringList result;
    QSet<QString> seen;
    for (const TranscriptSegment& segment : segments) {
        if (!seen.contains(segment.speaker)) {
            seen.insert(segment.speaker);
            result.append(segment.speaker);
        }
    }
    return result;
}

bool Transcript::isRecognized(const QString& speaker) const {
    return recognized && recognized->contains(speaker);
}

QString Transcript::newSpeakerID() const {
    QSet<QString> taken;
    for (const TranscriptSegment& segment : segments) {
        taken.insert(segment.speaker);
    }
    if (speakerNames) {
        for (auto it = speakerNames->cbegin(); it != speakerNames->cend(); ++it) {
            taken.insert(it.key());
        }
    }
    for (qint64 n = 1;; ++n) {
        const QString candidate = QStringLiteral("S") + QString::number(n);
        if (!taken.contains(candidate)) {
            return candidate;
        }
    }
}

void Transcript::renameSpeaker(const QString& speaker, const QString& name) {
    const QString trimmed = name.trimmed();
    QMap<QString, QString> names = speakerNames.value_or(QMap<QString, QString>());
    if (trimmed.isEmpty()) {
        names.remove(speaker);
    } else {
        names.insert(speaker, trimmed);
    }
    speakerNames = std::move(names);
    if (recognized) {
        recognized->removeAll(speaker);
    }
}

void Transcript::setSpeaker(const QUuid& segment, const std::optional<QString>& speaker) {
    for (TranscriptSegment& item : segments) {
        if (item.id == segment) {
            item.speaker = speaker ? *speaker : newSpeakerID();
            return;
        }
    }
}

void Transcript::mergeSpeaker(const QString& from, const QString& into) {
    if (from == into) {
        return;
    }
    for (TranscriptSegment& segment : segments) {
        if (segment.speaker == from) {
            segment.speaker = into;
        }
    }
    if (speakerNames) {
        speakerNames->remove(from);
    }
    if (recognized) {
        recognized->removeAll(from);
    }
}

} // namespace SesviraKit
