#include "Sesvira/views/panels/ConsentPanel.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/views/panels/ConsentPanelView.h"
#include "Sesvira/views/panels/FloatingPanel.h"

namespace Sesvira {

void ConsentPanel::show() {
    FloatingPanel* window =
        ensurePanel(false, QStringLiteral("consent"),
                    [](AppModel& owner, QWidget* parent) { return new ConsentPanelView(owner, parent); });
    // No desktop notification beside it: notification servers show theirs in the same top corner, over
    // the panel's buttons, while the panel itself stays in front of every window.
    window->present();
}

} // namespace Sesvira
