/*
 * Chooses, installs and runs the models that write summaries and answer help questions, be it a
 * system model, a server or a downloaded local model. Summaries call modelReply, which takes one
 * of three paths by the kind of model; a local model is loaded through the backend before it
 * replies. A summary is a Run that moves on from callback to callback: one call for a short text,
 * otherwise a note for each chunk and a last call that combines them. Local replies need a backend
 * set beforehand. Installing and removing save the records and then check the selection again.
 */
#include "SesviraKit/ai/SummaryManager.h"

#include "SesviraKit/ai/HelpAssistant.h"
#include "SesviraKit/ai/SummaryPrompts.h"
#include "SesviraKit/ai/SummaryText.h"
#include "SesviraKit/ai/SystemModelSummary.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/core/TextUnits.h"
#include "SesviraKit/models/LatestRevision.h"
#include "SesviraKit/platform/hub/HubClient.h"
#include "SesviraKit/remote/RemoteAI.h"

#include <QCoreApplication>

#include <QDateTime>
#include <QMetaObject>
#include <QPointer>

#include <unistd.h>

#include <algorithm>

namespace SesviraKit {

namespace {

bool isSystemModel(const SummaryModelInfo& model) {
    return std::holds_alternative<SummaryModelInfo::SystemModel>(model.kind);
}

// Delivers an outcome through the event loop, so `done` never runs before the caller has returned.
// If `context` is destroyed first, Qt drops the queued call and `done` is not run.
template <typename T> void later(QObject* context, std::function<void(Outcome<T>)> done, Outcome<T> outcome) {
    QMetaObject::invokeMethod(
        context, [done = std::move(done), outcome] { done(outcome); }, Qt::QueuedConnection);
}

} // namespace

SummaryManager::SummaryManager(QObject* parent)
    : SummaryManager(RemoteAI::shared(), parent) {}

SummaryManager::SummaryManager(RemoteAI& server, QObject* parent)
    : ModelInstalls(selectionKey, QString::fromLatin1(defaultModelID), QStringLiteral("summary-models.json"),
                    false, parent)
    , server_(server) {
    // Needs server_ to be bound already, as it asks the server. No backend is needed at this
    // point, because a local model counts as ready by its installed entry alone.
    validateSelection();
}

SummaryManager::~SummaryManager() = default;

int64_t SummaryManager::physicalMemoryGB() {
    // Read once and cached. sysconf gives -1 on failure, in which case the result is 0; the
    // factors are widened before multiplying so that the byte count cannot overflow a 32-bit long.
    static const int64_t gigabytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGESIZE);
        return pages > 0 && pageSize > 0 ? memoryGB(uint64_t(pages) * uint64_t(pageSize)) : int64_t(0);
    }();
    return gigabytes;
}

QString SummaryManager::downloadFolder() {
    return enginesFolder() + QStringLiteral("/llm");
}

QStringList SummaryManager::downloadPatterns() {
    // Limits the snapshot to the weights, the JSON files and the Jinja templates; other files in
    // the repository are not asked for.
    return {QStringLiteral("*.safetensors"), QStringLiteral("*.json"), QStringLiteral("*.jinja")};
}

std::optional<SummaryModelInfo> SummaryManager::selectedModel() const {
    // Empty when the stored id names no model in the catalogue, a case validateSelection treats on
    // its own.
    return SummaryModelInfo::find(selectedID());
}

void SummaryManager::validateSelection() {
    const std::optional<SummaryModelInfo> current = selectedModel();
    // A chosen server stays chosen while it is enabled, even if it cannot chat right now, so a
    // short outage does not change the user's choice.
    if (current && current->isRemote() && server_.enabled()) {
        return;
    }
    if (current && isReady(*current)) {
        return;
    }
    // The first ready model in the order of local() wins. When none is ready the loop falls
    // through and the old id may stay selected.
    for (const SummaryModelInfo& model : SummaryModelInfo::local()) {
        if (isReady(model)) {
            setSelectedID(model.id);
            return;
        }
    }
    // The other platform's system model ("apple", also the default) names no entry here and takes
    // the server when it can answer. Any other id stays: transcripts never go to a server the user
    // did not choose for summaries.
    if (!current && selectedID() == QLatin1String(defaultModelID) && server_.enabled() && server_.canChat()) {
        setSelectedID(QStringLiteral("remote"));
    }
}

bool SummaryManager::isReady(const SummaryModelInfo& model) const {
    if (model.isRemote()) {
        return server_.canChat();
    }
    if (isSystemModel(model)) {
        return !SystemModelSummary::unavailableReason();
    }
    // Looks at the record only, not at the files or the backend, so a model can be ready here and
    // still fail to load.
    return installed().contains(model.id);
}

bool SummaryManager::isBusy(const SummaryModelInfo& model) const {
    return ModelInstalls::isBusy(model.id);
}

bool SummaryManager::hasUpdate(const SummaryModelInfo& model) const {
    return ModelInstalls::hasUpdate(model.id);
}

// `done` is called once the attempt is over, whether it worked or not; a failure is left in the
// error entry. A model without a repository, or one already busy, gets `done` through the event
// loop at once, without waiting for the download in progress.
void SummaryManager::install(const SummaryModelInfo& model, std::function<void()> done) {
    const auto ended = [done] {
        if (done) {
            done();
        }
    };
    const std::optional<QString> repo = model.repo();
    if (!repo || isBusy(model)) {
        QMetaObject::invokeMethod(this, ended, Qt::QueuedConnection);
        return;
    }
    const QString id = model.id;
    // Read before the download starts, since it decides later whether a folder that fails the
    // check may be deleted.
    const bool fresh = !installed().contains(id);
    // The progress entry is set before the look-up and removed only when the download has ended,
    // so it covers both steps. An error from an earlier attempt is cleared here.
    setProgressEntry(id, 0);
    removeErrorEntry(id);
    latestRevision(
        *repo, this, [this, id, fresh, repository = *repo, ended](Outcome<std::optional<QString>> looked) {
            // A failed look-up only means no revision is recorded.
            const std::optional<QString> revision = looked.ok() ? looked.value() : std::nullopt;
            // The backend is captured as a shared pointer of its own, so the check after the
            // download uses the one set at this moment, even if setLocalBackend replaces it
            // meanwhile.
            runDownload(
                id,
                [repository, backend = backend_, fresh](const std::function<void(double)>& progress,
                                                        const CancelToken& stop) {
                    const QString folder =
                        HubClient(downloadFolder())
                            .snapshot(repository, QStringLiteral("main"), downloadPatterns(), progress, stop);
                    // A model that could not run is not installed; a first download of it goes again.
                    try {
                        if (backend) {
                            backend->checkRunnable(folder);
                        }
                    } catch (...) {
                        // When the model was installed before, its folder is left alone, so a
                        // failed update does not delete files that the existing record may still
                        // name.
                        if (fresh) {
                            deleteModelFolder(folder);
                        }
                        // Thrown on, so that the folder is not returned as a finished download.
                        throw;
                    }
                    return folder;
                },
                [this, id, revision, ended](Outcome<QString> folder) {
                    if (folder.ok()) {
                        // The backend is told to let go of this id before the record changes, so
                        // the model in use does not outlive the files it was loaded from.
                        if (backend_) {
                            backend_->release(id);
                        }
                        // Built from whole seconds in UTC, so the stored time has no fraction.
                        const QDateTime now =
                            QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
                        setInstalledEntry(id, InstalledEngine{revision, now, folder.value()});
                        // Installed and latest revision are set to the same value, so they agree
                        // right after a download. Without a known revision the old latest entry is
                        // left as it was.
                        if (revision) {
                            setLatestEntry(id, *revision);
                        }
                        store().save(installed());
                        // The new model may be the first one ready, in which case the selection
                        // can move to it.
                        validateSelection();
                    } else {
                        setErrorEntry(id, folder.errorDescription());
                    }
                    removeProgressEntry(id);
                    ended();
                });
        });
}

// Works from the outside in: the backend lets go of the model, the folder goes, then the record.
// The path is read before the entry is removed, because the iterator is no longer valid
// afterwards. A record without a path only loses its entry.
void SummaryManager::remove(const SummaryModelInfo& model) {
    if (backend_) {
        backend_->release(model.id);
    }
    const auto record = installed().constFind(model.id);
    if (record != installed().cend() && record->path) {
        deleteModelFolder(*record->path);
    }
    removeInstalledEntry(model.id);
    store().save(installed());
    validateSelection();
}

void SummaryManager::checkUpdates(std::function<void()> done) {
    // One repository at a time, in catalogue order.
    auto next = std::make_shared<std::function<void(size_t)>>();
    *next = [this, next, done](size_t index) {
        const auto& all = SummaryModelInfo::all();
        // Moves on from the given index to the next model that is installed and has a repository;
        // the others cost no request.
        for (; index < all.size(); ++index) {
            const SummaryModelInfo& model = all[index];
            if (model.repo() && installed().contains(model.id)) {
                break;
            }
        }
        if (index >= all.size()) {
            *next = nullptr; // ends the self-reference
            if (done) {
                done();
            }
            return;
        }
        const SummaryModelInfo& model = all[index];
        latestRevision(*model.repo(), this,
                       [this, next, index, id = model.id](Outcome<std::optional<QString>> found) {
                           // A failed or empty look-up leaves the earlier entry in place, and the
                           // chain goes on with the next model.
                           if (found.ok() && found.value()) {
                               setLatestEntry(id, *found.value());
                           }
                           (*next)(index + 1);
                       });
    };
    (*next)(0);
}

void SummaryManager::setLocalBackend(std::shared_ptr<LocalModelBackend> backend) {
    backend_ = std::move(backend);
}

void SummaryManager::loadContainer(const SummaryModelInfo& model, LocalModelBackend::Loaded done) {
    // Without a backend the failure still arrives through the event loop, so callers see the same
    // order as with a real load.
    if (!backend_) {
        later<LocalModelHandle>(this, std::move(done),
                                Outcome<LocalModelHandle>::failure(HelpAssistant::cannotAnswer(model.name)));
        return;
    }
    const auto record = installed().constFind(model.id);
    // A model without a record is passed on with an empty one; judging that case is left to the
    // backend.
    backend_->loadContainer(model, record != installed().cend() ? std::optional(*record) : std::nullopt,
                            std::move(done));
}

void SummaryManager::streamLocalReply(LocalModelHandle container, const QString& instructions,
                                      const QString& prompt, int maxTokens, float temperature,
                                      LocalModelBackend::Piece onPiece, LocalModelBackend::Finished done,
                                      CancelToken token) {
    if (!backend_) {
        later<std::monostate>(this, std::move(done),
                              Outcome<std::monostate>::failure(HelpAssistant::cannotAnswer(QString())));
        return;
    }
    backend_->streamLocalReply(std::move(container), instructions, prompt, maxTokens, temperature,
                               std::move(onPiece), std::move(done), std::move(token));
}

void SummaryManager::modelReply(const SummaryModelInfo& model, const QString& instructions,
                                const QString& prompt, int maxTokens, float temperature,
                                std::function<void(int)> onPiece, std::function<void(Outcome<QString>)> done,
                                CancelToken token) {
    // This path passes on neither the token limit, temperature and token nor `onPiece`, so a
    // caller gets no progress from it and cannot cancel it here.
    if (isSystemModel(model)) {
        SystemModelSummary::respond(instructions, prompt, this, std::move(done));
        return;
    }
    // The server path honours the limit, temperature and token but reports no pieces; Run::ask
    // makes up for that with a fixed step of progress.
    if (model.isRemote()) {
        server_.chat(instructions, prompt, temperature, maxTokens, std::move(done), token);
        return;
    }
    // State shared by the load, piece and finish callbacks of one local reply. `ended` lets only
    // the first outcome through, so a finish that arrives after a cancellation is ignored.
    struct Reply {
        QString text;
        int pieces = 0;
        bool ended = false;
        std::function<void(Outcome<QString>)> done;
        void end(Outcome<QString> outcome) {
            if (!ended) {
                ended = true;
                done(std::move(outcome));
            }
        }
    };
    auto reply = std::make_shared<Reply>();
    QPointer<SummaryManager> self(this);
    // Counted before the load begins, so loading time is included. The matching decrement sits in
    // reply->done, which each way of ending goes through exactly once.
    ++localReplies_;
    emit localRepliesChanged();
    reply->done = [self, done = std::move(done)](Outcome<QString> outcome) {
        // The count goes down before the caller's `done` runs, so a new reply started from there
        // is not counted on top of this one. `done` is called even when the manager is gone.
        if (self) {
            --self->localReplies_;
            emit self->localRepliesChanged();
        }
        done(std::move(outcome));
    };
    loadContainer(model, [self, reply, instructions, prompt, maxTokens, temperature, onPiece,
                          token](Outcome<LocalModelHandle> loaded) {
        if (!loaded.ok()) {
            reply->end(Outcome<QString>::failure(loaded.error()));
            return;
        }
        if (!self) {
            reply->end(Outcome<QString>::failure(std::make_exception_ptr(CancellationError())));
            return;
        }
        self->streamLocalReply(
            loaded.value(), instructions, prompt, maxTokens, temperature,
            [reply, onPiece, token](const QString& piece) {
                if (reply->ended) {
                    return;
                }
                // A cancelled reply ends at its next piece, without waiting for the backend to
                // finish, and the text gathered so far is dropped.
                if (token.isCancelled()) {
                    reply->end(Outcome<QString>::failure(std::make_exception_ptr(CancellationError())));
                    return;
                }
                reply->text += piece;
                ++reply->pieces;
                if (onPiece) {
                    // Passes the running number of pieces, not their text; the text is handed over
                    // whole at the end.
                    onPiece(reply->pieces);
                }
            },
            [reply](Outcome<std::monostate> finished) {
                if (!finished.ok()) {
                    reply->end(Outcome<QString>::failure(finished.error()));
                    return;
                }
                reply->end(Outcome<QString>(reply->text));
            },
            token);
    });
}

// One summary: its chunks, the notes made so far and the caller's callbacks.
struct SummaryManager::Run : std::enable_shared_from_this<SummaryManager::Run> {
    // The run does not own the manager. It is kept alive itself by the callbacks that hold it, so
    // each step has to capture shared_from_this().
    QPointer<SummaryManager> manager;
    SummaryModelInfo model;
    QString text;
    QStringList parts;
    QStringList notes;
    std::function<void(double)> progress;
    std::function<void(Outcome<QString>)> done;
    CancelToken token;
    bool ended = false;
    qsizetype limit = 0; // the chunk size in characters
    // Starts below zero so that the first report of 0.0 gets through.
    double reported = -1;

    int count() const { return int(parts.size()); }
    // The number of stages: one for each chunk plus the combining call, or one in all for a single
    // pass. Three chunks give 4, so the progress is 0.25 after the first note and 0.75 before
    // combining. It never reaches 1; `done` marks the end.
    double divisor() const { return count() >= 2 ? count() + 1 : 1; }

    // Never backwards, also when a refusal for length starts the run again in smaller pieces.
    void report(double value) {
        if (progress && !ended && value >= reported) {
            reported = value;
            progress(value);
        }
    }
    // The first outcome wins; anything that ends the run later is ignored, so the caller hears
    // back once.
    void end(Outcome<QString> outcome) {
        if (!ended) {
            ended = true;
            done(std::move(outcome));
        }
    }
    void fail(std::exception_ptr error) { end(Outcome<QString>::failure(std::move(error))); }
    // Ends the run with a cancellation when the caller cancelled (or the manager is gone).
    bool stopped() {
        if (token.isCancelled() || !manager) {
            fail(std::make_exception_ptr(CancellationError()));
            return true;
        }
        return false;
    }

    // Also the way back in after retrySmaller has set new parts, so it must rely on nothing left
    // over from an earlier pass.
    void start() {
        report(0.0);
        if (count() == 1) {
            // The whole text, not its one chunk: a single line over the limit is a chunk with a line
            // feed added.
            ask(SummaryPrompts::singlePass(prefersEnglish(), text), summaryTokens, 0, 750,
                [self = shared_from_this()](const QString& reply) { self->end(Outcome<QString>(reply)); });
            return;
        }
        note(1);
    }

    // `part` counts from 1, while the stage handed to ask() counts from 0. The next note is asked
    // for only when this one has arrived, so the notes stay in the order of the text.
    void note(int part) {
        if (stopped()) {
            return;
        }
        const QString prompt = SummaryPrompts::chunkNote(prefersEnglish(), part, count(), parts[part - 1]);
        ask(prompt, noteTokens, part - 1, 400, [self = shared_from_this(), part](const QString& reply) {
            self->notes << SummaryPrompts::noteEntry(prefersEnglish(), part, reply);
            self->report(part / self->divisor());
            if (part < self->count()) {
                self->note(part + 1);
            } else {
                self->combine();
            }
        });
    }

    void combine() {
        if (stopped()) {
            return;
        }
        // The stage is count(), one past the last note, which is how retrySmaller recognises a
        // refusal of the combining prompt.
        ask(SummaryPrompts::combining(prefersEnglish(), notes), summaryTokens, count(), 750,
            [self = shared_from_this()](const QString& reply) { self->end(Outcome<QString>(reply)); });
    }

    // A server that refused a prompt for its length gets the text again in smaller chunks, down
    // to `minimumChunkCharacters`; then, or when the combining prompt was refused, the summary fails
    // with a German text naming the context's size. False when `error` is no such refusal.
    bool retrySmaller(const std::exception_ptr& error, int stage) {
        const auto remote = RemoteAI::RemoteError::from(error);
        if (!model.isRemote() || !remote || !remote->isContextExceeded()) {
            return false;
        }
        const std::optional<int> size = remote->statusPayload()->contextSize;
        const bool combining = count() >= 2 && stage == count();
        // For a single pass the text may be far shorter than the limit. With a limit of 48000 and
        // a text of 20000, halving the limit would send the same whole text again; starting from
        // 20000 gives 10000.
        const qsizetype current = count() == 1 ? std::min(limit, TextUnits::length(text)) : limit;
        // A refused combining prompt is not retried, since smaller chunks would only mean more
        // notes to combine.
        if (!combining && current > minimumChunkCharacters) {
            // About three characters a token, with room for the note's answer and the instructions.
            qsizetype next = current / 2;
            // A known context size replaces the halving when it gives less than the current size.
            // A context of noteTokens + 1400 tokens leaves 1000 for the text, or 3000 characters;
            // a size too small for the answer counts as 0 and is raised to the minimum below.
            if (size) {
                const qsizetype fits = qsizetype(std::max(0, *size - noteTokens - 400)) * 3;
                next = fits < current ? fits : next;
            }
            // At least one character less than before, so each retry shrinks the chunks and the
            // retries come to an end at the minimum.
            next = std::max<qsizetype>(minimumChunkCharacters, std::min(next, current - 1));
            SV_LOG() << QStringLiteral(
                            "Zusammenfassung: Kontext des Servers zu klein (%1 Tokens), neu in Teilen "
                            "von %2 Zeichen")
                            .arg(size ? QString::number(*size) : QStringLiteral("?"))
                            .arg(next);
            limit = next;
            parts = chunks(text, limit);
            // The old notes belong to the old division of the text and must not be mixed with the
            // new ones.
            notes.clear();
            start();
            return true;
        }
        QString reason =
            size ? QCoreApplication::translate("SesviraKit",
                                               "Der Kontext des Modells auf dem Server ist zu klein für "
                                               "diese Zusammenfassung: Er fasst %1 Tokens, ")
                       .arg(*size)
                 : QCoreApplication::translate(
                       "SesviraKit",
                       "Der Kontext des Modells auf dem Server ist zu klein für diese Zusammenfassung: ");
        reason += combining ? QCoreApplication::translate("SesviraKit",
                                                          "die Stichpunkte aller Teile passen nicht hinein.")
                            : QCoreApplication::translate("SesviraKit",
                                                          "auch Teile von %1 Zeichen passen nicht hinein.")
                                  .arg(minimumChunkCharacters);
        reason += QLatin1Char(' ') + QCoreApplication::translate(
                                         "SesviraKit", "Starte den Server mit mehr Kontext (bei llama-server "
                                                       "mit „-c“) oder wähle ein anderes Modell.");
        // The server's own words are added only if there are any, so the text never ends in empty
        // quotation marks.
        if (!remote->statusPayload()->message.isEmpty()) {
            reason +=
                QLatin1Char(' ') + QCoreApplication::translate("SesviraKit", "Antwort des Servers: „%1“")
                                       .arg(remote->statusPayload()->message);
        }
        fail(std::make_exception_ptr(SesviraError::message(reason)));
        return true;
    }

    // One model call as stage `stage`; `pieceScale` turns streamed pieces into progress.
    void ask(const QString& prompt, int maxTokens, int stage, int pieceScale,
             std::function<void(const QString&)> then) {
        if (!manager) {
            fail(std::make_exception_ptr(CancellationError()));
            return;
        }
        // Fixed for this call, so its pieces are measured against the division of the text it was
        // made for.
        const double d = divisor();
        std::function<void(int)> onPiece;
        if (model.isRemote()) {
            report((stage + 0.1) / d);
        } else if (!isSystemModel(model)) {
            // A reply is taken to be about `pieceScale` pieces long, and a longer one waits at
            // 0.95 of its stage. For the second of three chunks, 200 pieces at a scale of 400 give
            // (1 + 0.5) / 4 = 0.375.
            onPiece = [self = shared_from_this(), stage, pieceScale, d](int pieces) {
                self->report((stage + std::min(0.95, double(pieces) / pieceScale)) / d);
            };
        }
        const bool strip = !isSystemModel(model);
        manager->modelReply(
            model, SummaryPrompts::instructions(prefersEnglish()), prompt, maxTokens, temperature, onPiece,
            [self = shared_from_this(), strip, stage, then = std::move(then)](Outcome<QString> reply) {
                if (self->ended) {
                    return;
                }
                if (!reply.ok()) {
                    // True means the failure has been dealt with, by a fresh start or by ending
                    // the run with its own message; only other errors are passed on unchanged.
                    if (!self->retrySmaller(reply.error(), stage)) {
                        self->fail(reply.error());
                    }
                    return;
                }
                // The thinking is removed before the cut, so it does not use up the length allowed
                // for the answer. Replies of the system model are only cut.
                then(SummaryText::cutToLength(strip ? SummaryText::stripThinking(reply.value())
                                                    : reply.value()));
            },
            token);
    }
};

void SummaryManager::summarize(const QString& text, const SummaryModelInfo& model,
                               std::function<void(double)> progress,
                               std::function<void(Outcome<QString>)> done, CancelToken token) {
    auto run = std::make_shared<Run>();
    run->manager = this;
    run->model = model;
    run->text = text;
    // Kept beside the parts because a retry works out its smaller size from it.
    run->limit = model.chunkCharacters;
    run->parts = chunks(text, model.chunkCharacters);
    run->progress = std::move(progress);
    run->done = std::move(done);
    run->token = std::move(token);
    // Queued, so neither callback runs before summarize returns, and the queued call holds the run
    // until it starts. Should the manager be destroyed before that, the run is dropped without a
    // call to `done`.
    QMetaObject::invokeMethod(
        this, [run] { run->start(); }, Qt::QueuedConnection);
}

std::optional<SummaryModelInfo> SummaryManager::assistantModel() const {
    return HelpAssistant::assistantModel(selectedID(),
                                         [this](const SummaryModelInfo& model) { return isReady(model); });
}

void SummaryManager::ask(const QString& question, const QString& help, const QString& state,
                         const std::optional<QString>& excerpts, const SummaryModelInfo& model,
                         std::function<void(Outcome<QString>)> done, CancelToken token) {
    // The callback below may be called after the manager is gone, so it holds a guarded pointer
    // and then finishes with a cancellation.
    QPointer<SummaryManager> self(this);
    HelpAssistant::ask(
        question, help, state, excerpts, model, server_, std::move(done), token,
        [self](const SummaryModelInfo& asked, const QString& system, const QString& prompt,
               std::function<void(Outcome<QString>)> finish, CancelToken cancel) {
            if (!self) {
                finish(Outcome<QString>::failure(std::make_exception_ptr(CancellationError())));
                return;
            }
            // The assistant shows no progress, hence the empty piece callback; otherwise the reply
            // takes the same path as a summary call, with the assistant's own limit and
            // temperature.
            self->modelReply(asked, system, prompt, HelpAssistant::maxTokens, HelpAssistant::temperature, {},
                             std::move(finish), std::move(cancel));
        });
}

QStringList SummaryManager::chunks(const QString& text, qsizetype limit) {
    return SummaryText::chunks(text, limit);
}

bool SummaryManager::prefersEnglish() {
    return SummaryText::prefersEnglish();
}

} // namespace SesviraKit
