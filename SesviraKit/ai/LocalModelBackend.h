#pragma once

#include "SesviraKit/ai/SummaryModelInfo.h"
#include "SesviraKit/core/CancelToken.h"
#include "SesviraKit/core/Outcome.h"
#include "SesviraKit/models/InstalledEngine.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace SesviraKit {

// A local language model loaded into memory, as the runtime keeps it. Whoever holds a reference
// keeps the model alive: a reply still running is never left without its weights.
class LocalModelContainer {
public:
    virtual ~LocalModelContainer() = default;
};

using LocalModelHandle = std::shared_ptr<LocalModelContainer>;

// Runs the downloaded summary models (catalogue kind `mlx`) for the summary manager, which owns
// the one backend set on it. The backend keeps at most one model loaded and hands it out again.
// Every completion and every piece is called on the main thread, never before the call returns.
class LocalModelBackend {
public:
    using Loaded = std::function<void(Outcome<LocalModelHandle>)>;
    using Piece = std::function<void(const QString& piece)>;
    using Finished = std::function<void(Outcome<std::monostate>)>;

    virtual ~LocalModelBackend() = default;

    // The loaded model of `model`. When the held model has this id it is handed out without
    // reading anything. Otherwise: without a record or a recorded path it fails with
    // SesviraError::message "<name> ist nicht installiert" and keeps the held model; else it
    // lets go of the held model first and loads the one at the record's path. Load failures are
    // passed on unchanged, and then no model is held.
    virtual void loadContainer(const SummaryModelInfo& model, const std::optional<InstalledEngine>& record,
                               Loaded done) = 0;

    // One reply in a fresh conversation: `instructions` as the system message, `prompt` as the
    // user's, the chat template told "enable_thinking" = false, at most `maxTokens` new tokens at
    // `temperature`. `onPiece` receives the reply's text pieces in order; `done` follows once,
    // after the last piece, with the runtime's failure or a CancellationError once `token` is
    // cancelled.
    virtual void streamLocalReply(LocalModelHandle container, const QString& instructions,
                                  const QString& prompt, int maxTokens, float temperature, Piece onPiece,
                                  Finished done, CancelToken token) = 0;

    // Lets go of the held model when it has this id (after an install or a removal), so the next
    // use loads afresh. Replies still running keep their own reference.
    virtual void release(const QString& id) = 0;

    // Throws a SesviraError with a German text when a freshly downloaded folder holds a model this
    // backend cannot run (its configuration, its tokenizer, a chat template that cannot render a
    // conversation), so that it is not installed only to fail at its first use. Called off the
    // main thread; reads the folder's small files only.
    virtual void checkRunnable(const QString&) const {}
};

} // namespace SesviraKit
