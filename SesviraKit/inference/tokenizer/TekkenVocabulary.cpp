#include "TekkenVocabulary.h"

#include "SesviraKit/core/JsonCoding.h"
#include "SesviraKit/core/SesviraError.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

namespace SesviraKit {

namespace {

constexpr int64_t maxFileBytes = 64 << 20;
constexpr int64_t maxTokens = 1 << 22;
constexpr qsizetype maxTokenBytes = 1024;

[[noreturn]] void damaged(const QString& reason) {
    throw SesviraError::message(
        QStringLiteral("Die Tokenizer-Datei „tekken.json“ ist beschädigt: %1.").arg(reason));
}

// The printable stand-ins of byte-level BPE (as tokenizer.json writes token texts).
QString byteLevel(const QByteArray& bytes) {
    static const std::vector<char32_t> table = [] {
        std::vector<char32_t> t(256);
        int next = 0;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            t[size_t(b)] = printable ? char32_t(b) : char32_t(256 + next++);
        }
        return t;
    }();
    QString out;
    out.reserve(bytes.size());
    for (const char c : bytes)
        out.append(QChar(char16_t(table[size_t(uint8_t(c))])));
    return out;
}

int64_t whole(const QJsonObject& o, const char* key, int64_t low, int64_t high) {
    const std::optional<int64_t> value = Json::wholeWithin(o.value(QLatin1String(key)), low, high);
    if (!value)
        damaged(QStringLiteral("„%1“ fehlt oder liegt nicht zwischen %2 und %3")
                    .arg(QLatin1String(key))
                    .arg(low)
                    .arg(high));
    return *value;
}

} // namespace

QJsonObject TekkenVocabulary::readAsTokenizerJson(const QString& path) {
    const QFileInfo info(path);
    if (info.size() > maxFileBytes)
        throw SesviraError::message(
            QStringLiteral("Die Tokenizer-Datei „tekken.json“ ist größer als 64 MB."));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw SesviraError::message(
            QStringLiteral("Die Tokenizer-Datei „tekken.json“ lässt sich nicht lesen."));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.read(maxFileBytes), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        damaged(QStringLiteral("sie ist kein gültiges JSON-Objekt"));
    const QJsonObject root = document.object();
    const QJsonObject config = root.value(QLatin1String("config")).toObject();
    const QString pattern = config.value(QLatin1String("pattern")).toString();
    if (pattern.isEmpty())
        damaged(QStringLiteral("das Muster fehlt"));
    const int64_t vocabularySize = whole(config, "default_vocab_size", 1, maxTokens);
    const int64_t specialCount = whole(config, "default_num_special_tokens", 0, vocabularySize - 1);
    const int64_t innerSize = vocabularySize - specialCount;

    // The byte tokens by rank; ranks past the inner size are not in use.
    const QJsonArray vocab = root.value(QLatin1String("vocab")).toArray();
    if (vocab.size() < innerSize)
        damaged(QStringLiteral("das Vokabular hat %1 statt %2 Einträge").arg(vocab.size()).arg(innerSize));
    std::vector<QByteArray> tokens(static_cast<size_t>(innerSize));
    std::unordered_map<std::string, int64_t> rankOf;
    rankOf.reserve(size_t(innerSize));
    for (const QJsonValue& entry : vocab) {
        const QJsonObject o = entry.toObject();
        const std::optional<int64_t> rank = Json::wholeWithin(o.value(QLatin1String("rank")), 0, maxTokens);
        if (!rank)
            damaged(QStringLiteral("ein Token hat keinen gültigen Rang"));
        if (*rank >= innerSize)
            continue;
        const QByteArray text = o.value(QLatin1String("token_bytes")).toString().toLatin1();
        const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded || decoded.decoded.isEmpty() || decoded.decoded.size() > maxTokenBytes)
            damaged(QStringLiteral("das Token mit Rang %1 hat keine gültigen Bytes").arg(*rank));
        if (!tokens[size_t(*rank)].isEmpty() || !rankOf.emplace(decoded.decoded.toStdString(), *rank).second)
            damaged(QStringLiteral("der Rang %1 oder seine Bytes kommen doppelt vor").arg(*rank));
        tokens[size_t(*rank)] = decoded.decoded;
    }
    for (int b = 0; b < 256; ++b)
        if (!rankOf.count(std::string(1, char(b))))
            damaged(QStringLiteral("das Byte %1 hat kein Token").arg(b));

    QJsonObject vocabJson;
    for (int64_t rank = 0; rank < innerSize; ++rank) {
        if (tokens[size_t(rank)].isEmpty())
            damaged(QStringLiteral("der Rang %1 fehlt").arg(rank));
        vocabJson.insert(byteLevel(tokens[size_t(rank)]), double(rank + specialCount));
    }
    // Each split of a token into two tokens merges at the token's rank, so that merging always
    // takes the pair whose union ranks lowest, as tiktoken does.
    std::vector<std::pair<int64_t, std::pair<int64_t, int64_t>>> merges;
    for (int64_t rank = 0; rank < innerSize; ++rank) {
        const std::string bytes = tokens[size_t(rank)].toStdString();
        for (size_t cut = 1; cut < bytes.size(); ++cut) {
            const auto left = rankOf.find(bytes.substr(0, cut)), right = rankOf.find(bytes.substr(cut));
            if (left != rankOf.end() && right != rankOf.end())
                merges.push_back({rank, {left->second, right->second}});
        }
    }
    std::sort(merges.begin(), merges.end());
    QJsonArray mergesJson;
    for (const auto& [rank, parts] : merges)
        mergesJson.append(
            QJsonArray{byteLevel(tokens[size_t(parts.first)]), byteLevel(tokens[size_t(parts.second)])});

    // Special tokens: the listed ones by rank, the rest filled in as Mistral's tokenizer does.
    std::vector<QString> specials(static_cast<size_t>(specialCount));
    for (const QJsonValue& entry : root.value(QLatin1String("special_tokens")).toArray()) {
        const QJsonObject o = entry.toObject();
        const std::optional<int64_t> rank =
            Json::wholeWithin(o.value(QLatin1String("rank")), 0, specialCount - 1);
        const QString text = o.value(QLatin1String("token_str")).toString();
        if (!rank || text.isEmpty() || !specials[size_t(*rank)].isEmpty())
            damaged(QStringLiteral("ein Sondertoken ist ungültig"));
        specials[size_t(*rank)] = text;
    }
    QJsonArray added;
    for (int64_t id = 0; id < specialCount; ++id) {
        QString& text = specials[size_t(id)];
        if (text.isEmpty())
            text = QStringLiteral("<SPECIAL_%1>").arg(id);
        added.append(QJsonObject{{"id", double(id)}, {"content", text}, {"special", true}});
    }
    const auto idOf = [&](const QString& text) {
        for (int64_t id = 0; id < specialCount; ++id)
            if (specials[size_t(id)] == text)
                return id;
        damaged(QStringLiteral("das Sondertoken „%1“ fehlt").arg(text));
    };
    const int64_t bos = idOf(QStringLiteral("<s>"));

    QJsonObject json;
    // A word that is a token is that token, before any merging (tiktoken's first step).
    json.insert(
        "model",
        QJsonObject{{"type", "BPE"}, {"vocab", vocabJson}, {"merges", mergesJson}, {"ignore_merges", true}});
    json.insert("added_tokens", added);
    json.insert(
        "pre_tokenizer",
        QJsonObject{{"type", "Sequence"},
                    {"pretokenizers", QJsonArray{QJsonObject{{"type", "Split"},
                                                             {"pattern", QJsonObject{{"Regex", pattern}}},
                                                             {"behavior", "Isolated"},
                                                             {"invert", false}},
                                                 QJsonObject{{"type", "ByteLevel"},
                                                             {"add_prefix_space", false},
                                                             {"use_regex", false}}}}});
    json.insert("decoder", QJsonObject{{"type", "ByteLevel"}});
    json.insert(
        "post_processor",
        QJsonObject{{"type", "TemplateProcessing"},
                    {"single", QJsonArray{QJsonObject{{"SpecialToken", QJsonObject{{"id", "<s>"}}}},
                                          QJsonObject{{"Sequence", QJsonObject{{"id", "A"}}}}}},
                    {"special_tokens",
                     QJsonObject{{"<s>", QJsonObject{{"id", "<s>"}, {"ids", QJsonArray{double(bos)}}}}}}});
    return json;
}

} // namespace SesviraKit
