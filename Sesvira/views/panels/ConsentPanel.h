#pragma once

#include "Sesvira/views/panels/PanelController.h"

namespace Sesvira {

// The controller of the floating consent prompt.
class ConsentPanel : public PanelController {
public:
    using PanelController::PanelController;

    // Shows the prompt without taking the focus; a visible prompt keeps its place.
    void show();
};

} // namespace Sesvira
