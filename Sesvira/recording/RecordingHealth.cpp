#include "Sesvira/recording/RecordingHealth.h"

#include <QLocale>

namespace Sesvira {

QStringList RecordingHealth::trackNames(bool mic, bool system) {
    QStringList names;
    if (mic) {
        names.append(QStringLiteral("Mikrofon (Ich)"));
    }
    if (system) {
        names.append(QStringLiteral("Systemton (Andere)"));
    }
    return names;
}

QString RecordingHealth::spokenList(const QStringList& names) {
    return QLocale(QLocale::German).createSeparatedList(names);
}

std::optional<RecordingHealth::Message> RecordingHealth::stalledCheck(int& count, bool mic, bool system) {
    if (!mic && !system) {
        const bool warned = count >= silentThreshold;
        count = 0;
        if (warned) {
            return Message{
                QStringLiteral("Aufnahme läuft wieder"), QStringLiteral("Sesvira empfängt wieder Ton."), {}};
        }
        return std::nullopt;
    }
    if (++count != silentThreshold) {
        return std::nullopt;
    }
    const QStringList names = trackNames(mic, system);
    return Message{QStringLiteral("Sesvira empfängt keinen Ton"),
                   spokenList(names) +
                       QStringLiteral(" seit etwa 10 Sekunden ohne Ton. Sesvira versucht es weiter. "
                                      "Prüfe Headset oder Audiogerät."),
                   QStringLiteral("Aufnahme ohne Ton: %1").arg(names.join(QStringLiteral(", ")))};
}

std::optional<RecordingHealth::Message> RecordingHealth::unsavedCheck(int& count, bool mic, bool system) {
    if (!mic && !system) {
        const bool warned = count >= unsavedThreshold;
        count = 0;
        if (warned) {
            return Message{QStringLiteral("Aufnahme wird wieder gespeichert"),
                           QStringLiteral("Sesvira kann wieder in den Aufnahmeordner schreiben."),
                           {}};
        }
        return std::nullopt;
    }
    if (++count != unsavedThreshold) {
        return std::nullopt;
    }
    const QStringList names = trackNames(mic, system);
    return Message{
        QStringLiteral("Sesvira kann die Aufnahme nicht speichern"),
        spokenList(names) + QStringLiteral(" lässt sich nicht in den Aufnahmeordner schreiben. Beende die "
                                           "Aufnahme und prüfe den Ordner (Speicherplatz, Cloud-Ordner wie "
                                           "OneDrive)."),
        QStringLiteral("Aufnahme wird nicht gespeichert: %1").arg(names.join(QStringLiteral(", ")))};
}

} // namespace Sesvira
