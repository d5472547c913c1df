#include "Sesvira/model/Windows.h"

#include "Sesvira/model/Assign.h"

namespace Sesvira {

void Windows::setSheet(const std::optional<Sheet>& value) {
    assignField(this, sheet_, value, &Windows::sheetChanged);
}

void Windows::setSettingsTab(SettingsTab value) {
    assignField(this, settingsTab_, value, &Windows::settingsTabChanged);
}

void Windows::setFeedbackDraft(const std::optional<QString>& value) {
    assignField(this, feedbackDraft_, value, &Windows::feedbackDraftChanged);
}

void Windows::setAskQuestion(const QString& value) {
    assignField(this, askQuestion_, value, &Windows::askQuestionChanged);
}

void Windows::setLastError(const std::optional<QString>& value) {
    assignField(this, lastError_, value, &Windows::lastErrorChanged);
}

} // namespace Sesvira
