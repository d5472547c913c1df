/*
 * Loads a language model together with its tokenizer and turns prompts into streamed text. A
 * conversation renders its messages into token ids through the chat template, opens a new session
 * and hands both to the generation loop. That loop feeds the prompt in batches, then alternates
 * between picking a token from the latest logits and running the model on it. Picked tokens flow
 * through a callback into a streamer, which decodes them and releases only finished characters.
 * The context is shared and read-only, while the session, random state and streamer belong to one
 * reply.
 */
#include "LanguageModelRuntime.h"

#include "SesviraKit/core/CancelToken.h"
#include "SesviraKit/inference/neural/Memory.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace SesviraKit {

namespace {
// Most prompt tokens per forward call: a prompt of 1300 runs as 512, 512 and 276.
constexpr size_t prefillBatch = 512;
}

SesviraError missingChatTemplate() {
    return SesviraError::message(QStringLiteral("Das Sprachmodell bringt keine Chat-Vorlage mit."));
}

std::shared_ptr<const LanguageModelContext>
LanguageModelContext::load(const ModelConfiguration& configuration,
                           const LanguageModelTokenizerLoader& loader, LanguageModel::Options options) {
    auto context = std::make_shared<LanguageModelContext>();
    // The tokenizer first: it is small, and a folder whose tokenizer cannot be used fails before
    // gigabytes of weights are checked and mapped.
    context->tokenizer = loader.load(configuration.tokenizerFolder);
    context->model = LanguageModel::load(configuration.modelFolder, options);
    // The stop set is a union: the ids from the model's configuration plus the tokenizer's own end
    // token, if it has one that maps to an id.
    context->endTokens = context->model->config().eosTokenIds;
    if (const auto eos = context->tokenizer->eosToken())
        if (const auto id = context->tokenizer->convertTokenToId(*eos))
            context->endTokens.insert(*id);
    return context;
}

int32_t sampleToken(std::vector<float>& logits, const GenerationParameters& p, std::mt19937_64& random) {
    const size_t n = logits.size();
    // Greedy choice: the first of equal maxima wins, and the random state is not advanced.
    if (p.temperature <= 0)
        return int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
    // Subtracting the largest logit makes the best token's weight exp(0) = 1 and the others at
    // most 1, so the exponential cannot overflow.
    const float top = *std::max_element(logits.begin(), logits.end());
    double total = 0;
    for (float& l : logits) {
        l = std::exp((l - top) / p.temperature);
        total += l;
    }
    if (p.topK <= 0 && p.minP <= 0 && p.topP >= 1.0f) {
        // No filter: draw from the whole distribution without sorting it.
        double r = std::uniform_real_distribution<double>(0, total)(random);
        // Walks the weights until the draw is used up. With weights 1, 0.5, 0.25 and r = 1.2, r
        // becomes 0.2, then -0.3, which picks index 1.
        for (size_t i = 0; i < n; ++i) {
            r -= logits[i];
            if (r <= 0)
                return int32_t(i);
        }
        // Reached only if rounding leaves a remainder of r after the last weight.
        return int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
    }
    std::vector<int32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](int32_t a, int32_t b) { return logits[size_t(a)] > logits[size_t(b)]; });
    // The filters only ever shrink this prefix of the sorted order, and at least the best token
    // stays.
    size_t keep = n;
    if (p.topK > 0)
        keep = std::min(keep, size_t(p.topK));
    if (p.minP > 0) {
        const float floor = logits[size_t(order[0])] * p.minP;
        while (keep > 1 && logits[size_t(order[keep - 1])] < floor)
            --keep;
    }
    // Mass is measured against the total of all tokens, not of those left by the filters above.
    // Weights 1, 0.5, 0.25 give 0.57, then 0.86, so topP = 0.8 keeps two.
    if (p.topP < 1.0f) {
        double mass = 0;
        for (size_t i = 0; i < keep; ++i) {
            mass += logits[size_t(order[i])] / total;
            if (mass >= p.topP) {
                keep = i + 1;
                break;
            }
        }
    }
    // Drawing up to the sum of the kept weights renormalises them without a division.
    double kept = 0;
    for (size_t i = 0; i < keep; ++i)
        kept += logits[size_t(order[i])];
    double r = std::uniform_real_distribution<double>(0, kept)(random);
    for (size_t i = 0; i < keep; ++i) {
        r -= logits[size_t(order[i])];
        if (r <= 0)
            return order[i];
    }
    return order[keep - 1];
}

void generateTokens(LanguageModelSession& session, const std::vector<int32_t>& prompt,
                    const GenerationParameters& parameters, const std::set<int32_t>& endTokens,
                    const std::function<void(int32_t)>& onToken, const std::atomic<bool>* cancel) {
    // Declared ahead of the logits, so it is destroyed after them.
    const Neural::FreeMemoryAtEnd freeAtEnd;
    std::mt19937_64 random(parameters.seed ? *parameters.seed : std::random_device{}());
    std::vector<float> logits;
    // The whole room the request can reach at once, so that decoding never grows the cache.
    session.reserve(session.position() + int64_t(prompt.size()) + std::max(0, parameters.maxTokens));
    for (size_t at = 0; at < prompt.size(); at += prefillBatch) {
        const std::vector<int32_t> batch(prompt.begin() + long(at),
                                         prompt.begin() + long(std::min(prompt.size(), at + prefillBatch)));
        // Each batch overwrites the logits; those of the last one choose the first new token.
        logits = session.forward(batch, false, cancel);
    }
    if (logits.empty())
        throw SesviraError::message(QStringLiteral("Die Anfrage an das Sprachmodell ist leer."));
    for (int i = 0; i < parameters.maxTokens; ++i) {
        if (cancel && cancel->load())
            throw CancellationError();
        // Weights that are infinite or not numbers would otherwise choose one token for ever.
        for (float l : logits)
            if (!std::isfinite(l))
                throw SesviraError::message(QStringLiteral(
                    "Die Modelldateien sind beschädigt: das Modell rechnet mit ungültigen Zahlen."));
        // Overwrites the logits with weights when sampling, so the finite check has to come first.
        const int32_t token = sampleToken(logits, parameters, random);
        if (endTokens.count(token))
            return;
        onToken(token);
        // The last token is not run through the model, since nobody would read its logits; the
        // session therefore ends without it.
        if (i + 1 == parameters.maxTokens)
            return;
        logits = session.forward({token}, false, cancel);
    }
}

QString TextStreamer::push(int32_t token) {
    tokens_.push_back(token);
    // Decodes the whole reply again, because a token's text can depend on its neighbours; printed_
    // marks how much was already handed out.
    const QString text = tokenizer_.decode(tokens_, true);
    // printed_ stays put here, so the held-back text comes out with a later token or in finish().
    if (text.endsWith(QChar(0xfffd)))
        return {};
    const QString piece = text.mid(printed_);
    printed_ = text.size();
    return piece;
}

QString TextStreamer::finish() {
    const QString text = tokenizer_.decode(tokens_, true);
    const QString piece = text.mid(printed_);
    printed_ = text.size();
    return piece;
}

Conversation::Conversation(std::shared_ptr<const LanguageModelContext> context, QString instructions,
                           GenerationParameters parameters, QJsonObject templateContext)
    : context_(std::move(context))
    , instructions_(std::move(instructions))
    , parameters_(parameters)
    , templateContext_(std::move(templateContext)) {}

void Conversation::respond(const QString& prompt, const std::function<void(const QString&)>& onPiece,
                           const std::atomic<bool>* cancel) {
    QJsonArray messages;
    if (!instructions_.isEmpty())
        messages.append(QJsonObject{{"role", "system"}, {"content", instructions_}});
    messages.append(QJsonObject{{"role", "user"}, {"content", prompt}});
    const std::vector<int32_t> input =
        context_->tokenizer->applyChatTemplate(messages, std::nullopt, templateContext_);
    // A new session per call: earlier prompts and replies do not influence this one.
    LanguageModelSession session(context_->model);
    TextStreamer streamer(*context_->tokenizer);
    generateTokens(
        session, input, parameters_, context_->endTokens,
        [&](int32_t token) {
            const QString piece = streamer.push(token);
            if (!piece.isEmpty())
                onPiece(piece);
        },
        cancel);
    // Delivers a character cut off by the token limit. An exception from generation skips this, so
    // held-back text is then dropped.
    const QString rest = streamer.finish();
    if (!rest.isEmpty())
        onPiece(rest);
}

} // namespace SesviraKit
