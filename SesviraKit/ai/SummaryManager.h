#pragma once

#include "SesviraKit/ai/LocalModelBackend.h"
#include "SesviraKit/ai/SummaryModelInfo.h"
#include "SesviraKit/core/CancelToken.h"
#include "SesviraKit/core/Outcome.h"
#include "SesviraKit/models/ModelInstalls.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace SesviraKit {

class RemoteAI;

// Everything about the models that write summaries and answer help questions apart from running
// them: install records ("summary-models.json"), running downloads, the hub's newest revisions,
// install errors and the selected model (settings "summaryModel"), with the notification rules
// of ModelInstalls. Local models run through the LocalModelBackend set on it. Lives on the main
// thread.
class SummaryManager : public ModelInstalls {
    Q_OBJECT

public:
    static constexpr const char* selectionKey = "summaryModel";
    static constexpr const char* defaultModelID = "apple";

    // New tokens and temperature of the summary calls.
    static constexpr int summaryTokens = 1500;
    static constexpr int noteTokens = 800;
    // The smallest chunk a summary is cut into when the server refuses a prompt for its length.
    static constexpr qsizetype minimumChunkCharacters = 1500;
    static constexpr float temperature = 0.3f;

    // Reads the selection and the records, then validates the selection. The external server's
    // switch, readiness and chat come from `server`.
    explicit SummaryManager(RemoteAI& server, QObject* parent = nullptr);
    // With the program's one server client.
    explicit SummaryManager(QObject* parent = nullptr);
    ~SummaryManager() override;

    // Physical memory in whole GiB, read once per process.
    static int64_t physicalMemoryGB();
    // Bytes shifted right by 30 bits.
    static int64_t memoryGB(uint64_t bytes) { return int64_t(bytes >> 30); }
    // "<AppSupport>/Engines/llm", the download base of the local models. Nothing is created.
    static QString downloadFolder();

    // Hub file patterns of a local model's snapshot.
    static QStringList downloadPatterns();

    // The catalogue entry of the selection; nothing for an id the catalogue does not know.
    std::optional<SummaryModelInfo> selectedModel() const;

    // Keeps the server selected while it is switched on, else a ready selection, else moves to
    // the first ready entry without the server; with none ready nothing changes.
    void validateSelection();

    bool isReady(const SummaryModelInfo& model) const;
    bool isBusy(const SummaryModelInfo& model) const;
    bool hasUpdate(const SummaryModelInfo& model) const;

    // Downloads (or updates) a local model; nothing happens for other kinds or while its download
    // runs. Never fails: a failure lands in `errors`. `done` runs on the main thread when the
    // install has ended (at once, queued, when nothing was started).
    void install(const SummaryModelInfo& model, std::function<void()> done = {});
    // Deletes a local model's folder (only inside "Engines") and its record, then validates the
    // selection.
    void remove(const SummaryModelInfo& model);
    // Refreshes `latest` for every downloaded local model, one after the other. Never fails.
    void checkUpdates(std::function<void()> done = {});

    // Replies of local models under way (summaries and help answers); a model must not be removed
    // from under them.
    int localReplies() const { return localReplies_; }

    // The backend of the local models; without one a local model cannot answer.
    void setLocalBackend(std::shared_ptr<LocalModelBackend> backend);
    LocalModelBackend* localBackend() const { return backend_.get(); }

    // The loaded model of a local entry, through the backend and this manager's records.
    void loadContainer(const SummaryModelInfo& model, LocalModelBackend::Loaded done);
    // A reply of a loaded model, streamed through the backend.
    void streamLocalReply(LocalModelHandle container, const QString& instructions, const QString& prompt,
                          int maxTokens, float temperature, LocalModelBackend::Piece onPiece,
                          LocalModelBackend::Finished done, CancelToken token);

    // The whole reply of one model call: the server's chat, the system model's through its layer,
    // or a local model's by loading it and gathering the streamed pieces (a cancelled token stops
    // it at the next piece; `onPiece` is told the count of pieces so far). Not stripped.
    void modelReply(const SummaryModelInfo& model, const QString& instructions, const QString& prompt,
                    int maxTokens, float temperature, std::function<void(int pieces)> onPiece,
                    std::function<void(Outcome<QString>)> done, CancelToken token);

    // The summary of a transcript text with `model`: one pass, or notes per chunk of the model's
    // `chunkCharacters` and a combining pass. Progress (0 up to below 1) and `done` run on the
    // main thread; errors of the model calls are passed on unchanged, a cancelled token ends in
    // a CancellationError. Readiness is the caller's to check.
    void summarize(const QString& text, const SummaryModelInfo& model, std::function<void(double)> progress,
                   std::function<void(Outcome<QString>)> done, CancelToken token = {});

    // The model that answers help questions: the selection when ready, else the first ready entry
    // without the server.
    std::optional<SummaryModelInfo> assistantModel() const;
    // A help answer from `model`; see HelpAssistant::ask.
    void ask(const QString& question, const QString& help, const QString& state,
             const std::optional<QString>& excerpts, const SummaryModelInfo& model,
             std::function<void(Outcome<QString>)> done, CancelToken token = {});

    static QStringList chunks(const QString& text, qsizetype limit);
    static bool prefersEnglish();

signals:
    void localRepliesChanged();

private:
    struct Run;

    RemoteAI& server_;
    std::shared_ptr<LocalModelBackend> backend_;
    int localReplies_ = 0;
};

} // namespace SesviraKit
