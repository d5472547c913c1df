#pragma once

#include "Sesvira/model/SettingsTab.h"

#include <QHashFunctions>
#include <QString>

#include <optional>

namespace Sesvira {

// One result of the self-diagnosis: a short problem or hint and the action that fixes it.
struct HelpFinding {
    enum class Level { warning, info };

    struct Action {
        enum class Kind { settings, folder, microphone };
        Kind kind = Kind::folder;
        SettingsTab tab = SettingsTab::general; // only for `settings`

        friend bool operator==(const Action& a, const Action& b) {
            return a.kind == b.kind && (a.kind != Kind::settings || a.tab == b.tab);
        }
    };

    struct LabelledAction {
        QString label;
        Action action;
    };

    QString id;
    Level level = Level::info;
    QString title;
    QString detail;
    std::optional<LabelledAction> action;

    // Level and action take no part.
    friend bool operator==(const HelpFinding& a, const HelpFinding& b) {
        return a.id == b.id && a.title == b.title && a.detail == b.detail;
    }
};

// The two states of the system the self-diagnosis reads afresh on every call.
struct HelpSystemState {
    // The sound server has an input source that is not a monitor.
    bool microphoneAllowed = false;
    // An X display answers, so browser window titles can be read.
    bool accessibilityTrusted = false;

    static HelpSystemState read();
};

inline size_t qHash(const HelpFinding& finding, size_t seed = 0) noexcept {
    return qHash(finding.id, seed);
}

} // namespace Sesvira
