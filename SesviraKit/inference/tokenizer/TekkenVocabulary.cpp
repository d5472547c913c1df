#include "TekkenVocabulary.h"

#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/JsonCoding.h"
#include "SesviraKit/core/SesviraError.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace SesviraKit {

namespace {

constexpr int64_t maxFileBytes = 64 << 20;
constexpr int64_t maxTokens = 1 << 22;
constexpr qsizetype maxTokenBytes = 1024;
// What the file's own size and vocabulary allow of what is derived from it. Published vocabularies
// split into about two merges per token, whose tokens together weigh a fifth of the file; runs of
// prefixes of a letter would give hundreds per token and gigabytes. Control tokens without text
// are generated as "<SPECIAL_n>", a thousand in Mistral's files, never more than the text tokens.
constexpr int64_t mergesPerToken = 16;
constexpr int64_t fileBytesPerMerge = 8;
constexpr int64_t mergeBytesPerFileByte = 2;
constexpr int64_t spareSpecials = 4096;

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

// Finds the tokens that a token splits into, in time linear in its length: every prefix and suffix
// is looked up by a polynomial hash (random base, modulo 2^61 - 1, so no file can aim at
// collisions), and only a pair whose both halves are found is compared byte by byte.
class SplitFinder {
public:
    explicit SplitFinder(const std::vector<QByteArray>& tokens)
        : tokens_(tokens) {
        std::random_device seed;
        base_ = (uint64_t(seed()) << 32 | seed()) % (modulus - 256) + 256;
        ranks_.reserve(tokens.size());
        for (size_t rank = 0; rank < tokens.size(); ++rank) {
            ranks_.emplace(key(hashOf(tokens[rank]), uint64_t(tokens[rank].size())), int64_t(rank));
        }
    }

    // Calls `found(left, right)` for every cut of `token` into two tokens, in order of the cut;
    // stops when it returns false.
    template <typename Found> bool splits(const QByteArray& token, Found&& found) {
        const size_t n = size_t(token.size());
        prefix_.assign(n + 1, 0);
        power_.assign(n + 1, 1);
        for (size_t i = 0; i < n; ++i) {
            prefix_[i + 1] = add(multiply(prefix_[i], base_), uint64_t(uint8_t(token[qsizetype(i)])) + 1);
            power_[i + 1] = multiply(power_[i], base_);
        }
        for (size_t cut = 1; cut < n; ++cut) {
            const uint64_t right =
                add(prefix_[n], modulus - multiply(prefix_[cut], power_[n - cut])); // hash of [cut, n)
            const int64_t leftRank = find(key(prefix_[cut], cut), token, 0, cut);
            if (leftRank < 0) {
                continue;
            }
            const int64_t rightRank = find(key(right, n - cut), token, cut, n - cut);
            if (rightRank >= 0 && !found(leftRank, rightRank)) {
                return false;
            }
        }
        return true;
    }

private:
    static constexpr uint64_t modulus = (uint64_t(1) << 61) - 1;

    static uint64_t multiply(uint64_t a, uint64_t b) {
        const __uint128_t product = __uint128_t(a) * b;
        const uint64_t folded = uint64_t(product & modulus) + uint64_t(product >> 61);
        return folded >= modulus ? folded - modulus : folded;
    }
    static uint64_t add(uint64_t a, uint64_t b) {
        const uint64_t sum = a + b;
        return sum >= modulus ? sum - modulus : sum;
    }
    static uint64_t key(uint64_t hash, uint64_t length) { return hash ^ (length * 0x9E3779B97F4A7C15ull); }

    uint64_t hashOf(const QByteArray& bytes) const {
        uint64_t h = 0;
        for (const char c : bytes)
            h = add(multiply(h, base_), uint64_t(uint8_t(c)) + 1);
        return h;
    }

    // The rank of the token equal to token[from, from + length), or -1. Only a pair of halves that
    // both hash to a token gets here, so the comparisons cost about the merges' bytes.
    int64_t find(uint64_t k, const QByteArray& token, size_t from, size_t length) const {
        const auto [begin, end] = ranks_.equal_range(k);
        for (auto it = begin; it != end; ++it) {
            const QByteArray& candidate = tokens_[size_t(it->second)];
            if (size_t(candidate.size()) == length &&
                std::memcmp(candidate.constData(), token.constData() + from, length) == 0)
                return it->second;
        }
        return -1;
    }

    const std::vector<QByteArray>& tokens_;
    uint64_t base_ = 0;
    std::unordered_multimap<uint64_t, int64_t> ranks_;
    std::vector<uint64_t> prefix_;
    std::vector<uint64_t> power_;
};

int64_t whole(const QJsonObject& o, const char* key, int64_t low, int64_t high) {
    const std::optional<int64_t> value = Json::wholeWithin(o.value(QLatin1String(key)), low, high);
    if (!value)
        damaged(QStringLiteral("„%1“ fehlt oder liegt nicht zwischen %2 und %3")
                    .arg(QLatin1String(key))
                    .arg(low)
                    .arg(high));
    return *value;
}

// The byte tokens by rank; ranks past the inner size are not in use. Each rank and each byte
// sequence once, every single byte among them.
std::vector<QByteArray> byteTokens(const QJsonArray& vocab, int64_t innerSize) {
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
    for (int64_t rank = 0; rank < innerSize; ++rank)
        if (tokens[size_t(rank)].isEmpty())
            damaged(QStringLiteral("der Rang %1 fehlt").arg(rank));
    return tokens;
}

// Each split of a token into two tokens merges at the token's rank, so that merging always takes
// the pair whose union ranks lowest, as tiktoken does. Counted against the bounds as they are
// found, so a file that would give too many stops before they are built.
QJsonArray mergesOf(const std::vector<QByteArray>& tokens, int64_t fileBytes) {
    const int64_t innerSize = int64_t(tokens.size());
    const int64_t maxMerges = std::min(mergesPerToken * innerSize, fileBytes / fileBytesPerMerge + 1024);
    const int64_t maxMergeBytes = mergeBytesPerFileByte * fileBytes;
    std::vector<std::pair<int64_t, std::pair<int64_t, int64_t>>> merges;
    int64_t mergeBytes = 0;
    SplitFinder finder(tokens);
    for (int64_t rank = 0; rank < innerSize; ++rank) {
        const QByteArray& token = tokens[size_t(rank)];
        const bool within = finder.splits(token, [&](int64_t left, int64_t right) {
            merges.push_back({rank, {left, right}});
            mergeBytes += token.size();
            return int64_t(merges.size()) <= maxMerges && mergeBytes <= maxMergeBytes;
        });
        if (!within)
            damaged(QStringLiteral(
                "ihre Tokens ergeben mehr Zusammenführungen, als eine Datei dieser Größe haben kann"));
    }
    std::sort(merges.begin(), merges.end());
    QJsonArray mergesJson;
    for (const auto& [rank, parts] : merges)
        mergesJson.append(
            QJsonArray{byteLevel(tokens[size_t(parts.first)]), byteLevel(tokens[size_t(parts.second)])});
    return mergesJson;
}

// Special tokens: the listed ones by rank, the rest filled in as Mistral's tokenizer does.
std::vector<QString> specialTokens(const QJsonArray& listed, int64_t specialCount) {
    std::vector<QString> specials(static_cast<size_t>(specialCount));
    for (const QJsonValue& entry : listed) {
        const QJsonObject o = entry.toObject();
        const std::optional<int64_t> rank =
            Json::wholeWithin(o.value(QLatin1String("rank")), 0, specialCount - 1);
        const QString text = o.value(QLatin1String("token_str")).toString();
        if (!rank || text.isEmpty() || !specials[size_t(*rank)].isEmpty())
            damaged(QStringLiteral("ein Sondertoken ist ungültig"));
        specials[size_t(*rank)] = text;
    }
    for (int64_t id = 0; id < specialCount; ++id)
        if (specials[size_t(id)].isEmpty())
            specials[size_t(id)] = QStringLiteral("<SPECIAL_%1>").arg(id);
    return specials;
}

// tokenizer.json's parts around the model: the pattern's split, byte-level pieces and decoding,
// and the BOS token before every text.
void addPipeline(QJsonObject& json, const QString& pattern, int64_t bos) {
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
}

} // namespace

QJsonObject TekkenVocabulary::readAsTokenizerJson(const QString& path) {
    FileSystem::ReadFailure failure{};
    const auto bytes = FileSystem::readRegular(path, maxFileBytes, &failure);
    if (!bytes && failure == FileSystem::ReadFailure::tooLarge)
        throw SesviraError::message(
            QStringLiteral("Die Tokenizer-Datei „tekken.json“ ist größer als 64 MB."));
    if (!bytes)
        throw SesviraError::message(
            QStringLiteral("Die Tokenizer-Datei „tekken.json“ lässt sich nicht lesen."));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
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
    // Checked before anything is generated for them.
    if (specialCount > innerSize + spareSpecials)
        damaged(
            QStringLiteral("sie verlangt %1 Sondertokens für %2 Tokens").arg(specialCount).arg(innerSize));

    const std::vector<QByteArray> tokens =
        byteTokens(root.value(QLatin1String("vocab")).toArray(), innerSize);
    QJsonObject vocabJson;
    for (int64_t rank = 0; rank < innerSize; ++rank)
        vocabJson.insert(byteLevel(tokens[size_t(rank)]), double(rank + specialCount));
    const QJsonArray mergesJson = mergesOf(tokens, std::max<int64_t>(bytes->size(), 1));

    const std::vector<QString> specials =
        specialTokens(root.value(QLatin1String("special_tokens")).toArray(), specialCount);
    QJsonArray added;
    for (int64_t id = 0; id < specialCount; ++id)
        added.append(QJsonObject{{"id", double(id)}, {"content", specials[size_t(id)]}, {"special", true}});
    const auto bos = std::find(specials.begin(), specials.end(), QStringLiteral("<s>"));
    if (bos == specials.end())
        damaged(QStringLiteral("das Sondertoken „%1“ fehlt").arg(QStringLiteral("<s>")));

    QJsonObject json;
    // A word that is a token is that token, before any merging (tiktoken's first step).
    json.insert(
        "model",
        QJsonObject{{"type", "BPE"}, {"vocab", vocabJson}, {"merges", mergesJson}, {"ignore_merges", true}});
    json.insert("added_tokens", added);
    addPipeline(json, pattern, int64_t(bos - specials.begin()));
    return json;
}

} // namespace SesviraKit
