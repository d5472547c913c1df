/*
 * Opens the notes window: the first call builds it with a NotesPanelView inside, later calls reuse
 * it.
 */
#include "Sesvira/views/panels/NotesPanel.h"

#include "Sesvira/views/panels/FloatingPanel.h"
#include "Sesvira/views/panels/NotesPanelView.h"

namespace Sesvira {

void NotesPanel::show() {
    FloatingPanel* window = ensurePanel(true, QStringLiteral("notes"), [](AppModel& owner, QWidget* parent) {
        return new NotesPanelView(owner, parent);
    });
    // Has to precede present(), which looks up the stored place under this key.
    window->rememberPlacesUnder(QStringLiteral("notesPanelPlaces"));
    window->present();
    window->activateWindow();
    if (auto* view = window->findChild<NotesPanelView*>()) {
        view->focusNoteField();
    }
}

} // namespace Sesvira
