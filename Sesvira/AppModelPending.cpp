// Stand-ins for model operations whose own units have not landed yet; the main window calls them.
// Each one goes when its real implementation lands (the linker reports the pair).
#include "Sesvira/AppModel.h"


#include <algorithm>

namespace Sesvira {

// --- Self-diagnosis ------------------------------------------------------------------------------

// The checks that need nothing beyond the settings; the others come with the self-diagnosis.
QList<HelpFinding> AppModel::helpFindings() const
{
    QList<HelpFinding> findings;
    const auto& known = MeetingApp::knownApps();
    const bool anyWatched = std::any_of(known.begin(), known.end(), [&](const MeetingApp& app) {
        return watchedApps_.contains(app.bundlePrefix);
    });
    const HelpFinding::Action general{HelpFinding::Action::Kind::settings, SettingsTab::general};
    if (autoRecord_ && !anyWatched) {
        findings.append({QStringLiteral("no-apps"), HelpFinding::Level::warning,
                         QStringLiteral("Keine Meeting-App ausgewählt"),
                         QStringLiteral("Die automatische Aufnahme ist an, aber keine App ist angehakt."),
                         HelpFinding::LabelledAction{QStringLiteral("Einstellungen öffnen"), general}});
    }
    if (!autoRecord_) {
        findings.append({QStringLiteral("auto-off"), HelpFinding::Level::info,
                         QStringLiteral("Automatische Aufnahme ist ausgeschaltet"),
                         QStringLiteral("Meetings startest du so selbst."),
                         HelpFinding::LabelledAction{QStringLiteral("Einstellungen öffnen"), general}});
    }
    return findings;
}

} // namespace Sesvira
