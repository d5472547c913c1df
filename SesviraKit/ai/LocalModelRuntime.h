#pragma once

#include "SesviraKit/ai/LocalModelBackend.h"
#include "SesviraKit/inference/llm/LanguageModelRuntime.h"

#include <QObject>
#include <QThreadPool>

#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace SesviraKit {

// A loaded local model as the summary manager hands it around.
class LanguageModelContainer : public LocalModelContainer {
public:
    explicit LanguageModelContainer(std::shared_ptr<const LanguageModelContext> context)
        : context(std::move(context)) {}
    const std::shared_ptr<const LanguageModelContext> context;
};

// The local models behind the summary manager: at most one loaded model (`loaded`), loads one at a
// time on the queue "sesvira.llm" (a request for the id being loaded shares that load; one for
// another id waits and then replaces it, so two large models never load at once), and replies in
// a fresh conversation each. Lives on the main thread; completions and pieces come back to it in
// order, never before the call returns.
class LocalModelRuntime : public QObject, public LocalModelBackend {
public:
    explicit LocalModelRuntime(LanguageModel::Options options = {});
    ~LocalModelRuntime() override;

    void loadContainer(const SummaryModelInfo& model, const std::optional<InstalledEngine>& record,
                       Loaded done) override;
    void streamLocalReply(LocalModelHandle container, const QString& instructions, const QString& prompt,
                          int maxTokens, float temperature, Piece onPiece, Finished done,
                          CancelToken token) override;
    void release(const QString& id) override;
    void checkRunnable(const QString& folder) const override;

    // The id of the model held in memory.
    std::optional<QString> loadedID() const;
    // Tests fix the sampling seed; replies otherwise draw a random one.
    void setSeed(std::optional<uint64_t> seed) { seed_ = seed; }

private:
    struct Request {
        SummaryModelInfo model;
        std::optional<InstalledEngine> record;
        Loaded done;
    };

    void request(Request request);
    void finishLoad(const QString& id, Outcome<LocalModelHandle> outcome);

    LanguageModel::Options options_;
    std::optional<uint64_t> seed_;
    std::optional<std::pair<QString, LocalModelHandle>> loaded_;
    std::optional<QString> loadingID_;
    std::vector<Loaded> loadingWaiters_;
    bool releaseWhenLoaded_ = false;
    std::deque<Request> pending_;
    QThreadPool loads_;
    QThreadPool replies_;
    std::vector<std::shared_ptr<std::atomic<bool>>> running_;
};

} // namespace SesviraKit
