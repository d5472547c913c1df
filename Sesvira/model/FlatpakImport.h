#pragma once

#include <QSettings>
#include <QString>

namespace Sesvira::FlatpakImport {

// The one-time takeover of the sandboxed package build's settings and data ("com.kestrova.sesvira").
// Its settings: "<home>/.var/app/com.kestrova.sesvira/config/Kestrova/Sesvira.conf"; its data:
// "<home>/.var/app/com.kestrova.sesvira/data/Sesvira".

constexpr const char* doneKey = "importedFromStoreVersion";

// The home folder from the user database (not $HOME, which a sandbox may change); empty without one.
QString userHome();
// "<home>/.var/app/com.kestrova.sesvira".
QString containerRoot(const QString& home);
QString sourceSettings(const QString& home);
QString sourceData(const QString& home);

// Runs the import unless `defaults` says it ran. `home` empty: userHome(). Never fails; every path
// ends with the done flag set. Each entry is copied under a temporary name and renamed into place,
// so an import cut short never leaves a half-copied file under its real name; symbolic links in
// the source are neither followed nor copied.
void run(QSettings& defaults, const QString& home, const QString& appSupport);

} // namespace Sesvira::FlatpakImport
