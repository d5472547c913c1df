#include "LocalModelRuntime.h"

#include "SesviraKit/ai/TokenizerBridge.h"
#include "SesviraKit/inference/llm/LanguageModelConfig.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>

namespace SesviraKit {

LocalModelRuntime::LocalModelRuntime(LanguageModel::Options options)
    : options_(options) {
    loads_.setObjectName(QStringLiteral("sesvira.llm"));
    loads_.setMaxThreadCount(1);
    replies_.setObjectName(QStringLiteral("sesvira.llm.replies"));
    replies_.setMaxThreadCount(2);
}

LocalModelRuntime::~LocalModelRuntime() {
    for (const auto& flag : running_)
        *flag = true;
    replies_.waitForDone();
    loads_.waitForDone();
}

std::optional<QString> LocalModelRuntime::loadedID() const {
    if (!loaded_)
        return std::nullopt;
    return loaded_->first;
}

void LocalModelRuntime::loadContainer(const SummaryModelInfo& model,
                                      const std::optional<InstalledEngine>& record, Loaded done) {
    request({model, record, std::move(done)});
}

void LocalModelRuntime::request(Request r) {
    if (loaded_ && loaded_->first == r.model.id) {
        QMetaObject::invokeMethod(
            this, [done = std::move(r.done), handle = loaded_->second] { done(handle); },
            Qt::QueuedConnection);
        return;
    }
    if (loadingID_ && *loadingID_ == r.model.id) {
        loadingWaiters_.push_back(std::move(r.done));
        return;
    }
    if (loadingID_) {
        pending_.push_back(std::move(r));
        return;
    }
    if (!r.record || !r.record->path || r.record->path->isEmpty()) {
        const auto error = std::make_exception_ptr(SesviraError::message(
            QCoreApplication::translate("SesviraKit", "%1 ist nicht installiert").arg(r.model.name)));
        QMetaObject::invokeMethod(
            this, [done = std::move(r.done), error] { done(Outcome<LocalModelHandle>::failure(error)); },
            Qt::QueuedConnection);
        return;
    }
    // The held model goes before anything new is read.
    loaded_.reset();
    loadingID_ = r.model.id;
    loadingWaiters_ = {std::move(r.done)};
    releaseWhenLoaded_ = false;
    const QString id = r.model.id, path = *r.record->path;
    const LanguageModel::Options options = options_;
    QPointer<LocalModelRuntime> self(this);
    loads_.start([self, id, path, options] {
        std::optional<Outcome<LocalModelHandle>> outcome;
        try {
            auto context = LanguageModelContext::load({path, path}, TokenizerBridgeLoader(), options);
            outcome.emplace(LocalModelHandle(std::make_shared<LanguageModelContainer>(std::move(context))));
        } catch (...) {
            outcome.emplace(Outcome<LocalModelHandle>::failure(std::current_exception()));
        }
        if (self)
            QMetaObject::invokeMethod(
                self.data(), [self, id, outcome = std::move(*outcome)] { self->finishLoad(id, outcome); },
                Qt::QueuedConnection);
    });
}

void LocalModelRuntime::finishLoad(const QString& id, Outcome<LocalModelHandle> outcome) {
    std::vector<Loaded> waiters = std::move(loadingWaiters_);
    loadingWaiters_.clear();
    loadingID_.reset();
    if (outcome.ok() && !releaseWhenLoaded_)
        loaded_ = std::make_pair(id, outcome.value());
    else
        loaded_.reset();
    for (const Loaded& done : waiters)
        done(outcome);
    while (!loadingID_ && !pending_.empty()) {
        Request next = std::move(pending_.front());
        pending_.pop_front();
        request(std::move(next));
    }
}

void LocalModelRuntime::release(const QString& id) {
    if (loaded_ && loaded_->first == id)
        loaded_.reset();
    if (loadingID_ && *loadingID_ == id)
        releaseWhenLoaded_ = true;
}

void LocalModelRuntime::checkRunnable(const QString& folder) const {
    LanguageModelConfig::read(folder);
    // A conversation as the summaries hold one, through the tokenizer as the runtime loads it.
    TokenizerBridgeLoader().load(folder)->applyChatTemplate(
        QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("system")},
                               {QStringLiteral("content"), QStringLiteral("Fasse zusammen.")}},
                   QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                               {QStringLiteral("content"), QStringLiteral("Hallo.")}}},
        std::nullopt, QJsonObject{{QStringLiteral("enable_thinking"), false}});
}

void LocalModelRuntime::streamLocalReply(LocalModelHandle container, const QString& instructions,
                                         const QString& prompt, int maxTokens, float temperature,
                                         Piece onPiece, Finished done, CancelToken token) {
    const auto model = std::dynamic_pointer_cast<LanguageModelContainer>(container);
    if (!model) {
        const auto error = std::make_exception_ptr(
            SesviraError::message(QStringLiteral("Das lokale Sprachmodell ist nicht geladen.")));
        QMetaObject::invokeMethod(
            this, [done = std::move(done), error] { done(Outcome<std::monostate>::failure(error)); },
            Qt::QueuedConnection);
        return;
    }
    GenerationParameters parameters;
    parameters.maxTokens = maxTokens;
    parameters.temperature = temperature;
    parameters.topP = 1.0f;
    parameters.topK = 0;
    parameters.minP = 0.0f;
    parameters.seed = seed_;

    auto cancelled = std::make_shared<std::atomic<bool>>(token.isCancelled());
    running_.push_back(cancelled);
    token.onCancel(this, [cancelled] { *cancelled = true; });
    QPointer<LocalModelRuntime> self(this);
    auto piece = std::make_shared<Piece>(std::move(onPiece));
    auto finished = std::make_shared<Finished>(std::move(done));
    replies_.start([self, model, instructions, prompt, parameters, cancelled, piece, finished] {
        std::optional<Outcome<std::monostate>> outcome;
        try {
            Conversation conversation(model->context, instructions, parameters,
                                      QJsonObject{{QStringLiteral("enable_thinking"), false}});
            conversation.respond(
                prompt,
                [&](const QString& text) {
                    if (self)
                        QMetaObject::invokeMethod(
                            self.data(), [piece, text] { (*piece)(text); }, Qt::QueuedConnection);
                },
                cancelled.get());
            outcome.emplace(std::monostate{});
        } catch (...) {
            outcome.emplace(Outcome<std::monostate>::failure(
                cancelled->load() ? std::make_exception_ptr(CancellationError()) : std::current_exception()));
        }
        if (self)
            QMetaObject::invokeMethod(
                self.data(),
                [self, cancelled, finished, outcome = std::move(*outcome)] {
                    std::erase(self->running_, cancelled);
                    (*finished)(outcome);
                },
                Qt::QueuedConnection);
    });
}

} // namespace SesviraKit
