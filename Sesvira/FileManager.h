#pragma once

#include <QStringList>

namespace Sesvira {

// Shows files selected in the user's file manager (org.freedesktop.FileManager1.ShowItems); without
// such a service the folder of the first file is opened instead.
void revealInFileManager(const QStringList& paths);

} // namespace Sesvira
