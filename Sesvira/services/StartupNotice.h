#pragma once

#include <QByteArray>

namespace Sesvira {

// Ends a launcher's startup notification (its busy cursor or spinner) for a start that opens no window
// of its own, because the running Sesvira shows its window instead: sends "remove" for `id` (the
// DESKTOP_STARTUP_ID the launcher gave) to the X display's root window. Nothing without an id or a
// display.
void endStartupNotice(const QByteArray& id);

// The text of that message: remove: ID="<id>", quotes and backslashes escaped.
QByteArray startupRemoveMessage(const QByteArray& id);

} // namespace Sesvira
