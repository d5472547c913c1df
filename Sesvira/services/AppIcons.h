#pragma once

#include <QIcon>
#include <QString>

namespace Sesvira {

// The program's icons: its own icon (window, notifications, launchers) and the tray's full-colour
// icons, which read on light and dark panels alike. Each comes from the icon theme under its
// installed name when the theme has it, else from the copy built into the program.
namespace AppIcons {

// The program's identity: desktop file, icon name and bus name.
inline constexpr const char* appId = "com.kestrova.sesvira";

enum class Tray { idle, recording, finishing };

// "com.kestrova.sesvira-idle", "-recording", "-finishing".
QString trayName(Tray kind);

QIcon app();
QIcon tray(Tray kind);

} // namespace AppIcons

} // namespace Sesvira
