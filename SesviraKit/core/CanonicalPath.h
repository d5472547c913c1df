#pragma once

#include <QString>

namespace SesviraKit {

// The cleaned, link-resolved absolute path by which two folder locations are compared. Resolved
// once per distinct path per run; a path that does not exist gives its cleaned absolute form.
QString canonicalPath(const QString& path);

} // namespace SesviraKit
