#pragma once

#include "SesviraKit/core/Outcome.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace SesviraKit::SystemLanguageModel {

// Whether the operating system offers a language model of its own, asked afresh on every call.
// Linux desktops have none, so the answer is always "unavailable" with a reason users can read.
struct Availability {
    bool available = false;
    QString reason; // set when not available
};
Availability availability();

// One reply of the system model under `instructions` in a fresh session. `done` runs on the
// thread of `context`, never before this call returns; without a system model it fails with
// SesviraError::message carrying the reason.
void respond(const QString& instructions, const QString& prompt, QObject* context,
             std::function<void(Outcome<QString>)> done);

} // namespace SesviraKit::SystemLanguageModel
