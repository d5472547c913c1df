#pragma once

#include "SesviraKit/inference/tokenizer/ChatTemplate.h"
#include "SesviraKit/inference/tokenizer/Tokenizer.h"

#include <QRegularExpression>
#include <QString>
#include <QStringView>

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace SesviraKit {

// The parts of a loaded tokenizer: what TokenizerLoad.cpp reads from the files and Tokenizer.cpp
// encodes and decodes with.
namespace TokenizerParts {

// Fails with "Die Tokenizer-Datei „file“ ist beschädigt: reason."
[[noreturn]] void damaged(const QString& file, const QString& reason);

struct Pattern {
    bool isRegex = false;
    QString text;
    QRegularExpression regex;
};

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

} // namespace TokenizerParts

struct Tokenizer::Data {
    std::unordered_map<std::string, int32_t> vocab;
    std::vector<std::string> idToTokenText;                           // by id, empty where none
    std::unordered_map<uint64_t, std::pair<int32_t, int32_t>> merges; // (left, right) → (rank, merged)
    std::vector<TokenizerParts::AddedToken> added;                    // longest content first
    TokenizerParts::AddedTrie addedTrie;                              // indices into `added`
    std::unordered_set<int32_t> specialIds;
    std::vector<TokenizerParts::Normalizer> normalizers;
    std::vector<TokenizerParts::PreTokenizer> preTokenizers;
    std::vector<TokenizerParts::Decoder> decoders;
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

    // The text cut at the added tokens that it holds.
    std::vector<TokenizerParts::Section> splitAdded(const QString& text) const;
    QString normalize(QString s) const;
    // Pieces ready for the model: byte-level stand-ins where a ByteLevel step ran.
    std::vector<std::string> preTokenize(const QString& text, bool firstSection) const;
    // Appends the ids of one piece, merged pair by pair (cached per piece).
    void bpe(const std::string& word, std::vector<int32_t>& out) const;

    std::string tokenText(int32_t id) const {
        if (id >= 0 && size_t(id) < idToTokenText.size())
            return idToTokenText[size_t(id)];
        return {};
    }
};

} // namespace SesviraKit
