#include "Sesvira/views/settings/SettingsTabs.h"

namespace Sesvira {

QString title(SettingsTab tab) {
    switch (tab) {
    case SettingsTab::general:
        return QStringLiteral("Allgemein");
    case SettingsTab::transcription:
        return QStringLiteral("Transkription");
    case SettingsTab::engines:
        return QStringLiteral("Engines");
    case SettingsTab::remote:
        return QStringLiteral("Externe KI");
    case SettingsTab::projects:
        return QStringLiteral("Projekte");
    }
    return {};
}

QString symbol(SettingsTab tab) {
    switch (tab) {
    case SettingsTab::general:
        return QStringLiteral("gear");
    case SettingsTab::transcription:
        return QStringLiteral("text.alignleft");
    case SettingsTab::engines:
        return QStringLiteral("cpu");
    case SettingsTab::remote:
        return QStringLiteral("network");
    case SettingsTab::projects:
        return QStringLiteral("folder");
    }
    return {};
}

} // namespace Sesvira
