#pragma once

#include <QString>

namespace Sesvira {

// The tip of both export menus (the detail pane's and the list's). An export holds the recording as it
// was when it was written: a later speaker name or a rename (the summary PDF keeps its title) reaches
// it only by exporting again.
inline QString exportMenuHint() {
    return QStringLiteral(
        "Legt die Datei neben die Aufnahme, eine ältere wird ersetzt. Die Datei zeigt den Stand "
        "beim Exportieren: Nach neuen Sprechernamen oder einem neuen Titel erneut exportieren.");
}

} // namespace Sesvira
