#include "Sesvira/Updater.h"

#include "Sesvira/Notifier.h"
#include "Sesvira/SettingsValue.h"
#include "Sesvira/UpdateWindow.h"

#include <QSettings>
#include <QTimer>

namespace Sesvira {


Updater::Updater(QObject* parent)
    : Updater(Services{}, parent)
{
}

Updater::Updater(Services services, QObject* parent)
    : QObject(parent)
    , services_(std::move(services))
{
    if (!services_.clock) {
        services_.clock = [] { return QDateTime::currentDateTimeUtc(); };
    }
    QSettings store(QStringLiteral("Kestrova"), QStringLiteral("Sesvira"));
    automaticallyChecks_ = SettingsValue::readBool(store, QLatin1String(checksKey)).value_or(false);
    automaticallyInstalls_ = SettingsValue::readBool(store, QLatin1String(installsKey)).value_or(false);
}

Updater::~Updater() = default;

void Updater::setAutomaticallyChecks(bool value)
{
    QSettings(QStringLiteral("Kestrova"), QStringLiteral("Sesvira")).setValue(QLatin1String(checksKey), value);
    assignAutomaticallyChecks(value);
}

void Updater::setAutomaticallyInstalls(bool value)
{
    QSettings(QStringLiteral("Kestrova"), QStringLiteral("Sesvira")).setValue(QLatin1String(installsKey), value);
    assignAutomaticallyInstalls(value);
}

void Updater::assignAutomaticallyChecks(bool value)
{
    if (automaticallyChecks_ != value) {
        automaticallyChecks_ = value;
        emit automaticallyChecksChanged();
    }
}

void Updater::assignAutomaticallyInstalls(bool value)
{
    if (automaticallyInstalls_ != value) {
        automaticallyInstalls_ = value;
        emit automaticallyInstallsChanged();
    }
}

std::optional<Updater::Refusal> Updater::permitCheck(CheckKind kind) const
{
    if (kind == CheckKind::background && isBusy && isBusy()) {
        return Refusal{QStringLiteral("Sesvira"), 1, QStringLiteral("Aufnahme läuft")};
    }
    return std::nullopt;
}

QUrl Updater::feedURL() { return {}; }

void Updater::checkForUpdates() {}

void Updater::checkIfDue() {}

void Updater::runBackgroundCheck() {}

} // namespace Sesvira
