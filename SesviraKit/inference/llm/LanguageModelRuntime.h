#pragma once

#include "LanguageModel.h"
#include "SesviraKit/core/SesviraError.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace SesviraKit {

// The runtime's view of a tokenizer; whoever loads the model provides one through a loader.
class LanguageModelTokenizer {
public:
    virtual ~LanguageModelTokenizer() = default;
    virtual std::vector<int32_t> encode(const QString& text, bool addSpecialTokens) const = 0;
    virtual QString decode(const std::vector<int32_t>& ids, bool skipSpecialTokens) const = 0;
    virtual std::optional<int32_t> convertTokenToId(const QString& token) const = 0;
    virtual std::optional<QString> convertIdToToken(int32_t id) const = 0;
    virtual std::optional<QString> bosToken() const = 0;
    virtual std::optional<QString> eosToken() const = 0;
    virtual std::optional<QString> unknownToken() const = 0;
    // The chat template applied with the generation prompt added. Throws the runtime's
    // missingChatTemplate() when the model has none.
    virtual std::vector<int32_t> applyChatTemplate(const QJsonArray& messages,
                                                   const std::optional<QJsonArray>& tools,
                                                   const QJsonObject& context) const = 0;
};

class LanguageModelTokenizerLoader {
public:
    virtual ~LanguageModelTokenizerLoader() = default;
    virtual std::shared_ptr<LanguageModelTokenizer> load(const QString& folder) const = 0;
};

// The runtime's failure for a model without chat template.
SesviraError missingChatTemplate();

struct ModelConfiguration {
    QString modelFolder;
    QString tokenizerFolder;
};

// A loaded model with its tokenizer and the tokens that end a reply.
class LanguageModelContext {
public:
    static std::shared_ptr<const LanguageModelContext> load(const ModelConfiguration& configuration,
                                                            const LanguageModelTokenizerLoader& loader,
                                                            LanguageModel::Options options = {});

    std::shared_ptr<const LanguageModel> model;
    std::shared_ptr<const LanguageModelTokenizer> tokenizer;
    std::set<int32_t> endTokens; // config, generation_config and the tokenizer's end token
};

struct GenerationParameters {
    int maxTokens = 800;
    float temperature = 0.6f; // 0: greedy
    float topP = 1.0f;
    int topK = 0;                 // 0: off
    float minP = 0;               // 0: off
    std::optional<uint64_t> seed; // random when absent
};

// Picks the next token from logits (changed in place).
int32_t sampleToken(std::vector<float>& logits, const GenerationParameters& parameters,
                    std::mt19937_64& random);

// Generates after `prompt` (prefilled in batches) until an end token or `maxTokens` new tokens;
// onToken sees each generated token (end tokens excluded). Throws CancellationError within one
// step once `cancel` is set.
void generateTokens(LanguageModelSession& session, const std::vector<int32_t>& prompt,
                    const GenerationParameters& parameters, const std::set<int32_t>& endTokens,
                    const std::function<void(int32_t)>& onToken, const std::atomic<bool>* cancel);

// Turns generated tokens into text pieces: a piece is handed out once its characters are
// complete, so a character split over several tokens arrives whole.
class TextStreamer {
public:
    explicit TextStreamer(const LanguageModelTokenizer& tokenizer)
        : tokenizer_(tokenizer) {}
    // The text this token completes; empty while a character is still incomplete.
    QString push(int32_t token);
    // What is left at the end (a broken character as U+FFFD).
    QString finish();

private:
    const LanguageModelTokenizer& tokenizer_;
    std::vector<int32_t> tokens_;
    qsizetype printed_ = 0;
};

// One reply in a fresh conversation: the instructions as system message, the prompt as the
// user's, no tools, the given chat-template context.
class Conversation {
public:
    Conversation(std::shared_ptr<const LanguageModelContext> context, QString instructions,
                 GenerationParameters parameters, QJsonObject templateContext);

    void respond(const QString& prompt, const std::function<void(const QString& piece)>& onPiece,
                 const std::atomic<bool>* cancel);

private:
    std::shared_ptr<const LanguageModelContext> context_;
    QString instructions_;
    GenerationParameters parameters_;
    QJsonObject templateContext_;
};

} // namespace SesviraKit
