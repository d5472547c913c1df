#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace SesviraKit {

// Thrown by applyChatTemplate when the model brings no chat template.
class ChatTemplateMissing : public std::exception {
public:
    const char* what() const noexcept override { return "the tokenizer has no chat template"; }
};

// The tokenizer of a downloaded model folder: tokenizer.json (byte-pair encoding, byte-level or
// SentencePiece style, with its normaliser, pre-tokeniser, post-processor and decoder), the
// settings of tokenizer_config.json and the chat template. The files are outside input: sizes,
// ids and merges are checked on load; classes and components this layer does not provide fail
// the load instead of falling back. Copies share the loaded data; every operation may be used
// from any thread.
class Tokenizer {
public:
    static constexpr int64_t maxTokenizerBytes = 64 << 20;
    static constexpr int64_t maxOtherFileBytes = 4 << 20;

    // Throws SesviraError::message on a missing, damaged or unsupported tokenizer.
    static Tokenizer load(const QString& folder);

    std::vector<int32_t> encode(const QString& text, bool addSpecialTokens) const;
    // Bytes that do not form UTF-8 become U+FFFD.
    QString decode(const std::vector<int32_t>& ids, bool skipSpecialTokens) const;
    std::optional<int32_t> tokenToId(const QString& token) const;
    std::optional<QString> idToToken(int32_t id) const;
    std::optional<QString> bosToken() const;
    std::optional<QString> eosToken() const;
    std::optional<QString> unknownToken() const;
    // Largest id plus one.
    int32_t vocabularySize() const;

    // Renders the chat template with the generation prompt added and encodes the result without
    // added special tokens (the template writes them). `context` adds variables such as
    // "enable_thinking". Throws ChatTemplateMissing without a template.
    std::vector<int32_t> applyChatTemplate(const QJsonArray& messages, const std::optional<QJsonArray>& tools,
                                           const QJsonObject& context) const;
    QString renderChatTemplate(const QJsonArray& messages, const std::optional<QJsonArray>& tools,
                               const QJsonObject& context) const;

    struct Data;

private:
    std::shared_ptr<const Data> d_;
};

} // namespace SesviraKit
