#include "TokenizerBridge.h"

namespace SesviraKit {

std::vector<int32_t> TokenizerBridge::encode(const QString& text, bool addSpecialTokens) const {
    return upstream.encode(text, addSpecialTokens);
}

QString TokenizerBridge::decode(const std::vector<int32_t>& ids, bool skipSpecialTokens) const {
    return upstream.decode(ids, skipSpecialTokens);
}

std::optional<int32_t> TokenizerBridge::convertTokenToId(const QString& token) const {
    return upstream.tokenToId(token);
}

std::optional<QString> TokenizerBridge::convertIdToToken(int32_t id) const {
    return upstream.idToToken(id);
}

std::optional<QString> TokenizerBridge::bosToken() const {
    return upstream.bosToken();
}

std::optional<QString> TokenizerBridge::eosToken() const {
    return upstream.eosToken();
}

std::optional<QString> TokenizerBridge::unknownToken() const {
    return upstream.unknownToken();
}

std::vector<int32_t> TokenizerBridge::applyChatTemplate(const QJsonArray& messages,
                                                        const std::optional<QJsonArray>& tools,
                                                        const QJsonObject& context) const {
    try {
        return upstream.applyChatTemplate(messages, tools, context);
    } catch (const ChatTemplateMissing&) {
        throw missingChatTemplate();
    }
}

std::shared_ptr<LanguageModelTokenizer> TokenizerBridgeLoader::load(const QString& folder) const {
    return std::make_shared<TokenizerBridge>(Tokenizer::load(folder));
}

} // namespace SesviraKit
