#include "Sesvira/views/settings/SummaryModelRow.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/views/common/SettingsForm.h"
#include "SesviraKit/ai/SummaryManager.h"
#include "SesviraKit/ai/SystemModelSummary.h"

namespace Sesvira {

using SesviraKit::SummaryManager;

namespace {

std::optional<int64_t>& memoryOverride() {
    static std::optional<int64_t> value;
    return value;
}

bool isSystemModel(const SesviraKit::SummaryModelInfo& model) {
    return std::holds_alternative<SesviraKit::SummaryModelInfo::SystemModel>(model.kind);
}

} // namespace

SummaryModelRow::SummaryModelRow(AppModel& app, const SesviraKit::SummaryModelInfo& model, QWidget* parent)
    : InstallRow(model.id, model.name, model.summary,
                 model.size + QStringLiteral(" · ") + model.license + memoryAdvice(model.minMemory), true,
                 parent)
    , app_(app)
    , model_(model) {
    connect(this, &InstallRow::selectClicked, this, [this] { app_.summaries().setSelectedID(model_.id); });
    connect(this, &InstallRow::installClicked, this, [this] { app_.summaries().install(model_); });
    connect(this, &InstallRow::updateClicked, this, [this] { app_.summaries().install(model_); });
    connect(this, &InstallRow::removeClicked, this, [this] { app_.summaries().remove(model_); });
    SummaryManager& summaries = app_.summaries();
    for (auto signal :
         {&SummaryManager::installedChanged, &SummaryManager::progressChanged, &SummaryManager::latestChanged,
          &SummaryManager::errorsChanged, &SummaryManager::selectedIDChanged}) {
        connect(&summaries, signal, this, &SummaryModelRow::refresh);
    }
    connect(&summaries, &SummaryManager::localRepliesChanged, this, &SummaryModelRow::refresh);
    connect(&app_.summaryJobs(), &SummaryJobs::progressChanged, this, &SummaryModelRow::refresh);
    refresh();
}

QString SummaryModelRow::memoryAdvice(int64_t minMemory) {
    return QStringLiteral(" · empfohlen ab %1 GB Arbeitsspeicher").arg(minMemory);
}

std::optional<QString> SummaryModelRow::memoryWarning(int64_t physicalGB, int64_t minMemory) {
    if (physicalGB >= minMemory) {
        return std::nullopt;
    }
    return QStringLiteral("Dieser Computer hat %1 GB, das Modell läuft hier vermutlich nicht flüssig.")
        .arg(physicalGB);
}

void SummaryModelRow::setPhysicalMemoryForTesting(std::optional<int64_t> gigabytes) {
    memoryOverride() = gigabytes;
}

void SummaryModelRow::refresh() {
    const SummaryManager& summaries = app_.summaries();
    const bool ready = summaries.isReady(model_);
    State state;
    state.selected = summaries.selectedID() == model_.id;
    const int64_t physical = memoryOverride().value_or(SummaryManager::physicalMemoryGB());
    if (const auto warning = memoryWarning(physical, model_.minMemory)) {
        state.notes << Note{*warning, SettingsForm::orange(),
                            QStringLiteral("SummaryModelRow.memoryWarning")};
    }
    if (isSystemModel(model_)) {
        state.fixedCaption = ready ? model_.size : QStringLiteral("nicht verfügbar");
        if (const auto reason = SesviraKit::SystemModelSummary::unavailableReason()) {
            state.notes << Note{*reason, SettingsForm::orange(), QStringLiteral("SummaryModelRow.reason")};
        }
    } else {
        state.progress = progressOf(summaries, model_.id);
        state.installed = ready;
        state.hasUpdate = summaries.hasUpdate(model_);
        // Removal would take the model from under a summary or a help answer that loads or uses it.
        state.removeAllowed = !app_.summaryJobs().anyRunning() && summaries.localReplies() == 0;
    }
    state.notes << errorNote(summaries, model_.id);
    apply(state);
}

} // namespace Sesvira
