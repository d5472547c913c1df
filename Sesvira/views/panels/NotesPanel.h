#pragma once

#include "Sesvira/views/panels/PanelController.h"

namespace Sesvira {

// The controller of the floating notes window.
class NotesPanel : public PanelController {
public:
    using PanelController::PanelController;

    // Shows, raises and activates the window and focuses the note field; a visible one only comes
    // to the front.
    void show();
};

} // namespace Sesvira
