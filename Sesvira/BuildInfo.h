#pragma once

#include <QString>

namespace Sesvira::BuildInfo {

// Values fixed when the program is built; "?" (or empty for addresses) when the build left them out.
QString version();
QString build();
QString helpWebURL();
QString supportAddress();

} // namespace Sesvira::BuildInfo
