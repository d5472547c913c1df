#pragma once

#include "Sesvira/views/settings/InstallRow.h"
#include "SesviraKit/ai/SummaryModelInfo.h"

#include <cstdint>
#include <optional>

namespace Sesvira {

class AppModel;

// One local summary model: selection, texts with the memory advice and warning, the system
// model's reason, the last error, and install, update or removal through the summary manager.
class SummaryModelRow : public InstallRow {
    Q_OBJECT
public:
    SummaryModelRow(AppModel& app, const SesviraKit::SummaryModelInfo& model, QWidget* parent = nullptr);

    const SesviraKit::SummaryModelInfo& model() const { return model_; }
    void refresh();

    // " · empfohlen ab <n> GB Arbeitsspeicher".
    static QString memoryAdvice(int64_t minMemory);
    // The warning when `physicalGB` is below `minMemory`, else nothing.
    static std::optional<QString> memoryWarning(int64_t physicalGB, int64_t minMemory);

    // The physical memory the warning compares with; the machine's by default.
    static void setPhysicalMemoryForTesting(std::optional<int64_t> gigabytes);

private:
    AppModel& app_;
    SesviraKit::SummaryModelInfo model_;
};

} // namespace Sesvira
