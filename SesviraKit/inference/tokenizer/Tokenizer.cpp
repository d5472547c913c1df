#include "Tokenizer.h"

#include "TekkenVocabulary.h"

#include "ChatTemplate.h"
#include "SesviraKit/core/SesviraError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>

namespace SesviraKit {

namespace {

constexpr int32_t maxTokenId = 1 << 24;
constexpr size_t maxCachedWords = 200000;

[[noreturn]] void damaged(const QString& file, const QString& reason) {
    throw SesviraError::message(
        QStringLiteral("Die Tokenizer-Datei „%1“ ist beschädigt: %2.").arg(file, reason));
}

[[noreturn]] void unsupportedComponent(const QString& type) {
    throw SesviraError::message(
        QStringLiteral("Tokenizer-Bestandteil „%1“ wird nicht unterstützt").arg(type));
}

[[noreturn]] void unsupportedClass(const QString& name) {
    throw SesviraError::message(QStringLiteral("Tokenizer-Klasse „%1“ wird nicht unterstützt").arg(name));
}

std::optional<QJsonObject> readJson(const QString& folder, const QString& name, int64_t limit,
                                    bool required) {
    const QString path = QDir(folder).filePath(name);
    const QFileInfo info(path);
    if (!info.isFile()) {
        if (required)
            throw SesviraError::message(QStringLiteral("Im Modellordner fehlt „%1“.").arg(name));
        return std::nullopt;
    }
    if (info.size() > limit)
        throw SesviraError::message(
            QStringLiteral("Die Tokenizer-Datei „%1“ ist größer als %2 MB.").arg(name).arg(limit >> 20));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw SesviraError::message(
            QStringLiteral("Die Tokenizer-Datei „%1“ lässt sich nicht lesen.").arg(name));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.read(limit), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        damaged(name, QStringLiteral("sie ist kein gültiges JSON-Objekt"));
    return document.object();
}

// The printable stand-ins of byte-level BPE: bytes that are printable Latin-1 stand for themselves,
// the rest take the code points from 256 on, in byte order.
struct ByteMap {
    char32_t toChar[256];
    std::unordered_map<char32_t, uint8_t> toByte;
    ByteMap() {
        int next = 0;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            toChar[b] = printable ? char32_t(b) : char32_t(256 + next++);
            toByte[toChar[b]] = uint8_t(b);
        }
    }
};

const ByteMap& byteMap() {
    static const ByteMap map;
    return map;
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xc0 | (c >> 6));
        out += char(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += char(0xe0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3f));
        out += char(0x80 | (c & 0x3f));
    } else {
        out += char(0xf0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3f));
        out += char(0x80 | ((c >> 6) & 0x3f));
        out += char(0x80 | (c & 0x3f));
    }
}

// Splits UTF-8 into its characters (a broken byte stands alone).
std::vector<std::string> characters(const std::string& s) {
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (i + n > s.size())
            n = 1;
        out.push_back(s.substr(i, n));
        i += n;
    }
    return out;
}

std::string toByteLevel(const QString& piece) {
    const QByteArray utf8 = piece.toUtf8();
    std::string out;
    for (char c : utf8)
        appendUtf8(out, byteMap().toChar[static_cast<unsigned char>(c)]);
    return out;
}

QString stringOrContent(const QJsonValue& v) {
    if (v.isString())
        return v.toString();
    if (v.isObject())
        return v.toObject().value(QLatin1String("content")).toString();
    return {};
}

struct Pattern {
    bool isRegex = false;
    QString text;
    QRegularExpression regex;
};

Pattern pattern(const QJsonValue& v, const QString& file) {
    const QJsonObject o = v.toObject();
    Pattern p;
    if (o.contains(QLatin1String("Regex"))) {
        p.isRegex = true;
        p.text = o.value(QLatin1String("Regex")).toString();
        p.regex = QRegularExpression(p.text, QRegularExpression::UseUnicodePropertiesOption);
        if (!p.regex.isValid())
            damaged(file, QStringLiteral("das Muster „%1“ ist ungültig").arg(p.text));
        p.regex.optimize();
    } else if (o.contains(QLatin1String("String"))) {
        p.text = o.value(QLatin1String("String")).toString();
    } else {
        damaged(file, QStringLiteral("ein Muster fehlt"));
    }
    return p;
}

struct Normalizer {
    enum class Kind { nfc, nfd, nfkc, nfkd, lowercase, prepend, replace, strip };
    Kind kind;
    QString text; // prepend, replacement content
    Pattern pattern;
    bool left = false, right = false;
};

struct PreTokenizer {
    enum class Kind { split, byteLevel, metaspace, digits };
    enum class Behavior { isolated, removed, mergedWithPrevious, mergedWithNext, contiguous };
    Kind kind;
    Pattern pattern;
    Behavior behavior = Behavior::isolated;
    bool invert = false;
    bool addPrefixSpace = false;
    bool useRegex = true;
    QString replacement;
    QString prependScheme = QStringLiteral("always");
    bool split = true;
    bool individualDigits = false;
};

struct Decoder {
    enum class Kind { byteLevel, replace, byteFallback, fuse, strip, metaspace };
    Kind kind;
    Pattern pattern;
    QString content;
    int start = 0, stop = 0;
    QString replacement;
    QString prependScheme;
};

struct Piece {
    QString text;
    bool isMatch = false;
};

std::vector<Piece> splitByPattern(const QString& s, const Pattern& p) {
    std::vector<Piece> out;
    qsizetype last = 0;
    const auto add = [&](qsizetype from, qsizetype to, bool match) {
        if (to > from)
            out.push_back({s.mid(from, to - from), match});
    };
    if (p.isRegex) {
        auto it = p.regex.globalMatch(s);
        while (it.hasNext()) {
            const auto m = it.next();
            if (m.capturedLength() == 0)
                continue;
            add(last, m.capturedStart(), false);
            add(m.capturedStart(), m.capturedEnd(), true);
            last = m.capturedEnd();
        }
    } else if (!p.text.isEmpty()) {
        for (qsizetype at = s.indexOf(p.text); at >= 0; at = s.indexOf(p.text, last)) {
            add(last, at, false);
            add(at, at + p.text.size(), true);
            last = at + p.text.size();
        }
    }
    add(last, s.size(), false);
    return out;
}

std::vector<QString> applyBehavior(std::vector<Piece> pieces, PreTokenizer::Behavior behavior, bool invert) {
    if (invert)
        for (Piece& p : pieces)
            p.isMatch = !p.isMatch;
    std::vector<QString> out;
    using B = PreTokenizer::Behavior;
    bool pendingNext = false;
    QString carry;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece& p = pieces[i];
        switch (behavior) {
        case B::isolated:
            out.push_back(p.text);
            break;
        case B::removed:
            if (!p.isMatch)
                out.push_back(p.text);
            break;
        case B::mergedWithPrevious:
            if (p.isMatch && !out.empty() && !pendingNext)
                out.back() += p.text;
            else
                out.push_back(p.text);
            pendingNext = false;
            break;
        case B::mergedWithNext:
            if (p.isMatch) {
                carry += p.text;
            } else {
                out.push_back(carry + p.text);
                carry.clear();
            }
            break;
        case B::contiguous:
            if (p.isMatch && i > 0 && pieces[i - 1].isMatch && !out.empty())
                out.back() += p.text;
            else
                out.push_back(p.text);
            break;
        }
    }
    if (!carry.isEmpty())
        out.push_back(carry);
    return out;
}

QString gpt2Pattern() {
    return QStringLiteral(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
}

struct AddedToken {
    int32_t id;
    QString content;
    bool special, lstrip, rstrip, singleWord;
};

struct Section {
    int32_t addedId = -1;
    QString text;
};

// The contents of the added tokens as one trie over UTF-16 units: finding every token that
// starts at a position of the text costs the length of the longest one, not the number of
// tokens.
class AddedTrie {
public:
    void insert(const QString& content, int32_t index) {
        int32_t node = 0;
        for (const QChar c : content) {
            const auto [edge, made] = edges_.try_emplace(key(node, c), int32_t(tokens_.size()));
            if (made)
                tokens_.emplace_back();
            node = edge->second;
        }
        tokens_[size_t(node)].push_back(index);
    }
    // The tokens whose contents start `text` at `from`, shortest first, each in the order
    // inserted.
    template <typename Visit> void visit(QStringView text, qsizetype from, Visit&& onToken) const {
        int32_t node = 0;
        for (qsizetype i = from; i < text.size(); ++i) {
            const auto edge = edges_.find(key(node, text[i]));
            if (edge == edges_.end())
                return;
            node = edge->second;
            if (!tokens_[size_t(node)].empty())
                onToken(tokens_[size_t(node)], i + 1 - from);
        }
    }
    const std::vector<int32_t>* exactly(QStringView text) const {
        int32_t node = 0;
        for (const QChar c : text) {
            const auto edge = edges_.find(key(node, c));
            if (edge == edges_.end())
                return nullptr;
            node = edge->second;
        }
        return tokens_[size_t(node)].empty() ? nullptr : &tokens_[size_t(node)];
    }

private:
    static uint64_t key(int32_t node, QChar c) { return (uint64_t(uint32_t(node)) << 16) | c.unicode(); }
    std::unordered_map<uint64_t, int32_t> edges_;
    std::vector<std::vector<int32_t>> tokens_{1}; // per node: the tokens ending there
};

// Unicode's compatibility forms make at most 18 characters of one; a normaliser that makes the
// text longer than that (a replacement of a thousand characters for every space) is damage, not
// something to allocate gigabytes for.
constexpr qsizetype maxNormalizedGrowth = 18;
qsizetype normalizedLimit(qsizetype size) {
    return maxNormalizedGrowth * size + 1024;
}

[[noreturn]] void normalizerGrows() {
    damaged(
        QStringLiteral("tokenizer.json"),
        QStringLiteral("ein Normalisierer macht den Text mehr als %1-mal so lang").arg(maxNormalizedGrowth));
}

// Replaces every match of `pattern` by `content` (taken as it stands), failing as soon as the
// result would pass `limit`.
QString replaced(const QString& s, const Pattern& pattern, const QString& content, qsizetype limit) {
    QString out;
    qsizetype last = 0;
    const auto add = [&](qsizetype from, qsizetype to) {
        if (out.size() + (to - from) + content.size() > limit)
            normalizerGrows();
        out += QStringView(s).mid(from, to - from);
        out += content;
    };
    if (pattern.isRegex) {
        auto it = pattern.regex.globalMatch(s);
        while (it.hasNext()) {
            const auto m = it.next();
            add(last, m.capturedStart());
            last = m.capturedEnd();
        }
    } else if (!pattern.text.isEmpty()) {
        for (qsizetype at = s.indexOf(pattern.text); at >= 0; at = s.indexOf(pattern.text, last)) {
            add(last, at);
            last = at + pattern.text.size();
        }
    } else {
        return s;
    }
    out += QStringView(s).mid(last);
    return out;
}

} // namespace

struct Tokenizer::Data {
    std::unordered_map<std::string, int32_t> vocab;
    std::vector<std::string> idToTokenText;                           // by id, empty where none
    std::unordered_map<uint64_t, std::pair<int32_t, int32_t>> merges; // (left, right) → (rank, merged)
    std::vector<AddedToken> added;                                    // longest content first
    AddedTrie addedTrie;                                              // indices into `added`
    std::unordered_set<int32_t> specialIds;
    std::vector<Normalizer> normalizers;
    std::vector<PreTokenizer> preTokenizers;
    std::vector<Decoder> decoders;
    bool ignoreMerges = false, byteFallback = false, fuseUnknown = false;
    int32_t unknownId = -1;
    int32_t byteIds[256];
    bool hasTemplateProcessing = false;
    std::vector<std::variant<std::vector<int32_t>, int>> single; // special ids, or the sequence (int)
    bool addBos = false, addEos = false;
    std::optional<QString> bos, eos, unk;
    std::optional<ChatTemplate> chatTemplate;
    QRegularExpression gpt2;

    mutable std::mutex cacheMutex;
    mutable std::unordered_map<std::string, std::vector<int32_t>> cache;

    std::optional<int32_t> idOf(const QString& token) const {
        if (const auto* tokens = addedTrie.exactly(token))
            return added[size_t(tokens->front())].id;
        const auto it = vocab.find(token.toStdString());
        if (it == vocab.end())
            return std::nullopt;
        return it->second;
    }

    std::vector<Section> splitAdded(const QString& text) const {
        std::vector<Section> out;
        QString pending;
        qsizetype i = 0;
        const auto isWordChar = [](QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_'); };
        while (i < text.size()) {
            // The longest token that starts here and stands as a word where it must.
            const AddedToken* match = nullptr;
            addedTrie.visit(text, i, [&](const std::vector<int32_t>& tokens, qsizetype length) {
                const qsizetype end = i + length;
                const bool alone =
                    !(i > 0 && isWordChar(text[i - 1])) && !(end < text.size() && isWordChar(text[end]));
                for (const int32_t index : tokens) {
                    const AddedToken& a = added[size_t(index)];
                    if (!a.singleWord || alone) {
                        match = &a;
                        break;
                    }
                }
            });
            if (!match) {
                pending += text[i++];
                continue;
            }
            if (match->lstrip) {
                while (!pending.isEmpty() && pending.back().isSpace())
                    pending.chop(1);
            }
            if (!pending.isEmpty())
                out.push_back({-1, pending});
            pending.clear();
            out.push_back({match->id, {}});
            i += match->content.size();
            if (match->rstrip)
                while (i < text.size() && text[i].isSpace())
                    ++i;
        }
        if (!pending.isEmpty())
            out.push_back({-1, pending});
        return out;
    }

    QString normalize(QString s) const {
        const qsizetype limit = normalizedLimit(s.size());
        for (const Normalizer& n : normalizers) {
            switch (n.kind) {
            case Normalizer::Kind::nfc:
                s = s.normalized(QString::NormalizationForm_C);
                break;
            case Normalizer::Kind::nfd:
                s = s.normalized(QString::NormalizationForm_D);
                break;
            case Normalizer::Kind::nfkc:
                s = s.normalized(QString::NormalizationForm_KC);
                break;
            case Normalizer::Kind::nfkd:
                s = s.normalized(QString::NormalizationForm_KD);
                break;
            case Normalizer::Kind::lowercase:
                s = s.toLower();
                break;
            case Normalizer::Kind::prepend:
                if (n.text.size() > limit - s.size())
                    normalizerGrows();
                if (!s.isEmpty())
                    s = n.text + s;
                break;
            case Normalizer::Kind::replace:
                s = replaced(s, n.pattern, n.text, limit);
                break;
            case Normalizer::Kind::strip: {
                qsizetype from = 0, to = s.size();
                if (n.left)
                    while (from < to && s[from].isSpace())
                        ++from;
                if (n.right)
                    while (to > from && s[to - 1].isSpace())
                        --to;
                s = s.mid(from, to - from);
                break;
            }
            }
            if (s.size() > limit)
                normalizerGrows();
        }
        return s;
    }

    // Pieces ready for the model: byte-level stand-ins where a ByteLevel step ran.
    std::vector<std::string> preTokenize(const QString& text, bool firstSection) const {
        std::vector<QString> pieces{text};
        bool byteLevel = false;
        for (const PreTokenizer& p : preTokenizers) {
            std::vector<QString> next;
            switch (p.kind) {
            case PreTokenizer::Kind::split:
                for (const QString& piece : pieces) {
                    auto parts = applyBehavior(splitByPattern(piece, p.pattern), p.behavior, p.invert);
                    next.insert(next.end(), parts.begin(), parts.end());
                }
                break;
            case PreTokenizer::Kind::digits: {
                Pattern digits;
                digits.isRegex = true;
                digits.regex = QRegularExpression(p.individualDigits ? QStringLiteral("\\p{N}")
                                                                     : QStringLiteral("\\p{N}+"),
                                                  QRegularExpression::UseUnicodePropertiesOption);
                for (const QString& piece : pieces) {
                    auto parts =
                        applyBehavior(splitByPattern(piece, digits), PreTokenizer::Behavior::isolated, false);
                    next.insert(next.end(), parts.begin(), parts.end());
                }
                break;
            }
            case PreTokenizer::Kind::byteLevel:
                for (size_t i = 0; i < pieces.size(); ++i) {
                    QString piece = pieces[i];
                    if (p.addPrefixSpace && i == 0 && !piece.startsWith(QLatin1Char(' ')))
                        piece.prepend(QLatin1Char(' '));
                    if (p.useRegex) {
                        Pattern gpt;
                        gpt.isRegex = true;
                        gpt.regex = gpt2;
                        auto parts = applyBehavior(splitByPattern(piece, gpt),
                                                   PreTokenizer::Behavior::isolated, false);
                        next.insert(next.end(), parts.begin(), parts.end());
                    } else {
                        next.push_back(piece);
                    }
                }
                byteLevel = true;
                break;
            case PreTokenizer::Kind::metaspace:
                for (size_t i = 0; i < pieces.size(); ++i) {
                    QString piece = pieces[i];
                    piece.replace(QLatin1Char(' '), p.replacement);
                    const bool prepend =
                        p.prependScheme == QLatin1String("always") ||
                        (p.prependScheme == QLatin1String("first") && firstSection && i == 0);
                    if (prepend && !piece.startsWith(p.replacement))
                        piece.prepend(p.replacement);
                    if (!p.split) {
                        next.push_back(piece);
                        continue;
                    }
                    Pattern marker;
                    marker.text = p.replacement;
                    auto parts = applyBehavior(splitByPattern(piece, marker),
                                               PreTokenizer::Behavior::mergedWithNext, false);
                    next.insert(next.end(), parts.begin(), parts.end());
                }
                break;
            }
            pieces = std::move(next);
        }
        std::vector<std::string> out;
        for (const QString& piece : pieces) {
            if (piece.isEmpty())
                continue;
            out.push_back(byteLevel ? toByteLevel(piece) : piece.toStdString());
        }
        return out;
    }

    void bpe(const std::string& word, std::vector<int32_t>& out) const {
        if (ignoreMerges) {
            const auto it = vocab.find(word);
            if (it != vocab.end()) {
                out.push_back(it->second);
                return;
            }
        }
        {
            std::lock_guard lock(cacheMutex);
            const auto it = cache.find(word);
            if (it != cache.end()) {
                out.insert(out.end(), it->second.begin(), it->second.end());
                return;
            }
        }
        std::vector<int32_t> ids;
        for (const std::string& c : characters(word)) {
            const auto it = vocab.find(c);
            if (it != vocab.end()) {
                ids.push_back(it->second);
            } else if (byteFallback && std::all_of(c.begin(), c.end(), [&](char b) {
                           return byteIds[static_cast<unsigned char>(b)] >= 0;
                       })) {
                for (char b : c)
                    ids.push_back(byteIds[static_cast<unsigned char>(b)]);
            } else if (unknownId >= 0) {
                if (!(fuseUnknown && !ids.empty() && ids.back() == unknownId))
                    ids.push_back(unknownId);
            }
        }
        // Lowest-ranked adjacent pair first, the leftmost among equals.
        const size_t n = ids.size();
        std::vector<int> next(n), prev(n);
        std::vector<bool> alive(n, true);
        for (size_t i = 0; i < n; ++i) {
            next[i] = i + 1 < n ? int(i + 1) : -1;
            prev[i] = int(i) - 1;
        }
        struct Candidate {
            int32_t rank;
            int pos;
            int32_t left, right;
            bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
        };
        std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
        const auto consider = [&](int pos) {
            if (pos < 0 || next[size_t(pos)] < 0)
                return;
            const int32_t l = ids[size_t(pos)], r = ids[size_t(next[size_t(pos)])];
            const auto it = merges.find((uint64_t(uint32_t(l)) << 32) | uint32_t(r));
            if (it != merges.end())
                heap.push({it->second.first, pos, l, r});
        };
        for (size_t i = 0; i + 1 < n; ++i)
            consider(int(i));
        while (!heap.empty()) {
            const Candidate c = heap.top();
            heap.pop();
            const size_t pos = size_t(c.pos);
            if (!alive[pos] || ids[pos] != c.left || next[pos] < 0 || ids[size_t(next[pos])] != c.right)
                continue;
            const size_t right = size_t(next[pos]);
            ids[pos] = merges.at((uint64_t(uint32_t(c.left)) << 32) | uint32_t(c.right)).second;
            alive[right] = false;
            next[pos] = next[right];
            if (next[pos] >= 0)
                prev[size_t(next[pos])] = int(pos);
            consider(prev[pos]);
            consider(int(pos));
        }
        std::vector<int32_t> result;
        for (int i = n ? 0 : -1; i >= 0; i = next[size_t(i)])
            result.push_back(ids[size_t(i)]);
        out.insert(out.end(), result.begin(), result.end());
        std::lock_guard lock(cacheMutex);
        if (cache.size() >= maxCachedWords)
            cache.clear();
        cache.emplace(word, std::move(result));
    }

    std::string tokenText(int32_t id) const {
        if (id >= 0 && size_t(id) < idToTokenText.size())
            return idToTokenText[size_t(id)];
        return {};
    }
};

namespace {

// The class that tokenizer_config.json names, where it names one: one of those that read
// tokenizer.json (or tekken.json) as this layer does.
void checkTokenizerClass(const std::optional<QJsonObject>& config) {
    if (!config || !config->contains(QLatin1String("tokenizer_class")))
        return;
    // Mistral's own classes read tekken.json, or tokenizer.json where there is one: the same
    // vocabulary either way.
    static const QStringList known{"Qwen2Tokenizer",          "LlamaTokenizer",    "GPT2Tokenizer",
                                   "PreTrainedTokenizerFast", "TokenizersBackend", "MistralCommonBackend",
                                   "MistralCommonTokenizer"};
    QString name = config->value(QLatin1String("tokenizer_class")).toString();
    QString base = name;
    if (base.endsWith(QLatin1String("Fast")) && base != QLatin1String("PreTrainedTokenizerFast"))
        base.chop(4);
    if (!known.contains(base))
        unsupportedClass(name);
}

// The vocabulary of the model section: every token with its number, each number once.
void readVocabulary(Tokenizer::Data& d, const QJsonObject& model, const QString& tokenizerFile) {
    const QJsonObject vocab = model.value(QLatin1String("vocab")).toObject();
    if (vocab.isEmpty())
        damaged(tokenizerFile, QStringLiteral("das Vokabular fehlt"));
    d.vocab.reserve(size_t(vocab.size()));
    int32_t maxId = -1;
    for (auto it = vocab.begin(); it != vocab.end(); ++it) {
        const double value = it.value().toDouble(-1);
        if (!it.value().isDouble() || value < 0 || value >= maxTokenId || value != double(int64_t(value)))
            damaged(tokenizerFile, QStringLiteral("das Token „%1“ hat keine gültige Nummer").arg(it.key()));
        const int32_t id = int32_t(value);
        d.vocab.emplace(it.key().toStdString(), id);
        maxId = std::max(maxId, id);
    }
    d.idToTokenText.assign(size_t(maxId + 1), std::string());
    std::vector<bool> seen(size_t(maxId + 1), false);
    for (const auto& [token, id] : d.vocab) {
        if (seen[size_t(id)])
            damaged(tokenizerFile, QStringLiteral("die Nummer %1 ist mehrfach vergeben").arg(id));
        seen[size_t(id)] = true;
        d.idToTokenText[size_t(id)] = token;
    }
}

// The merges of the model section, in rank order: two parts that are tokens, and their join.
void readMerges(Tokenizer::Data& d, const QJsonObject& model, const QString& tokenizerFile) {
    const QJsonArray merges = model.value(QLatin1String("merges")).toArray();
    d.merges.reserve(size_t(merges.size()));
    for (qsizetype rank = 0; rank < merges.size(); ++rank) {
        const QJsonValue m = merges.at(rank);
        QString left, right;
        if (m.isString()) {
            const QString text = m.toString();
            const qsizetype space = text.indexOf(QLatin1Char(' '), 1);
            if (space < 0)
                damaged(tokenizerFile,
                        QStringLiteral("die Verschmelzung „%1“ hat keine zwei Teile").arg(text));
            left = text.left(space);
            right = text.mid(space + 1);
        } else if (m.isArray() && m.toArray().size() == 2) {
            left = m.toArray().at(0).toString();
            right = m.toArray().at(1).toString();
        } else {
            damaged(tokenizerFile, QStringLiteral("eine Verschmelzung hat keine zwei Teile"));
        }
        const std::string l = left.toStdString(), r = right.toStdString();
        const auto li = d.vocab.find(l), ri = d.vocab.find(r), mi = d.vocab.find(l + r);
        if (li == d.vocab.end() || ri == d.vocab.end() || mi == d.vocab.end())
            damaged(tokenizerFile,
                    QStringLiteral("die Verschmelzung „%1 %2“ nennt ein unbekanntes Token").arg(left, right));
        d.merges.emplace((uint64_t(uint32_t(li->second)) << 32) | uint32_t(ri->second),
                         std::pair<int32_t, int32_t>{int32_t(rank), mi->second});
    }
}

// The model section: byte-pair encoding without the options this layer does not provide.
void readModel(Tokenizer::Data& d, const QJsonObject& model, const QString& tokenizerFile) {
    const QString modelType = model.value(QLatin1String("type")).toString(QStringLiteral("BPE"));
    if (modelType != QLatin1String("BPE"))
        unsupportedComponent(modelType);
    if (!model.value(QLatin1String("continuing_subword_prefix")).toString().isEmpty())
        unsupportedComponent(QStringLiteral("continuing_subword_prefix"));
    if (!model.value(QLatin1String("end_of_word_suffix")).toString().isEmpty())
        unsupportedComponent(QStringLiteral("end_of_word_suffix"));
    readVocabulary(d, model, tokenizerFile);
    readMerges(d, model, tokenizerFile);
    d.ignoreMerges = model.value(QLatin1String("ignore_merges")).toBool();
    d.byteFallback = model.value(QLatin1String("byte_fallback")).toBool();
    d.fuseUnknown = model.value(QLatin1String("fuse_unk")).toBool();
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        const auto it = d.vocab.find(name);
        d.byteIds[b] = it == d.vocab.end() ? -1 : it->second;
    }
}

// The added tokens, longest content first, in the trie that finds them in a text.
void readAddedTokens(Tokenizer::Data& d, const QJsonArray& tokens, const QString& tokenizerFile) {
    std::unordered_set<int32_t> addedIds;
    for (const QJsonValue& v : tokens) {
        const QJsonObject o = v.toObject();
        const double idValue = o.value(QLatin1String("id")).toDouble(-1);
        const QString content = o.value(QLatin1String("content")).toString();
        if (idValue < 0 || idValue >= maxTokenId || content.isEmpty())
            damaged(tokenizerFile, QStringLiteral("ein hinzugefügtes Token ist ungültig"));
        const int32_t id = int32_t(idValue);
        if (!addedIds.insert(id).second)
            damaged(tokenizerFile, QStringLiteral("die Nummer %1 ist mehrfach vergeben").arg(id));
        const std::string text = content.toStdString();
        if (size_t(id) < d.idToTokenText.size() && !d.idToTokenText[size_t(id)].empty() &&
            d.idToTokenText[size_t(id)] != text)
            damaged(tokenizerFile, QStringLiteral("die Nummer %1 ist mehrfach vergeben").arg(id));
        if (size_t(id) >= d.idToTokenText.size())
            d.idToTokenText.resize(size_t(id) + 1);
        d.idToTokenText[size_t(id)] = text;
        const bool special = o.value(QLatin1String("special")).toBool();
        d.added.push_back({id, content, special, o.value(QLatin1String("lstrip")).toBool(),
                           o.value(QLatin1String("rstrip")).toBool(),
                           o.value(QLatin1String("single_word")).toBool()});
        if (special)
            d.specialIds.insert(id);
    }
    std::stable_sort(d.added.begin(), d.added.end(), [](const AddedToken& a, const AddedToken& b) {
        return a.content.size() > b.content.size();
    });
    for (size_t i = 0; i < d.added.size(); ++i)
        d.addedTrie.insert(d.added[i].content, int32_t(i));
}

// A normaliser, the steps of a sequence one after the other.
void addNormalizer(Tokenizer::Data& d, const QJsonValue& value, const QString& tokenizerFile) {
    if (value.isNull() || value.isUndefined())
        return;
    const QJsonObject o = value.toObject();
    const QString type = o.value(QLatin1String("type")).toString();
    Normalizer n;
    if (type == QLatin1String("Sequence")) {
        for (const QJsonValue& inner : o.value(QLatin1String("normalizers")).toArray())
            addNormalizer(d, inner, tokenizerFile);
        return;
    }
    if (type == QLatin1String("NFC"))
        n.kind = Normalizer::Kind::nfc;
    else if (type == QLatin1String("NFD"))
        n.kind = Normalizer::Kind::nfd;
    else if (type == QLatin1String("NFKC"))
        n.kind = Normalizer::Kind::nfkc;
    else if (type == QLatin1String("NFKD"))
        n.kind = Normalizer::Kind::nfkd;
    else if (type == QLatin1String("Lowercase"))
        n.kind = Normalizer::Kind::lowercase;
    else if (type == QLatin1String("Prepend")) {
        n.kind = Normalizer::Kind::prepend;
        n.text = o.value(QLatin1String("prepend")).toString();
    } else if (type == QLatin1String("Replace")) {
        n.kind = Normalizer::Kind::replace;
        n.pattern = pattern(o.value(QLatin1String("pattern")), tokenizerFile);
        n.text = o.value(QLatin1String("content")).toString();
    } else if (type == QLatin1String("Strip")) {
        n.kind = Normalizer::Kind::strip;
        n.left = o.value(QLatin1String("strip_left")).toBool(true);
        n.right = o.value(QLatin1String("strip_right")).toBool(true);
    } else {
        unsupportedComponent(type);
    }
    d.normalizers.push_back(std::move(n));
}

// A pre-tokeniser, the steps of a sequence one after the other.
void addPreTokenizer(Tokenizer::Data& d, const QJsonValue& value, const QString& tokenizerFile) {
    if (value.isNull() || value.isUndefined())
        return;
    const QJsonObject o = value.toObject();
    const QString type = o.value(QLatin1String("type")).toString();
    PreTokenizer p;
    if (type == QLatin1String("Sequence")) {
        for (const QJsonValue& inner : o.value(QLatin1String("pretokenizers")).toArray())
            addPreTokenizer(d, inner, tokenizerFile);
        return;
    }
    if (type == QLatin1String("Split")) {
        p.kind = PreTokenizer::Kind::split;
        p.pattern = pattern(o.value(QLatin1String("pattern")), tokenizerFile);
        p.invert = o.value(QLatin1String("invert")).toBool();
        const QString behavior = o.value(QLatin1String("behavior")).toString();
        using B = PreTokenizer::Behavior;
        static const std::pair<const char*, B> behaviors[] = {{"Isolated", B::isolated},
                                                              {"Removed", B::removed},
                                                              {"MergedWithPrevious", B::mergedWithPrevious},
                                                              {"MergedWithNext", B::mergedWithNext},
                                                              {"Contiguous", B::contiguous}};
        bool found = false;
        for (const auto& [name, b] : behaviors)
            if (behavior == QLatin1String(name)) {
                p.behavior = b;
                found = true;
            }
        if (!found)
            unsupportedComponent(QStringLiteral("Split/") + behavior);
    } else if (type == QLatin1String("ByteLevel")) {
        p.kind = PreTokenizer::Kind::byteLevel;
        p.addPrefixSpace = o.value(QLatin1String("add_prefix_space")).toBool();
        p.useRegex = o.value(QLatin1String("use_regex")).toBool(true);
    } else if (type == QLatin1String("Metaspace")) {
        p.kind = PreTokenizer::Kind::metaspace;
        p.replacement = o.value(QLatin1String("replacement")).toString(QStringLiteral("▁"));
        if (o.contains(QLatin1String("prepend_scheme")))
            p.prependScheme = o.value(QLatin1String("prepend_scheme")).toString();
        else if (o.contains(QLatin1String("add_prefix_space")))
            p.prependScheme = o.value(QLatin1String("add_prefix_space")).toBool() ? QStringLiteral("always")
                                                                                  : QStringLiteral("never");
        p.split = o.value(QLatin1String("split")).toBool(true);
    } else if (type == QLatin1String("Digits")) {
        p.kind = PreTokenizer::Kind::digits;
        p.individualDigits = o.value(QLatin1String("individual_digits")).toBool();
    } else {
        unsupportedComponent(type);
    }
    d.preTokenizers.push_back(std::move(p));
}

// A post-processor: what TemplateProcessing puts around a single text.
void addPostProcessor(Tokenizer::Data& d, const QJsonValue& value, const QString& tokenizerFile) {
    if (value.isNull() || value.isUndefined())
        return;
    const QJsonObject o = value.toObject();
    const QString type = o.value(QLatin1String("type")).toString();
    if (type == QLatin1String("Sequence")) {
        for (const QJsonValue& inner : o.value(QLatin1String("processors")).toArray())
            addPostProcessor(d, inner, tokenizerFile);
    } else if (type == QLatin1String("ByteLevel")) {
        // Offsets only; the ids stay as they are.
    } else if (type == QLatin1String("TemplateProcessing")) {
        d.hasTemplateProcessing = true;
        const QJsonObject specials = o.value(QLatin1String("special_tokens")).toObject();
        for (const QJsonValue& item : o.value(QLatin1String("single")).toArray()) {
            const QJsonObject entry = item.toObject();
            if (entry.contains(QLatin1String("Sequence"))) {
                d.single.emplace_back(0);
            } else if (entry.contains(QLatin1String("SpecialToken"))) {
                const QString name =
                    entry.value(QLatin1String("SpecialToken")).toObject().value("id").toString();
                std::vector<int32_t> ids;
                for (const QJsonValue& id :
                     specials.value(name).toObject().value(QLatin1String("ids")).toArray()) {
                    // Checked before the conversion: 1e300 is no token number.
                    const double value = id.toDouble(-1);
                    if (!(value >= 0 && value < double(maxTokenId)) || value != std::floor(value))
                        damaged(tokenizerFile,
                                QStringLiteral("das Sondertoken „%1“ ist unbekannt").arg(name));
                    ids.push_back(int32_t(value));
                }
                if (ids.empty())
                    if (const auto id = d.idOf(name))
                        ids.push_back(*id);
                for (int32_t id : ids)
                    if (id < 0 || size_t(id) >= d.idToTokenText.size())
                        damaged(tokenizerFile,
                                QStringLiteral("das Sondertoken „%1“ ist unbekannt").arg(name));
                d.single.emplace_back(std::move(ids));
            }
        }
    } else {
        unsupportedComponent(type);
    }
}

// A decoder, the steps of a sequence one after the other.
void addDecoder(Tokenizer::Data& d, const QJsonValue& value, const QString& tokenizerFile) {
    if (value.isNull() || value.isUndefined())
        return;
    const QJsonObject o = value.toObject();
    const QString type = o.value(QLatin1String("type")).toString();
    Decoder dec;
    if (type == QLatin1String("Sequence")) {
        for (const QJsonValue& inner : o.value(QLatin1String("decoders")).toArray())
            addDecoder(d, inner, tokenizerFile);
        return;
    }
    if (type == QLatin1String("ByteLevel")) {
        dec.kind = Decoder::Kind::byteLevel;
    } else if (type == QLatin1String("Replace")) {
        dec.kind = Decoder::Kind::replace;
        dec.pattern = pattern(o.value(QLatin1String("pattern")), tokenizerFile);
        dec.content = o.value(QLatin1String("content")).toString();
    } else if (type == QLatin1String("ByteFallback")) {
        dec.kind = Decoder::Kind::byteFallback;
    } else if (type == QLatin1String("Fuse")) {
        dec.kind = Decoder::Kind::fuse;
    } else if (type == QLatin1String("Strip")) {
        dec.kind = Decoder::Kind::strip;
        dec.content = o.value(QLatin1String("content")).toString(QStringLiteral(" "));
        dec.start = o.value(QLatin1String("start")).toInt();
        dec.stop = o.value(QLatin1String("stop")).toInt();
    } else if (type == QLatin1String("Metaspace")) {
        dec.kind = Decoder::Kind::metaspace;
        dec.replacement = o.value(QLatin1String("replacement")).toString(QStringLiteral("▁"));
        dec.prependScheme = o.value(QLatin1String("prepend_scheme")).toString(QStringLiteral("always"));
        if (!o.contains(QLatin1String("prepend_scheme")) && o.contains(QLatin1String("add_prefix_space")) &&
            !o.value(QLatin1String("add_prefix_space")).toBool())
            dec.prependScheme = QStringLiteral("never");
    } else {
        unsupportedComponent(type);
    }
    d.decoders.push_back(std::move(dec));
}

// The special tokens: tokenizer_config.json, then special_tokens_map.json, then the names that
// Mistral's own tokenizer gives them; the unknown token of the model section; whether encode adds
// the first and the last.
void readSpecialTokens(Tokenizer::Data& d, const QString& folder, const std::optional<QJsonObject>& config,
                       const QJsonObject& model, bool tekkenOnly, const QString& tokenizerFile) {
    const std::optional<QJsonObject> map =
        readJson(folder, QStringLiteral("special_tokens_map.json"), Tokenizer::maxOtherFileBytes, false);
    const auto special = [&](const char* key) -> std::optional<QString> {
        for (const auto* source : {config ? &*config : nullptr, map ? &*map : nullptr}) {
            if (!source || !source->contains(QLatin1String(key)))
                continue;
            const QString text = stringOrContent(source->value(QLatin1String(key)));
            if (text.isEmpty())
                return std::nullopt;
            return text;
        }
        return std::nullopt;
    };
    d.bos = special("bos_token");
    d.eos = special("eos_token");
    d.unk = special("unk_token");
    if (tekkenOnly) {
        // Mistral's tokenizer names its control tokens itself.
        for (const auto& [token, text] :
             {std::pair{&d.bos, "<s>"}, std::pair{&d.eos, "</s>"}, std::pair{&d.unk, "<unk>"}})
            if (!*token && d.idOf(QString::fromLatin1(text)))
                *token = QString::fromLatin1(text);
    }
    const QString modelUnk = model.value(QLatin1String("unk_token")).toString();
    if (!d.unk && !modelUnk.isEmpty())
        d.unk = modelUnk;
    if (!modelUnk.isEmpty()) {
        const auto id = d.idOf(modelUnk);
        if (!id)
            damaged(tokenizerFile, QStringLiteral("das Token „%1“ ist unbekannt").arg(modelUnk));
        d.unknownId = *id;
    }
    if (config) {
        d.addBos = config->value(QLatin1String("add_bos_token")).toBool();
        d.addEos = config->value(QLatin1String("add_eos_token")).toBool();
    }
}

// The chat template: chat_template.jinja, else chat_template.json, else tokenizer_config.json (a
// text, or the one named "default" of a list); empty without one.
QString readChatTemplate(const QString& folder, const std::optional<QJsonObject>& config) {
    QString templateSource;
    QFile jinja(QDir(folder).filePath(QStringLiteral("chat_template.jinja")));
    if (jinja.exists()) {
        if (jinja.size() > Tokenizer::maxOtherFileBytes)
            throw SesviraError::message(
                QStringLiteral("Die Tokenizer-Datei „chat_template.jinja“ ist größer als 4 MB."));
        if (!jinja.open(QIODevice::ReadOnly))
            throw SesviraError::message(
                QStringLiteral("Die Tokenizer-Datei „chat_template.jinja“ lässt sich nicht "
                               "lesen."));
        templateSource = QString::fromUtf8(jinja.readAll());
    } else {
        QJsonValue value;
        if (const auto file =
                readJson(folder, QStringLiteral("chat_template.json"), Tokenizer::maxOtherFileBytes, false))
            value = file->value(QLatin1String("chat_template"));
        else if (config)
            value = config->value(QLatin1String("chat_template"));
        if (value.isString()) {
            templateSource = value.toString();
        } else if (value.isArray()) {
            for (const QJsonValue& entry : value.toArray())
                if (entry.toObject().value(QLatin1String("name")).toString() == QLatin1String("default"))
                    templateSource = entry.toObject().value(QLatin1String("template")).toString();
        }
    }
    return templateSource;
}

} // namespace

Tokenizer Tokenizer::load(const QString& folder) {
    // Mistral's checkpoints may bring their vocabulary only as tekken.json.
    const bool tekkenOnly = !QFileInfo(QDir(folder).filePath(QStringLiteral("tokenizer.json"))).isFile() &&
                            QFileInfo(QDir(folder).filePath(QStringLiteral("tekken.json"))).isFile();
    const QString tokenizerFile =
        tekkenOnly ? QStringLiteral("tekken.json") : QStringLiteral("tokenizer.json");
    const std::optional<QJsonObject> config =
        readJson(folder, QStringLiteral("tokenizer_config.json"), maxOtherFileBytes, false);
    checkTokenizerClass(config);
    const QJsonObject json = tekkenOnly
                                 ? TekkenVocabulary::readAsTokenizerJson(QDir(folder).filePath(tokenizerFile))
                                 : *readJson(folder, tokenizerFile, maxTokenizerBytes, true);
    auto d = std::make_shared<Data>();
    // Compiled now, so that threads encoding at once only ever read the compiled patterns.
    d->gpt2 = QRegularExpression(gpt2Pattern(), QRegularExpression::UseUnicodePropertiesOption);
    d->gpt2.optimize();

    const QJsonObject model = json.value(QLatin1String("model")).toObject();
    readModel(*d, model, tokenizerFile);
    readAddedTokens(*d, json.value(QLatin1String("added_tokens")).toArray(), tokenizerFile);
    addNormalizer(*d, json.value(QLatin1String("normalizer")), tokenizerFile);
    addPreTokenizer(*d, json.value(QLatin1String("pre_tokenizer")), tokenizerFile);
    addPostProcessor(*d, json.value(QLatin1String("post_processor")), tokenizerFile);
    addDecoder(*d, json.value(QLatin1String("decoder")), tokenizerFile);
    readSpecialTokens(*d, folder, config, model, tekkenOnly, tokenizerFile);
    const QString templateSource = readChatTemplate(folder, config);
    if (!templateSource.isEmpty())
        d->chatTemplate.emplace(templateSource);

    Tokenizer t;
    t.d_ = std::move(d);
    return t;
}

std::vector<int32_t> Tokenizer::encode(const QString& text, bool addSpecialTokens) const {
    std::vector<int32_t> ids;
    bool first = true;
    for (const Section& section : d_->splitAdded(text)) {
        if (section.addedId >= 0) {
            ids.push_back(section.addedId);
        } else {
            for (const std::string& piece : d_->preTokenize(d_->normalize(section.text), first))
                d_->bpe(piece, ids);
        }
        first = false;
    }
    if (!addSpecialTokens)
        return ids;
    if (d_->hasTemplateProcessing) {
        std::vector<int32_t> out;
        for (const auto& item : d_->single) {
            if (const auto* special = std::get_if<std::vector<int32_t>>(&item))
                out.insert(out.end(), special->begin(), special->end());
            else
                out.insert(out.end(), ids.begin(), ids.end());
        }
        return out;
    }
    if (d_->addBos && d_->bos)
        if (const auto id = d_->idOf(*d_->bos))
            ids.insert(ids.begin(), *id);
    if (d_->addEos && d_->eos)
        if (const auto id = d_->idOf(*d_->eos))
            ids.push_back(*id);
    return ids;
}

namespace {

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    if (from.empty())
        return s;
    std::string out;
    size_t at = 0;
    for (size_t found; (found = s.find(from, at)) != std::string::npos; at = found + from.size())
        out += s.substr(at, found - at) + to;
    return out + s.substr(at);
}

bool isByteToken(const std::string& t, uint8_t& byte) {
    if (t.size() != 6 || t.compare(0, 3, "<0x") != 0 || t[5] != '>')
        return false;
    const auto hex = [](char c) -> int {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                      : -1;
    };
    const int hi = hex(t[3]), lo = hex(t[4]);
    if (hi < 0 || lo < 0)
        return false;
    byte = uint8_t(hi * 16 + lo);
    return true;
}

bool validUtf8(const std::string& s) {
    const QByteArray bytes = QByteArray::fromStdString(s);
    const QString decoded = QString::fromUtf8(bytes);
    return decoded.toUtf8() == bytes;
}

} // namespace

QString Tokenizer::decode(const std::vector<int32_t>& ids, bool skipSpecialTokens) const {
    std::vector<std::string> tokens;
    for (int32_t id : ids) {
        if (skipSpecialTokens && d_->specialIds.count(id))
            continue;
        std::string t = d_->tokenText(id);
        if (!t.empty())
            tokens.push_back(std::move(t));
    }
    for (const Decoder& dec : d_->decoders) {
        switch (dec.kind) {
        case Decoder::Kind::byteLevel: {
            std::string bytes;
            for (const std::string& t : tokens) {
                const QList<uint> chars = QString::fromStdString(t).toUcs4();
                for (uint c : chars) {
                    const auto it = byteMap().toByte.find(char32_t(c));
                    if (it != byteMap().toByte.end())
                        bytes += char(it->second);
                    else
                        appendUtf8(bytes, char32_t(c));
                }
            }
            tokens = {QString::fromUtf8(QByteArray::fromStdString(bytes)).toStdString()};
            break;
        }
        case Decoder::Kind::replace:
            for (std::string& t : tokens) {
                if (dec.pattern.isRegex)
                    t = QString::fromStdString(t).replace(dec.pattern.regex, dec.content).toStdString();
                else
                    t = replaceAll(t, dec.pattern.text.toStdString(), dec.content.toStdString());
            }
            break;
        case Decoder::Kind::byteFallback: {
            std::vector<std::string> out;
            std::string pending;
            size_t pendingCount = 0;
            const auto flush = [&] {
                if (pendingCount == 0)
                    return;
                if (validUtf8(pending)) {
                    out.push_back(pending);
                } else {
                    for (size_t i = 0; i < pendingCount; ++i)
                        out.push_back("\xEF\xBF\xBD");
                }
                pending.clear();
                pendingCount = 0;
            };
            for (const std::string& t : tokens) {
                uint8_t byte;
                if (isByteToken(t, byte)) {
                    pending += char(byte);
                    ++pendingCount;
                } else {
                    flush();
                    out.push_back(t);
                }
            }
            flush();
            tokens = std::move(out);
            break;
        }
        case Decoder::Kind::fuse: {
            std::string joined;
            for (const std::string& t : tokens)
                joined += t;
            tokens = {joined};
            break;
        }
        case Decoder::Kind::strip: {
            const std::string c = dec.content.toStdString();
            for (std::string& t : tokens) {
                for (int i = 0; i < dec.start && !c.empty() && t.compare(0, c.size(), c) == 0; ++i)
                    t.erase(0, c.size());
                for (int i = 0; i < dec.stop && !c.empty() && t.size() >= c.size() &&
                                t.compare(t.size() - c.size(), c.size(), c) == 0;
                     ++i)
                    t.erase(t.size() - c.size());
            }
            break;
        }
        case Decoder::Kind::metaspace: {
            const std::string marker = dec.replacement.toStdString();
            for (size_t i = 0; i < tokens.size(); ++i) {
                tokens[i] = replaceAll(tokens[i], marker, " ");
                if (i == 0 && dec.prependScheme != QLatin1String("never") && !tokens[i].empty() &&
                    tokens[i][0] == ' ')
                    tokens[i].erase(0, 1);
            }
            break;
        }
        }
    }
    std::string text;
    for (const std::string& t : tokens)
        text += t;
    return QString::fromUtf8(QByteArray::fromStdString(text));
}

std::optional<int32_t> Tokenizer::tokenToId(const QString& token) const {
    return d_->idOf(token);
}

std::optional<QString> Tokenizer::idToToken(int32_t id) const {
    const std::string t = d_->tokenText(id);
    if (t.empty())
        return std::nullopt;
    return QString::fromStdString(t);
}

std::optional<QString> Tokenizer::bosToken() const {
    return d_->bos;
}

std::optional<QString> Tokenizer::eosToken() const {
    return d_->eos;
}

std::optional<QString> Tokenizer::unknownToken() const {
    return d_->unk;
}

int32_t Tokenizer::vocabularySize() const {
    return int32_t(d_->idToTokenText.size());
}

QString Tokenizer::renderChatTemplate(const QJsonArray& messages, const std::optional<QJsonArray>& tools,
                                      const QJsonObject& context) const {
    if (!d_->chatTemplate)
        throw ChatTemplateMissing();
    QJsonObject variables = context;
    variables.insert(QStringLiteral("messages"), messages);
    if (tools)
        variables.insert(QStringLiteral("tools"), *tools);
    variables.insert(QStringLiteral("add_generation_prompt"), true);
    for (const auto& [key, value] :
         {std::pair{"bos_token", d_->bos}, std::pair{"eos_token", d_->eos}, std::pair{"unk_token", d_->unk}})
        if (value && !variables.contains(QLatin1String(key)))
            variables.insert(QLatin1String(key), *value);
    return d_->chatTemplate->render(variables);
}

std::vector<int32_t> Tokenizer::applyChatTemplate(const QJsonArray& messages,
                                                  const std::optional<QJsonArray>& tools,
                                                  const QJsonObject& context) const {
    return encode(renderChatTemplate(messages, tools, context), false);
}

} // namespace SesviraKit
