#include "Sesvira/views/panels/ConsentPanel.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/views/panels/ConsentPanelView.h"
#include "Sesvira/views/panels/FloatingPanel.h"

namespace Sesvira {

void ConsentPanel::show() {
    FloatingPanel* window =
        ensurePanel(false, QStringLiteral("consent"),
                    [](AppModel& owner, QWidget* parent) { return new ConsentPanelView(owner, parent); });
    const bool appearing = !window->isVisible();
    window->present();
    // The panel never takes the focus, so a desktop notification says it is there.
    if (appearing && model) {
        model->notify(QStringLiteral("Meeting erkannt"), ConsentPanelView::headline(model->pendingMeeting()));
    }
}

} // namespace Sesvira
