#include "Sesvira/services/AppIcons.h"

static void initIconResources() {
    Q_INIT_RESOURCE(sesvira_icons);
}

namespace Sesvira::AppIcons {

namespace {

QIcon named(const QString& name) {
    if (QIcon::hasThemeIcon(name)) {
        return QIcon::fromTheme(name);
    }
    static const bool loaded = (initIconResources(), true);
    (void)loaded;
    return QIcon(QStringLiteral(":/icons/%1.svg").arg(name));
}

} // namespace

QString trayName(Tray kind) {
    switch (kind) {
    case Tray::recording:
        return QLatin1String(appId) + QStringLiteral("-recording");
    case Tray::finishing:
        return QLatin1String(appId) + QStringLiteral("-finishing");
    case Tray::idle:
        break;
    }
    return QLatin1String(appId) + QStringLiteral("-idle");
}

QIcon app() {
    return named(QLatin1String(appId));
}

QIcon tray(Tray kind) {
    return named(trayName(kind));
}

} // namespace Sesvira::AppIcons
