#include "SesviraKit/ai/SystemModelSummary.h"

#include "SesviraKit/platform/systemmodel/SystemLanguageModel.h"

namespace SesviraKit::SystemModelSummary {

std::optional<QString> unavailableReason() {
    const SystemLanguageModel::Availability state = SystemLanguageModel::availability();
    if (state.available) {
        return std::nullopt;
    }
    return state.reason;
}

void respond(const QString& instructions, const QString& prompt, QObject* context,
             std::function<void(Outcome<QString>)> done) {
    SystemLanguageModel::respond(instructions, prompt, context, std::move(done));
}

} // namespace SesviraKit::SystemModelSummary
