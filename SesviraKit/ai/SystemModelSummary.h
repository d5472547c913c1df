#pragma once

#include "SesviraKit/core/Outcome.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

// The catalogue entry "apple": the operating system's own language model, reached through the
// SystemLanguageModel layer. Keeps no state; every call asks afresh.
namespace SesviraKit::SystemModelSummary {

// Nothing when the model can be used now, else a German sentence saying why not.
std::optional<QString> unavailableReason();

// The model's whole reply to `prompt` under `instructions`, in a session of its own. Fails with
// SesviraError::message carrying the reason when there is no usable model. `done` runs on the
// thread of `context`, never before this call returns.
void respond(const QString& instructions, const QString& prompt, QObject* context,
             std::function<void(Outcome<QString>)> done);

} // namespace SesviraKit::SystemModelSummary
