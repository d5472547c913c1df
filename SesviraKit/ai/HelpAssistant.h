#pragma once

#include "SesviraKit/ai/SummaryModelInfo.h"
#include "SesviraKit/core/CancelToken.h"
#include "SesviraKit/core/Outcome.h"

#include <QString>

#include <exception>

#include <functional>
#include <optional>

namespace SesviraKit {

class RemoteAI;

// The answering side of the help window's question box: which model answers, how much context it
// takes, the prompt, and the call.
namespace HelpAssistant {

constexpr int maxTokens = 800;
constexpr float temperature = 0.2f;

// The system message.
QString instructions(bool english);

// Help sections, state report, the excerpts when given (also when empty), then the question.
QString prompt(bool english, const QString& question, const QString& help, const QString& state,
               const std::optional<QString>& excerpts);

// Characters of context the model takes: its chunk size less 2000, at least 3000.
int64_t askCharacters(const SummaryModelInfo& model);

// The selected model when it is ready, else the first ready model of the catalogue without the
// external server; nothing when none is ready. The server answers only when it is selected.
std::optional<SummaryModelInfo> assistantModel(const QString& selectedId,
                                               const std::function<bool(const SummaryModelInfo&)>& isReady);

// The failure of a local model that has nothing here to run it: "„<name>“ kann hier nicht antworten."
std::exception_ptr cannotAnswer(const QString& name);

// Asks `model` once, without history. The external server answers through `remote`; local
// kinds run through `localReply` when given (it receives instructions and prompt).
void ask(const QString& question, const QString& help, const QString& state,
         const std::optional<QString>& excerpts, const SummaryModelInfo& model, RemoteAI& remote,
         std::function<void(Outcome<QString>)> done, CancelToken token = {},
         std::function<void(const SummaryModelInfo&, const QString&, const QString&,
                            std::function<void(Outcome<QString>)>, CancelToken)>
             localReply = {});

} // namespace HelpAssistant

} // namespace SesviraKit
