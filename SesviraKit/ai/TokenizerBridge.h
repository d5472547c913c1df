#pragma once

#include "SesviraKit/inference/llm/LanguageModelRuntime.h"
#include "SesviraKit/inference/tokenizer/Tokenizer.h"

namespace SesviraKit {

// The tokenizer package seen through the language-model runtime's tokenizer interface: every
// operation forwards with the same inputs; only a missing chat template becomes the runtime's own
// failure. Holds no mutable state.
class TokenizerBridge : public LanguageModelTokenizer {
public:
    explicit TokenizerBridge(Tokenizer upstream)
        : upstream(std::move(upstream)) {}

    std::vector<int32_t> encode(const QString& text, bool addSpecialTokens) const override;
    QString decode(const std::vector<int32_t>& ids, bool skipSpecialTokens) const override;
    std::optional<int32_t> convertTokenToId(const QString& token) const override;
    std::optional<QString> convertIdToToken(int32_t id) const override;
    std::optional<QString> bosToken() const override;
    std::optional<QString> eosToken() const override;
    std::optional<QString> unknownToken() const override;
    std::vector<int32_t> applyChatTemplate(const QJsonArray& messages, const std::optional<QJsonArray>& tools,
                                           const QJsonObject& context) const override;

    const Tokenizer upstream;
};

// The runtime's tokenizer loader: the tokenizer of a local model folder, with the strict class
// check (a class this layer does not provide fails the load instead of falling back).
class TokenizerBridgeLoader : public LanguageModelTokenizerLoader {
public:
    std::shared_ptr<LanguageModelTokenizer> load(const QString& folder) const override;
};

} // namespace SesviraKit
